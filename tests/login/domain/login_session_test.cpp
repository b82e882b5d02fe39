// login on a real pseudo-terminal (tmux) in the throwaway domain's client
// namespace: a joined host, the cache tables as kebcd fills them, private
// /home, utmp, wtmp and syslog; the password checked by the real KDC.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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
#include "keb/kebdb.h"
#include "syslog_catcher.h"
#include "tmux_pane.h"

namespace keb::test {
namespace {

using std::chrono::seconds;

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

bool contains(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

// A directory user as kebcd caches it.
struct CachedUser {
    std::string sam, upn, uid, gid, home, shell;
};

CachedUser cached(const FixtureUser &u) {
    return {u.sam, u.upn, std::to_string(u.uid), std::to_string(u.gid), u.home, u.shell};
}

int add_cached_user(kebcache_t *cache, const CachedUser &u) {
    std::string upn = u.upn, dn = "CN=" + u.sam + ",CN=Users,DC=keb,DC=test";
    kebcache_userinfo ui{};
    ui.upn = upn.data();
    ui.pw_name = const_cast<char *>(u.sam.c_str());
    ui.uid_str = const_cast<char *>(u.uid.c_str());
    ui.gid_str = const_cast<char *>(u.gid.c_str());
    ui.gecos = const_cast<char *>(u.sam.c_str());
    ui.home = const_cast<char *>(u.home.c_str());
    ui.shell = const_cast<char *>(u.shell.c_str());
    ui.dn = dn.data();
    ui.usn_changed_str = const_cast<char *>("1");
    int existed = 0;
    return kebcache_user_add(cache, &ui, &existed);
}

// Makes the client namespace a joined host whose cache holds the fixture
// users and groups, with private /home, /run (utmp), /var/log (wtmp) and a
// syslog catcher. Returns "" or what failed.
std::string prepare_host(std::unique_ptr<SyslogCatcher> &syslog) {
    for (const char *dir : {"/home", "/run", "/var/log"})
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
            return std::string("mount ") + dir + ": " + strerror(errno);
    syslog = std::make_unique<SyslogCatcher>();
    if (!syslog->ok()) return syslog->error();
    if (std::string e = JoinedHost::join(); !e.empty()) return "join: " + e;

    const char *const user_keys[] = {"userPrincipalName", "uidNumber", nullptr};
    const char *const group_keys[] = {"samAccountName", "gidNumber", nullptr};
    const char *const nismap_keys[] = {"nisMapName", nullptr};
    kebdb_create(JoinedHost::kStateDir, KEBDB_USERS_FILE, user_keys, 0644);
    kebdb_create(JoinedHost::kStateDir, KEBDB_GROUPS_FILE, group_keys, 0644);
    kebdb_create(JoinedHost::kStateDir, KEBDB_NISMAPS_FILE, nismap_keys, 0644);
    kebcache_t *cache = nullptr;
    if (kebcache_init(&cache, JoinedHost::kStateDir, 1) != 0) return "kebcache_init";
    for (const FixtureUser *u : {&kAlice, &kBsmith, &kJaneDoe, &kStarUser, &kStarDecoy, &kBackslash})
        if (add_cached_user(cache, cached(*u)) != 0) return std::string("cache user ") + u->sam;
    std::string group = "unixgroup@keb.test";
    std::vector<std::string> members = {"alice@keb.test", "bob.smith@keb.test"};
    std::vector<char *> m;
    for (auto &s : members) m.push_back(s.data());
    m.push_back(nullptr);
    kebcache_groupinfo gi{};
    gi.name = group.data();
    gi.gid_str = const_cast<char *>("10000");
    gi.usn_changed_str = const_cast<char *>("1");
    gi.members = m.data();
    gi.member_count = static_cast<int>(members.size());
    int rc = kebcache_group_add(cache, &gi);
    kebcache_deinit(cache);
    if (rc != 0) return "cache group";

    const struct group *utmp_group = getgrnam("utmp");
    for (const char *f : {"/run/utmp", "/var/log/wtmp"}) {
        write_file(f, "", 0664);
        if (utmp_group && chown(f, 0, utmp_group->gr_gid) != 0) return std::string("chown ") + f;
    }
    return "";
}

class LoginSessionTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        if (IsSkipped()) return;
        static std::string prepared = prepare_host(syslog_);
        ASSERT_EQ(prepared, "");
        ASSERT_EQ(JoinedHost::write_keb_conf(""), "");
        unlink(LOGIN_ACCESS);
        unlink(LOGIN_CONF);
        unlink("/etc/nologin");
        syslog_->clear();
    }
    void TearDown() override {
        if (HasFailure() && syslog_)
            for (const std::string &l : syslog_->lines()) std::cerr << "syslog: " << l << "\n";
    }

