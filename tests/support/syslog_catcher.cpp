/*
 * Takes over /dev/log and collects the datagrams sent there on a background thread. The
 * constructor covers /dev, binds the socket and starts run(), which appends each message to a list
 * guarded by a mutex; the query methods lock the same mutex, so they may be called while messages
 * arrive. A pipe carries the stop request from the destructor to the thread, which is joined
 * before its descriptors are closed.
 */
#include "syslog_catcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace keb::test {

namespace {

constexpr const char *kDevLog = "/dev/log";
// Where the old /dev stays reachable once the tmpfs covers it; /tmp is
// private to run-suite's client namespace.
constexpr const char *kOldDev = "/tmp/keb-old-dev";

// Covers /dev once per process with a tmpfs holding binds of the old
// entries (devices, /dev/pts, /dev/shm) and copies of its links.
std::string cover_dev() {
    // The static makes this run once even with several catchers, and a failure is remembered too:
    // later catchers get the same error text without a new attempt.
    static const std::string result = []() -> std::string {
        struct stat st;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + strerror(errno);
        if (mkdir(kOldDev, 0700) != 0 && errno != EEXIST) return "mkdir " + std::string(kOldDev);
        // The recursive bind must precede the tmpfs, which would otherwise hide the old entries;
        // it also carries along mounts below /dev such as /dev/pts.
        if (mount("/dev", kOldDev, nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return std::string("bind /dev: ") + strerror(errno);
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            return std::string("tmpfs on /dev: ") + strerror(errno);
        DIR *dir = opendir(kOldDev);
        if (!dir) return "opendir " + std::string(kOldDev);
        while (struct dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            // "log" is left out so that the name is free for the catcher's own socket.
            if (name == "." || name == ".." || name == "log") continue;
            std::string from = std::string(kOldDev) + "/" + name, to = "/dev/" + name;
            // lstat looks at the entry itself, so links are recognised and copied below instead of
            // being followed.
            if (lstat(from.c_str(), &st) != 0) continue;
            // A bound ptmx node finds no pty instance beside it: new
            // terminals (tmux, openpty) need the link into /dev/pts.
            if (name == "ptmx") {
                (void)!symlink("pts/ptmx", to.c_str());
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                char target[512];
                // readlink adds no terminator, so one byte is kept back for it.
                ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
                if (n > 0) {
                    target[n] = 0;
                    (void)!symlink(target, to.c_str());
                }
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (mkdir(to.c_str(), st.st_mode & 07777) != 0) continue;
            } else {
                // A device can be bound over a plain file, so an empty one serves as the mount
                // point.
                int fd = open(to.c_str(), O_CREAT | O_WRONLY, 0600);
                if (fd < 0) continue;
                close(fd);
            }
            mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        }
        closedir(dir);
        return "";
    }();
    return result;
}

}  // namespace

SyslogCatcher::SyslogCatcher() {
    if (geteuid() != 0) {
        error_ = "not root";
        return;
    }
    error_ = cover_dev();
    if (!error_.empty()) return;
    // bind fails with EADDRINUSE if the path exists, even when the socket that left it is closed.
    unlink(kDevLog);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, kDevLog);
    // Mode 0666 lets programs that have dropped root log here as well.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        chmod(kDevLog, 0666) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        error_ = std::string("cannot bind /dev/log: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return;
    }
    // fd_ is set only after every step has succeeded, so ok() and the destructor can both go by
    // it. The thread starts last because run() reads fd_ and stop_ without a lock.
    fd_ = fd;
    thread_ = std::thread([this] { run(); });
}

SyslogCatcher::~SyslogCatcher() {
    if (fd_ < 0) return;
    // run() polls without a timeout, so this byte is what wakes it.
    char c = 0;
    (void)!write(stop_[1], &c, 1);
    thread_.join();
    close(fd_);
    close(stop_[0]);
    close(stop_[1]);
    unlink(kDevLog);
}

void SyslogCatcher::run() {
    char buf[8192];
    for (;;) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stopping takes precedence over waiting datagrams, which are then left unread.
        if (p[1].revents) return;
        // One recv takes one whole datagram, thus one message; anything beyond 8192 bytes of it is
        // cut off.
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string line(buf, size_t(n));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
        // The lock is taken only after the blocking calls, so readers never wait for the next
        // message.
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(std::move(line));
    }
}

std::vector<std::string> SyslogCatcher::lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

int SyslogCatcher::count(const std::string &needle) const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    // A message counts once however often it contains needle; an empty needle matches every
    // message.
    for (const auto &l : lines_) n += l.find(needle) != std::string::npos;
    return n;
}

// Messages caught before the call count too, so clear() is needed first to wait for a new one. The
// mutex is free during the sleep, and the list is checked at least once even with a zero timeout.
bool SyslogCatcher::wait_for(const std::string &needle, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (count(needle) > 0) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SyslogCatcher::clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

// The number in brackets is facility * 8 + level, so "<86>" gives 86 & 7 = 6. Without a closing
// bracket, with "<>" or with a non-digit the result is -1.
int SyslogCatcher::level_of(const std::string &line) {
    if (line.size() < 3 || line[0] != '<') return -1;
    size_t end = line.find('>');
    if (end == std::string::npos || end == 1) return -1;
    int pri = 0;
    for (size_t i = 1; i < end; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        pri = pri * 10 + (line[i] - '0');
        // Checking after each digit keeps a long run of digits from overflowing pri.
        if (pri > 1023) return -1;
    }
    return pri & 7;
}

}  // namespace keb::test
