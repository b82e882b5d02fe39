// login on a real pseudo-terminal (tmux) in the throwaway domain's client
// namespace (LoginHost): the password checked by the real KDC.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "domain.h"
#include "fake_kebcd.h"
#include "joined_host.h"
#include "keb/ipc.h"
#include "keb/kebcache.h"
#include "login_host.h"

namespace keb::test {
namespace {

using std::chrono::seconds;

// A file that cannot be opened reads as an empty string, so the failure shows up in the caller's
// comparison.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of its statement, so the text is in the file before
// chmod runs. The chmod gives exactly the wanted mode, whatever the umask is or an older file of
// that name had.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

bool contains(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

// Each test drives a login in a TmuxPane by waiting for a text on the screen before it types, then
// compares the screen, the host's files and the caught syslog lines. SetUp puts the configuration
// back, so a test may leave its keb.conf, login.conf, login.access or nologin behind.
class LoginSessionTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // A skip in the base class only returns from its own SetUp. Without this check the host
        // would be prepared for a test that is not going to run.
        if (IsSkipped()) return;
        ASSERT_EQ(LoginHost::prepare(), "");
        syslog_ = &LoginHost::syslog();
        // The first call starts the idle login, later ones only return it. It stands in SetUp so
        // that the sixty seconds begin with the first test that gets this far.
        idle_login();
        // From here on every optional file is removed and the configuration is written with no
        // settings. An unlink of a file that does not exist fails without harm, so the results are
        // not checked.
        ASSERT_EQ(JoinedHost::write_keb_conf(""), "");
        unlink(LOGIN_ACCESS);
        unlink(LOGIN_CONF);
        unlink("/etc/nologin");
        unlink("/etc/opt/keb/users.deny");
        // Cleared last, because tests compare line counts, some with zero, and lines from earlier
        // tests or from the setup would spoil them.
        syslog_->clear();
    }
    void TearDown() override {
        // syslog_ is still null if the first SetUp stopped before setting it.
        if (HasFailure() && syslog_)
            for (const std::string &l : syslog_->lines()) std::cerr << "syslog: " << l << "\n";
    }

    static std::unique_ptr<TmuxPane> start_login(const std::vector<std::string> &args = {}) {
        return LoginHost::start_login(KEB_LOGIN_PATH, args);
    }

    // A login left alone at its name prompt from the suite's first test on,
    // so that its time-out passes while the other tests run.
    struct IdleLogin {
        std::unique_ptr<TmuxPane> pane = start_login();
        // Declared after pane and so initialised after it: the clock is read once start_login has
        // returned, and the measured wait can be a little shorter than the login's real age but
        // not longer.
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    };
    // A function-local static is built at the first call, not at program start, so the login
    // begins only after SetUp has prepared the host.
    static IdleLogin &idle_login() {
        static IdleLogin idle;
        return idle;
    }

    // Types name and password at the nth prompts of the dialogue (the
    // screen shows prompts without their trailing blank).
    static void answer(TmuxPane &p, const std::string &name, const std::string &password,
                       int nth = 1) {
        // The screen still shows the prompts of earlier tries, so a second try must wait for the
        // second "login:" and the second "Password:"; waiting for just one would succeed at once
        // and type too early. A failed ASSERT here returns from answer only, and the calling test
        // goes on.
        ASSERT_TRUE(p.wait_for_count("login:", nth)) << p.screen();
        p.type(name);
        ASSERT_TRUE(p.wait_for_count("Password:", nth)) << p.screen();
        p.type(password);
    }

