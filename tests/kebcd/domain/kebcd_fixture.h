// kebcd run as root does on a host: each test gets a sandbox (private mount
// and PID namespaces with tmpfs over /var/state/keb and /etc/opt/keb), its
// syslog lines come to the catcher on the test's /dev/log, and its clock
// synchronisation talks to servers in the test DC's network namespace, whose
// name dc1.keb.test is the first KDC of the test realm.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "domain.h"
#include "fake_udp_server.h"
#include "keb_internal/owners.h"
#include "sandbox.h"
#include "syslog_catcher.h"
#include "temp_dir.h"

namespace keb::test {

inline constexpr const char *kPidFile = "/var/state/keb/kebcd/.kebcd.pid";
inline constexpr const char *kStateDir = "/var/state/keb/kebcd";

// One message kebcd sent to syslog.
struct Logged {
    int level;
    pid_t pid;
    std::string text;
};

class KebcdTest : public DomainTest {
protected:
    static SyslogCatcher &catcher() {
        static SyslogCatcher c;
        return c;
    }

    void SetUp() override {
        DomainTest::SetUp();
        if (IsSkipped()) return;
        if (!catcher().ok()) GTEST_SKIP() << "no syslog catcher: " << catcher().error();
        catcher().clear();
    }

    // keb.conf naming dc1.keb.test as the realm's only KDC, and `extra`.
    static std::string keb_conf(const std::string &extra = "") {
        return "[libdefaults]\n\tdefault_realm = KEB.TEST\n\tdns_lookup_kdc = false\n"
               "\tdns_lookup_realm = false\n[realms]\n\tKEB.TEST = {\n\t\tkdc = dc1.keb.test\n\t}\n" +
               extra;
    }

    static std::unique_ptr<Sandbox> sandbox(Sandbox::Options o = {}) {
        if (o.keb_conf.empty()) o.keb_conf = keb_conf();
        auto s = std::make_unique<Sandbox>(o);
        EXPECT_TRUE(s->ok()) << s->error();
        return s;
    }

    // kebcd with words, reading keb.conf (KRB5_CONFIG of the harness unset);
    // `prefix` goes before the program (env settings, setpriv).
    static CommandResult kebcd(const Sandbox &s, const std::string &words,
                               const std::string &prefix = "") {
        return s.run("exec env -u KRB5_CONFIG " + prefix + " " + KEB_KEBCD_PATH + " " + words);
    }

    // The id in the pid file, -1 when there is none.
    static pid_t pid_in_file(const Sandbox &s) {
        std::ifstream in(s.path(kPidFile));
        pid_t pid = -1;
        if (!(in >> pid)) return -1;
        return pid;
    }

    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // kebcd's syslog messages so far, in order.
    static std::vector<Logged> logged() {
        std::vector<Logged> out;
        for (const std::string &line : catcher().lines()) {
            size_t at = line.find(" kebcd[");
            if (at == std::string::npos) continue;
            size_t close = line.find("]: ", at);
            if (close == std::string::npos) continue;
            Logged l;
            l.level = SyslogCatcher::level_of(line);
            l.pid = pid_t(std::atoi(line.c_str() + at + 7));
            l.text = line.substr(close + 3);
            out.push_back(l);
        }
        return out;
    }
    static int count(int level, const std::string &text) {
        int n = 0;
        for (const Logged &l : logged()) n += l.level == level && l.text == text;
        return n;
    }
    static bool wait_logged(int level, const std::string &text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return eventually([&] { return count(level, text) > 0; }, timeout);
    }
    static std::string dump_log() {
        std::string s;
        for (const Logged &l : logged())
            s += "  <" + std::to_string(l.level) + "> [" + std::to_string(l.pid) + "] " + l.text +
                 "\n";
        return s;
    }

    // The supervisor's worker once it has one, else -1.
    static pid_t worker_of(const Sandbox &s, pid_t supervisor) {
        pid_t w = -1;
        eventually([&] {
            auto kids = s.children(supervisor);
            if (kids.size() == 1 && s.alive(kids[0])) w = kids[0];
            return w > 0;
        });
        return w;
    }

