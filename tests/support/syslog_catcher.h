// Catches what programs of the test's mount namespace send to syslog.
//
// syslog(3) writes datagrams to /dev/log. The host's /dev is shared (and may
// have no /dev/log at all), so the catcher first covers /dev with a tmpfs of
// the test's own mount namespace in which every entry of the old /dev is
// bound again, and then binds its own datagram socket at /dev/log. Programs
// started by the test afterwards (kebcd, login) log into the catcher.
//
// REQUIRES: root, inside run-suite's client namespace (or another private
// mount namespace): the covering mount must never reach the host.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keb::test {

class SyslogCatcher {
public:
    // Starts catching; ok() tells whether /dev/log could be taken.
    SyslogCatcher();
    ~SyslogCatcher();
    SyslogCatcher(const SyslogCatcher &) = delete;
    SyslogCatcher &operator=(const SyslogCatcher &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &error() const { return error_; }

    // Every message so far, as sent ("<PRI>Mmm dd hh:mm:ss ident[pid]: text").
    std::vector<std::string> lines() const;
    // Messages whose text contains needle.
    int count(const std::string &needle) const;
    // Waits until a message containing needle has come (true), at most timeout.
    bool wait_for(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Forgets what was caught so far.
    void clear();
    // The syslog priority (level) of a line, -1 when it has none.
    static int level_of(const std::string &line);

private:
    void run();
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::string error_;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace keb::test
