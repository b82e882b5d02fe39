// The handlers set flags and return: the process goes on until its loop
// reads them. Each case runs in a child so that its handlers stay there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "kebcd.h"
#include "supervisor.h"

namespace {

template <typename Pred>
bool keb_test_eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        usleep(10000);
    }
    return false;
}

int run_child(int (*body)()) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SignalHandlers, SigtermAndSighupOnlySetTheirFlags) {
    EXPECT_EQ(run_child([] {
                  G_sigterm = 0;
                  G_sighup = 0;
                  setup_signal_handlers();
                  raise(SIGHUP);
                  if (G_sighup != 1 || G_sigterm != 0) return 1;
                  raise(SIGTERM);
                  if (G_sigterm != 1) return 2;
                  raise(SIGTRAP);
                  return 0;  // still here: nothing shut the process down
              }),
              0);
}

TEST(SignalHandlers, AWriteToAClosedPipeFailsWithEpipe) {
    EXPECT_EQ(run_child([] {
                  setup_signal_handlers();
                  int p[2];
                  if (pipe(p) != 0) return 1;
                  close(p[0]);
                  if (write(p[1], "x", 1) != -1 || errno != EPIPE) return 2;
                  return 0;
              }),
              0);
}

TEST(SignalHandlers, AWaitReturnsEintrSoTheLoopCanReadTheFlags) {
    EXPECT_EQ(run_child([] {
                  setup_signal_handlers();
                  int p[2];
                  if (pipe(p) != 0) return 1;
                  pid_t parent = getpid();
                  if (fork() == 0) {
                      usleep(100000);
                      kill(parent, SIGTERM);
                      _exit(0);
                  }
                  char c;
                  ssize_t n = read(p[0], &c, 1);  // blocks until the signal
                  return n == -1 && errno == EINTR && G_sigterm == 1 ? 0 : 3;
              }),
              0);
}

TEST(SignalHandlers, ASegfaultEndsTheProcessWithStatus1) {
    EXPECT_EQ(run_child([] {
                  setup_signal_handlers();
                  raise(SIGSEGV);
                  return 0;
              }),
              1);
}

// The supervisor forks a new worker whenever its worker is gone. A live
// process that is not its child (what a reaped worker's id can turn into)
// counts as gone: kill(pid, 0) would say it exists.
TEST(WorkerGone, ReapedOrNotAChildMeansGoneAndALiveChildDoesNot) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
        close(p[1]);
        char c;
        (void)!read(p[0], &c, 1);
        _exit(0);
    }
    EXPECT_FALSE(worker_gone(child));
    close(p[1]);
    EXPECT_TRUE(keb_test_eventually([&] { return worker_gone(child); }));
    close(p[0]);
    EXPECT_TRUE(worker_gone(getppid()));  // alive, but not ours
    EXPECT_EQ(process_exists_pid(getppid()), 1);
    EXPECT_TRUE(worker_gone(-1));
}

}  // namespace
