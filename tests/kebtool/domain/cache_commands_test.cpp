// kebtool's cache commands (list, iskeb, flush, merge, unmerge, nss) driven
// through its command line in the throwaway domain's client namespace: the
// cache tables are filled by the test, kebcd is either absent or played by
// a fake on its socket with a stub init script, and the results are checked
// against the tables, the account files and the directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain.h"
#include "fake_kebcd.h"
#include "kebcd_state.h"
#include "keb/ipc.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"

namespace fs = std::filesystem;
using keb::test::CommandResult;
using keb::test::Domain;
using keb::test::FakeKebcd;
using keb::test::lines_of;
using keb::test::shell_quote;

namespace {

// The tests run kebtool as a separate process against cache tables they filled themselves, then
// compare its exit status, output and side effects with that known content. CacheCommands::SetUp
// resets the kebcd state and stores two users and one group through cache_, a handle that stays
// open while kebtool works on the same files. A test that needs a daemon calls fake_daemon for the
// init script and pid file and starts a FakeKebcd for the socket before it runs the tool.
// DirectoryListings adds administrator tickets, so that the same tool can be compared with live
// LDAP answers.
constexpr const char *kStateDir = "/var/state/keb/kebcd";
constexpr const char *kPidFile = "/var/state/keb/kebcd/.kebcd.pid";
constexpr const char *kInitScript = "/etc/init.d/kebcd";
constexpr const char *kInitLog = "/tmp/kebcd-init.log";
constexpr const char *kAdminCcache = "FILE:/tmp/krb5cc_0";

// The words are pasted into a shell command unquoted, so a test can pass several arguments or its
// own quotes in one string. Standard input is /dev/null: a prompt meets end of file at once
// instead of hanging until the 60 second limit.
CommandResult kebtool(const std::string &words, std::string_view input = {}) {
    return keb::test::run_command(std::string(KEB_KEBTOOL_PATH) + " " + words + " </dev/null",
                                  input, std::chrono::seconds(60));
}

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// expected text rather than throwing.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The record borrows its strings: they are literals or the caller's arguments and must outlive it,
// and the casts are there because the fields are plain char pointers. The login name doubles as
// gecos, which is why "bsmith" turns up in the fifth column of the listings, while the first
// column holds the upn.
kebcache_userinfo user(const char *upn, const char *name, uid_t uid, gid_t gid) {
    kebcache_userinfo ui{};
    ui.upn = const_cast<char *>(upn);
    ui.pw_name = const_cast<char *>(name);
    ui.uid = uid;
    ui.gid = gid;
    ui.gecos = const_cast<char *>(name);
    ui.home = const_cast<char *>("/home/x");
    ui.shell = const_cast<char *>("/bin/sh");
    ui.dn = const_cast<char *>("CN=x,DC=keb,DC=test");
    return ui;
}

class CacheCommands : public keb::test::DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be checked here
        // before anything touches the system.
        if (IsSkipped()) return;
        ASSERT_TRUE(keb::test::fresh_kebcd_state());
        // Leftovers of an earlier test would mislead this one: the stub appends to its log, and
        // some tests take a missing log as proof that the script was not run.
        fs::remove(kInitScript);
        fs::remove(kInitLog);
        ASSERT_EQ(0, kebcache_init(&cache_, nullptr, 1));
        // The realm gives the misc table one known entry, which FlushWithKebcdStopped later
        // expects to be gone.
        ASSERT_EQ(0, kebcache_miscinfo_set(cache_, KEBCACHE_MISC_DEFAULT_REALM, "keb.test"));
        kebcache_userinfo alice = user("alice@keb.test", "alice", 10001, 10000);
        // Bob's login name differs from the first part of his upn, unlike alice's, so a lookup of
        // "bsmith" succeeds only if the login name itself is matched.
        kebcache_userinfo bob = user("bob.smith@keb.test", "bsmith", 10002, 10000);
        int existed = 0;
        ASSERT_EQ(0, kebcache_user_add(cache_, &alice, &existed));
        ASSERT_EQ(0, kebcache_user_add(cache_, &bob, &existed));
        char buf[64] = "alice@keb.test";
        kebcache_groupinfo gi{};
        gi.name = const_cast<char *>("unixgroup@keb.test");
        gi.gid = 10000;
        gi.member_buf = buf;
        gi.member_cursor = buf + sizeof("alice@keb.test");
        gi.member_buf_size = sizeof buf;
        gi.member_count = 1;
        ASSERT_EQ(0, kebcache_group_add(cache_, &gi));
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped or failed SetUp as well, when the handle may
        // still be null.
        if (cache_) kebcache_deinit(cache_);
        fs::remove(kInitScript);
    }

    // A stub init script that records its actions; with `running` kebcd
    // counts as running (the pid file names this test process).
    static void fake_daemon(bool running, int start_status = 0) {
        // Just the start action takes the chosen exit status; stop and the others return 0. The
        // stream is a temporary, closed at the end of this statement, so the script is complete
        // and no longer open for writing when kebtool runs it.
        std::ofstream(kInitScript) << "#!/bin/sh\necho \"$1\" >>" << kInitLog << "\n"
                                   << "[ \"$1\" = start ] && exit " << start_status << "\nexit 0\n";
        // A newly created file has no execute bit, and the script could not be run without one.
        fs::permissions(kInitScript, fs::perms(0755));
        if (running)
            std::ofstream(kPidFile) << getpid();
        else
            fs::remove(kPidFile);
    }

    // Counts through a handle of its own, so the result reflects the files as kebtool left them
    // and not what cache_ may hold. The cache-only flag keeps the count from asking kebcd. The
    // walk stops at the first nonzero code, whether that is the end of the table or an error.
    static int users_in_table() {
        kebcache_t *c = nullptr;
        kebcache_init(&c, nullptr, 1);
        kebcache_userinfo ui{};
        int n = 0;
        int rc = kebcache_user_get(c, KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr);
        while (rc == 0) {
            ++n;
            rc = kebcache_user_get_next(c, &ui);
        }
        // The walk is ended before its handle is released, since it belongs to that handle.
        kebcache_user_get_end(c);
        kebcache_deinit(c);
        return n;
    }

    // Owned by the fixture: opened in SetUp, released in TearDown, and null until kebcache_init
    // succeeds.
    kebcache_t *cache_ = nullptr;
};

