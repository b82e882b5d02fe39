// kebtool join and unjoin against the test domain, as an administrator runs
// them on a host with keb installed (this build, installed into the client
// namespace's private /opt): join up to and including the proven host
// ticket, the whole join with kebcd started and its caches loaded, and
// unjoin. Beside them, when KEB_BENCH_ADCLI names an unpacked adcli (see
// bench/fetch-adcli.sh; a peer tool used for this comparison only), the
// same run measures `adcli join` and `adcli delete-computer`.
//
// Reported: medians of 5, each measure a join followed by an unjoin.
//
// Needs the test domain:
//   bash bench/fetch-adcli.sh build/bench-adcli      # optional,
//   export KEB_BENCH_ADCLI=$PWD/build/bench-adcli     # with this
//   tests/support/domain/run-suite build/release/bench/bench_kebtool_join
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "domain.h"

namespace fs = std::filesystem;
using namespace keb::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kPasswordFile = "/tmp/bench-admin-password";
// join prints this once its host ticket has been proved (the next step).
constexpr const char *kAfterHostTicket = "Detecting Schema Configuration";

bool install() {
    static bool ok = [] {
        std::string build = fs::path(KEB_KEBTOOL_PATH).parent_path().parent_path();
        if (mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0) return false;
        if (std::system(("cmake --install " + shell_quote(build) + " >/dev/null").c_str()) != 0)
            return false;
        std::ofstream(kPasswordFile) << Domain::get().admin_password << "\n";
        fs::permissions(kPasswordFile, fs::perms::owner_read | fs::perms::owner_write);
        return true;
    }();
    return ok;
}

struct Timed {
    bool ok = false;
    double marker_s = -1;  // seconds until `marker` appeared on standard output
    double total_s = 0;
};

// Runs command (the password on standard input from the private file),
// timing the whole run and the appearance of marker in its output.
Timed timed(const std::string &command, const char *marker = nullptr) {
    Timed t;
    auto start = Clock::now();
    FILE *p = popen((command + " <" + kPasswordFile + " 2>/dev/null").c_str(), "r");
    if (!p) return t;
    std::string seen;
    for (int c; (c = std::fgetc(p)) != EOF;) {
        seen.push_back(char(c));
        if (marker && t.marker_s < 0 && seen.find(marker) != std::string::npos)
            t.marker_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    int status = pclose(p);
    t.total_s = std::chrono::duration<double>(Clock::now() - start).count();
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && (!marker || t.marker_s >= 0);
    return t;
}

const std::string kKebtool = "env -u KRB5_CONFIG /opt/keb/bin/kebtool -u Administrator -s ";

void BM_KebtoolJoin(benchmark::State &state, bool to_host_ticket) {
    if (!install()) return state.SkipWithError("could not install the build into a private /opt");
    for (auto _ : state) {
        Timed join = timed(kKebtool + "join KEB.TEST", kAfterHostTicket);
        Timed unjoin = timed(kKebtool + "unjoin");
        if (!join.ok || !unjoin.ok) return state.SkipWithError("kebtool join or unjoin failed");
        state.SetIterationTime(to_host_ticket ? join.marker_s : join.total_s);
    }
}

void BM_KebtoolUnjoin(benchmark::State &state) {
    if (!install()) return state.SkipWithError("could not install the build into a private /opt");
    for (auto _ : state) {
        Timed join = timed(kKebtool + "join KEB.TEST");
        Timed unjoin = timed(kKebtool + "unjoin");
        if (!join.ok || !unjoin.ok) return state.SkipWithError("kebtool join or unjoin failed");
        state.SetIterationTime(unjoin.total_s);
    }
}

// adcli from its unpacked package, with MIT's SASL GSSAPI module beside it.
std::string adcli(const std::string &words) {
    const char *root = std::getenv("KEB_BENCH_ADCLI");
    std::string r = root ? root : "";
    return "env LD_LIBRARY_PATH=" + shell_quote(r + "/usr/lib/x86_64-linux-gnu") +
           " SASL_PATH=" + shell_quote(r + "/usr/lib/x86_64-linux-gnu/sasl2") + " " +
           shell_quote(r + "/usr/sbin/adcli") + " " + words +
           " --domain=keb.test --login-user=Administrator --stdin-password";
}

void BM_AdcliJoin(benchmark::State &state, bool measure_delete) {
    if (!std::getenv("KEB_BENCH_ADCLI")) return state.SkipWithError("KEB_BENCH_ADCLI is not set");
    for (auto _ : state) {
        Timed join = timed(adcli("join"));
        Timed del = timed(adcli("delete-computer") + " kebclient");
        if (!join.ok || !del.ok) return state.SkipWithError("adcli join or delete-computer failed");
        state.SetIterationTime(measure_delete ? del.total_s : join.total_s);
    }
}

#define KEB_BENCH_JOIN(...)                    \
    __VA_ARGS__->Unit(benchmark::kMillisecond) \
        ->UseManualTime()                      \
        ->Iterations(1)                        \
        ->Repetitions(5)                       \
        ->ReportAggregatesOnly(true)
KEB_BENCH_JOIN(BENCHMARK_CAPTURE(BM_KebtoolJoin, to_proven_host_ticket, true));
KEB_BENCH_JOIN(BENCHMARK_CAPTURE(BM_KebtoolJoin, whole_with_kebcd_and_caches, false));
KEB_BENCH_JOIN(BENCHMARK(BM_KebtoolUnjoin));
KEB_BENCH_JOIN(BENCHMARK_CAPTURE(BM_AdcliJoin, join, false));
KEB_BENCH_JOIN(BENCHMARK_CAPTURE(BM_AdcliJoin, delete_computer, true));

}  // namespace

BENCHMARK_MAIN();
