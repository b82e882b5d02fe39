// login.conf, the session environment, the login records and password
// ageing, over a private /etc and files of the test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "login.h"
#include "login_etc.h"
#include "temp_dir.h"

namespace {

using keb::test::write_etc_file;

// Checks the files a login session reads and writes by preparing each one, calling the login
// function and looking at the result. The login.conf and host name tests rewrite files under /etc,
// so they run on LoginEtcTest, which skips them without a private /etc. The record and ageing
// tests need no such thing: their fixtures pass paths in a temporary directory to utmpx_login and
// check_shadow_with. This helper returns a shell command's standard output, or an empty string if
// popen fails, and lets utmpdump and last judge the binary records independently of the code that
// wrote them.
std::string run_output(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// ------------------------------------------------------------ login.conf

using LoginConfTest = keb::test::LoginEtcTest;

TEST_F(LoginConfTest, ReadsTheDefaultRecord) {
    // The record named other comes first with its own motd, so a lookup that ignored record names
    // would return /etc/other-motd. Backslashes at line ends join the default record into one
    // line, and tc=base pulls in the last record.
    write_etc_file(LOGIN_CONF_PATH,
                   "# login settings\n"
                   "other:motd=/etc/other-motd:\n"
                   "default:\\\n"
                   "\t:login_program=/usr/local/bin/hello:\\\n"
                   "\t:motd=/etc/motd,/etc/opt/keb/motd:\\\n"
                   "\t:environment=/etc/a\\cb:\\\n"
                   "\t:tc=base:\n"
                   "base:logout_program=/usr/local/bin/bye:\n");
    struct {
        const char *name;
        const char *value;  // nullptr: absent
    } cases[] = {
        {"login_program", "/usr/local/bin/hello"},
        {"motd", "/etc/motd,/etc/opt/keb/motd"},
        {"environment", "/etc/a:b"},               // \c is an escaped colon
        {"logout_program", "/usr/local/bin/bye"},  // through tc=
        {"shell", nullptr},
    };
    for (const auto &c : cases) {
        auto value = login_conf_get_string(c.name);
        if (c.value) {
            // ASSERT stops the test here, because the next line dereferences the optional.
            ASSERT_TRUE(value.has_value()) << c.name;
            EXPECT_EQ(*value, c.value) << c.name;
        } else {
            EXPECT_FALSE(value.has_value()) << c.name;
        }
    }
}

TEST_F(LoginConfTest, MissingFileOrRecordGivesNothing) {
    // motd exists here, but only under another record, so it must not be found.
    write_etc_file(LOGIN_CONF_PATH, "other:motd=/etc/motd:\n");
    EXPECT_FALSE(login_conf_get_string("motd").has_value());
    unlink(LOGIN_CONF_PATH);
    EXPECT_FALSE(login_conf_get_string("motd").has_value());
}

TEST_F(LoginConfTest, ReadAfreshOnEveryCall) {
    write_etc_file(LOGIN_CONF_PATH, "default:motd=/one:\n");
    EXPECT_EQ(login_conf_get_string("motd").value_or(""), "/one");
    // A result cached from the first call would still give /one.
    write_etc_file(LOGIN_CONF_PATH, "default:motd=/two:\n");
    EXPECT_EQ(login_conf_get_string("motd").value_or(""), "/two");
}

// ------------------------------------------------------------ environment

TEST(SessionEnv, AddReplacesOnlyTheSameName) {
    SessionEnv env;
    // TZA begins with TZ, so a comparison by prefix alone would overwrite it when TZ is added
    // below.
    env.add("TZA", "x");
    env.add("PATH", "/usr/bin:/bin");
    env.add("TZ", "UTC");
    env.add("PATH", "/opt/bin");
    // The second PATH takes the place of the first, so it stays in the middle and the count stays
    // at three.
    EXPECT_EQ(env.entries(), (std::vector<std::string>{"TZA=x", "PATH=/opt/bin", "TZ=UTC"}));
    char **array = env.terminated();
    EXPECT_STREQ(array[1], "PATH=/opt/bin");
    // Three entries fill indexes 0 to 2, and the null pointer after them ends the array as exec
    // expects.
    EXPECT_EQ(array[3], nullptr);
}

TEST(SessionEnv, ReadsEnvironmentFiles) {
    keb::test::TempDir dir;
    dir.write("env",
              "# a comment\n"
              "PATH=/usr/local/bin:/usr/bin\n"
              "  \tLANG=C.UTF-8   # trailing comment\n"
              "no assignment here\n"
              "\n"
              "EDITOR=vi\n");
    SessionEnv env;
    env.add("PATH", "/usr/bin:/bin");
    EXPECT_EQ(env.read_file(dir.file("env").c_str()), 0);
    // The file's value wins over the one added before it was read.
    EXPECT_EQ(env.get("PATH").value_or(""), "/usr/local/bin:/usr/bin");
    EXPECT_EQ(env.get("EDITOR").value_or(""), "vi");
    ASSERT_TRUE(env.get("LANG").has_value());
    // rfind with position 0 tests for a prefix, so this passes whether or not the trailing comment
    // is kept in the value.
    EXPECT_EQ(env.get("LANG")->rfind("C.UTF-8", 0), 0u);
    // PATH, LANG and EDITOR: the comment, the blank line and the line without an equals sign add
    // nothing.
    EXPECT_EQ(env.entries().size(), 3u);
    // A file that does not exist counts as success and leaves the entries alone.
    EXPECT_EQ(env.read_file(dir.file("missing").c_str()), 0);
    EXPECT_EQ(env.entries().size(), 3u);
}

TEST(SessionEnv, CopiesLoginsOwnEnvironment) {
    setenv("KEB_LOGIN_TEST_VAR", "42", 1);
    SessionEnv env;
    env.copy_current();
    EXPECT_EQ(env.get("KEB_LOGIN_TEST_VAR").value_or(""), "42");
}

// ------------------------------------------------------------ shrink_hostname

using ShrinkHostnameTest = keb::test::LoginEtcTest;

TEST_F(ShrinkHostnameTest, Table) {
    // The domain has 53 characters, so 247 w's bring the name to 300. Without the domain those 247
    // fit a record.
    const std::string in_domain =
        std::string(300 - strlen(keb::test::kLoginTestDomain), 'w') + keb::test::kLoginTestDomain;
    // At 302 characters, outside the test's domain and absent from /etc/hosts, this name can only
    // be cut, to its first 255.
    const std::string long_elsewhere = std::string(290, 'e') + ".example.org";
    ASSERT_EQ(in_domain.size(), 300u);
    struct {
        std::string host;
        std::string recorded;
    } cases[] = {
        {"ws1.example.test", "ws1.example.test"},
        {std::string(255, 'h'), std::string(255, 'h')},
        {in_domain, in_domain.substr(0, in_domain.find('.'))},
        {long_elsewhere, long_elsewhere.substr(0, 255)},
    };
    for (const auto &c : cases) {
        char ut_host[256];
        // Leaves no stray zero byte in the buffer, so the compared string ends where
        // shrink_hostname put its terminator.
        memset(ut_host, 'Q', sizeof ut_host);
        shrink_hostname(c.host.c_str(), ut_host, sizeof ut_host);
        EXPECT_EQ(std::string(ut_host), c.recorded) << c.host.size();
    }
}

TEST_F(ShrinkHostnameTest, LongNameThatResolvesIsRecordedByAddress) {
    const std::string name = std::string(280, 'r') + ".example.org";
    // Lookups use files only, so this line alone makes the 292-character name resolve. It is
    // appended to keep the hosts already there.
    std::ofstream("/etc/hosts", std::ios::app) << "10.9.8.6 " << name << "\n";
    char ut_host[256];
    shrink_hostname(name.c_str(), ut_host, sizeof ut_host);
    EXPECT_STREQ(ut_host, "10.9.8.6");
}

// ------------------------------------------------------------ login records

class LoginRecordsTest : public ::testing::Test {
protected:
    // The path strings are members and never change, so the pointers stay valid for the whole
    // test. Both files are created empty first because glibc's record functions do not create
    // them.
    void SetUp() override {
        files_.utmp = utmp_path_.c_str();
        files_.wtmp = wtmp_path_.c_str();
        close(open(files_.utmp, O_CREAT | O_WRONLY, 0644));
        close(open(files_.wtmp, O_CREAT | O_WRONLY, 0644));
    }
    // Another process's entry in the test's utmp.
    void put_entry(short type, pid_t pid, const char *id, const char *line, const char *user) {
        // Points glibc's utmp functions at the test's file for the whole process, so it must come
        // before setutxent.
        utmpxname(files_.utmp);
        setutxent();
        struct utmpx ut = {};
        ut.ut_type = type;
        ut.ut_pid = pid;
        // strncpy suits these fields: it pads short values with zeros, and a full field needs no
        // terminator. "tty1" fills all four bytes of ut_id.
        strncpy(ut.ut_id, id, sizeof ut.ut_id);
        strncpy(ut.ut_line, line, sizeof ut.ut_line);
        strncpy(ut.ut_user, user, sizeof ut.ut_user);
        pututxline(&ut);
        endutxent();
    }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    // Turns the binary records into text, one line each. Error output is dropped, so a failed run
    // gives an empty string and the caller's searches for entries fail.
    std::string utmpdump(const std::string &path) {
        return run_output("utmpdump " + path + " 2>/dev/null");
    }

    // Must stay ahead of the two paths: members are initialised in declaration order, and both
    // paths are built from dir_.
    keb::test::TempDir dir_;
    std::string utmp_path_ = dir_.file("utmp");
    std::string wtmp_path_ = dir_.file("wtmp");
    login_record_files files_;
};

TEST_F(LoginRecordsTest, UserProcessInUtmpAndWtmp) {
    // The pid differs from this process's and the id is empty, so utmpx_login has no reason to
    // take this slot; bob must still be there at the end.
    put_entry(USER_PROCESS, getpid() + 1, "", "pts/9", "bob");  // no id

    EXPECT_EQ(utmpx_login("/dev/pts/3", "alice", "ws1.example.test", files_), 0);
    std::string utmp = utmpdump(utmp_path_);
    char user_process[32];  // utmpdump pads the pid to five digits
    // Type 7 is USER_PROCESS. Process 123, for example, is looked for as "[7] [00123]".
    snprintf(user_process, sizeof user_process, "[7] [%05d]", static_cast<int>(getpid()));
    EXPECT_NE(utmp.find(user_process), std::string::npos) << utmp;
    // utmpdump pads the user to 8 characters and the line to 12, hence the spaces. The line is
    // expected without its /dev/ prefix.
    EXPECT_NE(utmp.find("[alice   ]"), std::string::npos) << utmp;
    EXPECT_NE(utmp.find("[pts/3       ]"), std::string::npos) << utmp;
    EXPECT_NE(utmp.find("[ws1.example.test"), std::string::npos) << utmp;
    EXPECT_NE(utmp.find("[bob     ]"), std::string::npos) << utmp;
    // wtmp is checked through last, which shows that an ordinary reader of login history
    // understands the record.
    std::string last = run_output("last -f " + wtmp_path_ + " 2>/dev/null");
    EXPECT_NE(last.find("alice"), std::string::npos) << last;
    EXPECT_NE(last.find("pts/3"), std::string::npos) << last;
    EXPECT_NE(last.find("ws1.example.test"), std::string::npos) << last;
}

TEST_F(LoginRecordsTest, TakesOverThisProcesssEntryAndLeavesOthers) {
    // Stands for the entry already held under this pid before the user logs in.
    put_entry(LOGIN_PROCESS, getpid(), "tty1", "tty1", "LOGIN");
    put_entry(USER_PROCESS, getpid() + 1, "", "pts/9", "bob");

    utmpx_login("tty1", "carol", "", files_);
    // The second login shows how the files differ: utmp keeps one current entry for carol, while
    // wtmp gains a record per login.
    utmpx_login("tty1", "carol", "", files_);
    std::string utmp = utmpdump(utmp_path_);
    EXPECT_EQ(utmp.find("LOGIN"), std::string::npos) << utmp;
    EXPECT_NE(utmp.find("[tty1] [carol"), std::string::npos) << utmp;
    EXPECT_NE(utmp.find("[bob     ]"), std::string::npos) << utmp;
    EXPECT_EQ(count(utmp, "[carol"), 1u) << utmp;
    std::string wtmp = utmpdump(wtmp_path_);
    EXPECT_EQ(count(wtmp, "[carol"), 2u) << wtmp;
}

// ------------------------------------------------------------ password ageing

class ShadowAgeingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing the first argument to "ran" proves both that the program was started and which
        // user name it got.
        dir_.write("passwd", "#!/bin/sh\necho \"$1\" > " + dir_.file("ran") + "\nexit 0\n");
        dir_.write("fails", "#!/bin/sh\nexit 3\n");
        chmod(dir_.file("passwd").c_str(), 0755);
        chmod(dir_.file("fails").c_str(), 0755);
        user_.pw_name = const_cast<char *>("alice");
    }
    keb::test::TempDir dir_;
    struct passwd user_ = {};
};

