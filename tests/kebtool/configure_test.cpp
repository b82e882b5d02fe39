// configure and unconfigure as root on private copies of /etc/opt/keb and
// /var/state/keb: the file written, bad values refused with the file left
// alone, a failed rename, the realm-change notice and the cache setting.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "keb/kebcache.h"
#include "kebtool_run.h"
#include "private_system.h"

namespace keb::test {
namespace {

// Builds a kebtool command line, runs it through the shell and compares the exit status, the
// output and the bytes of keb.conf with what is expected. The kebtool() helper composes the
// command with an optional shell prefix, and leftovers() then shows whether a write left a stray
// file beside keb.conf. Tests share state only through that file and its directory. Tables whose
// rows must be independent reset the paths before each row, while KeysAndComputerName lets each
// step work on the file the previous one left, so its order matters.
const std::string kKebtool = KEB_KEBTOOL_PATH;
const std::string kConf = "/etc/opt/keb/keb.conf";

// kebtool's own Kerberos context reads keb.conf only without KRB5_CONFIG.
CommandResult kebtool(const std::vector<std::string> &words, const std::string &prefix = "") {
    // The prefix lands in front of env, so it can be a shell statement ("umask 077; ") or a
    // wrapper command ("setpriv --ruid=65534 "). KRB5CCNAME names a path that does not exist,
    // which keeps a ticket cache of whoever runs the tests out of the result.
    std::vector<std::string> all{kKebtool};
    all.insert(all.end(), words.begin(), words.end());
    return run_command(
        prefix + "env -u KRB5_CONFIG KRB5CCNAME=FILE:/nonexistent/cc " + shell_words(all), {},
        std::chrono::seconds(60));
}

// Names in /etc/opt/keb other than keb.conf: temporary files left behind.
std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, so a missing /etc/opt/keb counts as
    // nothing left behind.
    if (DIR *d = opendir("/etc/opt/keb")) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // Hidden names count too: apart from the two directory entries, only keb.conf itself
            // is expected here.
            if (n != "." && n != ".." && n != "keb.conf") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

class Configure : public PrivateSystemTest {};

// The umask of 077 would cut plain creation modes down to 0700 and 0600. Expecting 0755 and 0644
// shows that the modes do not depend on the caller's umask, so other users can still read the
// configuration.
TEST_F(Configure, RealmOnAMissingDirectory) {
    CommandResult r =
        kebtool({"configure", "realm", "Keb.Test", "dc1.keb.test", "192.0.2.10"}, "umask 077; ");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    struct stat st;
    ASSERT_EQ(stat("/etc/opt/keb", &st), 0);
    // The mask drops the file type and keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(kConf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::string conf = read_file(kConf);
    // Position 0 means the file begins with this text, including the empty line before the first
    // section. The realm typed as Keb.Test is stored in upper case.
    EXPECT_EQ(conf.find("\n[libdefaults]\n default_realm = KEB.TEST\n"), 0u) << conf;
    // Servers given without a port get 88 for kdc and 464 for kpasswd_server, and both lines keep
    // the order of the command line.
    EXPECT_NE(conf.find("\n[realms]\n KEB.TEST = {\n  kdc = dc1.keb.test:88 192.0.2.10:88\n"
                        "  kpasswd_server = dc1.keb.test:464 192.0.2.10:464\n }\n"),
              std::string::npos)
        << conf;
    EXPECT_NE(conf.find("\n[domain_realm]\n kebclient.keb.test = KEB.TEST\n"), std::string::npos)
        << conf;
    EXPECT_EQ(conf.find("des-cbc"), std::string::npos) << conf;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Configure, RealmStoresTheLowerCaseRealmInTheCache) {
    // mkdir creates one level at a time, so the parents come first.
    ASSERT_EQ(mkdir("/var/state", 0755), 0);
    ASSERT_EQ(mkdir("/var/state/keb", 0755), 0);
    ASSERT_EQ(mkdir("/var/state/keb/kebcd", 0755), 0);
    CommandResult r = kebtool({"configure", "realm", "Keb.Test"});
    ASSERT_EQ(r.status, 0) << r.err;
    kebcache_t *cache = nullptr;
    ASSERT_EQ(kebcache_init(&cache, nullptr, 5), 0);
    // Starting from nullptr lets a failed lookup show up as a mismatch below instead of a read
    // through an uninitialised pointer; free accepts nullptr.
    char *value = nullptr;
    EXPECT_EQ(kebcache_miscinfo_get(cache, "defaultRealm", &value), 0);
    EXPECT_STREQ(value, "keb.test");
    free(value);
    kebcache_deinit(cache);
}

// Only a change to another realm empties the caches (the notice says so);
// the same realm in another case, or no realm before, does not.
TEST_F(Configure, RealmChangeNotice) {
    const char *notice = "Default realm is changing- the kebcd cache will be flushed.\n";
    struct {
        const char *before;  // keb.conf, nullptr: none
        const char *realm;
        bool flushes;
    } cases[] = {
        {"[libdefaults]\n default_realm = OLD.TEST\n", "keb.test", true},
        {"[libdefaults]\n default_realm = KEB.TEST\n", "Keb.Test", false},
        {nullptr, "keb.test", false},
    };
    for (const auto &c : cases) {
        // The reset has to come before the write: the last row needs a system without keb.conf,
        // not the file the row before it left.
        reset_kebtool_paths();
        if (c.before) write_file(kConf, c.before);
        CommandResult r = kebtool({"configure", "realm", c.realm});
        EXPECT_EQ(r.status, 0) << r.err;
        // The flush's own progress lines follow the notice.
        if (c.flushes)
            EXPECT_EQ(r.out.find(notice), 0u) << r.out;
        else
            EXPECT_EQ(r.out, "") << c.realm;
        EXPECT_NE(read_file(kConf).find(" default_realm = KEB.TEST\n"), std::string::npos);
    }
}

// The steps add and then remove settings. The override goes directly under the [libdefaults]
// header, and a section not yet in the file is appended at the end. Leaving out the value removes
// the key but keeps its section, so [kebcd] stays behind empty after the third step.
TEST_F(Configure, KeysAndComputerName) {
    write_file(kConf, "[libdefaults]\n default_realm = KEB.TEST\n");
    struct {
        std::vector<std::string> words;
        int status;
        const char *expected;  // keb.conf afterwards
    } steps[] = {
        {{"computer-name", "WS01"},
         0,
         "[libdefaults]\n computer_name_override = WS01\n default_realm = KEB.TEST\n"},
        {{"keb", "kebcd", "update-interval", "60"},
         0,
         "[libdefaults]\n computer_name_override = WS01\n default_realm = KEB.TEST\n"
         "\n[kebcd]\n update-interval = 60\n\n"},
        {{"keb", "kebcd", "update-interval"},
         0,
         "[libdefaults]\n computer_name_override = WS01\n default_realm = KEB.TEST\n"
         "\n[kebcd]\n\n"},
        {{"computer-name"}, 0, "[libdefaults]\n default_realm = KEB.TEST\n\n[kebcd]\n\n"},
        // Usage errors change nothing.
        {{"computer-name", "a", "b"}, 1, "[libdefaults]\n default_realm = KEB.TEST\n\n[kebcd]\n\n"},
        {{"keb", "kebcd", "k", "v", "extra"},
         1,
         "[libdefaults]\n default_realm = KEB.TEST\n\n[kebcd]\n\n"},
    };
    for (const auto &s : steps) {
        std::vector<std::string> words{"configure"};
        words.insert(words.end(), s.words.begin(), s.words.end());
        CommandResult r = kebtool(words);
        EXPECT_EQ(r.status, s.status) << shell_words(words) << r.err;
        // The whole file is compared, so the empty lines around an appended section are part of
        // the expectation.
        EXPECT_EQ(read_file(kConf), s.expected) << shell_words(words);
    }
}

// Every bad value is refused before anything is written: the same file (the
// same inode, the same bytes), no temporary file.
TEST_F(Configure, BadValuesLeaveTheFileUntouched) {
    const std::string original = "[libdefaults]\n default_realm = KEB.TEST\n";
    // Several rows sit just past a limit: ports 0 and 65536 on either side of the valid range, 256
    // as an address byte, and ten servers where nine are allowed. Others hold characters with a
    // meaning in the file's syntax, such as ], }, #, = or a newline that would start a section of
    // its own.
    std::vector<std::vector<std::string>> cases = {
        {"realm", "keb test"},
        {"realm", "keb.test]"},
        {"realm", "keb.test\n[realms]"},
        {"realm", "keb.test", "dc1;reboot"},
        {"realm", "keb.test", "dc1 dc2"},
        {"realm", "keb.test", "dc1:0"},
        {"realm", "keb.test", "dc1:65536"},
        {"realm", "keb.test", "192.0.2.256"},
        {"realm", "keb.test", "dc1", "-x"},
        {"extra-realm", "sub#test", "dc1"},
        {"extra-realm", "sub.test", "dc1}"},
        {"realm", "keb.test", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10"},
        {"keb", "lib defaults", "k", "v"},
        {"keb", "libdefaults", "a=b", "v"},
        {"keb", "libdefaults", "k", "x # y"},
        {"keb", "libdefaults", "k", "{"},
        {"keb", "libdefaults", "k", "two\nlines"},
        {"computer-name", "WS 01"},
        {"computer-name", "WS=01"},
    };
    for (const auto &words : cases) {
        reset_kebtool_paths();
        write_file(kConf, original);
        struct stat before, after;
        // The inode is taken after this row's file is written. Replacing the file by a rename
        // would change it even if the bytes were the same, which the content check alone would
        // miss.
        ASSERT_EQ(stat(kConf.c_str(), &before), 0);
        std::vector<std::string> all{"configure"};
        all.insert(all.end(), words.begin(), words.end());
        CommandResult r = kebtool(all);
        EXPECT_EQ(r.status, 22) << shell_words(all);
        EXPECT_NE(r.err.find("configure: "), std::string::npos) << r.err;
        // A refused value is shown without its control characters.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        ASSERT_EQ(stat(kConf.c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino) << shell_words(all);
        EXPECT_EQ(read_file(kConf), original) << shell_words(all);
        EXPECT_TRUE(leftovers().empty()) << shell_words(all);
    }
}

// The accepted side of the limit whose refused side is the ten-server row in
// BadValuesLeaveTheFileUntouched.
TEST_F(Configure, ExactlyNineServersAreTaken) {
    CommandResult r = kebtool(
        {"configure", "realm", "keb.test", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(
        read_file(kConf).find("  kdc = d1:88 d2:88 d3:88 d4:88 d5:88 d6:88 d7:88 d8:88 d9:88\n"),
        std::string::npos);
}

// A rename onto a mount point fails (EBUSY): keb.conf stays whole, the new
// content is not left behind under a temporary name.
TEST_F(Configure, FailedRenameLeavesTheOldFile) {
    const std::string original = "[libdefaults]\n default_realm = KEB.TEST\n";
    write_file(kConf, original);
    // Binding the file onto itself turns it into a mount point without changing what is read from
    // it.
    ASSERT_EQ(mount(kConf.c_str(), kConf.c_str(), nullptr, MS_BIND, nullptr), 0);
    CommandResult r = kebtool({"configure", "realm", "other.test", "dc1"});
    // Unmounted before the checks, so the content is read from the plain file again and the mount
    // does not outlast the test.
    umount(kConf.c_str());
    // The exit status is the errno value of the failed rename.
    EXPECT_EQ(r.status, EBUSY) << r.err;
    EXPECT_NE(r.err.find("Creating the new keb.conf file failed with error: "), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(kConf), original);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Configure, UnreadableFileIsReported) {
    // Root is not stopped by permission bits, so a mode of 0000 would not make the file
    // unreadable. Reading a directory fails for root as well, with EISDIR.
    ASSERT_EQ(mkdir("/etc/opt/keb", 0755), 0);
    ASSERT_EQ(mkdir(kConf.c_str(), 0755), 0);  // a directory where the file should be
    CommandResult r = kebtool({"configure", "keb", "kebcd", "k", "v"});
    EXPECT_EQ(r.status, EISDIR) << r.err;
    EXPECT_NE(r.err.find("keb.conf is inaccessible, error = "), std::string::npos) << r.err;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Configure, SubCommandsAndStatuses) {
    // The empty text of the plain unconfigure row is found in any output, so that row checks the
    // status alone. The same PAM and NSS messages come with status 22 from configure but 1 from
    // unconfigure.
    struct {
        std::vector<std::string> words;
        int status;
        const char *err;  // part of standard error
    } cases[] = {
        {{"configure"}, 1, "Usage: kebtool configure"},
        {{"configure", "frobnicate"}, 1, "Usage: kebtool configure"},
        {{"configure", "realm"}, 1, "Usage: kebtool configure"},
        {{"configure", "extra-realm", "sub.test"}, 1, "Usage: kebtool configure"},
        {{"configure", "keb", "kebcd"}, 1, "Usage: kebtool configure"},
        {{"configure", "pam"}, 22, "PAM is not supported on this platform.\n"},
        {{"configure", "nss"}, 22, "NSS is not supported on this platform.\n"},
        {{"configure", "samba3"}, 1, "Sorry, configuring Samba 3.x is not supported yet.\n"},
        {{"unconfigure"}, 0, ""},
        {{"unconfigure", "pam"}, 1, "PAM is not supported on this platform.\n"},
        {{"unconfigure", "nss"}, 1, "NSS is not supported on this platform.\n"},
        {{"unconfigure", "irs"}, 1, "IRS is not supported on this platform.\n"},
        {{"unconfigure", "realm"}, 1, "Usage: kebtool unconfigure"},
    };
    for (const auto &c : cases) {
        CommandResult r = kebtool(c.words);
        EXPECT_EQ(r.status, c.status) << shell_words(c.words) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << shell_words(c.words) << r.err;
    }
    // The paths are not reset between the rows, so this one check covers the whole table: none of
    // these commands may leave a keb.conf behind.
    EXPECT_FALSE(exists(kConf));
}

// Root is the effective uid: a real uid of another user does not matter.
TEST_F(Configure, EffectiveUidDecides) {
    // setpriv changes the real uid alone; the effective uid stays 0, and the command must still be
    // allowed to write.
    CommandResult r = kebtool({"configure", "keb", "kebcd", "k", "v"}, "setpriv --ruid=65534 ");
    EXPECT_EQ(r.status, 0) << r.err;
    // With no file before, the result is just the appended section, with the same empty lines
    // around it as in KeysAndComputerName.
    EXPECT_EQ(read_file(kConf), "\n[kebcd]\n k = v\n\n");
}

}  // namespace
}  // namespace keb::test
