// The prompt reader on a real pseudo-terminal: the reader runs in a child
// whose controlling terminal is the pty's slave; the test types on the
// master side and reads what the terminal shows.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "keb_internal/clock.h"
#include "login.h"

namespace {

// Forks a child that calls read_string on a pty slave, plays the user from the master side and
// compares the result with what the screen showed. run_reader holds that exchange: it waits for
// the prompt, types or signals, then reads "rc:text" from a separate pipe, so terminal output and
// result can't mix. It gathers both, with the exit status and echo state, into an Outcome for the
// ReadString tests. The resize test forks a child of its own, and the last two tests call
// clean_ttyname and stty_default in the test process.
constexpr int kAlarmExit = 42;

// The defaults stand when the child ends without a report, as in the alarm case: rc stays 99 and
// text stays empty.
struct Outcome {
    int rc = 99;
    std::string text;    // what read_string stored
    std::string screen;  // what the terminal showed
    int exit_code = -1;
    bool echo_back_on = false;
};

// Only write and _exit run here because both may be called from a signal handler. Stderr is the
// slave, so the message lands on the screen.
extern "C" void alarm_reached(int) {
    const char msg[] = "ALRM";
    ssize_t n = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)n;
    _exit(kAlarmExit);
}

// Reads from the master until want appears on the screen (or 5 s pass).
bool read_until(int master, std::string &screen, const std::string &want) {
    // One deadline covers the whole wait: each poll gets only the time left, so a slow trickle of
    // output can't stretch it.
    int64_t deadline = keb::monotonic_ms() + 5000;
    while (screen.find(want) == std::string::npos) {
        int64_t left = deadline - keb::monotonic_ms();
        if (left <= 0) return false;
        struct pollfd p = {master, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[512];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return false;
        screen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Polls up to 500 times, 10 ms apart, because the child changes the modes in its own time. On
// Linux, tcgetattr on the master reports the slave's modes.
bool echo_is(int master, bool on) {
    for (int i = 0; i < 500; ++i) {
        struct termios t;
        if (tcgetattr(master, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
        usleep(10000);
    }
    return false;
}

enum class Action { kType, kInterrupt, kAlarm };

// size is what read_string is told, and must not exceed the child's 256-byte buffer.
Outcome run_reader(size_t size, int echo, const std::string &keys, Action action = Action::kType) {
    Outcome out;
    int master = -1, slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int result_pipe[2];
    EXPECT_EQ(pipe(result_pipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        close(result_pipe[0]);
        // A process can take a controlling terminal only as a session leader without one, so
        // setsid must come before TIOCSCTTY.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        if (action == Action::kAlarm) {
            // Armed before the call, so the alarm goes off while read_string waits for input that
            // the parent never types.
            signal(SIGALRM, alarm_reached);
            alarm(1);
        }
        char buffer[256];
        // With no zero bytes beforehand, an empty text must come from a terminator that
        // read_string wrote.
        memset(buffer, 'Z', sizeof buffer);
        int rc = read_string("Prompt: ", buffer, size, echo);
        std::string report = std::to_string(rc) + ":" + std::string(buffer);
        ssize_t n = write(result_pipe[1], report.data(), report.size());
        // _exit skips the exit handlers and stdio buffers that the child inherited from the test
        // process.
        _exit(n < 0 ? 1 : 0);
    }
    close(slave);
    // While the parent holds a write end, the report loop below would never see end of file.
    close(result_pipe[1]);
    EXPECT_TRUE(read_until(master, out.screen, "Prompt: "));
    // A secret typed before echo is off would be shown by the terminal itself, whatever
    // read_string does.
    if (!echo) {
        EXPECT_TRUE(echo_is(master, false));
    }
    if (action == Action::kInterrupt) {
        // Gives the child time to get from switching echo off to waiting for input.
        usleep(100000);
        kill(pid, SIGINT);
    } else if (action == Action::kType) {
        EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    std::string report;
    char buf[512];
    ssize_t n;
    // Runs until the child's exit closes the last write end, which also covers a child that
    // reports nothing.
    while ((n = read(result_pipe[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(result_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal is mapped as shells do it: SIGINT, number 2, would give 130.
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Checked after the child is gone, so this is the state it left behind.
    out.echo_back_on = echo_is(master, true);
    // Whatever the terminal still holds for the master side.
    fcntl(master, F_SETFL, O_NONBLOCK);
    while ((n = read(master, buf, sizeof buf)) > 0) out.screen.append(buf, static_cast<size_t>(n));
    close(master);
    // Only the first colon separates, so the text may hold colons too.
    size_t colon = report.find(':');
    if (colon != std::string::npos) {
        out.rc = std::stoi(report.substr(0, colon));
        out.text = report.substr(colon + 1);
    }
    return out;
}

TEST(ReadString, EchoedLine) {
    Outcome o = run_reader(32, 1, "alice\n");
    EXPECT_EQ(o.rc, kReadOk);
    EXPECT_EQ(o.text, "alice");
    EXPECT_NE(o.screen.find("Prompt: alice"), std::string::npos) << o.screen;
}

TEST(ReadString, SecretIsNotShownAndEchoComesBack) {
    Outcome o = run_reader(128, 0, "S3cret-Word\n");
    EXPECT_EQ(o.rc, kReadOk);
    EXPECT_EQ(o.text, "S3cret-Word");
    EXPECT_EQ(o.screen.find("S3cret"), std::string::npos) << o.screen;
    EXPECT_TRUE(o.echo_back_on);
}

// A size of 32 leaves room for 31 characters and the terminator. A 32-character line is thus too
// long, and its first 31 are kept.
TEST(ReadString, LineLengths) {
    struct {
        size_t length;
        int rc;
        size_t kept;
    } cases[] = {
        {31, kReadOk, 31}, {32, kReadTooLong, 31}, {200, kReadTooLong, 31}, {0, kReadOk, 0}};
    for (const auto &c : cases) {
        Outcome o = run_reader(32, 1, std::string(c.length, 'n') + "\n");
        EXPECT_EQ(o.rc, c.rc) << c.length;
        EXPECT_EQ(o.text, std::string(c.kept, 'n')) << c.length;
    }
}

TEST(ReadString, EndOfInput) {
    // Ctrl-D on an empty line makes the terminal return a read of zero bytes.
    Outcome o = run_reader(32, 1, "\x04");
    EXPECT_EQ(o.rc, kReadEndOfInput);
    EXPECT_EQ(o.text, "");
}

TEST(ReadString, InterruptedBySignal) {
    Outcome o = run_reader(128, 0, "", Action::kInterrupt);
    // Exit code 0 means SIGINT did not kill the child: read_string returned and the report was
    // written.
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.rc, kReadInterrupted);
    EXPECT_TRUE(o.echo_back_on);
}

TEST(ReadString, AlarmReachesLoginsHandler) {
    Outcome o = run_reader(32, 1, "", Action::kAlarm);
    // 42 can only come from alarm_reached, as the child otherwise exits with 0 or 1.
    EXPECT_EQ(o.exit_code, kAlarmExit);
    EXPECT_NE(o.screen.find("ALRM"), std::string::npos) << o.screen;
}

TEST(ReadString, WindowResizeDoesNotInterrupt) {
    // A child that gets SIGWINCH while prompting still reads its line.
    {
        int m = -1, s = -1;
        ASSERT_EQ(openpty(&m, &s, nullptr, nullptr, nullptr), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(m);
            setsid();
            ioctl(s, TIOCSCTTY, 0);
            dup2(s, 0);
            dup2(s, 1);
            dup2(s, 2);
            char buffer[32];
            int rc = read_string("Prompt: ", buffer, sizeof buffer, 1);
            // Exit code 0 needs both the right code and the right text; otherwise the status
            // carries rc as 10 - rc.
            _exit(rc == kReadOk && strcmp(buffer, "bob") == 0 ? 0 : 10 - rc);
        }
        close(s);
        std::string screen;
        ASSERT_TRUE(read_until(m, screen, "Prompt: "));
        struct winsize ws = {40, 100, 0, 0};
        ioctl(m, TIOCSWINSZ, &ws);  // the kernel sends SIGWINCH to the foreground
        // Sent directly as well, so the signal arrives even if the resize reaches no foreground
        // group.
        kill(pid, SIGWINCH);
        usleep(100000);
        ASSERT_EQ(write(m, "bob\n", 4), 4);
        int status = 0;
        waitpid(pid, &status, 0);
        close(m);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The pty/ and ptym/ directories go along with /dev/, but pts/ stays because "3" alone would not
// name the line.
TEST(CleanTtyname, DropsDevicePrefixes) {
    EXPECT_STREQ(clean_ttyname("/dev/pts/3"), "pts/3");
    EXPECT_STREQ(clean_ttyname("/dev/pty/ttyp0"), "ttyp0");
    EXPECT_STREQ(clean_ttyname("/dev/ptym/ptyp1"), "ptyp1");
    EXPECT_STREQ(clean_ttyname("tty1"), "tty1");
}

TEST(SttyDefault, SetsLoginsModes) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    // Four flags and the erase character start opposite to what is expected, so a call that did
    // nothing would fail.
    t.c_iflag |= IXANY;
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    t.c_lflag |= TOSTOP;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_cc[VERASE] = 127;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(slave, STDIN_FILENO);
    int rc = stty_default();
    // Stdin is put back before the first assertion, since a failing ASSERT returns at once and
    // would leave later tests on the pty.
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_iflag & ICRNL);
    EXPECT_FALSE(t.c_iflag & IXANY);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_FALSE(t.c_lflag & TOSTOP);
    // These are control characters: 8 is Ctrl-H, 3 Ctrl-C, 21 Ctrl-U and 26 Ctrl-Z.
    EXPECT_EQ(t.c_cc[VERASE], 8);
    EXPECT_EQ(t.c_cc[VINTR], 3);
    EXPECT_EQ(t.c_cc[VKILL], 21);
    EXPECT_EQ(t.c_cc[VSUSP], 26);
    close(master);
    close(slave);
}

}  // namespace
