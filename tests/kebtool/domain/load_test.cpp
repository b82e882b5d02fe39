// kebtool load against the test domain: a file of good and bad lines, the
// exact messages, the error log holding only the bad lines, the
// new-password file (mode 0600) whose passwords kinit takes.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "directory_fixture.h"

namespace {

using namespace keb::test;

class LoadTest : public DirectoryCommandTest {
protected:
    // The temporary stream is destroyed at the end of its statement, so the text is flushed and
    // the file closed before the path reaches kebtool. An older file of that name is overwritten.
    static std::string write(const std::string &path, const std::string &text) {
        std::ofstream(path) << text;
        return path;
    }
    // Names of the password files now in /tmp. Tests compare the set before and after a run, so
    // files left by other runs do no harm.
    static std::set<std::string> password_files() {
        std::set<std::string> out;
        if (DIR *d = opendir("/tmp")) {
            while (dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("newUserPasswords-", 0) == 0)
                    out.insert(e->d_name);
            closedir(d);
        }
        return out;
    }
    // The newline at the end of the text adds no empty entry, but a blank line inside does. Two
    // entries therefore mean exactly two lines in the file.
    static std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

TEST_F(LoadTest, UsersFromAFileOfGoodAndBadLines) {
    // A good line has seven fields; kt-bad6 has six and kt-bad8 eight. The uid 65536 is one more
    // than 16 bits hold, and 4294967296 is one more than 32 bits hold. The blank line is passed
    // over silently, while the # line is reported as a bad user. Alice's line is well formed but
    // her account already exists, so it fails at creation.
    const std::string file = write("/tmp/kt-load-users",
                                   "kt-load1:x:40001:10000:Load One:/home/kt-load1:/bin/sh\n"
                                   "kt-load2:x:65536:10000:Load Two:/home/kt-load2:/bin/bash\r\n"
                                   "\n"
                                   "# a comment\n"
                                   "kt-bad6:x:40003:10000:g:/h\n"
                                   "kt-bad8:Bad8-Secret.1:40004:10000:g:/h:/bin/sh:x\n"
                                   "kt-badneg:x:-5:10000:g:/h:/bin/sh\n"
                                   "kt-badbig:x:4294967296:10000:g:/h:/bin/sh\n"
                                   "kt-badzero:x:0:10000:g:/h:/bin/sh\n"
                                   "kt-nogid:x:40005::g:/h:/bin/sh\n"
                                   "alice:x:40006:10000:dup:/h:/bin/sh\n");
    // Registered before the run, because run_kebtool checks the output against the passwords known
    // at that moment. The message for kt-bad8 must stop at the user name.
    secret("Bad8-Secret.1");
    CommandResult r = kebtool("load -x -f " + file + " users");
    // Bad lines do not change the exit status, so the messages have to be checked for themselves.
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // In the order of the input lines. The last entry stops before the error text, which is not
    // pinned, so just the start of stderr is compared.
    const std::string expected_errors =
        "Invalid user information for user: # a comment\n"
        "Invalid user information for user: kt-bad6\n"
        "Invalid user information for user: kt-bad8\n"
        "Invalid user information for user: kt-badneg\n"
        "Invalid user information for user: kt-badbig\n"
        "Invalid user information for user: kt-badzero\n"
        "Invalid user information for user: kt-nogid\n"
        "Failed to create alice@keb.test, error: ";
    EXPECT_EQ(r.err.substr(0, expected_errors.size()), expected_errors) << r.err;
    EXPECT_NE(r.out.find("Successfully created user: kt-load1@keb.test\n"
                         "Successfully created user: kt-load2@keb.test\n"
                         "Rebuilding Users Cache....."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("All users will be forced"), std::string::npos);  // -x

    // path_after gives an empty string when the sentence is missing, and the ASSERT then stops the
    // test before an empty path is read.
    const std::string log = path_after(r.out, "All errors were logged to ");
    ASSERT_EQ(log.rfind("/tmp/kebtool-load-error_log.", 0), 0u) << r.out;
    EXPECT_EQ(read_file(log), r.err);

    const std::string pwfile = path_after(r.out, "This information is stored in the file: ");
    ASSERT_EQ(pwfile.rfind("/tmp/newUserPasswords-", 0), 0u) << r.out;
    // The word struct is needed, as stat alone names the function.
    struct stat st {};
    ASSERT_EQ(stat(pwfile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be 0600
    // and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto entries = lines(read_file(pwfile));
    ASSERT_EQ(entries.size(), 2u);
    const char *names[] = {"kt-load1", "kt-load2"};
    for (size_t i = 0; i < 2; ++i) {
        const std::string prefix = std::string(names[i]) + ":";
        ASSERT_EQ(entries[i].rfind(prefix, 0), 0u) << entries[i];
        const std::string pw = entries[i].substr(prefix.size());
        EXPECT_EQ(pw.size(), 8u);
        // These passwords are made during the run, so secret() could not be told of them
        // beforehand; the output is searched for them here instead.
        EXPECT_EQ(r.out.find(pw), std::string::npos);
        EXPECT_EQ(r.err.find(pw), std::string::npos);
        // Success also shows the effect of -x: a user who had to change the password first would
        // be refused, as in the next test.
        CommandResult k = kinit(std::string(names[i]) + "@" + domain().realm, pw);
        EXPECT_EQ(k.status, 0) << names[i] << ": " << k.out << k.err;
    }
    auto e = users("(sAMAccountName=kt-load2)", "uidNumber loginShell userAccountControl");
    ASSERT_EQ(e.size(), 1u);
    // The uid comes through whole; cut to 16 bits it would be 0.
    EXPECT_EQ(e[0].value("uidNumber"), "65536");
    EXPECT_EQ(e[0].value("loginShell"), "/bin/bash");  // the CR is no part of it
    // 512 is the flag of a normal account with no other bit set, so the account is enabled.
    EXPECT_EQ(e[0].value("userAccountControl"), "512");
    // The uidNumber=0 part also catches an overflow: 4294967296 cut to 32 bits is 0.
    EXPECT_TRUE(users("(|(sAMAccountName=kt-bad*)(uidNumber=0))", "dn").empty());
}

TEST_F(LoadTest, OnePasswordForAllMakesNoPasswordFile) {
    const std::string pw = "Kt-Load-All.1";
    secret(pw);
    const std::string file =
        write("/tmp/kt-load-one", "kt-loadp:x:40011:10000:P:/home/kt-loadp:/bin/sh\n");
    auto before = password_files();
    CommandResult r = kebtool("load -r -p " + shell_quote(pw) + " -f " + file + " users");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The whole output is compared. With -r there is no line about rebuilding the cache, and with
    // -p none about a password file.
    EXPECT_EQ(r.out,
              "Successfully created user: kt-loadp@keb.test\n"
              "All newly created users were given the password supplied with -p.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(password_files(), before);
    // Forced to change it at first login.
    CommandResult k = kinit("kt-loadp@" + domain().realm, pw);
    // A wrong password would be refused too, so pwdLastSet is read as well: 0 marks a password
    // that must be changed at the next login.
    EXPECT_NE(k.status, 0);
    auto e = users("(sAMAccountName=kt-loadp)", "pwdLastSet");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value("pwdLastSet"), "0");
}

TEST_F(LoadTest, EveryLineFailingLeavesNoPasswordFile) {
    // The first line has too few fields and the second names an existing user, so one fails in
    // parsing and the other at creation.
    const std::string file =
        write("/tmp/kt-load-bad", "kt-x:x:1\nalice:x:40021:10000:g:/h:/bin/sh\n");
    auto before = password_files();
    CommandResult r = kebtool("load -f " + file + " users");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(password_files(), before);
    EXPECT_NE(r.out.find("All errors were logged to /tmp/kebtool-load-error_log."),
              std::string::npos)
        << r.out;
    // No user was created, so the cache is not rebuilt, even though -r is not given.
    EXPECT_EQ(r.out.find("Rebuilding"), std::string::npos);

    // A file that cannot be opened and the unsupported services type still exit with 0, and just
    // stderr tells of them. An unknown type such as computers exits with 1.
    r = kebtool("load -f /tmp/kt-no-such-file users");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "error: No such file or directory while opening passwd file: /tmp/kt-no-such-file\n");
    r = kebtool("load services");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Loading services is not supported yet...\n");
    EXPECT_EQ(kebtool("load computers").status, 1);
}

TEST_F(LoadTest, GroupsWithMembersAndALongMemberList) {
    // 400 members: a line longer than the line buffer's first size, whose
    // member array needs a larger buffer than the text.
    std::string many;
    char name[32];
    // Builds pageuser0001 to pageuser0400, with a comma before each name but the first: 400 names
    // of 12 characters and 399 commas, 5199 characters.
    for (int i = 1; i <= 400; ++i) {
        std::snprintf(name, sizeof name, "%spageuser%04d", i > 1 ? "," : "", i);
        many += name;
    }
    // An empty member list is valid. Unlike in a users file, the # line is skipped without a
    // message. kt-lg3 lacks a field and 12a is not a number, so both fail in parsing; the empty
    // name after alice's comma fails later, at creation. The CR after the long list must not
    // become part of pageuser0400.
    const std::string file = write("/tmp/kt-load-groups",
                                   "kt-lg1:x:40101:alice,bob.smith\n"
                                   "kt-lg2:x:40102:\n"
                                   "# kt-skip:x:40103:\n"
                                   "kt-lg3:x:40103\n"
                                   "kt-lg4:x:12a:alice\n"
                                   "kt-lg5:x:40105:alice,\n"
                                   "kt-lg6:x:40106:" +
                                       many + "\r\n");
    CommandResult r = kebtool("load -r -f " + file + " groups");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Cut before the log sentence, whose path differs between runs. If that sentence is missing,
    // find gives npos and the whole output is compared.
    EXPECT_EQ(r.out.substr(0, r.out.find("All errors")),
              "Successfully created group: kt-lg1\n"
              "Successfully created group: kt-lg2\n"
              "Successfully created group: kt-lg6\n");
    const std::string expected_errors =
        "Could not parse group information for group: kt-lg3\n"
        "Could not parse group information for group: kt-lg4\n"
        "Failed to create group: kt-lg5, error: ";
    EXPECT_EQ(r.err.substr(0, expected_errors.size()), expected_errors) << r.err;
    EXPECT_EQ(read_file(path_after(r.out, "All errors were logged to ")), r.err);

    // The file says bob.smith, but samba-tool lists the account name bsmith, so load has to look
    // members up by more than the account name.
    EXPECT_EQ(members("kt-lg1"), (std::vector<std::string>{"alice", "bsmith"}));
    EXPECT_TRUE(members("kt-lg2").empty());
    EXPECT_EQ(members("kt-lg6").size(), 400u);
    auto e = users("(sAMAccountName=kt-lg6)", "gidNumber");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value("gidNumber"), "40106");
    // kt-lg5 is the case to watch: its failure comes at creation and must not leave a group behind
    // with just alice in it.
    EXPECT_TRUE(
        users(
            "(|(sAMAccountName=kt-lg3)(sAMAccountName=kt-lg4)(sAMAccountName=kt-lg5)(sAMAccountName=kt-skip))",
            "dn")
            .empty());
}

}  // namespace
