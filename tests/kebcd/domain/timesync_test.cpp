// kebcd's clock synchronisation with the first KDC of the test realm
// (dc1.keb.test): chrony for real, a scripted responder for answers that
// must be refused and for silence. The host's clock is never set: either
// kebcd lacks CAP_SYS_TIME, or the shim records what it would have set.
#include <sys/socket.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>

#include "kebcd_fixture.h"
#include "keb_internal/clock.h"
#include "keb_internal/sntp.h"

namespace keb::test {
namespace {

class KebcdTimesync : public KebcdTest {};

constexpr const char *kSynchronized = "Syncronized time with dc1.keb.test.";
constexpr const char *kCannot = "Could not syncronize time with dc1.keb.test.";
constexpr const char *kPortBound =
    "The SNTP/NTP port 123 is bound. It appears as though another NTP daemon has been started. "
    "kebcd will not syncronize time.";
constexpr const char *kIntervalZero =
    "The kebcd time-sync interval is set to 0. kebcd will not syncronize time.";

TEST_F(KebcdTimesync, TheTimeFromChronyIsWhatKebcdSets) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime takes clock_settime before a preloaded shim
    // can: the shim would record nothing.
    GTEST_SKIP() << "the clock shim does not intercept in sanitizer builds";
#endif
    Chrony chrony;
    ASSERT_TRUE(chrony.ok()) << chrony.error();
    TempDir dir;
    auto s = sandbox();
    // Without CAP_SYS_TIME as well: should the shim ever miss the call, the
    // host's clock still cannot move.
    auto r =
        kebcd(*s, "", "setpriv --bounding-set=-sys_time env " + clock_shim_env(dir.file("clock")));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_logged(6, kSynchronized, std::chrono::seconds(15))) << dump_log();
    std::istringstream in(dir.read("clock"));
    double requested = 0, actual = 0;
    ASSERT_TRUE(in >> requested >> actual) << dir.read("clock");
    // The answer's second, without fraction: within a second of the host's.
    EXPECT_LE(std::fabs(actual - requested), 1.1) << std::fixed << requested << " vs " << actual;
    std::string rest;
    EXPECT_FALSE(std::getline(in >> std::ws, rest)) << "set more than once: " << rest;
    EXPECT_EQ(count(3, kCannot), 0);
}

TEST_F(KebcdTimesync, WithoutCapSysTimeTheFailureIsLogged) {
    Chrony chrony;
    ASSERT_TRUE(chrony.ok()) << chrony.error();
    auto s = sandbox();
    // Only run kebcd when the capability is really gone from its set.
    auto r =
        s->run(std::string("exec setpriv --bounding-set=-sys_time sh -c ") +
               shell_quote(std::string("eff=$(awk '/^CapEff/ {print $2}' /proc/self/status); ") +
                           "[ $(( 0x$eff & (1 << 25) )) -eq 0 ] || exit 99; "
                           "exec env -u KRB5_CONFIG " +
                           KEB_KEBCD_PATH));
    ASSERT_NE(r.status, 99) << "setpriv left CAP_SYS_TIME";
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_logged(3, kCannot, std::chrono::seconds(15))) << dump_log();
    EXPECT_EQ(count(6, kSynchronized), 0);
}