// Lines follow the passwd layout with the upn as name and "KEB" in the password field. A set is
// used so that the tests do not depend on the order in which the table is walked.
const std::set<std::string> kCachedUsers = {
    "alice@keb.test:KEB:10001:10000:alice:/home/x:/bin/sh",
    "bob.smith@keb.test:KEB:10002:10000:bsmith:/home/x:/bin/sh",
};

TEST_F(CacheCommands, ListReadsTheCacheWhateverKebcdDoes) {
    // No kebcd: the requests fail at once and the files answer.
    for (const char *words : {"list -c users", "list users", "list -f -c users"}) {
        CommandResult r = kebtool(words);
        EXPECT_EQ(0, r.status) << words << r.err;
        EXPECT_EQ(kCachedUsers, lines_of(r.out)) << words;
    }
    CommandResult r = kebtool("list -c groups");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("unixgroup@keb.test:KEB:10000:alice@keb.test\n", r.out);
    r = kebtool("list -c user bsmith");  // a login name whose upn differs
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("bob.smith@keb.test:KEB:10002:10000:bsmith:/home/x:/bin/sh\n", r.out);
    r = kebtool("list -c user nobody");
    // The exit status is the errno value itself, so scripts can tell a missing entry from a usage
    // error, which exits with 1.
    EXPECT_EQ(ENOENT, r.status);
    EXPECT_EQ("Could not find user in cache, err = No such file or directory\n", r.err);
    r = kebtool("list -c group nogroup");
    EXPECT_EQ(ENOENT, r.status);
    EXPECT_EQ("Could not find group: nogroup in cache.\n", r.err);

    // Without the users table the listing has to fail with ESRCH; an empty output with status 0
    // would look like a cache without users.
    fs::remove(std::string(kStateDir) + "/users.kdb");
    r = kebtool("list -c users");
    EXPECT_EQ(ESRCH, r.status);
    EXPECT_EQ("", r.out);
}

