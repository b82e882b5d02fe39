// A command run on a pseudo-terminal of its own, for tests of prompts that
// read /dev/tty: the pty is the child's controlling terminal and its standard
// input, output and error. The test reads what the terminal shows and types
// into it.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace keb::test {

class PtyProcess {
public:
    // Starts `/bin/sh -c command`. started() tells whether it ran.
    explicit PtyProcess(const std::string &command) {
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            signal(SIGPIPE, SIG_DFL);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    PtyProcess(const PtyProcess &) = delete;
    PtyProcess &operator=(const PtyProcess &) = delete;
    ~PtyProcess() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    bool started() const { return pid_ > 0; }

    // Reads until the terminal has shown `text` (true) or `timeout` passed or
    // the child closed the terminal (false).
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }

    // Waits until the program has turned the terminal's echo off (true), as
    // a password prompt does after printing its text; keys typed before
    // that would still be echoed.
    bool wait_for_no_echo(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            struct termios t;
            if (tcgetattr(master_, &t) == 0 && !(t.c_lflag & ECHO)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            usleep(5000);
        }
    }

    // Types `keys` into the terminal.
    void send(const std::string &keys) {
        size_t done = 0;
        while (done < keys.size()) {
            ssize_t n = write(master_, keys.data() + done, keys.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += size_t(n);
        }
    }

    // Reads what is left and waits for the child: its exit status, 128 + N
    // for signal N, -1 when it had not ended after `timeout` (it is killed).
    int finish(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (read_some(deadline)) {
        }
        for (;;) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                status_ = -1;
                return status_;
            }
            usleep(10000);
        }
    }

    const std::string &output() const { return output_; }

private:
    // One read; false at the end of the terminal's output or the deadline.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            int r = poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            char buf[1024];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // EIO: every holder of the terminal's other side has closed it.
            if (n <= 0) return false;
            output_.append(buf, size_t(n));
            return true;
        }
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_;
};

}  // namespace keb::test