// Every answer RFC 4330 lets no client use, all at once for one kebcd, and
// none at all for another: neither sets the clock nor logs an outcome.
TEST_F(KebcdTimesync, RefusedAnswersAndSilenceLeaveTheClockAlone) {
    auto spoiled = [](const Bytes &req) {
        std::vector<Bytes> out;
        auto good = [&] {
            Bytes b(SNTP_PACKET_SIZE, 0);
            b[0] = 0x1C;
            b[1] = 2;
            std::memcpy(b.data() + 24, req.data() + 40, 8);
            std::memcpy(b.data() + 32, req.data() + 40, 8);
            std::memcpy(b.data() + 40, req.data() + 40, 8);
            return b;
        };
        auto add = [&](void (*spoil)(Bytes &)) {
            Bytes b = good();
            spoil(b);
            out.push_back(b);
        };
        add([](Bytes &b) { b.resize(47); });
        add([](Bytes &b) { b[0] = 0x1B; });  // client mode
        add([](Bytes &b) { b[0] = 0x1D; });  // broadcast mode
        add([](Bytes &b) { b[0] = 0xDC; });  // leap indicator 3
        add([](Bytes &b) { b[1] = 0; });     // kiss-o'-death
        add([](Bytes &b) { b[1] = 16; });
        add([](Bytes &b) { std::memset(b.data() + 40, 0, 8); });
        add([](Bytes &b) { b[31] ^= 1; });  // not our originate time
        return out;
    };
    auto server = server_in_dc(
        [&](const Bytes &req, size_t index) {
            if (index == 0 && req.size() >= SNTP_PACKET_SIZE) return spoiled(req);
            return std::vector<Bytes>{};
        },
        SNTP_PORT);
    ASSERT_TRUE(server);
    TempDir dir;
    auto refused = sandbox();
    ASSERT_EQ(kebcd(*refused, "", clock_shim_env(dir.file("clock-refused"))).status, 0);
    ASSERT_TRUE(eventually([&] { return server->count() == 1; })) << dump_log();
    auto silent = sandbox();
    ASSERT_EQ(kebcd(*silent, "", clock_shim_env(dir.file("clock-silent"))).status, 0);
    ASSERT_TRUE(eventually([&] { return server->count() == 2; }));
    // Each wait ends after 10 s; then the supervisor forks its worker.
    pid_t a = pid_in_file(*refused), b = pid_in_file(*silent);
    EXPECT_TRUE(eventually([&] { return worker_of(*refused, a) > 0 && worker_of(*silent, b) > 0; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(count(6, kSynchronized), 0) << dump_log();
    EXPECT_EQ(count(3, kCannot), 0) << dump_log();
    EXPECT_FALSE(std::filesystem::exists(dir.file("clock-refused")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("clock-silent")));
    EXPECT_EQ(server->count(), 2u);  // one request each, no retry
}

// The supervisor stops at once on SIGTERM, even while it waits for a time
// server that does not answer.
TEST_F(KebcdTimesync, SigtermDuringTheWaitForAnAnswerStopsAtOnce) {
    auto server = server_in_dc(nullptr, SNTP_PORT);
    ASSERT_TRUE(server);
    auto s = sandbox();
    ASSERT_EQ(kebcd(*s, "").status, 0);
    ASSERT_TRUE(eventually([&] { return server->count() == 1; }));
    pid_t supervisor = pid_in_file(*s);
    int64_t t0 = monotonic_ms();
    ASSERT_EQ(s->run("kill -TERM " + std::to_string(supervisor)).status, 0);
    ASSERT_TRUE(eventually([&] { return s->reaped().count(supervisor) > 0; })) << dump_log();
    EXPECT_LT(monotonic_ms() - t0, 3000);
    int status = s->reaped()[supervisor];
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(count(6, "kebcd parent process exiting"), 1) << dump_log();
    EXPECT_FALSE(std::filesystem::exists(s->path(kPidFile)));
}

// Another server on UDP port 123 of this host (the test holds the port in
// the namespace kebcd runs in).
class Port123Held {
public:
    Port123Held() {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(SNTP_PORT);
        fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    }
    bool ok() const { return ok_; }

private:
    UniqueFd fd_;
    bool ok_ = false;
};

TEST_F(KebcdTimesync, APort123AlreadyBoundMeansNoSynchronisationAndOneMessage) {
    auto server = server_in_dc(nullptr, SNTP_PORT);
    ASSERT_TRUE(server);
    Port123Held held;
    ASSERT_TRUE(held.ok());
    auto s = sandbox();
    pid_t supervisor = start(*s, "").supervisor;
    extra_passes(*s, supervisor, 2);
    EXPECT_EQ(count(6, kPortBound), 1) << dump_log();
    EXPECT_EQ(count(6, kIntervalZero), 0);
    EXPECT_EQ(server->count(), 0u);
}

TEST_F(KebcdTimesync, AnIntervalOfZeroNeverProbesPort123) {
    auto server = server_in_dc(nullptr, SNTP_PORT);
    ASSERT_TRUE(server);
    Port123Held held;
    ASSERT_TRUE(held.ok());
    for (const char *how : {"-t 0", "conf"}) {
        SCOPED_TRACE(how);
        catcher().clear();
        Sandbox::Options o;
        if (std::string(how) == "conf") o.keb_conf = keb_conf("[kebcd]\n\ttimesync-interval = 0\n");
        auto s = sandbox(o);
        pid_t supervisor = start(*s, std::string(how) == "conf" ? "" : how).supervisor;
        extra_passes(*s, supervisor, 2);
        EXPECT_EQ(count(6, kIntervalZero), 1) << dump_log();
        EXPECT_EQ(count(6, kPortBound), 0) << dump_log();
    }
    EXPECT_EQ(server->count(), 0u);
}

}  // namespace
}  // namespace keb::test
