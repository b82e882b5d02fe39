// The SNTP client against a scripted UDP server on loopback: the request it
// sends, the answers it must refuse, the time it derives, and the clock
// setter reached through its seam (the host's clock is never set here).
#include "keb_internal/sntp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "fake_udp_server.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"

namespace {

using keb::test::Bytes;
using keb::test::FakeUdpServer;

struct ClientFree {
    void operator()(sntp_client *c) const { sntp_deinit(c); }
};
using Client = std::unique_ptr<sntp_client, ClientFree>;

Client client_for(const FakeUdpServer &server) {
    sntp_client *c = nullptr;
    EXPECT_EQ(sntp_init_port("127.0.0.1", server.port(), &c), 0);
    return Client(c);
}

void put_stamp(Bytes &b, size_t at, uint32_t seconds, uint32_t fraction = 0) {
    ToUINT32(b.data() + at, seconds);
    ToUINT32(b.data() + at + 4, fraction);
}

// A well-formed server answer to request: leap 0, version 3, mode 4,
// stratum 2, the request's transmit stamp as originate, T2 = T3 = seconds.
Bytes answer_to(const Bytes &request, uint32_t seconds) {
    Bytes b(SNTP_PACKET_SIZE, 0);
    b[0] = 0x1C;
    b[1] = 2;
    std::memcpy(b.data() + 24, request.data() + 40, 8);
    put_stamp(b, 32, seconds);
    put_stamp(b, 40, seconds);
    return b;
}

// Sends bytes to the client's socket from a socket of its own bound to
// address (port chosen by the system).
void send_from(const char *address, const sntp_client &client, const Bytes &bytes) {
    keb::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, address, &me.sin_addr);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&me), sizeof me), 0);
    sockaddr_in to{};
    socklen_t len = sizeof to;
    ASSERT_EQ(::getsockname(client.socket, reinterpret_cast<sockaddr *>(&to), &len), 0);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof to),
              ssize_t(bytes.size()));
}

constexpr uint32_t kGoodSeconds = 3900000000u;  // 2023, far from any test's now
constexpr uint32_t kBadSeconds = 3900500000u;

TEST(SntpRequest, IsVersion3ClientModeWithOnlyTheTransmitStamp) {
    FakeUdpServer server;  // records, never answers
    Client c = client_for(server);
    sntp_time before{}, got{};
    ASSERT_EQ(sntp_get_system_time(&before), 0);
    EXPECT_EQ(sntp_get_time(c.get(), 1, &got), ETIMEDOUT);
    ASSERT_EQ(server.count(), 1u);
    Bytes req = server.arrivals()[0].bytes;
    ASSERT_EQ(req.size(), SNTP_PACKET_SIZE);
    EXPECT_EQ(req[0], 0x1B);
    for (size_t i = 1; i < 40; ++i) EXPECT_EQ(req[i], 0) << "byte " << i;
    uint32_t secs = AsUINT32(req.data() + 40);
    EXPECT_GE(secs, before.seconds);
    EXPECT_LE(secs, before.seconds + 2);
    // 20 significant bits of fraction: microseconds.
    EXPECT_EQ(AsUINT32(req.data() + 44) & 0xfff, 0u);
}

TEST(SntpTime, ConversionsAndTheAnswersArithmetic) {
    struct timeval epoch = {0, 0};
    EXPECT_EQ(sntp_timeval_to_sntp_time(epoch).seconds, 2208988800u);
    struct timeval half = {1700000000, 500000};
    sntp_time t = sntp_timeval_to_sntp_time(half);
    EXPECT_EQ(t.fraction, 0x80000000u);
    EXPECT_EQ(sntp_time_to_timeval(t).tv_sec, 1700000000);
    EXPECT_EQ(sntp_time_to_timeval(t).tv_usec, 500000);
    // Past NTP era 0 (February 2036) the seconds wrap, Unix time does not.
    struct timeval later = {2100000000, 0};
    EXPECT_EQ(sntp_time_to_timeval(sntp_timeval_to_sntp_time(later)).tv_sec, 2100000000);

    const struct {
        uint32_t t1, t2, t3, t4, want;
    } cases[] = {
        {1000, 1500, 1500, 1001, 1501},
        {1000, 1500, 1500, 1000, 1500},  // prompt: the server's transmit second
        {1000, 1500, 1502, 1003, 1507},
        {0xFFFFFFFFu, 5, 5, 0, 6},  // modulo 2^32: T4 is one second after T1
    };
    for (const auto &c : cases) {
        Bytes b(SNTP_PACKET_SIZE, 0);
        put_stamp(b, 24, c.t1, 0x12345000);
        put_stamp(b, 32, c.t2, 0xABCDE000);
        put_stamp(b, 40, c.t3, 0x55555000);
        sntp_time got = sntp_time_from_answer(b.data(), sntp_time{c.t4, 0x99999000});
        EXPECT_EQ(got.seconds, c.want) << c.t1 << "/" << c.t2 << "/" << c.t3 << "/" << c.t4;
        EXPECT_EQ(got.fraction, 0u);
    }
}

