// The prompt reader: one line from the terminal, with or without echo, that
// a signal interrupts.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "login.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;

extern "C" void count_interruption(int) { g_interrupted = g_interrupted + 1; }

// Signals whose default is to be ignored (a terminal resize, a child's end)
// leave the prompt alone: counting them would end login when the user's
// terminal window changes size.
bool ignored_by_default(int sig) {
    return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;
}

// Routes the interrupting signals to count_interruption for the life of the
// object and puts the previous actions back afterwards.
class InterruptingSignals {
public:
    InterruptingSignals() {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = count_interruption;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;  // no SA_RESTART: the read must see EINTR
        g_interrupted = 0;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGALRM || sig == SIGKILL || sig == SIGSTOP || ignored_by_default(sig))
                continue;
            saved_[sig] = sigaction(sig, &sa, &old_[sig]) == 0;
        }
    }
    ~InterruptingSignals() {
        for (int sig = 1; sig < NSIG; ++sig)
            if (saved_[sig]) sigaction(sig, &old_[sig], nullptr);
    }
    InterruptingSignals(const InterruptingSignals &) = delete;
    InterruptingSignals &operator=(const InterruptingSignals &) = delete;

private:
    struct sigaction old_[NSIG];
    bool saved_[NSIG] = {};
};

}  // namespace

int read_string(const char *prompt, char *buffer, size_t size, int echo) {
    InterruptingSignals signals;
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    int fd = tty >= 0 ? tty : STDIN_FILENO;

    fputs(prompt, stderr);
    fflush(stderr);

    struct termios saved;
    bool echo_cleared = false;
    if (!echo && tcgetattr(fd, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echo_cleared = tcsetattr(fd, TCSANOW, &quiet) == 0;
    }

    size_t kept = 0;
    bool overlong = false;
    bool end_of_input = false;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR && !g_interrupted) continue;
        if (n < 0) break;
        if (n == 0) {
            end_of_input = true;
            break;
        }
        if (c == '\n') break;
        if (size > 0 && kept < size - 1)
            buffer[kept++] = c;
        else
            overlong = true;
    }
    if (size > 0) buffer[kept] = '\0';

    if (!echo) {
        fputs("\n", stdout);
        fflush(stdout);
        if (echo_cleared) tcsetattr(fd, TCSANOW, &saved);
    }
    if (tty >= 0) close(tty);

    if (end_of_input) return kReadEndOfInput;
    if (g_interrupted) return kReadInterrupted;
    if (overlong) return kReadTooLong;
    return kReadOk;
}
