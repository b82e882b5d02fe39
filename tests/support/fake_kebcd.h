// A small stand-in for kebcd's request socket, run on a thread of the test
// (or benchmark) process on a private socket path. It speaks the wire
// directly with plain socket calls, independent of the transport under test,
// so tests can see the exact bytes a client sent and make the replies a real
// kebcd would never send (none at all, truncated, malformed).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace keb::test {

class FakeKebcd {
public:
    enum class Mode {
        Answer,  // read the request, reply IPC_RPLY with the result word
        Silent,  // read the request, never answer (hold the connection)
        Raw,     // read the request, send the raw bytes, close
    };

    // Binds and listens on path (any stale file there is removed). With
    // record false the requests are not kept (benchmarks).
    explicit FakeKebcd(std::string path, bool record = true)
        : path_(std::move(path)), record_(record) {
        ::unlink(path_.c_str());
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        if (listen_fd_ < 0 || path_.size() >= sizeof a.sun_path) throw std::runtime_error("socket");
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 8) != 0)
            throw std::runtime_error("bind/listen " + path_);
        if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        thread_ = std::thread([this] { serve(); });
    }
    FakeKebcd(const FakeKebcd &) = delete;
    FakeKebcd &operator=(const FakeKebcd &) = delete;
    ~FakeKebcd() {
        stop_flag_ = true;
        char c = 0;
        (void)!::write(stop_[1], &c, 1);
        // Wakes an accept that is waiting (Linux returns EINVAL from it).
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
        ::unlink(path_.c_str());
    }

    void answer(uint32_t result_word) {
        std::lock_guard<std::mutex> g(m_);
        mode_ = Mode::Answer;
        result_ = result_word;
    }
    void silent() {
        std::lock_guard<std::mutex> g(m_);
        mode_ = Mode::Silent;
    }
    void raw(std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> g(m_);
        mode_ = Mode::Raw;
        raw_ = std::move(bytes);
    }

    // The bytes of every request received so far, in order.
    std::vector<std::vector<uint8_t>> requests() const {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    int connections() const { return connections_.load(); }
    const std::string &path() const { return path_; }

    // The 16-byte reply a kebcd sends.
    static std::vector<uint8_t> reply(uint32_t word, uint32_t version = 1, uint32_t length = 16,
                                      uint32_t type = 0x30008) {
        std::vector<uint8_t> b;
        for (uint32_t w : {version, length, type, word})
            for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
        return b;
    }

private:
    // Waits for fd to be readable or the stop signal; false on stop.
    bool wait_readable(int fd) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            return r > 0 && !(p[1].revents & POLLIN);
        }
    }

    bool stopping() const { return stop_flag_.load(); }

    // Reads one request: the 12-byte header, then the rest its length word
    // names (bounded, so a broken client cannot make it read forever). The
    // connection is blocking with a receive time-out: a client that sends
    // nothing only delays the next accept.
    std::vector<uint8_t> read_request(int fd) {
        std::vector<uint8_t> b;
        size_t want = 12;
        uint8_t chunk[4096];
        while (b.size() < want) {
            ssize_t k = ::recv(fd, chunk, std::min(sizeof chunk, want - b.size()), 0);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            b.insert(b.end(), chunk, chunk + k);
            if (b.size() >= 8 && want == 12) {
                uint32_t len = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 |
                               uint32_t(b[7]) << 24;
                want = len < 12 ? 12 : len > 65535 ? 65535 : len;
            }
        }
        return b;
    }

    void serve() {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (stopping()) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) continue;
            struct timeval tv = {2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ++connections_;
            std::vector<uint8_t> rq = read_request(fd);
            Mode mode;
            std::vector<uint8_t> out;
            {
                std::lock_guard<std::mutex> g(m_);
                if (record_) requests_.push_back(rq);
                mode = mode_;
                out = mode == Mode::Raw ? raw_ : reply(result_);
            }
            if (mode == Mode::Silent) {
                // Hold the connection until the client gives up or we stop.
                uint8_t c[64];
                while (wait_readable(fd)) {
                    ssize_t k = ::recv(fd, c, sizeof c, MSG_DONTWAIT);
                    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) break;
                }
            } else if (!out.empty()) {
                (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    std::string path_;
    bool record_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex m_;
    Mode mode_ = Mode::Answer;
    uint32_t result_ = 0;
    std::vector<uint8_t> raw_;
    std::vector<std::vector<uint8_t>> requests_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_flag_{false};
};

}  // namespace keb::test