    // login with args on a new pane; the caller's environment carries
    // variables that login must not pass on or obey.
    static std::unique_ptr<TmuxPane> start_login(const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv = {KEB_LOGIN_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<TmuxPane>(
            argv, std::vector<std::string>{"KRB5_CONFIG=/nonexistent/krb5.conf",
                                           "KRB5CCNAME=FILE:/tmp/caller-cache"});
    }

    // Types name and password at the nth prompts of the dialogue (the
    // screen shows prompts without their trailing blank).
    static void answer(TmuxPane &p, const std::string &name, const std::string &password,
                       int nth = 1) {
        ASSERT_TRUE(p.wait_for_count("login:", nth)) << p.screen();
        p.type(name);
        ASSERT_TRUE(p.wait_for_count("Password:", nth)) << p.screen();
        p.type(password);
    }

    // Runs a command line in the logged-in shell, its output into a file;
    // returns that output.
    static std::string in_shell(TmuxPane &p, const std::string &commands) {
        static int n = 0;
        std::string out = "/tmp/login-shell-" + std::to_string(++n);
        std::string marker = "DONE-" + std::to_string(n);
        p.type("{ " + commands + "; } > " + out + " 2>&1; echo DONE-$((" + std::to_string(n) + "))");
        EXPECT_TRUE(p.wait_for(marker, seconds(30))) << p.screen();
        return read_file(out);
    }

    static std::string passwd_line(const std::string &name) {
        std::istringstream in(read_file("/etc/passwd"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + ":", 0) == 0) return line;
        return "";
    }

    static constexpr const char *LOGIN_ACCESS = "/etc/opt/keb/login.access";
    static constexpr const char *LOGIN_CONF = "/etc/opt/keb/login.conf";
    static inline std::unique_ptr<SyslogCatcher> syslog_;
};

TEST_F(LoginSessionTest, DirectoryUserGetsShellTerminalTicketsAndRecords) {
    auto p = start_login();
    ASSERT_TRUE(p->ok());
    answer(*p, kAlice.sam, kAlice.password);
    std::string report = in_shell(
        *p, "id -u; id -gn; tty; stat -c '%U %G %a' \"$(tty)\"; echo \"CC=$KRB5CCNAME\"; "
            "stat -c '%U %a %F' /tmp/krb5cc_10001; klist -t && echo TGT-VALID; klist; "
            "echo \"HOME=$HOME USER=$USER LOGNAME=$LOGNAME SHELL=$SHELL TERM=$TERM\"; "
            "echo \"KRB5_CONFIG=${KRB5_CONFIG-unset}\"; pwd");
    EXPECT_TRUE(contains(report, "10001\nunixgroup\n/dev/pts/")) << report;
    EXPECT_TRUE(contains(report, "alice tty 620")) << report;
    EXPECT_TRUE(contains(report, "CC=FILE:/tmp/krb5cc_10001\n")) << report;
    EXPECT_TRUE(contains(report, "alice 600 regular file")) << report;
    EXPECT_TRUE(contains(report, "TGT-VALID")) << report;
    EXPECT_TRUE(contains(report, "krbtgt/KEB.TEST@KEB.TEST")) << report;
    EXPECT_TRUE(contains(report, "HOME=/home/alice USER=alice LOGNAME=alice SHELL=/bin/bash "
                                 "TERM=xterm")) << report;
    EXPECT_TRUE(contains(report, "KRB5_CONFIG=unset")) << report;
    EXPECT_TRUE(contains(report, "\n/home/alice\n")) << report;
    p->type("exit");
    EXPECT_EQ(p->exit_status(), 0) << p->screen();

    EXPECT_EQ(passwd_line("alice").rfind("alice:KEB:10001:10000:", 0), 0u) << passwd_line("alice");
    EXPECT_TRUE(contains(read_file("/etc/group"), "unixgroup:KEB:10000:alice,bob.smith"))
        << read_file("/etc/group");
    struct stat st;
    ASSERT_EQ(stat("/home/alice", &st), 0);
    EXPECT_EQ(st.st_uid, kAlice.uid);
    EXPECT_EQ(access("/tmp/caller-cache", F_OK), -1);
    auto utmp = run_command("utmpdump /run/utmp 2>/dev/null; last -f /var/log/wtmp");
    EXPECT_TRUE(contains(utmp.out, "[alice")) << utmp.out;
    EXPECT_TRUE(contains(utmp.out, "alice    pts/")) << utmp.out;
    // The password shows nowhere.
    EXPECT_FALSE(contains(p->screen(), kAlice.password));
    for (const std::string &l : syslog_->lines()) EXPECT_FALSE(contains(l, kAlice.password)) << l;
}

}  // namespace
}  // namespace keb::test
