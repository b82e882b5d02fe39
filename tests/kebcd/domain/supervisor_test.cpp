// The supervisor keeps one worker alive and shuts down on SIGTERM.
#include <sys/wait.h>

#include "kebcd_fixture.h"

namespace keb::test {
namespace {

class KebcdSupervisor : public KebcdTest {};

TEST_F(KebcdSupervisor, AWorkerKilledWithSigkillIsReplaced) {
    auto s = sandbox();
    auto [supervisor, first] = start(*s, "-t 0");
    ASSERT_GT(first, 0);
    ASSERT_EQ(s->run("kill -KILL " + std::to_string(first)).status, 0);
    // The supervisor looks again after its 60-second wait; SIGHUP cuts it short.
    extra_passes(*s, supervisor, 1);
    pid_t second = worker_of(*s, supervisor);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(s->alive(first));
    // And once more: a worker that ends by itself (SIGTERM to it alone).
    ASSERT_EQ(s->run("kill -TERM " + std::to_string(second)).status, 0);
    EXPECT_TRUE(wait_logged(6, "kebcd ipc handler exiting")) << dump_log();
    extra_passes(*s, supervisor, 1);
    pid_t third = worker_of(*s, supervisor);
    EXPECT_GT(third, 0);
    EXPECT_NE(third, second);
    EXPECT_TRUE(s->alive(supervisor));
}

TEST_F(KebcdSupervisor, SigtermStopsTheWorkerRemovesThePidFileAndExitsZero) {
    auto s = sandbox();
    auto [supervisor, worker] = start(*s, "-t 0");
    ASSERT_GT(worker, 0);
    ASSERT_EQ(s->run("kill -TERM " + std::to_string(supervisor)).status, 0);
    ASSERT_TRUE(eventually([&] { return s->reaped().count(supervisor) > 0; })) << dump_log();
    int status = s->reaped()[supervisor];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(s->alive(worker));
    EXPECT_FALSE(std::filesystem::exists(s->path(kPidFile)));

    // Both processes log their own lines; the worker's come before the
    // supervisor's last one.
    std::vector<std::string> seq;
    for (const Logged &l : logged())
        if (l.level == 6 && (l.pid == worker || l.pid == supervisor))
            seq.push_back((l.pid == worker ? "worker: " : "supervisor: ") + l.text);
    auto pos = [&](const std::string &line) {
        return std::find(seq.begin(), seq.end(), line) - seq.begin();
    };
    long n = long(seq.size());
    EXPECT_LT(pos("supervisor: got SIGTERM, shutting down..."), n) << dump_log();
    EXPECT_LT(pos("worker: got SIGTERM, shutting down..."), n) << dump_log();
    EXPECT_LT(pos("worker: kebcd ipc handler exiting"),
              pos("supervisor: kebcd parent process exiting"));
    EXPECT_LT(pos("supervisor: kebcd parent process exiting"), n) << dump_log();
}

// -d: no fork at all; the one process names itself in the pid file,
// becomes the worker, and SIGTERM ends it as the worker ends (the pid file
// stays, as a worker's shut-down leaves it).
TEST_F(KebcdSupervisor, DebugModeRunsTheWorkerInTheOneProcess) {
    auto s = sandbox();
    ASSERT_EQ(
        s->run(std::string("env -u KRB5_CONFIG ") + KEB_KEBCD_PATH + " -d -t 0 >/dev/null 2>&1 &")
            .status,
        0);
    pid_t self = -1;
    ASSERT_TRUE(eventually([&] {
        self = pid_in_file(*s);
        return self > 0 &&
               count(6,
                     "The kebcd time-sync interval is set to 0. kebcd will not syncronize time.") >
                   0;
    })) << dump_log();
    EXPECT_TRUE(s->alive(self));
    EXPECT_TRUE(s->children(self).empty());
    ASSERT_EQ(s->run("kill -TERM " + std::to_string(self)).status, 0);
    ASSERT_TRUE(eventually([&] { return s->reaped().count(self) > 0; })) << dump_log();
    int status = s->reaped()[self];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    bool worker_exit = false;
    for (const Logged &l : logged())
        worker_exit |= l.pid == self && l.text == "kebcd ipc handler exiting";
    EXPECT_TRUE(worker_exit) << dump_log();
    EXPECT_EQ(count(6, "kebcd parent process exiting"), 0);
    EXPECT_EQ(pid_in_file(*s), self);
}

}  // namespace
}  // namespace keb::test