TEST_F(CacheCommands, ListSendsTheModesFlags) {
    FakeKebcd kebcd(KEBCACHE_IPC_SOCKET_PATH);
    kebcd.answer(0);
    // The order of these three runs matters, because the checks below take requests[0] as the
    // plain listing's and requests[1] as the forced one's.
    ASSERT_EQ(0, kebtool("list users").status);
    ASSERT_EQ(0, kebtool("list -f groups").status);
    ASSERT_EQ(0, kebtool("list -c -f users").status);  // -c wins: nothing sent
    // Reads a 32-bit little-endian number at a byte offset: the bytes 01 02 00 00 give 0x0201, or
    // 513. The request code is read at offset 8 and the flags at 12. The casts come before the
    // shifts because a byte promoted to int could overflow when moved up by 24 bits.
    auto word = [](const std::vector<uint8_t> &b, size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
               uint32_t(b[at + 3]) << 24;
    };
    // The listings' own requests; the bare context of each run also asks,
    // with flags 0, while it resolves the caller's identity.
    std::vector<std::vector<uint8_t>> requests;
    for (auto &r : kebcd.requests())
        if (word(r, 12) != 0) requests.push_back(r);
    // Exactly two flagged requests also proves that the run with -c sent none. It is an assertion
    // because the lines below index into the vector.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(uint32_t(KEBCACHE_IPC_PASSWD_UPDATE_RQST), word(requests[0], 8));
    EXPECT_EQ(uint32_t(KEBCACHE_FLAG_REFRESH), word(requests[0], 12));
    EXPECT_EQ(uint32_t(KEBCACHE_FLAG_FORCE), word(requests[1], 12));
}

TEST_F(CacheCommands, UsageAndUnsupportedWords) {
    // The status 255 is what a process returning -1 shows to its parent, as the exit status keeps
    // eight bits. The uid 4294967296 is 2^32, one past the largest 32-bit value: cut to 32 bits it
    // would become 0 and name root, so it must be refused and not wrapped.
    struct Case {
        const char *words;
        int status;
        const char *err_start;
    } cases[] = {
        {"list", 1, "Usage: kebtool list"},
        {"list -c", 1, "Usage: kebtool list"},
        {"list user", 1, "Usage: kebtool list"},
        {"list user a b", 1, "Usage: kebtool list"},
        {"list people", 1, "Usage: kebtool list"},
        {"list computers", 1, "Listing computers is not supported.\n"},
        {"list services", 1, "Listing of service principals is not supported.\n"},
        {"iskeb user", 1, "Usage: kebtool iskeb"},
        {"iskeb group x", 255, "iskeb group is not implemented yet.\n"},
        {"flush users groups", 1, "Usage: kebtool flush"},
        {"flush people", 1, "Usage: kebtool flush"},
        {"merge users extra", 1, "Usage: kebtool merge"},
        {"merge user", 1, "Usage: kebtool merge"},
        {"unmerge users groups", 1, "Usage: kebtool unmerge"},
        {"nss", 1, "Usage: kebtool nss"},
        {"nss getpwnam", 1, "Usage: kebtool nss"},
        {"nss getpwuid -5", 1, "Invalid UID: -5\n"},
        {"nss getpwuid 4294967296", 1, "Invalid UID: 4294967296\n"},
        {"nss getgrgid 12a", 1, "Invalid GID: 12a\n"},
    };
    for (const Case &c : cases) {
        CommandResult r = kebtool(c.words);
        EXPECT_EQ(c.status, r.status) << c.words << "\n" << r.err;
        // rfind with start position 0 can match at the very beginning and nowhere else, so this is
        // a prefix test; usage texts may go on after the part given in the table.
        EXPECT_EQ(0u, r.err.rfind(c.err_start, 0)) << c.words << "\n" << r.err;
    }
}

TEST_F(CacheCommands, IsKebTellsDirectoryUsersFromLocalOnes) {
    CommandResult r = kebtool("iskeb user alice");
    // The status runs against shell habit: 1 means a KEB user, and 0 means any other name,
    // including one that does not exist at all.
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("alice is a KEB user.\n", r.out);
    r = kebtool("iskeb user root");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("root is not a KEB user.\n", r.out);
    r = kebtool("iskeb user nosuchuser");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("nosuchuser is not a KEB user.\n", r.out);
}