    // Runs a command line in the logged-in shell, its output into a file;
    // returns that output.
    static std::string in_shell(TmuxPane &p, const std::string &commands) {
        // The counter runs on through all tests of the process, so each call has its own output
        // file and its own marker.
        static int n = 0;
        std::string out = "/tmp/login-shell-" + std::to_string(++n);
        std::string marker = "DONE-" + std::to_string(n);
        // The marker is typed as arithmetic so that the terminal's echo of the command cannot be
        // taken for its result: for n = 3 the typed line shows DONE-$((3)), and only the shell's
        // own output shows DONE-3. The echo stands after the redirected group, so the file is
        // complete once the marker appears.
        p.type("{ " + commands + "; } > " + out + " 2>&1; echo DONE-$((" + std::to_string(n) +
               "))");
        // EXPECT, since ASSERT cannot be used in a function that returns a value. After a time-out
        // the caller gets whatever the file holds by then.
        EXPECT_TRUE(p.wait_for(marker, seconds(30))) << p.screen();
        return read_file(out);
    }

    // Comparing at position 0 with the colon included keeps "eve" from matching a longer name such
    // as "evelyn:". An empty result means the user has no entry, which is how the tests see that
    // nobody was merged.
    static std::string passwd_line(const std::string &name) {
        std::istringstream in(read_file("/etc/passwd"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + ":", 0) == 0) return line;
        return "";
    }

    // Gives the offline cache a password without any login, so a test can make it differ from the
    // one the KDC knows.
    static void store_offline(const FixtureUser &u, const char *password) {
        ASSERT_EQ(LoginHost::store_offline(u.upn, u.sam, password), 0);
    }
    static void recache(const CachedUser &u) { EXPECT_EQ(LoginHost::recache(u), 0); }

