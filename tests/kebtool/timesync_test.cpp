// timesync against chrony as the SNTP peer (chronyd -x, which never touches
// the clock, with no command socket, so it makes nothing under /run) and against a server that stays silent, in a network namespace
// of the test's own. kebtool sets the clock only through the preloaded shim,
// or fails for want of CAP_SYS_TIME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "keb_internal/clock.h"
#include "kebtool_run.h"
#include "private_system.h"

namespace keb::test {
namespace {

const std::string kKebtool = KEB_KEBTOOL_PATH;
// The environment that preloads the clock shim. A sanitizer build of kebtool
// wants its runtime first among the preloaded libraries; the shim before it
// is harmless.
const std::string kWithShim =
    std::string("env LD_PRELOAD=") + KEB_TEST_CLOCK_SHIM +
    " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 ";
const std::string kNoCapSysTime = "setpriv --inh-caps=-sys_time --bounding-set=-sys_time ";

// Only loopback, so the time server is the test's and nothing leaves.
bool isolate_network() {
    static bool ok = [] {
        if (unshare(CLONE_NEWNET) != 0) return false;
        return system("ip link set lo up") == 0;
    }();
    return ok;
}

// Something holds UDP 127.0.0.1:123 (/proc/net/udp names it 0100007F:007B).
bool port_123_bound() {
    std::ifstream udp("/proc/net/udp");
    std::string text((std::istreambuf_iterator<char>(udp)), {});
    return text.find("0100007F:007B") != std::string::npos;
}

class Timesync : public PrivateSystemTest {
protected:
    void SetUp() override {
        PrivateSystemTest::SetUp();
        if (IsSkipped()) return;
        if (!isolate_network()) GTEST_SKIP() << "no private network namespace";
        if (access("/usr/sbin/chronyd", X_OK) != 0) GTEST_SKIP() << "chrony is not installed";
    }
    void TearDown() override {
        if (chronyd_ > 0) {
            kill(chronyd_, SIGTERM);
            waitpid(chronyd_, nullptr, 0);
        }
        PrivateSystemTest::TearDown();
    }

    void start_chronyd() {
        dir_.write("chrony.conf",
                   "bindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
                   "cmdport 0\nbindcmdaddress /\npidfile " +
                       dir_.file("chronyd.pid") + "\n");
        chmod(dir_.c_str(), 0755);
        chronyd_ = fork();
        if (chronyd_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl("/usr/sbin/chronyd", "chronyd", "-x", "-d", "-f",
                  dir_.file("chrony.conf").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !port_123_bound(); i++) usleep(10000);
        ASSERT_TRUE(port_123_bound()) << "chronyd did not start";
    }

    CommandResult kebtool(const std::vector<std::string> &words, const std::string &prefix = "") {
        std::vector<std::string> all{kKebtool};
        all.insert(all.end(), words.begin(), words.end());
        return run_command(prefix + "env KRB5_CONFIG=/dev/null " + shell_words(all), {},
                           std::chrono::seconds(60));
    }

    static bool is_time_text(const std::string &text) {
        // asctime: "Sat Dec 26 21:12:37 2026\n"
        return text.size() == 25 && text.back() == '\n' && text[3] == ' ' && text[19] == ' ';
    }

    TempDir dir_;
    pid_t chronyd_ = -1;
};

TEST_F(Timesync, QueryAsAnyUserPrintsTheTime) {
    start_chronyd();
    std::string clock_file = dir_.file("clock");
    CommandResult r =
        kebtool({"timesync", "-q", "127.0.0.1"},
                as_non_root() + kWithShim + "KEB_TEST_CLOCK_FILE=" + clock_file + " ");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_time_text(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(clock_file));
}

TEST_F(Timesync, SetsTheClockThroughTheShim) {
    start_chronyd();
    std::string clock_file = dir_.file("clock");
    CommandResult r =
        kebtool({"timesync", "127.0.0.1"}, kWithShim + "KEB_TEST_CLOCK_FILE=" + clock_file + " ");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string done = "timesync succeeded: system clock synced with server 127.0.0.1.\n";
    ASSERT_EQ(r.out.substr(0, done.size()), done);
    EXPECT_TRUE(is_time_text(r.out.substr(done.size()))) << r.out;
    long long seconds = 0;
    long nanoseconds = -1;
    std::ifstream(clock_file) >> seconds >> nanoseconds;
    EXPECT_LE(std::llabs(seconds - (long long)time(nullptr)), 5) << seconds;
    EXPECT_EQ(nanoseconds, 0);
}

// Without CAP_SYS_TIME the clock stays as it is and the failure is said.
TEST_F(Timesync, WithoutTheCapabilityTheClockIsNotSet) {
    start_chronyd();
    CommandResult r = kebtool({"timesync", "127.0.0.1"}, kNoCapSysTime + kWithShim);
    EXPECT_EQ(r.status, EPERM) << r.err;
    EXPECT_EQ(r.err, "timesync failed: could not set system time.\n");
    EXPECT_EQ(r.out, "");
}

// The first KDC of the default realm is the server when none is named.
TEST_F(Timesync, ServerFromTheConfiguration) {
    start_chronyd();
    write_file("/etc/opt/keb/keb.conf",
               "[libdefaults]\n default_realm = KEB.TEST\n"
               "[realms]\n KEB.TEST = {\n  kdc = 127.0.0.1:88\n }\n");
    CommandResult r =
        run_command("env -u KRB5_CONFIG " + shell_words({kKebtool, "timesync", "-q"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_time_text(r.out)) << r.out;
}

TEST_F(Timesync, SilentServer) {
    // Bound, never read: requests arrive and nothing answers.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(123);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int64_t start = monotonic_ms();
    CommandResult r = kebtool({"timesync", "-q", "127.0.0.1"});
    int64_t took = monotonic_ms() - start;
    close(fd);
    EXPECT_EQ(r.status, ETIMEDOUT);
    EXPECT_EQ(r.err, "timesync failed: could not get time from server 127.0.0.1.\n");
    EXPECT_GE(took, 9500);
    EXPECT_LT(took, 20000);
}

TEST_F(Timesync, Refusals) {
    struct {
        std::vector<std::string> words;
        std::string prefix;
        int status;
        const char *err;
    } cases[] = {
        {{"timesync", "a", "b"}, "", 1, "Usage: kebtool timesync [-q] [timeserver]"},
        {{"timesync", "127.0.0.1"},
         as_non_root(),
         1,
         "You must have root access to run this command.\n"},
        {{"timesync", "-q"}, "", -2, "No servers configured, please specify a time server.\n"},
        {{"timesync", "-q", "no-such-host.invalid"},
         "",
         -2,
         "timesync failed: could not contact server no-such-host.invalid.\n"},
    };
    for (const auto &c : cases) {
        CommandResult r = kebtool(c.words, c.prefix);
        if (c.status == -2)
            EXPECT_NE(r.status, 0) << shell_words(c.words);
        else
            EXPECT_EQ(r.status, c.status) << shell_words(c.words);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << shell_words(c.words) << r.err;
    }
}

}  // namespace
}  // namespace keb::test
