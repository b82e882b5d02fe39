// A private mount and PID namespace for one test of a program that keeps the
// system's fixed paths (kebcd: /var/state/keb, /etc/opt/keb, its pid file,
// its init script). Inside, /var/state/keb and /etc/opt/keb are empty tmpfs
// mounts (keb.conf written as the test gives it), /proc is the namespace's
// own, and further directories can be covered and files bound in. Its PID 1
// reaps every orphan and records how each ended; when the sandbox goes, its
// PID 1 is killed and the kernel ends every process left inside.
//
// REQUIRES: root inside run-suite's client namespace (the test's network is
// the client's; /dev, with the SyslogCatcher's /dev/log, is the test's).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "domain.h"

namespace keb::test {

class Sandbox {
public:
    struct Options {
        std::string keb_conf;            // /etc/opt/keb/keb.conf
        std::vector<std::string> tmpfs;  // more directories to cover (must exist)
        // Files to bind at a path inside (first: inside, second: outside);
        // the path's directory must lie on a tmpfs of the sandbox.
        std::vector<std::pair<std::string, std::string>> binds;
    };

    explicit Sandbox(const Options &options);
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    bool ok() const { return init_ > 0 && error_.empty(); }
    const std::string &error() const { return error_; }

    // Runs `/bin/sh -c command` inside (its mount and PID namespaces), as
    // run_command does.
    CommandResult run(const std::string &command,
                      std::chrono::seconds timeout = std::chrono::seconds(60)) const;

    // Where the test process reaches a path of the sandbox ("/var/state/keb/...").
    std::string path(const std::string &inside) const;
    // Whether process pid (a pid of the sandbox) exists and is not a zombie.
    bool alive(pid_t pid) const;
    // The children of process pid (pids of the sandbox).
    std::vector<pid_t> children(pid_t pid) const;
    // Wait statuses of the processes that the sandbox's PID 1 reaped, by pid.
    std::map<pid_t, int> reaped() const;

private:
    pid_t helper_ = -1;  // outside: the parent of the sandbox's PID 1
    pid_t init_ = -1;    // the sandbox's PID 1, as the test sees it
    std::string dir_;    // the sandbox's own files (reap log), outside
    std::string error_;
};

// Polls pred every 20 ms until it holds (true) or timeout passes (false).
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace keb::test

#include <thread>

template <typename Pred>
bool keb::test::eventually(Pred pred, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
