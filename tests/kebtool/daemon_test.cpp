// Whether kebcd runs (its pid file and kill(pid, 0)) and daemon control
// through stub init scripts that succeed, fail, hang or leave a process
// behind, on private copies of /etc and /var.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "commands.h"
#include "keb_internal/clock.h"
#include "private_system.h"

namespace keb::test {
namespace {

const std::string kPidFile = "/var/state/keb/kebcd/.kebcd.pid";

// Ended: no such process, or a zombie not yet reaped by whoever inherited it.
bool gone(pid_t pid) {
    for (int i = 0; i < 100; i++) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        size_t paren = text.rfind(')');
        if (text.empty() || (paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0))
            return true;
        usleep(10000);
    }
    return false;
}

class DaemonTest : public PrivateSystemTest {
protected:
    void TearDown() override {
        kebtool_init_script_timeout = 60;
        PrivateSystemTest::TearDown();
    }

    static int running() {
        int flag = 0;
        EXPECT_EQ(daemon_is_running("kebcd", &flag), 0);
        return flag;
    }

    // A stub init script that records its action and then runs `body`.
    static void script(const std::string &path, const std::string &body) {
        write_file(path, "#!/bin/sh\necho \"$1\" >> " + path + ".actions\n" + body + "\n", 0755);
    }

    struct Control {
        int rc;
        std::string out, err;
        int64_t ms;
    };
    static Control control(const char *action, int echo) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int64_t start = monotonic_ms();
        int rc = daemon_control("kebcd", action, echo);
        Control c{rc, "", "", monotonic_ms() - start};
        c.out = testing::internal::GetCapturedStdout();
        c.err = testing::internal::GetCapturedStderr();
        return c;
    }
};

TEST_F(DaemonTest, PidFileNamesALiveProcess) {
    EXPECT_EQ(running(), 0);  // no pid file at all
    write_file(kPidFile, std::to_string(getpid()));
    EXPECT_EQ(running(), 1);
    write_file(kPidFile, std::to_string(getpid()) + "\n");
    EXPECT_EQ(running(), 1);

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    write_file(kPidFile, std::to_string(gone));
    EXPECT_EQ(running(), 0);

    // Texts that are no process id never reach kill(): 0 and -1 would ask
    // about process groups and every process.
    for (const char *bad : {"", "abc", "0", "-1", "+1", " 1", "1x", "99999999999999"}) {
        write_file(kPidFile, bad);
        EXPECT_EQ(running(), 0) << bad;
    }

    // The flag is only ever set, never cleared.
    int flag = 1;
    reset_kebtool_paths();
    EXPECT_EQ(daemon_is_running("kebcd", &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(daemon_is_running("kebcd", nullptr), EINVAL);
    EXPECT_EQ(daemon_is_running("../kebcd", &flag), EINVAL);
}

// A process of another user answers kill(pid, 0) with EPERM: it lives.
TEST_F(DaemonTest, ProcessOfAnotherUserCountsAsRunning) {
    write_file(kPidFile, "1");
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int flag = 0;
        _exit(daemon_is_running("kebcd", &flag) == 0 && flag == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DaemonTest, NoScriptIsENOENT) {
    Control c = control("start", 1);
    EXPECT_EQ(c.rc, ENOENT);
    EXPECT_EQ(c.out, "");
}

TEST_F(DaemonTest, ScriptThatSucceeds) {
    script("/etc/init.d/kebcd", "echo starting kebcd\necho done");
    Control quiet = control("start", 0);
    EXPECT_EQ(quiet.rc, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    Control shown = control("restart", 1);
    EXPECT_EQ(shown.rc, 0);
    EXPECT_EQ(shown.out, "starting kebcd\ndone\n");
    EXPECT_EQ(read_file("/etc/init.d/kebcd.actions"), "start\nrestart\n");
}

TEST_F(DaemonTest, ScriptThatFailsIsReported) {
    script("/etc/init.d/kebcd", "echo cannot bind the socket >&2\nexit 3");
    Control c = control("start", 0);
    EXPECT_EQ(c.rc, EIO);
    EXPECT_NE(c.err.find("/etc/init.d/kebcd start failed with exit status 3.\n"), std::string::npos)
        << c.err;
    EXPECT_NE(c.err.find("cannot bind the socket\n"), std::string::npos) << c.err;
    EXPECT_EQ(c.out, "");

    script("/etc/init.d/kebcd", "kill -KILL $$");
    c = control("stop", 1);
    EXPECT_EQ(c.rc, EIO);
    EXPECT_NE(c.err.find("failed with exit status 137"), std::string::npos) << c.err;
}

TEST_F(DaemonTest, ScriptThatHangsIsStopped) {
    kebtool_init_script_timeout = 1;
    script("/etc/init.d/kebcd", "sleep 60 &\necho $! > /etc/init.d/sleeper\nwait");
    Control c = control("start", 0);
    EXPECT_EQ(c.rc, ETIMEDOUT);
    EXPECT_LT(c.ms, 5000);
    EXPECT_NE(c.err.find("/etc/init.d/kebcd start did not finish within 1 seconds"),
              std::string::npos)
        << c.err;
    // The script's own children went with it.
    pid_t sleeper = std::stoi(read_file("/etc/init.d/sleeper"));
    EXPECT_TRUE(gone(sleeper));
}

// An init script starts the daemon in the background, which may keep the
// script's output open: the script's end is what counts.
TEST_F(DaemonTest, DaemonLeftHoldingTheOutputDoesNotHang) {
    script("/etc/init.d/kebcd", "sleep 30 &\necho $! > /etc/init.d/sleeper\necho started");
    Control c = control("start", 1);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.out, "started\n");
    EXPECT_LT(c.ms, 5000);
    kill(std::stoi(read_file("/etc/init.d/sleeper")), SIGKILL);
}

TEST_F(DaemonTest, ScriptDirectoriesInOrder) {
    script("/etc/rc.d/init.d/kebcd", "echo rc.d");
    Control c = control("stop", 1);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(c.out, "rc.d\n");
    script("/etc/init.d/kebcd", "echo init.d");
    c = control("stop", 1);
    EXPECT_EQ(c.out, "init.d\n");
}

}  // namespace
}  // namespace keb::test
