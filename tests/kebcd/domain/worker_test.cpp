// kebcd's worker against the throwaway DC: forked as kebcd's supervisor
// forks it, on the joined client host, its syslog caught. The tests run in
// order and share the one worker; the first sees the host before the join.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "../malformed_requests.h"
#include "domain.h"
#include "kebcd_fixture.h"
#include "joined_host.h"
#include "kebcd.h"
#include "keb/kebcache.h"
#include "keb/kebutil.h"
#include "keb/log.h"
#include "syslog_catcher.h"
#include "worker.h"

namespace keb::test {
namespace {

using namespace std::chrono_literals;

// The pointer is created on first use and never deleted, so no destructor runs at exit while other
// static objects may still want the catcher.
SyslogCatcher *catcher() {
    static SyslogCatcher *c = new SyslogCatcher;  // lives for the process
    return c;
}

// A file that cannot be opened gives an empty string, so a caller's find() then fails its
// expectation. Reading to the end of the stream also suits /proc files, whose stated size is 0.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat does not follow links, so a dangling symlink counts as present. Any error, not just a
// missing file, counts as absent.
bool exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// As kebcd's supervisor installs them before it forks the worker: the
// handlers only set the flags.
void flag_handler(int sig) {
    // Only flags are stored because little else may be done inside a signal handler. The worker
    // inherits this handler through the fork and acts on the flags in its own code.
    if (sig == SIGTERM) G_sigterm = 1;
    if (sig == SIGHUP) G_sighup = 1;
}

// The worker process of the tests.
struct Worker {
    // -1 means no worker. It is set back to -1 once the child is reaped, so that a pid the system
    // may reuse is never signalled.
    pid_t pid = -1;
    void start(const char *user) {
        // The results are ignored because the directories may already be there from an earlier
        // start.
        mkdir("/var/state", 0755);
        mkdir("/var/state/keb", 0755);
        mkdir(KEBCD_STATE_DIR, 0755);
        keb_log_init("/var/log/kebcd", 0, 1, 0);
        // The worker is a fork of this process and parses no command line here, so its options
        // have to be in the global before the fork.
        G_kebcd_cmdline.update_interval = 600;
        G_kebcd_cmdline.realmscache_sync_interval = 30;
        struct sigaction sa {};
        // The braces zero sa_flags. Without SA_RESTART, a signal interrupts a blocking call in the
        // worker with EINTR instead of letting it resume unnoticed.
        sa.sa_handler = flag_handler;
        sigemptyset(&sa.sa_mask);
        // Installed before the fork, so there is no moment in which the child has the default
        // action and a SIGTERM would kill it. The old actions are kept for the restore below.
        sigaction(SIGTERM, &sa, &old_term_);
        sigaction(SIGHUP, &sa, &old_hup_);
        // kebcd reads keb.conf, as a program that is not set-uid does
        // without KRB5_CONFIG (the harness's copy is root's only).
        std::string krb5_config = getenv("KRB5_CONFIG") ? getenv("KRB5_CONFIG") : "";
        // The value was copied into a string first, since the pointer from getenv need not survive
        // unsetenv. The child keeps the environment it has at the fork, so putting the variable
        // back afterwards changes only the test process.
        unsetenv("KRB5_CONFIG");
        pid = fork_ipc_handler_process(1, user);
        if (!krb5_config.empty()) setenv("KRB5_CONFIG", krb5_config.c_str(), 1);
        // The test process itself keeps the default actions.
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGHUP, &old_hup_, nullptr);
        ASSERT_GT(pid, 0);
    }
    // SIGTERM; the exit status (-1 when it did not end within 40 s).
    int stop() {
        // The guard matters: kill(-1, ...) would signal every process the test may signal, and
        // kill(0, ...) its whole process group.
        if (pid <= 0) return -1;
        kill(pid, SIGTERM);
        int status = -1;
        for (int i = 0; i < 400; ++i) {
            // The status is returned raw, not through WEXITSTATUS. So 0 means exit code 0 and no
            // signal, while exit code 1 would show as 256 and death by SIGKILL as 9.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(100ms);
        }
        // 400 rounds of 100 ms have passed. The worker is killed and reaped even so, so that the
        // next test does not find it still holding the socket or the cache.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
    // Signal 0 sends nothing and only asks whether the pid can be signalled. The test on pid keeps
    // -1 from being asked about, which would mean all processes.
    bool alive() const { return pid > 0 && kill(pid, 0) == 0; }
    struct sigaction old_term_ {
    }, old_hup_{};
};

// gtest builds a new fixture object for each test, so the worker they share has to live outside
// the fixture.
Worker &worker() {
    static Worker w;
    return w;
}

class WorkerDomainTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // A skip in the base class returns only from the base's SetUp. Without this check the code
        // below would go on without a domain.
        if (IsSkipped()) return;
        ASSERT_TRUE(catcher()->ok()) << catcher()->error();
        // Each test opens its own handle. The 10 is the limit in seconds for a step with kebcd;
        // tests that need another limit open a second handle.
        ASSERT_EQ(kebcache_init(&cache_, nullptr, 10), 0);
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp failed or skipped, so the handle may still be null
        // here.
        if (cache_) kebcache_deinit(cache_);
    }
    // Makes sure the joined host's worker runs and has connected.
    void running() {
        // join() returns an error text, and the empty string means the host is joined. It comes
        // before the start so that the worker finds the keytab.
        ASSERT_EQ(JoinedHost::join(), "");
        if (!worker().alive()) {
            // Old lines go first, or a "connected" line from an earlier worker would satisfy the
            // wait below.
            catcher()->clear();
            worker().start("daemon");
        }
        // This also runs for a worker that connected in an earlier test, and then relies on the
        // catcher still holding that line. A test that clears the catcher while the worker lives
        // on must make it log the line again, as the stalled-server test does with SIGHUP.
        bool connected = catcher()->wait_for("entering connected state.", 30s);
        if (!connected)
            for (const auto &l : catcher()->lines()) ADD_FAILURE() << l;
        ASSERT_TRUE(connected);
        // The log line and the socket file need not appear at the same moment, so the file gets up
        // to 100 rounds of 50 ms, about 5 s.
        for (int i = 0; i < 100 && !exists(KEBCACHE_IPC_SOCKET_PATH); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(exists(KEBCACHE_IPC_SOCKET_PATH));
    }
    // One whole-table request; kebcd's reply code.
    int request(int (*build)(int, ipc_buffer_t *), int flags) {
        // The build function fills the buffer, the send uses it, and it is freed here whatever the
        // reply was, so callers own nothing.
        ipc_buffer_t b{};
        EXPECT_EQ(build(flags, &b), 0);
        int rc = libkebcache_ipc_send(cache_, &b, nullptr);
        ipc_buffer_free(&b);
        return rc;
    }
    // The cached user (CACHE_ONLY), or nothing.
    bool cached_user(const std::string &upn, kebcache_userinfo *out = nullptr) {
        kebcache_userinfo ui{};
        int rc =
            kebcache_user_get_by_upn(cache_, upn.c_str(), KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr);
        // On success with an out pointer, the struct is copied member by member and its strings
        // now belong to the caller, who must call kebcache_userinfo_free. In every other case they
        // are freed here.
        if (rc == 0 && out)
            *out = ui;
        else
            kebcache_userinfo_free(&ui);
        return rc == 0;
    }
    void ldif(const std::string &text) {
        auto r = domain().ldbmodify(text);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    kebcache_t *cache_ = nullptr;
};

TEST_F(WorkerDomainTest, AnUnjoinedHostHintsOnceAndHasNoSocket) {
    // This is the precondition of the whole test: once any test has joined the host, the keytab
    // exists and the unjoined state cannot be seen any more.
    ASSERT_FALSE(exists(KEB_HOST_KEYTAB));
    catcher()->clear();
    worker().start("daemon");
    ASSERT_TRUE(catcher()->wait_for("properly joined", 20s));
    ASSERT_TRUE(catcher()->wait_for("entering disconnected state.", 5s));
    // The checks that follow expect something not to happen. The pause gives a wrongly created
    // socket or a second hint time to show up.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(exists(KEBCACHE_IPC_SOCKET_PATH));
    EXPECT_EQ(catcher()->count("properly joined"), 1);
    for (const auto &l : catcher()->lines())
        if (l.find("properly joined") != std::string::npos) {
            // Level 1 is LOG_ALERT in syslog's numbering.
            EXPECT_EQ(SyslogCatcher::level_of(l), 1);
        }
    // Clients answer from the cache at once.
    kebcache_userinfo ui{};
    // Starting at -1 shows whether the library wrote the value at all: 0 has to come from the
    // call.
    int timed_out = -1;
    EXPECT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0, &ui, &timed_out), ENOENT);
    EXPECT_EQ(timed_out, 0);
    // Stopped here so that running() in the next test finds no live worker and forks a new one
    // after the join.
    EXPECT_EQ(worker().stop(), 0);
    EXPECT_TRUE(catcher()->wait_for("kebcd ipc handler exiting", 5s));
}