TEST(SntpGetTime, TakesTheServersTimeFromAPromptAnswer) {
    FakeUdpServer server(
        [](const Bytes &req, size_t) { return std::vector<Bytes>{answer_to(req, kGoodSeconds)}; });
    Client c = client_for(server);
    sntp_time got{};
    ASSERT_EQ(sntp_get_time(c.get(), 5, &got), 0);
    EXPECT_GE(got.seconds, kGoodSeconds);
    EXPECT_LE(got.seconds, kGoodSeconds + 1);
    EXPECT_EQ(got.fraction, 0u);
    // The answer is used once: waiting again has nothing to wait for.
    EXPECT_EQ(sntp_get_time_continue(c.get(), &got), EINVAL);
}

// Each answer RFC 4330 section 5 says a client must not use arrives first,
// then a good one: the client must skip the bad one and take the good one.
// Alone, the bad answer leaves the client waiting until its deadline.
TEST(SntpGetTime, IgnoresEveryAnswerItMayNotUse) {
    struct Case {
        const char *name;
        std::function<void(Bytes &)> spoil;  // applied to a good answer
        const char *from = nullptr;          // sent from another socket on this address
    };
    const Case cases[] = {
        {"47 bytes", [](Bytes &b) { b.resize(47); }},
        {"client mode", [](Bytes &b) { b[0] = 0x1B; }},
        {"broadcast mode", [](Bytes &b) { b[0] = 0x1D; }},
        {"symmetric active mode", [](Bytes &b) { b[0] = 0x19; }},
        {"leap indicator 3 (unsynchronised)", [](Bytes &b) { b[0] = 0xDC; }},
        {"stratum 0 (kiss-o'-death)", [](Bytes &b) { b[1] = 0; }},
        {"stratum 16", [](Bytes &b) { b[1] = 16; }},
        {"transmit time zero", [](Bytes &b) { put_stamp(b, 40, 0, 0); }},
        {"originate time not ours", [](Bytes &b) { b[31] ^= 0x10; }},
        {"originate seconds not ours", [](Bytes &b) { b[27] ^= 0x01; }},
        {"from the server's address, another port", [](Bytes &) {}, "127.0.0.1"},
        {"from another address", [](Bytes &) {}, "127.0.0.2"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        for (bool then_good : {true, false}) {
            sntp_client *raw = nullptr;
            const Case *kp = &k;
            FakeUdpServer server([&raw, kp, then_good](const Bytes &req, size_t) {
                Bytes bad = answer_to(req, kBadSeconds);
                kp->spoil(bad);
                std::vector<Bytes> out;
                if (kp->from)
                    send_from(kp->from, *raw, bad);
                else
                    out.push_back(bad);
                if (then_good) out.push_back(answer_to(req, kGoodSeconds));
                return out;
            });
            Client c = client_for(server);
            raw = c.get();
            sntp_time got{};
            int64_t t0 = keb::monotonic_ms();
            int rc = sntp_get_time(c.get(), 1, &got);
            if (then_good) {
                ASSERT_EQ(rc, 0);
                EXPECT_GE(got.seconds, kGoodSeconds);
                EXPECT_LE(got.seconds, kGoodSeconds + 1);
            } else {
                EXPECT_EQ(rc, ETIMEDOUT);
                EXPECT_GE(keb::monotonic_ms() - t0, 900);
            }
        }
    }
}

TEST(SntpGetTime, AnswersWithExtensionBytesAreUsable) {
    FakeUdpServer server([](const Bytes &req, size_t) {
        Bytes b = answer_to(req, kGoodSeconds);
        b.resize(68, 0xEE);  // key id and digest after the header
        return std::vector<Bytes>{b};
    });
    Client c = client_for(server);
    sntp_time got{};
    ASSERT_EQ(sntp_get_time(c.get(), 5, &got), 0);
    EXPECT_GE(got.seconds, kGoodSeconds);
}

TEST(SntpGetTime, SilenceTimesOutAfterTheWaitWithoutSpinning) {
    FakeUdpServer server;
    Client c = client_for(server);
    struct timespec cpu0, cpu1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    int64_t t0 = keb::monotonic_ms();
    sntp_time got{};
    EXPECT_EQ(sntp_get_time(c.get(), 10, &got), ETIMEDOUT);
    int64_t elapsed = keb::monotonic_ms() - t0;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    EXPECT_GE(elapsed, 9000);
    EXPECT_LE(elapsed, 11000);
    int64_t cpu_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000000;
    EXPECT_LT(cpu_ms, 50);
}

volatile sig_atomic_t g_stop = 0;
void set_stop(int) { g_stop = 1; }
void do_nothing(int) {}

// A daemon told to stop must not sit out the wait: a signal that comes
// while its stop flag is set ends the wait; any other signal does not.
TEST(SntpGetTime, ASignalWithTheStopFlagSetEndsTheWait) {
    struct sigaction sa {
    }, old1, old2;
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = set_stop;
    sigaction(SIGUSR1, &sa, &old1);
    sa.sa_handler = do_nothing;
    sigaction(SIGUSR2, &sa, &old2);
    FakeUdpServer server;
    Client c = client_for(server);
    sntp_set_stop_flag(c.get(), &g_stop);
    pthread_t self = pthread_self();
    for (int sig : {SIGUSR2, SIGUSR1}) {
        g_stop = 0;
        std::thread kick([&] {
            usleep(200000);
            pthread_kill(self, sig);
        });
        sntp_time got{};
        int64_t t0 = keb::monotonic_ms();
        int rc = sntp_get_time(c.get(), 2, &got);
        int64_t elapsed = keb::monotonic_ms() - t0;
        kick.join();
        if (sig == SIGUSR1) {
            EXPECT_EQ(rc, EINTR);
            EXPECT_LT(elapsed, 1000);
        } else {
            EXPECT_EQ(rc, ETIMEDOUT);
            EXPECT_GE(elapsed, 1900);
        }
    }
    sigaction(SIGUSR1, &old1, nullptr);
    sigaction(SIGUSR2, &old2, nullptr);
}

TEST(SntpGetTime, RefusesMissingArguments) {
    sntp_time t{};
    EXPECT_EQ(sntp_get_time(nullptr, 1, &t), EINVAL);
    FakeUdpServer server;
    Client c = client_for(server);
    EXPECT_EQ(sntp_get_time(c.get(), 1, nullptr), EINVAL);
    EXPECT_EQ(sntp_get_time_continue(c.get(), &t), EINVAL);  // nothing sent yet
    sntp_client *none = reinterpret_cast<sntp_client *>(1);
    EXPECT_EQ(sntp_init(nullptr, &none), EINVAL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(sntp_init("", &none), EINVAL);
    EXPECT_EQ(sntp_deinit(nullptr), 0);
}

std::vector<struct timespec> g_set_calls;
int g_setter_result = 0;
int recording_setter(const struct timespec *ts) {
    g_set_calls.push_back(*ts);
    return g_setter_result;
}

TEST(SntpSetSystemTime, HandsTheSetterTheUnixTimeAndReturnsItsError) {
    g_set_calls.clear();
    g_setter_result = 0;
    sntp_time t{1700000000u + SNTP_UNIX_EPOCH_OFFSET, 0x80000000u};
    EXPECT_EQ(sntp_set_system_time_with(&t, recording_setter), 0);
    ASSERT_EQ(g_set_calls.size(), 1u);
    EXPECT_EQ(g_set_calls[0].tv_sec, 1700000000);
    EXPECT_EQ(g_set_calls[0].tv_nsec, 500000000);
    g_setter_result = EPERM;
    EXPECT_EQ(sntp_set_system_time_with(&t, recording_setter), EPERM);
    EXPECT_EQ(sntp_set_system_time_with(nullptr, recording_setter), EINVAL);
    EXPECT_EQ(g_set_calls.size(), 2u);
}

TEST(SntpTimeToString, IsTheAsctimeTextInLocalTime) {
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    sntp_time t{SNTP_UNIX_EPOCH_OFFSET, 0};
    char *text = nullptr;
    ASSERT_EQ(sntp_time_to_string(&t, &text), 0);
    EXPECT_STREQ(text, "Thu Jan  1 00:00:00 1970\n");
    free(text);
    EXPECT_EQ(sntp_time_to_string(nullptr, &text), EINVAL);
    EXPECT_EQ(text, nullptr);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Port 123 is probed in a network namespace of the test's own, so the
// host's port is never bound; needs root.
TEST(SntpIsPortBound, SaysWhetherAnotherServerHoldsPort123) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        if (sntp_is_port_bound() != 0) _exit(1);
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(123);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(2);
        if (sntp_is_port_bound() != 1) _exit(3);
        close(fd);
        if (sntp_is_port_bound() != 0) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