TEST_F(CacheCommands, MergeAndUnmergeAsTheSystemSeesThem) {
    CommandResult r = kebtool("merge user alice");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("User alice was successfully merged.\n", r.out);
    // getent asks the system's own name service, so this proves that the merge is visible to other
    // programs, not just to kebtool.
    EXPECT_NE(std::string::npos,
              keb::test::run_command("getent passwd 10001").out.find(":KEB:10001:10000:"));
    r = kebtool("merge user nobody");
    EXPECT_EQ(ENOENT, r.status);
    EXPECT_EQ("User nobody is not in the users cache, merging failed.\n", r.err);

    // Without words, merge takes both users and groups. Alice was the one account merged so far,
    // so bob's entry and the group found below come from this run.
    EXPECT_EQ(0, kebtool("merge").status);
    EXPECT_EQ(0, keb::test::run_command("getent passwd 10002").status);
    EXPECT_NE(std::string::npos,
              keb::test::run_command("getent group 10000").out.find(":KEB:10000:"));
    // The system's own lookups, as nss prints them.
    r = kebtool("nss getpwuid 10002");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find(":KEB:10002:10000:bsmith:/home/x:/bin/sh\n")) << r.out;

    EXPECT_EQ(0, kebtool("unmerge groups").status);
    EXPECT_NE(0, keb::test::run_command("getent group 10000").status);
    // Unmerging the groups must leave the merged users in place; the bare unmerge that follows
    // removes them too.
    EXPECT_EQ(0, keb::test::run_command("getent passwd 10001").status);
    EXPECT_EQ(0, kebtool("unmerge").status);
    EXPECT_NE(0, keb::test::run_command("getent passwd 10001").status);
    EXPECT_NE(0, keb::test::run_command("getent passwd 10002").status);
}

TEST_F(CacheCommands, NssPrintsTheSystemsAnswers) {
    // Ids are the host's whole uid_t: 70000 is 70000, not 4464.
    std::ofstream("/etc/passwd", std::ios::app) << "wide:x:70000:70000:Wide:/home/wide:/bin/sh\n";
    // Append mode keeps the existing entries, among them root, which the getpwent check below
    // expects as the first line.
    std::ofstream("/etc/group", std::ios::app) << "pair:x:70001:a,b\n";
    CommandResult r = kebtool("nss getpwuid 70000");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("wide:x:70000:70000:Wide:/home/wide:/bin/sh\n", r.out);
    r = kebtool("nss getgrnam pair");
    EXPECT_EQ("pair:x:70001:a,b\n", r.out);
    r = kebtool("nss getpwnam nosuchuser");
    EXPECT_EQ(0, r.status);
    // A name that is not found is no system error: the lookup returns nothing and leaves the error
    // at 0, and kebtool exits with 0 as well.
    EXPECT_EQ("Could not look up user for name: nosuchuser, error = 0.\n", r.err);
    r = kebtool("nss getpwent extra");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("wide:x:70000:"));
    EXPECT_EQ(0u, r.out.rfind("root:x:0:0:", 0));
}

TEST_F(CacheCommands, FlushWithKebcdStopped) {
    // The stub script is installed although no pid file exists, so a needless stop or start would
    // leave a log behind.
    fake_daemon(false);
    CommandResult r = kebtool("flush users");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Flushing users cache.....OK\n", r.out);
    EXPECT_EQ(0, users_in_table());
    EXPECT_FALSE(fs::exists(kInitLog));  // neither stopped nor started

    for (const char *words : {"flush realms", "flush misc"}) {
        r = kebtool(words);
        EXPECT_EQ(0, r.status) << words;
        EXPECT_EQ("", r.out + r.err) << words;
    }
    char *realm = nullptr;
    // The check goes through the handle opened before the flush, so a flush by another process
    // must show there too. The pointer starts as null, which free accepts, so the cleanup also
    // holds when nothing was returned.
    EXPECT_EQ(ENOENT, kebcache_miscinfo_get(cache_, KEBCACHE_MISC_DEFAULT_REALM, &realm));
    free(realm);
}

