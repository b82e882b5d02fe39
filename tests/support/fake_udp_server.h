// A small UDP server on a loopback address for tests that need a peer a real
// server will not imitate (a KDC or password server that answers garbage, or
// never answers). It records every datagram that arrives and answers each
// with whatever the test's handler returns (nothing, one or several
// datagrams). The handler runs on the server's own thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keb::test {

using Bytes = std::vector<uint8_t>;

class FakeUdpServer {
public:
    struct Arrival {
        uint64_t seq;   // process-wide order of arrival across all servers
        int64_t at_ms;  // CLOCK_MONOTONIC
        Bytes bytes;
    };
    using Handler = std::function<std::vector<Bytes>(const Bytes &request, size_t index)>;

    // Binds UDP `port` (0: an ephemeral one) on `address` (IPv4 loopback by
    // default). A null handler records and never answers.
    explicit FakeUdpServer(Handler handler = nullptr, const char *address = "127.0.0.1",
                           uint16_t port = 0);
    FakeUdpServer(const FakeUdpServer &) = delete;
    FakeUdpServer &operator=(const FakeUdpServer &) = delete;
    ~FakeUdpServer();

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    std::vector<Arrival> arrivals() const;
    size_t count() const;

private:
    void serve();

    Handler handler_;
    int fd_ = -1;
    int wake_ = -1;  // eventfd that stops the thread
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::vector<Arrival> arrivals_;
    std::thread thread_;
};

// A loopback UDP port with nothing bound to it: datagrams sent there come
// back as "connection refused".
uint16_t closed_udp_port();

}  // namespace keb::test
