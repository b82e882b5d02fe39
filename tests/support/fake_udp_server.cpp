/*
 * Runs a UDP endpoint on one background thread: the constructor binds, learns the real port and
 * creates the eventfd before it starts the thread, and serve() then waits on both descriptors
 * until the destructor signals. Each datagram is stored under mu_ first and then passed to the
 * handler, whose replies go back to the sender from the same socket. The accessors take the same
 * lock, so a test can look at the arrivals while the thread runs.
 */
#include "fake_udp_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "keb_internal/clock.h"

namespace keb::test {

namespace {
// Atomic because each server locks only its own mu_, while this counter is shared by all servers
// in the process.
std::atomic<uint64_t> arrival_seq{0};
}

FakeUdpServer::FakeUdpServer(Handler handler, const char *address, uint16_t port)
    : handler_(std::move(handler)) {
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &sin.sin_addr) != 1) throw std::runtime_error("bad address");
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0)
        throw std::runtime_error("bind");
    // With port 0 the kernel picks the port at bind, so the number is read back rather than taken
    // from the argument.
    socklen_t len = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    wake_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

FakeUdpServer::~FakeUdpServer() {
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
    }
    // The thread must have ended before the descriptors are closed, since serve() polls and reads
    // them.
    thread_.join();
    close(wake_);
    close(fd_);
}

std::vector<FakeUdpServer::Arrival> FakeUdpServer::arrivals() const {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_;
}

size_t FakeUdpServer::count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_.size();
}

void FakeUdpServer::serve() {
    for (;;) {
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll_until(p, 2, Deadline::never()) < 0) return;
        if (p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        uint8_t buf[65536];
        struct sockaddr_storage peer {};
        socklen_t plen = sizeof peer;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
        if (n < 0) continue;
        Bytes req(buf, buf + n);
        size_t index;
        {
            // The lock ends before the handler runs, so a handler may call count() or arrivals()
            // without deadlock. The first request has index 0 and is already counted by then.
            std::lock_guard<std::mutex> lock(mu_);
            index = arrivals_.size();
            arrivals_.push_back(Arrival{arrival_seq++, monotonic_ms(), req});
        }
        if (!handler_) continue;
        for (const Bytes &reply : handler_(req, index))
            sendto(fd_, reply.data(), reply.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr *>(&peer), plen);
    }
}

uint16_t closed_udp_port() {
    // Bind, read the port, close: nothing will listen there for the test's
    // short life (ephemeral ports are handed out in turn).
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

}  // namespace keb::test