TEST_F(CacheCommands, FlushAroundARunningKebcdReloadsAndMerges) {
    // Both halves are needed: the pid file makes kebcd look alive for the stop and start, and the
    // fake socket answers the reload requests that follow the restart.
    fake_daemon(true);
    FakeKebcd kebcd(KEBCACHE_IPC_SOCKET_PATH);
    kebcd.answer(0);
    CommandResult r = kebtool("flush");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "Flushing accounts cache.....OK\nFlushing auth cache.....OK\n"
        "Rebuilding Users Cache....OK\nRebuilding Groups Cache....OK\n",
        r.out);
    // The exact text checks the order as well as the number: one stop before the tables are
    // touched and one start afterwards, although two caches were flushed.
    EXPECT_EQ("stop\nstart\n", read_file(kInitLog));
    // The two forced reloads, then the refreshes the merges ask for.
    EXPECT_EQ(4u, kebcd.requests().size());

    // The stub appends, so without this removal the next check would see four lines instead of
    // two.
    fs::remove(kInitLog);
    // With -r the rebuild lines are missing from the output, yet kebcd is still stopped and
    // started around the flush.
    r = kebtool("flush -r accounts");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Flushing accounts cache.....OK\n", r.out);
    EXPECT_EQ("stop\nstart\n", read_file(kInitLog));

    // A kebcd that cannot be started again fails the flush.
    fake_daemon(true, 3);
    r = kebtool("flush -r users");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Could not start kebcd again")) << r.err;
}

TEST_F(CacheCommands, FlushStatedirNeverFollowsALink) {
    fake_daemon(false);
    fs::create_directories("/tmp/outside");
    std::ofstream("/tmp/outside/keep") << "precious";
    // One link leads to a directory and one to a file. A recursive delete that followed the first
    // would remove "keep", and one that wrote through the second would destroy its content.
    fs::create_symlink("/tmp/outside", std::string(kStateDir) + "/link");
    fs::create_symlink("/tmp/outside/keep", "/var/state/keb/filelink");
    CommandResult r = kebtool("flush statedir");
    EXPECT_EQ(0, r.status) << r.err;
    // The kebcd directory must be gone as well, while /var/state/keb itself has to remain:
    // is_empty throws on a path that does not exist.
    EXPECT_TRUE(fs::is_empty("/var/state/keb"));
    EXPECT_EQ("precious", read_file("/tmp/outside/keep"));
}

TEST_F(CacheCommands, FlushKeytabEmptiesTheLibrarysKeytab) {
    fake_daemon(false);
    // The name as configured, and with the type prefix the library's own
    // default carries: both name the same file, which goes.
    for (const char *name :
         {"/tmp/flush.keytab", "FILE:/tmp/flush.keytab", "ANY:FILE:/tmp/flush.keytab"}) {
        // Each pass makes the keytab anew, because the flush of the pass before has deleted it.
        ASSERT_EQ(0, keb::test::run_command("ktutil -k /tmp/flush.keytab add -p x@KEB.TEST -V 1 "
                                            "-e aes256-cts-hmac-sha1-96 -w Pw.1")
                         .status);
        ASSERT_TRUE(fs::exists("/tmp/flush.keytab"));
        // The variable has to stand before the program name to reach its environment, which the
        // kebtool helper above cannot do.
        CommandResult r =
            keb::test::run_command(std::string("KRB5_KTNAME=") + shell_quote(name) + " " +
                                   KEB_KEBTOOL_PATH + " flush keytab </dev/null");
        EXPECT_EQ(0, r.status) << name << r.err;
        EXPECT_EQ("Flushing keytab cache.....OK\n", r.out) << name;
        EXPECT_FALSE(fs::exists("/tmp/flush.keytab")) << name;
    }
    // A link in the keytab's place is refused and its target kept.
    std::ofstream("/tmp/keytab-target") << "not a keytab";
    // The path is free because the last pass of the loop ended with the keytab deleted;
    // create_symlink would throw on an existing file.
    fs::create_symlink("/tmp/keytab-target", "/tmp/flush.keytab");
    CommandResult r = keb::test::run_command(std::string("KRB5_KTNAME=/tmp/flush.keytab ") +
                                             KEB_KEBTOOL_PATH + " flush keytab </dev/null");
    EXPECT_NE(0, r.status);
    EXPECT_EQ("not a keytab", read_file("/tmp/keytab-target"));
    // This removes the link itself, not the file it points to.
    fs::remove("/tmp/flush.keytab");
}