    // kebcd started with words, as its supervisor and first worker.
    struct Running {
        pid_t supervisor = -1;
        pid_t worker = -1;
    };
    static Running start(const Sandbox &s, const std::string &words) {
        Running r;
        auto started = kebcd(s, words);
        EXPECT_EQ(started.status, 0) << started.err;
        r.supervisor = pid_in_file(s);
        if (r.supervisor > 0) r.worker = worker_of(s, r.supervisor);
        EXPECT_GT(r.worker, 0) << dump_log();
        return r;
    }

    // Sends SIGHUP to the supervisor `passes` times, each after the pass
    // before has logged its "got SIGHUP": that many more supervisor passes.
    static void extra_passes(const Sandbox &s, pid_t supervisor, int passes) {
        int before = count(6, "got SIGHUP, reloading...");
        for (int i = 1; i <= passes; ++i) {
            s.run("kill -HUP " + std::to_string(supervisor));
            EXPECT_TRUE(eventually([&] {
                return count(6, "got SIGHUP, reloading...") >= before + i;
            })) << "pass "
                << i << "\n"
                << dump_log();
        }
    }
};

// A UDP server on the DC's address in the DC's network namespace (port 123
// for an SNTP server that answers what the test scripts).
inline std::unique_ptr<FakeUdpServer> server_in_dc(FakeUdpServer::Handler handler, uint16_t port) {
    const Domain &d = Domain::get();
    std::unique_ptr<FakeUdpServer> server;
    std::string error;
    // A thread may enter another network namespace alone; the socket keeps
    // the namespace it was made in.
    std::thread([&] {
        UniqueFd ns(::open(d.dc_netns().c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
            error = "cannot enter the DC's network namespace";
            return;
        }
        try {
            server = std::make_unique<FakeUdpServer>(std::move(handler), d.dc_ip.c_str(), port);
        } catch (const std::exception &e) {
            error = e.what();
        }
    }).join();
    EXPECT_TRUE(server) << error;
    return server;
}

// chronyd -x (it never touches the clock) serving the host's time on port
// 123 of the DC's address, with a mount namespace of its own so that nothing
// it writes reaches the host's /run.
class Chrony {
public:
    Chrony() {
        dir_.write("chrony.conf", "local stratum 8\nallow\ncmdport 0\nbindcmdaddress /\npidfile " +
                                      dir_.file("chronyd.pid") + "\n");
        const Domain &d = Domain::get();
        started_ =
            d.in_dc("unshare --mount --propagation private sh -c " +
                    shell_quote("mount -t tmpfs keb-chrony /run && exec chronyd -x -u root -f " +
                                dir_.file("chrony.conf") + " -l " + dir_.file("chrony.log")));
        listening_ =
            eventually([&] { return d.in_dc("ss -Hlun").out.find(":123 ") != std::string::npos; });
    }
    ~Chrony() {
        pid_t pid = 0;
        std::ifstream(dir_.file("chronyd.pid")) >> pid;
        if (pid > 0) ::kill(pid, SIGTERM);
        eventually([&] { return pid <= 0 || ::kill(pid, 0) != 0; }, std::chrono::seconds(5));
    }
    bool ok() const { return started_.status == 0 && listening_; }
    std::string error() const { return started_.err + dir_.read("chrony.log"); }

private:
    TempDir dir_;
    CommandResult started_;
    bool listening_ = false;
};

// The LD_PRELOAD shim that records the time kebcd would set (beside the
// test binaries) and the environment that puts it in front of kebcd.
inline std::string clock_shim_env(const std::string &log) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::string env = "LD_PRELOAD=" + self + "/keb_clock_shim.so KEB_TEST_CLOCK_LOG=" + log;
#if defined(__SANITIZE_ADDRESS__)
    // The preloaded shim comes before the sanitizer's runtime.
    const char *asan = getenv("ASAN_OPTIONS");
    env +=
        " ASAN_OPTIONS=" + shell_quote(std::string(asan ? asan : "") + ":verify_asan_link_order=0");
#endif
    return env;
}

}  // namespace keb::test