TEST_F(ShadowAgeingTest, Table) {
    const long today = 20000;
    // One hour into day 20000, so dividing by 86400 seconds must round down to that day.
    const std::time_t now = today * 86400 + 3600;
    // A password expires on day lstchg + max. Changed on day 19990, a max of 11 gives 20001, still
    // ahead, while 10 gives 20000, which already counts as expired. A max of 0 or -1 turns ageing
    // off.
    struct {
        const char *what;
        long lstchg, max;
        bool failing_program;
        int rc;
        bool notice;
    } cases[] = {
        {"no ageing (max 0)", 0, 0, false, 0, false},
        {"no ageing (max -1)", 0, -1, false, 0, false},
        {"not yet expired", today - 10, 11, false, 0, false},
        {"expires today", today - 10, 10, false, 0, true},
        {"expired long ago", 100, 10, false, 0, true},
        {"changed on day 0", 0, 10, false, 0, true},
        {"failed change refuses", today - 30, 10, true, 1, true},
    };
    for (const auto &c : cases) {
        // A file left by an earlier case would pass for proof that the program ran in this one.
        unlink(dir_.file("ran").c_str());
        struct spwd sp = {};
        sp.sp_namp = const_cast<char *>("alice");
        sp.sp_lstchg = c.lstchg;
        sp.sp_max = c.max;
        std::string program = dir_.file(c.failing_program ? "fails" : "passwd");
        testing::internal::CaptureStdout();
        int rc = check_shadow_with(&user_, &sp, program.c_str(), now);
        // Ends the capture before the checks, so their failure messages reach the real output.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(out.find("Your password has expired. Choose a new one.\n") != std::string::npos,
                  c.notice)
            << c.what;
        // The failing script writes no file, so only its return code and the notice can be
        // checked.
        if (c.notice && !c.failing_program) {
            EXPECT_EQ(dir_.read("ran"), "alice\n") << c.what;
        }
        if (!c.notice) {
            EXPECT_EQ(access(dir_.file("ran").c_str(), F_OK), -1) << c.what;
        }
    }
    // Without a shadow entry there is no ageing: the result is 0, although trying to run this
    // program would have given 1.
    EXPECT_EQ(check_shadow_with(&user_, nullptr, "/nonexistent", now), 0);
}

TEST_F(ShadowAgeingTest, MissingProgramRefuses) {
    struct spwd sp = {};
    // Expired on day 2, so any present-day clock leads to the program being run.
    sp.sp_lstchg = 1;
    sp.sp_max = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_shadow_with(&user_, &sp, "/nonexistent/passwd", std::time(nullptr)), 1);
    testing::internal::GetCapturedStdout();
}

}  // namespace