// The directory listings against the DC, with the administrator's tickets
// in root's default cache.
class DirectoryListings : public CacheCommands {
protected:
    void SetUp() override {
        CacheCommands::SetUp();
        if (IsSkipped()) return;
        // The -l listings are run without naming a credential cache, so the tickets must be in the
        // one kebtool picks up by default.
        ASSERT_EQ(0, domain().kinit("Administrator", domain().admin_password, kAdminCcache).status);
    }
};

TEST_F(DirectoryListings, UsersEqualLdapsearch) {
    CommandResult r = kebtool("list -l users");
    ASSERT_EQ(0, r.status) << r.err;
    auto entries = keb::test::parse_ldif(
        domain()
            .ldapsearch_gssapi(kAdminCcache,
                               "-b DC=keb,DC=test '(uidNumber=*)' userPrincipalName uidNumber "
                               "gidNumber gecos unixHomeDirectory loginShell")
            .out);
    std::set<std::string> expected;
    for (const auto &e : entries) {
        // Entries without a upn have no name to be listed under, so they count neither among the
        // expected lines nor in the total that kebtool prints.
        if (e.value("userPrincipalName").empty()) continue;
        expected.insert(e.value("userPrincipalName") + ":KEB:" + e.value("uidNumber") + ":" +
                        e.value("gidNumber") + ":" + e.value("gecos") + ":" +
                        e.value("unixHomeDirectory") + ":" + e.value("loginShell"));
    }
    // Guards against a comparison of two empty or truncated results, which would pass without
    // proving anything.
    ASSERT_GT(expected.size(), 2500u);
    std::set<std::string> got = lines_of(r.out);
    std::string count_line = "There are " + std::to_string(expected.size()) +
                             " KEB enabled user objects in the KEB.TEST domain.";
    // Erasing the count line both proves that it was printed and leaves just the user lines for
    // the comparison. On failure the last 200 characters are shown, since the whole output runs to
    // thousands of lines.
    EXPECT_TRUE(got.erase(count_line)) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    EXPECT_EQ(expected, got);
    // The set loses layout, so the blank line before the total is checked in the raw output.
    EXPECT_NE(std::string::npos, r.out.find("\n\n" + count_line + "\n"));
}

TEST_F(DirectoryListings, NamesMatchLiterally) {
    CommandResult r = kebtool("list -l user staruser");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("staruser@keb.test:KEB:10004:10000:star*user:/home/staruser:/bin/sh\n", r.out);
    // '*' is escaped: no wildcard match of staruser or starxuser.
    r = kebtool("list -l user 'star*'");
    EXPECT_EQ(ENOENT, r.status) << r.out;
    EXPECT_EQ(0u, r.err.rfind("Could not list user, error:", 0)) << r.err;

    r = kebtool("list -l group rd-sales");
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0u, r.out.rfind("rd-sales:KEB:10010:", 0)) << r.out;
    std::string members = r.out.substr(std::string("rd-sales:KEB:10010:").size());
    // pop_back on an empty string is undefined, so the text must hold at least the final newline
    // that it strips.
    ASSERT_FALSE(members.empty());
    members.pop_back();
    std::set<std::string> got;
    std::istringstream in(members);
    for (std::string m; std::getline(in, m, ',');) got.insert(m);
    // The parentheses keep the preprocessor from splitting the braced list at its commas into
    // separate macro arguments.
    EXPECT_EQ(
        (std::set<std::string>{"jane.doe@keb.test", "staruser@keb.test", "backslash@keb.test"}),
        got);

    // A group member without Unix attributes is left out (nogidgroup has no
    // gid, so it is not a Unix group at all).
    r = kebtool("list -l group nogidgroup");
    EXPECT_NE(0, r.status);
    // A group without members is a success with an empty last field, unlike a group without a gid,
    // which fails.
    r = kebtool("list -l group emptygroup");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("emptygroup:KEB:10001:\n", r.out);
    r = kebtool("list -a group unixgroup");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("unixgroup\n", r.out);
}

}  // namespace