TEST_F(WorkerDomainTest, TheWorkerRunsAsTheDaemonUser) {
    running();
    struct passwd *pw = getpwnam("daemon");
    ASSERT_NE(pw, nullptr);
    const std::string status = read_file("/proc/" + std::to_string(worker().pid) + "/status");
    // The Uid and Gid lines list the real, effective, saved and filesystem ids. With uid 1 the
    // line is "Uid:", then four times a tab and 1. All four must match, since a saved id of 0
    // would let the process become root again.
    const std::string u = std::to_string(pw->pw_uid), g = std::to_string(pw->pw_gid);
    EXPECT_NE(status.find("Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"), std::string::npos)
        << status;
    EXPECT_NE(status.find("Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g + "\n"), std::string::npos)
        << status;
    // The kernel writes a space after each supplementary group, hence " \n". Matching the full
    // line proves that the daemon group is the only one and that none of root's groups is left.
    EXPECT_NE(status.find("Groups:\t" + g + " \n"), std::string::npos) << status;
    struct stat st;
    ASSERT_EQ(stat(KEBCD_STATE_DIR, &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    ASSERT_EQ(stat("/var/state/keb/kebcd/misc.kdb", &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    // Root owns the keytab and the worker's group may read it: mode 0640 lets the worker use the
    // keys but not change them.
    ASSERT_EQ(stat(KEB_HOST_KEYTAB, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, pw->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(WorkerDomainTest, UsersAreCachedWithTheirDirectoryValues) {
    running();
    EXPECT_EQ(request(libkebcache_ipc_build_passwd_update_rqst, KEBCACHE_FLAG_FORCE), 0);
    kebcache_userinfo ui{};
    ASSERT_TRUE(cached_user(kAlice.upn, &ui));
    EXPECT_EQ(ui.uid, kAlice.uid);
    EXPECT_STREQ(ui.pw_name, "alice");
    EXPECT_STREQ(ui.gecos, "Alice Example");
    EXPECT_STREQ(ui.shell, "/bin/bash");
    kebcache_userinfo_free(&ui);
    EXPECT_TRUE(cached_user(kBsmith.upn));
    EXPECT_FALSE(cached_user(kCarol.upn));  // no Unix attributes
    // One of the kPageUsers bulk accounts, so the refresh has to bring more than the few hand-made
    // users.
    EXPECT_TRUE(cached_user("pageuser2500@keb.test"));
}

TEST_F(WorkerDomainTest, BlackoutForceAndByName) {
    running();
    // This refresh starts the blackout and puts the old gecos into the cache, so the steps below
    // have a known beginning.
    ASSERT_EQ(request(libkebcache_ipc_build_passwd_update_rqst, KEBCACHE_FLAG_FORCE), 0);
    const std::string dn = "CN=alice,CN=Users," + domain().base_dn;
    ldif("dn: " + dn + "\nchangetype: modify\nreplace: gecos\ngecos: Alice Changed\n");
    // Unforced within the blackout: answered without a search.
    EXPECT_EQ(request(libkebcache_ipc_build_passwd_update_rqst, KEBCACHE_FLAG_REFRESH), 0);
    kebcache_userinfo ui{};
    // The directory already says "Alice Changed". The old value in the cache proves that the reply
    // of 0 came without a search.
    ASSERT_TRUE(cached_user(kAlice.upn, &ui));
    EXPECT_STREQ(ui.gecos, "Alice Example");
    kebcache_userinfo_free(&ui);
    // Forced: only the changed objects come, and alice's record is new.
    EXPECT_EQ(request(libkebcache_ipc_build_passwd_update_rqst, KEBCACHE_FLAG_FORCE), 0);
    ASSERT_TRUE(cached_user(kAlice.upn, &ui));
    EXPECT_STREQ(ui.gecos, "Alice Changed");
    EXPECT_STRNE(ui.usn_changed_str, "0");
    kebcache_userinfo_free(&ui);
    // By name: replaced with uSNChanged "0".
    ASSERT_EQ(kebcache_user_get_by_upn(cache_, kAlice.upn, KEBCACHE_FLAG_FORCE, &ui, nullptr), 0);
    // A record from a whole-table refresh carries a real uSNChanged, as checked above, so "0"
    // marks one that was fetched by name.
    EXPECT_STREQ(ui.usn_changed_str, "0");
    kebcache_userinfo_free(&ui);
    // A value that would break the account files: refused and logged; the
    // cached record stays as it was.
    const std::string bdn = "CN=bsmith,CN=Users," + domain().base_dn;
    // The colon separates the fields of a passwd line. With "Bob:Smith" as gecos, a reader would
    // take "Smith" for the home directory and the real home for the shell.
    ldif("dn: " + bdn + "\nchangetype: modify\nreplace: gecos\ngecos: Bob:Smith\n");
    // Still 0: one refused record does not fail the refresh for the others.
    EXPECT_EQ(request(libkebcache_ipc_build_passwd_update_rqst, KEBCACHE_FLAG_FORCE), 0);
    EXPECT_TRUE(catcher()->wait_for("Skipping user bob.smith@keb.test", 5s));
    ASSERT_TRUE(cached_user(kBsmith.upn, &ui));
    EXPECT_STREQ(ui.gecos, "Bob Smith");
    kebcache_userinfo_free(&ui);
    // The shell removed: the by-name refresh drops the user.
    ldif("dn: " + bdn + "\nchangetype: modify\ndelete: loginShell\n");
    EXPECT_EQ(kebcache_user_get_by_upn(cache_, kBsmith.upn, KEBCACHE_FLAG_FORCE, &ui, nullptr),
              ENOENT);
    EXPECT_FALSE(cached_user(kBsmith.upn));
    ldif(
        "dn: " + bdn +
        "\nchangetype: modify\nreplace: loginShell\nloginShell: /bin/sh\nreplace: gecos\ngecos: Bob Smith\n");
    // With a loginShell in place again, the lookup that gave ENOENT above succeeds, and later
    // tests find the user.
    EXPECT_EQ(kebcache_user_get_by_upn(cache_, kBsmith.upn, KEBCACHE_FLAG_FORCE, &ui, nullptr), 0);
    kebcache_userinfo_free(&ui);
}

TEST_F(WorkerDomainTest, BrokenRequestsAreClosedAndASilentClientDelaysTheOthersOnly2s) {
    running();
    for (const auto &c : malformed_requests()) {
        SCOPED_TRACE(c.name);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, KEBCACHE_IPC_SOCKET_PATH);
        // The worker may close the connection while the request is still being sent. MSG_NOSIGNAL
        // below turns the SIGPIPE this would raise into an error, which is ignored.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        (void)!send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        // Ending the sending side lets the worker see the end of a request that is too short,
        // instead of waiting for more bytes.
        shutdown(fd, SHUT_WR);
        // Should the worker keep the connection open, recv fails with EAGAIN after 10 s. That is
        // neither of the accepted outcomes, so the test fails rather than hangs.
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64];
        // Closed: an end of file, or a reset when bytes were left unread.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << strerror(errno);
        close(fd);
    }
    // Still connected and serving.
    EXPECT_TRUE(exists(KEBCACHE_IPC_SOCKET_PATH));
    EXPECT_EQ(request(libkebcache_ipc_build_passwd_update_rqst, KEBCACHE_FLAG_REFRESH), 0);
    // A client that connects and says nothing; ten others with their own
    // 5-second steps still get their replies.
    int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, KEBCACHE_IPC_SOCKET_PATH);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // std::launch::async gives each client its own thread, so all ten ask at the same time while
    // the silent connection is open.
    std::vector<std::future<int>> others;
    for (int i = 0; i < 10; ++i)
        others.push_back(std::async(std::launch::async, [] {
            // Each thread has its own handle, with a limit of 5. The thread returns timed_out and
            // not the lookup's return code, because the question is whether kebcd answered in
            // time.
            kebcache_t *c = nullptr;
            kebcache_init(&c, nullptr, 5);
            kebcache_userinfo ui{};
            int timed_out = -1;
            kebcache_user_get_by_upn(c, "alice@keb.test", 0, &ui, &timed_out);
            kebcache_userinfo_free(&ui);
            kebcache_deinit(c);
            return timed_out;
        }));
    for (auto &f : others) EXPECT_EQ(f.get(), 0);
    // Closed only after every future has delivered, so the silent client was connected during all
    // ten lookups.
    close(silent);
}

TEST_F(WorkerDomainTest, GroupsAndNisMapsComeFromTheDirectory) {
    running();
    EXPECT_EQ(request(libkebcache_ipc_build_group_update_rqst, KEBCACHE_FLAG_FORCE), 0);
    kebcache_groupinfo gi{};
    ASSERT_EQ(
        kebcache_group_get_by_name(cache_, "unixgroup", KEBCACHE_FLAG_CACHE_ONLY, &gi, nullptr), 0);
    EXPECT_EQ(gi.gid, kUnixGroup.gid);
    // The order of the members is not part of the contract, so a copy is sorted before it is
    // compared.
    std::vector<std::string> members(gi.members, gi.members + gi.member_count);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{"alice@keb.test", "bob.smith@keb.test"}));
    kebcache_groupinfo_free(&gi);
    ASSERT_EQ(
        kebcache_group_get_by_name(cache_, "rd-sales", KEBCACHE_FLAG_CACHE_ONLY, &gi, nullptr), 0);
    EXPECT_EQ(gi.member_count, 3);
    kebcache_groupinfo_free(&gi);
    // This group is in the directory but gets no cache record, so a lookup that may not ask kebcd
    // finds nothing.
    EXPECT_EQ(
        kebcache_group_get_by_name(cache_, "nogidgroup", KEBCACHE_FLAG_CACHE_ONLY, &gi, nullptr),
        ENOENT);
    kebcache_groupinfo_free(&gi);
    // By gid in the default realm.
    EXPECT_EQ(kebcache_group_get_by_gid_realm(cache_, 10001, "KEB.TEST", KEBCACHE_FLAG_FORCE, &gi,
                                              nullptr),
              0);
    EXPECT_STREQ(gi.name, "emptygroup@keb.test");
    kebcache_groupinfo_free(&gi);

    // A NIS map object below the computer container, round trip.
    auto r = domain().ldbmodify(
        "dn: CN=auto.home,CN=Computers," + domain().base_dn +
        "\nchangetype: add\nobjectClass: nisObject\ncn: auto.home\nnisMapName: auto.home\n"
        "nisMapEntry: -rw srv:/home/&\n");
    // The group checks above have run by now; the skip gives up only the NIS map part.
    if (r.status != 0) GTEST_SKIP() << "the DC refuses nisObject: " << r.err;
    EXPECT_EQ(request(libkebcache_ipc_build_nismap_update_rqst, KEBCACHE_FLAG_FORCE), 0);
    kebcache_nismapinfo ni{};
    ASSERT_EQ(
        kebcache_nismap_get_by_name(cache_, "auto.home", KEBCACHE_FLAG_CACHE_ONLY, &ni, nullptr),
        0);
    // The "&" has to come back as it was stored: expanding it is the automounter's business.
    EXPECT_STREQ(ni.entry, "-rw srv:/home/&");
    kebcache_nismapinfo_free(&ni);
}

TEST_F(WorkerDomainTest, AStalledServerTimesOutTheSocketGoesAndSighupReconnects) {
    running();
    // The DC answers nothing any more (its replies to this host are
    // dropped), as if it were stopped: the connection the worker holds stalls.
    const std::string route = " ip route add blackhole " + domain().client_ip + "/32";
    // The same route is deleted further down. Until then the worker's connection stays open but no
    // answer arrives, which is a different case from a refused connection.
    ASSERT_EQ(domain().in_dc(route).status, 0);
    auto t0 = std::chrono::steady_clock::now();
    kebcache_t *slow = nullptr;
    // A limit of 200 instead of the fixture's 10, so that the client outlasts the worker's own
    // wait for the DC.
    ASSERT_EQ(kebcache_init(&slow, nullptr, 200), 0);
    ipc_buffer_t b{};
    ASSERT_EQ(libkebcache_ipc_build_passwd_update_rqst(KEBCACHE_FLAG_FORCE, &b), 0);
    EXPECT_EQ(libkebcache_ipc_send(slow, &b, nullptr), ETIMEDOUT);
    ipc_buffer_free(&b);
    kebcache_deinit(slow);
    auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    std::printf("the stalled request was answered after %lld s\n", (long long)waited.count());
    // The socket may go a little after the reply was sent, so it gets up to 50 rounds of 100 ms,
    // about 5 s.
    for (int i = 0; i < 50 && exists(KEBCACHE_IPC_SOCKET_PATH); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(exists(KEBCACHE_IPC_SOCKET_PATH));
    // Disconnected: clients read the cache at once.
    EXPECT_TRUE(cached_user(kAlice.upn));
    kebcache_userinfo ui{};
    int timed_out = -1;
    // Flags 0 would allow a question to kebcd. With the socket gone, the cached record is returned
    // and timed_out is 0, so the client did not wait.
    EXPECT_EQ(kebcache_user_get_by_upn(cache_, kAlice.upn, 0, &ui, &timed_out), 0);
    EXPECT_EQ(timed_out, 0);
    kebcache_userinfo_free(&ui);
    // The DC back and a SIGHUP: the worker connects again at once.
    ASSERT_EQ(domain().in_dc(" ip route del blackhole " + domain().client_ip + "/32").status, 0);
    // Cleared before the signal, because the line from the first connection would otherwise end
    // the wait at once.
    catcher()->clear();
    kill(worker().pid, SIGHUP);
    EXPECT_TRUE(catcher()->wait_for("entering connected state.", 30s));
    EXPECT_EQ(request(libkebcache_ipc_build_passwd_update_rqst, KEBCACHE_FLAG_FORCE), 0);
}

TEST_F(WorkerDomainTest, SigtermDuringARefreshLeavesTheTableWhole) {
    running();
    // With an empty table, each record counted below was written by the refresh that is about to
    // start.
    ASSERT_EQ(kebcache_users_clear(cache_), 0);
    // A SIGHUP forgets the watermark: the next refresh is a full one.
    catcher()->clear();
    kill(worker().pid, SIGHUP);
    ASSERT_TRUE(catcher()->wait_for("got SIGHUP", 5s));
    // The request blocks until kebcd replies, so it runs in a thread with its own handle while
    // this thread watches the table through cache_.
    auto refresh = std::async(std::launch::async, [] {
        kebcache_t *c = nullptr;
        kebcache_init(&c, nullptr, 60);
        ipc_buffer_t b{};
        libkebcache_ipc_build_passwd_update_rqst(KEBCACHE_FLAG_FORCE, &b);
        int rc = libkebcache_ipc_send(c, &b, nullptr);
        ipc_buffer_free(&b);
        kebcache_deinit(c);
        return rc;
    });
    // Wait until the table is filling, then stop the worker.
    int seen = 0;
    // Each round walks the table from its start, so the count begins at 0 again. 50 records show
    // that writing is under way; the 1500 rounds with their 20 ms pauses keep a refresh that never
    // starts from hanging the test.
    for (int i = 0; i < 1500 && seen < 50; ++i) {
        seen = 0;
        kebcache_userinfo ui{};
        for (int rc = kebcache_user_get(cache_, KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr); rc == 0;
             rc = kebcache_user_get_next(cache_, &ui))
            ++seen;
        kebcache_user_get_end(cache_);
        if (seen < 50) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(worker().stop(), 0);  // exit status 0: it stopped by itself
    // The result is dropped: the worker was stopped in the middle of the request, so an error is
    // as good as a reply. The call only waits for the thread to end.
    refresh.get();
    EXPECT_TRUE(catcher()->wait_for("kebcd ipc handler exiting", 5s));
    // Every record reads whole, record by record.
    kebdb_t *db = nullptr;
    // The file is opened directly, below the cache library, now that the worker has ended.
    ASSERT_EQ(kebdb_init(&db, KEBCD_STATE_DIR, "users.kdb"), 0);
    kebcache_dbvals v = nullptr;
    int records = 0;
    // No key is given, so the walk covers the whole table. The values come in the order of
    // kebcache_user_attrs, whose null entry ends the inner loop.
    int rc = kebdb_get(db, nullptr, nullptr, kebcache_user_attrs, &v);
    for (; rc == 0; rc = kebdb_get_next(db, &v)) {
        ++records;
        for (int i = 0; kebcache_user_attrs[i]; ++i)
            EXPECT_NE(v[i][0], '\0') << kebcache_user_attrs[i];
    }
    // ENOENT is the normal end of the walk. Another code would mean that it broke off at a record
    // it could not read.
    EXPECT_EQ(rc, ENOENT);
    kebdb_get_end(db);
    kebdb_deinit(db);
    // At least the 50 records seen before the SIGTERM must still be there.
    EXPECT_GE(records, 50);
    std::printf("records when SIGTERM came: %d (of %d + fixture users)\n", records, kPageUsers);
}

// kebcd as the system starts it: the init script, the supervisor and its
// worker on the joined host (its keytab and cache settings copied into a
// sandbox of its own).
class KebcdOnTheJoinedHost : public KebcdTest {};

TEST_F(KebcdOnTheJoinedHost, TheInitScriptStartsAWorkerThatServesTheCache) {
    ASSERT_EQ(JoinedHost::join(), "");
    if (worker().alive()) worker().stop();
    Sandbox::Options o;
    // Empty file systems cover the host's directories, so the script, the program and the options
    // file can be placed there without touching the host.
    o.tmpfs = {"/opt", "/etc/init.d", "/etc/default"};
    // Built from this source file's own path: tests/kebcd/domain/../../../kebcd/kebcd.init becomes
    // kebcd/kebcd.init at the top of the tree.
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "../../../kebcd/kebcd.init")
            .lexically_normal();
    o.binds = {{"/opt/keb/sbin/kebcd", KEB_KEBCD_PATH}, {"/etc/init.d/kebcd", script}};
    o.keb_conf = JoinedHost::original_keb_conf();
    auto s = sandbox(o);
    ASSERT_EQ(s->run(std::string("mkdir -p ") + KEBCD_STATE_DIR +
                     " && echo 'KEBCD_OPTS=\"-t 0\"' > /etc/default/kebcd")
                  .status,
              0);
    // Only these two tables are copied and users.kdb is not. A user found in the sandbox's cache
    // later must therefore come from the refresh below.
    for (const char *f : {"misc.kdb", "realms.kdb"})
        ASSERT_EQ(libkeb_file_copy_file((std::string(KEBCD_STATE_DIR) + "/" + f).c_str(),
                                        s->path(std::string(KEBCD_STATE_DIR) + "/" + f).c_str(),
                                        0644, 0, 0),
                  0);
    ASSERT_EQ(libkeb_file_copy_file(KEB_HOST_KEYTAB, s->path(KEB_HOST_KEYTAB).c_str(), 0600, 0, 0),
              0);

    auto started = s->run("env -u KRB5_CONFIG /etc/init.d/kebcd start");
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    // The path under which the test process, outside the sandbox, reaches the socket inside it.
    const std::string sock = s->path(KEBCACHE_IPC_SOCKET_PATH);
    EXPECT_TRUE(eventually([&] { return exists(sock.c_str()); }, 30s)) << dump_log();
    // A forced refresh through the socket, then the table read directly.
    ipc_t c;
    // The lower-level calls are used because they take a socket path, and this socket is not at
    // the usual place as seen from here.
    ipc_socket(&c);
    ipc_buffer_t b{};
    ASSERT_EQ(libkebcache_ipc_build_passwd_update_rqst(KEBCACHE_FLAG_FORCE, &b), 0);
    ASSERT_EQ(ipc_connect(sock.c_str(), &c, 10), 0);
    ASSERT_EQ(ipc_send(&c, &b, 0, 10), 0);
    // The request buffer is used again for the reply. The limit is 60 rather than 10 because kebcd
    // replies only after the refresh is done.
    ASSERT_EQ(ipc_recv(&c, &b, 0, 60), 0);
    int result = -1;
    // Two results are checked: whether the reply could be parsed, and the code kebcd put into it.
    // The -1 keeps an unset code from passing as success.
    EXPECT_EQ(libkebcache_ipc_parse_rply(&b, &result), 0);
    EXPECT_EQ(result, 0);
    ipc_close(&c);
    ipc_buffer_free(&b);
    kebcache_t *cache = nullptr;
    ASSERT_EQ(kebcache_init(&cache, s->path(KEBCD_STATE_DIR).c_str(), 5), 0);
    kebcache_userinfo ui{};
    EXPECT_EQ(kebcache_user_get_by_upn(cache, kAlice.upn, KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr),
              0);
    kebcache_userinfo_free(&ui);
    kebcache_deinit(cache);
    // The worker is the daemon user's, the supervisor root's.
    pid_t supervisor = pid_in_file(*s);
    // The pid file names the supervisor, and the worker is found as its child.
    pid_t w = worker_of(*s, supervisor);
    ASSERT_GT(w, 0);
    struct passwd *pw = getpwnam("daemon");
    ASSERT_NE(pw, nullptr);
    const std::string status = read_file(s->path("/proc/" + std::to_string(w) + "/status"));
    EXPECT_NE(status.find("Uid:\t" + std::to_string(pw->pw_uid) + "\t"), std::string::npos)
        << status;
    // Nothing is polled after this: when the script returns, the worker and its socket must
    // already be gone.
    auto stop = s->run("env -u KRB5_CONFIG /etc/init.d/kebcd stop");
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_FALSE(s->alive(w));
    EXPECT_FALSE(exists(sock.c_str()));
}

}  // namespace
}  // namespace keb::test