    static constexpr const char *LOGIN_ACCESS = "/etc/opt/keb/login.access";
    static constexpr const char *LOGIN_CONF = "/etc/opt/keb/login.conf";
    static inline SyslogCatcher *syslog_ = nullptr;
};

TEST_F(LoginSessionTest, DirectoryUserGetsShellTerminalTicketsAndRecords) {
    auto p = start_login();
    ASSERT_TRUE(p->ok());
    answer(*p, kAlice.sam, kAlice.password);
    // All facts come from one command line and so from one session. TGT-VALID is printed only if
    // klist -t exits with 0, and ${KRB5_CONFIG-unset} prints "unset" only if the variable does not
    // exist; an empty one would print nothing.
    std::string report =
        in_shell(*p,
                 "id -u; id -gn; tty; stat -c '%U %G %a' \"$(tty)\"; echo \"CC=$KRB5CCNAME\"; "
                 "stat -c '%U %a %F' /tmp/krb5cc_10001; klist -t && echo TGT-VALID; klist; "
                 "echo \"HOME=$HOME USER=$USER LOGNAME=$LOGNAME SHELL=$SHELL TERM=$TERM\"; "
                 "echo \"KRB5_CONFIG=${KRB5_CONFIG-unset}\"; pwd");
    // The needle spans three lines of output, so it fixes the uid, the primary group and a
    // terminal under /dev/pts together and in this order.
    EXPECT_TRUE(contains(report, "10001\nunixgroup\n/dev/pts/")) << report;
    // Owner, group and mode of the terminal: login has to hand it over to the user for the
    // session.
    EXPECT_TRUE(contains(report, "alice tty 620")) << report;
    EXPECT_TRUE(contains(report, "CC=FILE:/tmp/krb5cc_10001\n")) << report;
    EXPECT_TRUE(contains(report, "alice 600 regular file")) << report;
    EXPECT_TRUE(contains(report, "TGT-VALID")) << report;
    EXPECT_TRUE(contains(report, "krbtgt/KEB.TEST@KEB.TEST")) << report;
    EXPECT_TRUE(contains(report,
                         "HOME=/home/alice USER=alice LOGNAME=alice SHELL=/bin/bash "
                         "TERM=xterm"))
        << report;
    EXPECT_TRUE(contains(report, "KRB5_CONFIG=unset")) << report;
    EXPECT_TRUE(contains(report, "\n/home/alice\n")) << report;
    p->type("exit");
    EXPECT_EQ(p->exit_status(), 0) << p->screen();

    // The merged entry has KEB in its password field, the mark that check_password refuses even
    // when KEB itself is typed.
    EXPECT_EQ(passwd_line("alice").rfind("alice:KEB:10001:10000:", 0), 0u) << passwd_line("alice");
    EXPECT_TRUE(contains(read_file("/etc/group"), "unixgroup:KEB:10000:alice,bob.smith"))
        << read_file("/etc/group");
    struct stat st;
    ASSERT_EQ(stat("/home/alice", &st), 0);
    EXPECT_EQ(st.st_uid, kAlice.uid);
    EXPECT_EQ(access("/tmp/caller-cache", F_OK), -1);
    // Read after the shell has ended: the name must still stand in /run/utmp, and last must list
    // the session from wtmp.
    auto utmp = run_command("utmpdump /run/utmp 2>/dev/null; last -f /var/log/wtmp");
    EXPECT_TRUE(contains(utmp.out, "[alice")) << utmp.out;
    EXPECT_TRUE(contains(utmp.out, "alice    pts/")) << utmp.out;
    // The password shows nowhere.
    EXPECT_FALSE(contains(p->screen(), kAlice.password));
    for (const std::string &l : syslog_->lines()) EXPECT_FALSE(contains(l, kAlice.password)) << l;
}

TEST_F(LoginSessionTest, WrongPasswordFiveTimesMergesNothing) {
    // Whole files are compared afterwards, so any change fails the test, not only a new line for
    // this user.
    const std::string passwd_before = read_file("/etc/passwd");
    const std::string group_before = read_file("/etc/group");
    auto p = start_login();
    // The loop number doubles as the prompt number, as all five tries happen in one pane. Waiting
    // for the i-th refusal keeps the typing in step; after the fifth, login ends by itself with
    // status 1.
    for (int i = 1; i <= 5; ++i) {
        answer(*p, kCarol.sam, "Not-Her-Pass.1", i);
        ASSERT_TRUE(p->wait_for_count("Login incorrect", i)) << p->screen();
    }
    EXPECT_EQ(p->exit_status(), 1) << p->screen();
    EXPECT_EQ(read_file("/etc/passwd"), passwd_before);
    EXPECT_EQ(read_file("/etc/group"), group_before);
    // At least one line for each try; more than one is accepted.
    EXPECT_GE(syslog_->count("couldn't get tgt, error = "), 5);
    EXPECT_FALSE(contains(p->screen(), "Not-Her-Pass.1"));
}

// kebcd accepts requests and never answers: the name is still found in the
// cache, and the KDC, not the offline cache, decides on the password.
TEST_F(LoginSessionTest, KebcdHungTheKdcStillDecides) {
    // Takes the daemon's place on its socket until the end of the test, so both tries below meet
    // it.
    FakeKebcd kebcd(KEBCACHE_IPC_SOCKET_PATH);
    kebcd.silent();
    // The stored password is not the KDC's. Accepting it would mean that the offline cache had
    // been asked, so its refusal and the success of the current password show which side decided.
    store_offline(kStarUser, "Old-Star-Pass.1");
    auto p = start_login();
    answer(*p, kStarUser.sam, "Old-Star-Pass.1");
    // The longer limit leaves room for requests that have to run into a time-out first.
    ASSERT_TRUE(p->wait_for("Login incorrect", seconds(40))) << p->screen();
    answer(*p, kStarUser.sam, kStarUser.password, 2);
    std::string report = in_shell(*p, "id -u; echo \"CC=$KRB5CCNAME\"");
    EXPECT_TRUE(contains(report, "10004\nCC=FILE:/tmp/krb5cc_10004")) << report;
    p->type("exit");
    EXPECT_EQ(p->exit_status(), 0);
    EXPECT_EQ(syslog_->count("trying disconnected auth"), 0);
}

// Without the KDC the offline password cache decides: the stored password
// works and starts a session without tickets, another does not, and
// no_disconnected refuses both.
TEST_F(LoginSessionTest, OfflineOnlyWhenTheKdcCannotBeReached) {
    store_offline(kBackslash, kBackslash.password);
    // Declared outside the block below so that it covers both logins, and after the password was
    // stored.
    NoNetwork down;
    {
        auto p = start_login();
        answer(*p, kBackslash.sam, "Wrong-Back.1");
        ASSERT_TRUE(p->wait_for("Login incorrect", seconds(40))) << p->screen();
        answer(*p, kBackslash.sam, kBackslash.password, 2);
        std::string report = in_shell(*p, "id -u; echo \"CC=${KRB5CCNAME-none}\"");
        // The uid proves the session, and "none" proves that KRB5CCNAME is not set at all: without
        // the KDC there is no ticket cache to point to.
        EXPECT_TRUE(contains(report, "10006\nCC=none")) << report;
        p->type("exit");
        EXPECT_EQ(p->exit_status(), 0);
        // The wrong and the right password must both have gone to the offline cache, hence at
        // least two lines.
        EXPECT_GE(syslog_->count("keb_verify: trying disconnected auth"), 2);
    }
    // The right password that just worked is tried again with this setting as the only change, so
    // the refusal can come from nothing else. A new login is started for it after the file is
    // written.
    ASSERT_EQ(JoinedHost::write_keb_conf("[login]\n\tno_disconnected = true\n"), "");
    auto p = start_login();
    answer(*p, kBackslash.sam, kBackslash.password);
    ASSERT_TRUE(p->wait_for("Login incorrect", seconds(40))) << p->screen();
    // Waits, because the log line may arrive later than the text on the screen.
    EXPECT_TRUE(syslog_->wait_for("disconnected mode is disabled"));
}

// A disabled account's old password stays in the offline cache; the KDC
// refuses the account and the cache is never asked.
TEST_F(LoginSessionTest, DisabledUserRefusedDespiteStoredPassword) {
    // Nothing in this test enables the account again.
    ASSERT_EQ(domain().samba_tool("user disable starxuser").status, 0);
    store_offline(kStarDecoy, kStarDecoy.password);
    auto p = start_login();
    answer(*p, kStarDecoy.sam, kStarDecoy.password);
    ASSERT_TRUE(p->wait_for("Login incorrect", seconds(40))) << p->screen();
    // Looking at the screen alone would not do: a refusal after a look into the cache would show
    // the same "Login incorrect".
    EXPECT_EQ(syslog_->count("trying disconnected auth"), 0);
    EXPECT_EQ(passwd_line(kStarDecoy.sam), "");
}

// The password must change at the next login: the dialogue, then the new
// password works online and, stored, offline; a new password that the
// domain's policy refuses ends the try.
TEST_F(LoginSessionTest, ExpiredPasswordIsChangedInTheDialogue) {
    for (const char *user : {"eve", "frank"})
        ASSERT_EQ(domain()
                      .samba_tool(std::string("user create ") + user +
                                  " Initial-Pass.1 --must-change-at-next-login")
                      .status,
                  0);
    // The accounts were created a moment ago, so their cache entries are written here by hand. The
    // uid 10060 is the one that id -u must print for eve below.
    recache(LoginHost::directory_user("eve", "eve@keb.test", 10060, "/home/eve", "/bin/sh"));
    recache(LoginHost::directory_user("frank", "frank@keb.test", 10061, "/home/frank", "/bin/sh"));
    {
        auto p = start_login();
        answer(*p, "frank", "Initial-Pass.1");
        // The prompts of this dialogue all contain "Password:", so they are awaited by their full
        // text. They would also upset the prompt count in answer, which is why frank and eve each
        // get a pane of their own and only one try.
        ASSERT_TRUE(p->wait_for("Current Password:")) << p->screen();
        p->type("Initial-Pass.1");
        ASSERT_TRUE(p->wait_for("New Password:")) << p->screen();
        // The same text is typed twice, so the two entries agree and the refusal can come only
        // from the policy.
        p->type("abc");
        ASSERT_TRUE(p->wait_for("Verify New Password:")) << p->screen();
        p->type("abc");
        ASSERT_TRUE(p->wait_for("does not meet your domain's password policy")) << p->screen();
        ASSERT_TRUE(p->wait_for("Login incorrect")) << p->screen();
        EXPECT_EQ(passwd_line("frank"), "");
    }
    auto p = start_login();
    answer(*p, "eve", "Initial-Pass.1");
    // Each step is awaited before the next is typed, and the order matters for the texts too: "New
    // Password:" is also part of "Verify New Password:", so waiting for the shorter one late would
    // prove nothing.
    ASSERT_TRUE(p->wait_for("Your password has expired, please follow the prompts")) << p->screen();
    ASSERT_TRUE(p->wait_for("Current Password:")) << p->screen();
    p->type("Initial-Pass.1");
    ASSERT_TRUE(p->wait_for("New Password:")) << p->screen();
    p->type("Eve-New-Pass.22");
    ASSERT_TRUE(p->wait_for("Verify New Password:")) << p->screen();
    p->type("Eve-New-Pass.22");
    ASSERT_TRUE(p->wait_for("Your password was successfully changed.")) << p->screen();
    // The session follows directly on the change, without a second login, and must already hold a
    // valid ticket.
    std::string report = in_shell(*p, "id -u; klist -t && echo TGT-VALID");
    EXPECT_TRUE(contains(report, "10060\nTGT-VALID")) << report;
    p->type("exit");
    EXPECT_EQ(p->exit_status(), 0);
    EXPECT_FALSE(contains(p->screen(), "Eve-New-Pass.22"));
    // Asks the KDC without login, so the change is shown to have reached the domain. The separate
    // cache file keeps the session's own tickets out of it.
    EXPECT_EQ(domain().kinit("eve@KEB.TEST", "Eve-New-Pass.22", "FILE:/tmp/eve.cc").status, 0);

    // The network goes down only after the online checks. No test code stored a password for eve,
    // so this last login works only if the one above has stored the new password itself.
    NoNetwork down;
    auto q = start_login();
    answer(*q, "eve", "Eve-New-Pass.22");
    std::string offline = in_shell(*q, "id -u");
    EXPECT_EQ(offline, "10060\n");
    q->type("exit");
    EXPECT_EQ(q->exit_status(), 0);
}

// Refusals of a verified directory user: the try ends (login.access ends
// login) and the user is not merged.
TEST_F(LoginSessionTest, RefusedDirectoryUserIsNotMerged) {
    struct Case {
        const char *what;
        // arrange sets up the reason for the refusal before the login starts and undo takes it
        // away again, because each case uses the same user and must be refused for its own reason
        // only.
        std::function<void()> arrange, undo;
        const char *shown;
        bool ends_login;
    };
    // The first case appends an account with uid 10071, the uid of dave's directory entry, under
    // another name. The saved text lets undo put the file back exactly.
    const std::string passwd_original = read_file("/etc/passwd");
    Case cases[] = {
        {"uid conflict",
         [&] { write_file("/etc/passwd", passwd_original + "dclash:x:10071:100::/tmp:/bin/sh\n"); },
         [&] { write_file("/etc/passwd", passwd_original); },
         "Your UID conflicts with another user", false},
        {"shell /bin/false",
         [] {
             recache(LoginHost::directory_user("dave", "dave@keb.test", 10071, "/home/dave",
                                               "/bin/false"));
         },
         [] {
             recache(LoginHost::directory_user("dave", "dave@keb.test", 10071, "/home/dave",
                                               "/bin/sh"));
         },
         "Permission denied", false},
        {"users.deny", [] { write_file("/etc/opt/keb/users.deny", "dave@keb.test\n"); },
         [] { unlink("/etc/opt/keb/users.deny"); }, "Permission denied", false},
        {"login.access", [] { write_file(LOGIN_ACCESS, "-:dave:ALL\n"); },
         [] { unlink(LOGIN_ACCESS); }, "Permission denied", true},
    };
    for (const Case &c : cases) {
        c.arrange();
        auto p = start_login();
        answer(*p, "dave", kDavePassword);
        // EXPECT and not ASSERT in this loop: leaving the test early would skip undo and keep the
        // changed entry or file for the tests that follow.
        EXPECT_TRUE(p->wait_for(c.shown)) << c.what << "\n" << p->screen();
        // A refusal by login.access ends login with status 1. After the others a second "login:"
        // prompt appears, and Ctrl-D, the end of input, leaves from there with status 0.
        if (c.ends_login) {
            EXPECT_EQ(p->exit_status(), 1) << c.what;
        } else {
            EXPECT_TRUE(p->wait_for_count("login:", 2)) << c.what;
            p->key("C-d");
            EXPECT_EQ(p->exit_status(), 0) << c.what << p->screen();
        }
        c.undo();
        EXPECT_EQ(passwd_line("dave"), "") << c.what;
    }
    EXPECT_TRUE(syslog_->wait_for("dave LOGIN REFUSED ON pts/"));
    // Exactly one, as only the first case has a conflicting uid.
    EXPECT_EQ(syslog_->count("Login was rejected for dave due to UID conflict"), 1);
}

// The password is right, so only the file can turn dave away. Its text is shown and login ends
// with status 0 instead of asking again; the next SetUp removes the file.
TEST_F(LoginSessionTest, NologinTurnsAwayAllButRoot) {
    write_file("/etc/nologin", "The system is down for maintenance.\n");
    auto p = start_login();
    answer(*p, "dave", kDavePassword);
    EXPECT_TRUE(p->wait_for("The system is down for maintenance.")) << p->screen();
    EXPECT_EQ(p->exit_status(), 0);
}

// login.conf's programs, message of the day and environment files, -p and
// a remote host too long for a login record.
TEST_F(LoginSessionTest, SessionProgramsEnvironmentAndRemoteHost) {
    // The program writes HOME and GREETING, so its output shows both that it ran and that the
    // environment file had been read by then. Mode 0755 makes it executable.
    write_file("/tmp/login-program",
               "#!/bin/sh\necho \"$HOME $GREETING\" > /tmp/login-program-ran\n", 0755);
    write_file("/tmp/logout-program", "#!/bin/sh\necho \"$USER\" > /tmp/logout-program-ran\n",
               0755);
    write_file("/tmp/motd-1", "Welcome to the keb test host\n");
    write_file("/tmp/env-1", "# settings\nGREETING=hello\nPATH=/opt/test/bin:/usr/bin:/bin\n");
    // The second message file does not exist on purpose: the first must be shown and the session
    // must start all the same.
    write_file(LOGIN_CONF,
               "default:login_program=/tmp/login-program:logout_program=/tmp/logout-program:"
               "motd=/tmp/motd-1,/tmp/missing-motd:environment=/tmp/env-1:\n");
    // 291 letters and the 9 characters of ".keb.test" make 300.
    const std::string host = std::string(291, 'r') + ".keb.test";
    // Built directly, since start_login passes arguments but no environment. With -p the caller's
    // FROM_CALLER must reach the shell, while KRB5_CONFIG must be dropped in spite of it.
    auto p = std::make_unique<TmuxPane>(
        std::vector<std::string>{KEB_LOGIN_PATH, "-p", "-h", host},
        std::vector<std::string>{"FROM_CALLER=kept", "KRB5_CONFIG=/nonexistent/krb5.conf"});
    answer(*p, kAlice.sam, kAlice.password);
    EXPECT_TRUE(p->wait_for("Welcome to the keb test host")) << p->screen();
    std::string report = in_shell(*p, "echo \"$GREETING $FROM_CALLER ${KRB5_CONFIG-unset}\"");
    EXPECT_EQ(report, "hello kept unset\n");
    p->type("exit");
    EXPECT_EQ(p->exit_status(), 0) << p->screen();
    EXPECT_EQ(read_file("/tmp/login-program-ran"), "/home/alice hello\n");
    EXPECT_EQ(read_file("/tmp/logout-program-ran"), "alice\n");
    auto utmp = run_command("utmpdump /run/utmp 2>/dev/null");
    // The record's host field has 256 bytes, so the 300 characters are cut to the first 255 and a
    // closing zero byte fits.
    EXPECT_TRUE(contains(utmp.out, "[" + host.substr(0, 255) + "]")) << utmp.out;
}

// Someone else's file in place of the user's ticket cache: nothing is
// written through it and the session says so.
TEST_F(LoginSessionTest, ForeignTicketCacheIsNotUsed) {
    // The name ends in dave's uid, so it is the very path his session would use. Mode 0666 lets
    // anybody write, so the unchanged text below shows that login itself kept away from the file.
    write_file("/tmp/krb5cc_10071", "planted", 0666);
    ASSERT_EQ(chown("/tmp/krb5cc_10071", 12345, 12345), 0);
    auto p = start_login();
    answer(*p, "dave", kDavePassword);
    EXPECT_TRUE(p->wait_for("is not yours")) << p->screen();
    std::string report = in_shell(*p, "echo \"CC=${KRB5CCNAME-none}\"");
    EXPECT_EQ(report, "CC=none\n");
    p->type("exit");
    EXPECT_EQ(p->exit_status(), 0);
    EXPECT_EQ(read_file("/tmp/krb5cc_10071"), "planted");
    struct stat st;
    ASSERT_EQ(stat("/tmp/krb5cc_10071", &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    // Left in place, the file would meet every later login of dave.
    unlink("/tmp/krb5cc_10071");
}

// A local account: crypt against its shadow hash; -f with the name on the
// command line asks no password.
TEST_F(LoginSessionTest, LocalUserByShadowHashAndPreauthenticated) {
    struct crypt_data data = {};
    const std::string hash = crypt_r("Local-Pass.1", "$6$kebtestsalt$", &data);
    // The x in the second field points to /etc/shadow for the hash. Both lines are appended, so
    // the other accounts stay, and both streams are closed before login starts.
    std::ofstream("/etc/passwd", std::ios::app) << "localu:x:4242:4242:Local:/tmp:/bin/sh\n";
    std::ofstream("/etc/shadow", std::ios::app) << "localu:" << hash << ":19000:0:99999:7:::\n";
    {
        auto p = start_login();
        answer(*p, "localu", "Local-Pass.2");
        ASSERT_TRUE(p->wait_for("Login incorrect")) << p->screen();
        answer(*p, "localu", "Local-Pass.1", 2);
        // A local user has no tickets, so KRB5CCNAME must not exist in the session.
        EXPECT_EQ(in_shell(*p, "id -u; echo \"CC=${KRB5CCNAME-none}\""), "4242\nCC=none\n");
        p->type("exit");
        EXPECT_EQ(p->exit_status(), 0);
    }
    auto p = start_login({"-f", "localu"});
    EXPECT_EQ(in_shell(*p, "id -u"), "4242\n");
    EXPECT_FALSE(contains(p->screen(), "Password:")) << p->screen();
    p->type("exit");
    EXPECT_EQ(p->exit_status(), 0);
}

// create_homedir off and no home directory: the session starts in "/".
TEST_F(LoginSessionTest, MissingHomeDirectoryFallsBackToRoot) {
    // With the setting on, login could create the directory and the fallback would not be reached.
    ASSERT_EQ(JoinedHost::write_keb_conf("[login]\n\tcreate_homedir = false\n"), "");
    recache(
        LoginHost::directory_user("dave", "dave@keb.test", 10071, "/home/no-such-dave", "/bin/sh"));
    auto p = start_login();
    answer(*p, "dave", kDavePassword);
    EXPECT_TRUE(p->wait_for("No home directory \"/home/no-such-dave\"!")) << p->screen();
    EXPECT_TRUE(p->wait_for("Logging in with home = \"/\".")) << p->screen();
    // The working directory and HOME must both change; one without the other would leave the shell
    // with a home that does not exist.
    EXPECT_EQ(in_shell(*p, "pwd; echo $HOME"), "/\n/\n");
    p->type("exit");
    EXPECT_EQ(p->exit_status(), 0);
    EXPECT_NE(access("/home/no-such-dave", F_OK), 0);
    // Puts dave's usual home directory back into the cache for the tests that follow.
    recache(LoginHost::directory_user("dave", "dave@keb.test", 10071, "/home/dave", "/bin/sh"));
}

// With kebcd running on the joined host, the forced lookup and the group
// refresh come from the directory through it.
TEST_F(LoginSessionTest, WithKebcdRunning) {
    std::string kebcd = KEB_LOGIN_PATH;
    // Derives the daemon's path from that of login: ".../login/login" becomes ".../kebcd/kebcd".
    kebcd = kebcd.substr(0, kebcd.rfind("/login/login")) + "/kebcd/kebcd";
    ASSERT_EQ(access(kebcd.c_str(), X_OK), 0) << kebcd;
    ASSERT_EQ(run_command("env -u KRB5_CONFIG " + kebcd + " -t 0 >/dev/null 2>&1").status, 0);
    // The destructor stops the daemon on every way out, also after a failed ASSERT. The pane is
    // declared later and so destroyed first, while the daemon still runs.
    struct StopKebcd {
        ~StopKebcd() { run_command("kill $(cat /var/state/keb/kebcd/.kebcd.pid)"); }
    } stop;
    bool answering = false;
    // The start command returns before the daemon is known to answer, so it is polled: 100 tries
    // with a pause of 0.1 seconds, about ten seconds at most.
    for (int i = 0; i < 100 && !answering; ++i) {
        answering = kebcache_is_daemon_running() == 1;
        if (!answering) usleep(100000);
    }
    ASSERT_TRUE(answering);
    auto p = start_login();
    answer(*p, kAlice.sam, kAlice.password);
    std::string report = in_shell(*p, "id -u; id -Gn");
    // Further group names may follow on the same line, so the needle stops after the first.
    EXPECT_TRUE(contains(report, "10001\nunixgroup")) << report;
    p->type("exit");
    EXPECT_EQ(p->exit_status(), 0);
    EXPECT_TRUE(contains(read_file("/etc/group"), "unixgroup:KEB:10000:"))
        << read_file("/etc/group");
}

// With the name on the command line the dialogue begins at the password, so the interrupt reaches
// login there. It ends with status 0.
TEST_F(LoginSessionTest, InterruptAtThePasswordPrompt) {
    auto p = start_login({"alice"});
    ASSERT_TRUE(p->wait_for("Password:")) << p->screen();
    p->key("C-c");
    EXPECT_TRUE(p->wait_for("Login received signal, exiting")) << p->screen();
    EXPECT_EQ(p->exit_status(), 0);
    EXPECT_TRUE(syslog_->wait_for("Not prompting for user: alice"));
}

// Last: the idle login has waited at its prompt all along.
TEST_F(LoginSessionTest, TimesOutAfterSixtySeconds) {
    // If this test runs alone, SetUp has only just started the idle login. The limit of 80 seconds
    // covers that full wait as well.
    IdleLogin &idle = idle_login();
    ASSERT_TRUE(idle.pane->wait_for("Login timed out after 60 seconds", seconds(80)))
        << idle.pane->screen();
    // One second less than the time-out, because started is read a little after the login began.
    EXPECT_GE(std::chrono::steady_clock::now() - idle.started, seconds(59));
    EXPECT_EQ(idle.pane->exit_status(), 0);
}

}  // namespace
}  // namespace keb::test
