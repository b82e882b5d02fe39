// A directory search session (keb_attrs_find / keb_attrs_find_continue) over
// the test domain's users with all their attributes, against the reference
// client `ldapsearch -Y GSSAPI -E pr=1000/noprompt` on the same DC in the
// same run, for 2,500 and for 10,000 users. Each iteration is a whole
// session: context, connect, bind, every page, free.
//
// Setup: the fixture's 2,500 page users are joined by 7,500 more
// (benchuserNNNN, added through LDAP to this run's DC copy), all in
// OU=Paging; the 2,500 case selects sAMAccountName=pageuser*, the 10,000
// case every user of the OU.
//
// Reported: time per session of each client and their ratio; for the
// session the peak of the heap in use during the search above what it was
// before it (one page held: it should not grow with the count), for
// ldapsearch its peak RSS.
//
// Run it under the harness:
//   tests/support/domain/run-suite build/release/bench/bench_directory_search

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "domain.h"
#include "keb/keb.h"
#include "ldap_directory.h"

using namespace keb::test;

namespace {

constexpr int kExtraUsers = 7500;

const char *filter_for(int64_t count) {
    return count == kPageUsers ? "(sAMAccountName=pageuser*)" : "(objectClass=user)";
}

size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_KebSession(benchmark::State &state) {
    const int64_t want = state.range(0);
    size_t peak_delta = 0;
    for (auto _ : state) {
        keb_ctx_t *ctx = nullptr;
        if (libkeb_alloc(&ctx, nullptr, 0, 1) != 0) {
            state.SkipWithError("no context");
            return;
        }
        keb_opt_set(ctx, KEB_OPTION_SEARCH_BASE, kPagingOu);
        size_t base = heap_in_use(), peak = base;
        keb_attrs_t *s = nullptr;
        int64_t entries = 0;
        int rc = keb_attrs_find(ctx, nullptr, filter_for(want), &s);
        while (rc == 0) {
            ++entries;
            char **v = nullptr;
            int n = 0;
            if (keb_vals_get_string(s, "cn", &v, &n) == 0) keb_vals_free_string(v, n);
            if ((entries & 63) == 0) peak = std::max(peak, heap_in_use());
            rc = keb_attrs_find_continue(ctx, s);
        }
        if (s) keb_attrs_free(s);
        std::string err = keb_error_string(ctx);
        libkeb_free(ctx, 0);
        if (rc != ENOENT || entries != want) {
            state.SkipWithError(("search: " + std::to_string(rc) + " " + err + ", " +
                                 std::to_string(entries) + " entries")
                                    .c_str());
            return;
        }
        peak_delta = std::max(peak_delta, peak - base);
    }
    state.counters["peak_heap_KiB"] = double(peak_delta) / 1024;
}

void BM_Ldapsearch(benchmark::State &state) {
    const Domain &d = Domain::get();
    std::string uri = "ldap://" + d.dc_host;
    const char *filter = filter_for(state.range(0));
    long max_rss_kib = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ldapsearch", "ldapsearch", "-Q", "-LLL", "-N", "-Y", "GSSAPI", "-H",
                   uri.c_str(), "-E", "pr=1000/noprompt", "-b", kPagingOu, filter, (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        struct rusage ru;
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            state.SkipWithError("ldapsearch failed");
            return;
        }
        max_rss_kib = std::max(max_rss_kib, ru.ru_maxrss);
    }
    state.counters["peak_rss_KiB"] = double(max_rss_kib);
}

BENCHMARK(BM_KebSession)
    ->Arg(kPageUsers)
    ->Arg(kPageUsers + kExtraUsers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2)
    ->Repetitions(3);
BENCHMARK(BM_Ldapsearch)
    ->Arg(kPageUsers)
    ->Arg(kPageUsers + kExtraUsers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2)
    ->Repetitions(3);

// Prints the runs and then, per count, the ratio of the median times.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" &&
                !r.error_occurred)
                ms_[r.run_name.function_name][r.run_name.args] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto &[args, ours] : ms_["BM_KebSession"]) {
            auto theirs = ms_["BM_Ldapsearch"].find(args);
            if (theirs == ms_["BM_Ldapsearch"].end() || theirs->second <= 0) continue;
            std::printf(
                "users %s: session %.1f ms, ldapsearch %.1f ms, ratio %.2f (target: at most 1.10)\n",
                args.c_str(), ours, theirs->second, ours / theirs->second);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> ms_;
};

// Adds benchuser0001.. to OU=Paging through ldapadd as the administrator.
bool add_users(const std::string &ccache) {
    const Domain &d = Domain::get();
    std::string path = "/tmp/bench-users.ldif";
    {
        std::ofstream f(path);
        for (int i = 1; i <= kExtraUsers; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "benchuser%04d", i);
            f << "dn: CN=" << name << "," << kPagingOu
              << "\nobjectClass: user\nsAMAccountName: " << name << "\nuserPrincipalName: " << name
              << "@" << d.dns_domain << "\n\n";
        }
    }
    auto r = run_command("KRB5CCNAME=" + shell_quote(ccache) + " ldapadd -Q -N -Y GSSAPI -H " +
                             shell_quote("ldap://" + d.dc_host) + " -f " + path + " > /dev/null",
                         {}, std::chrono::seconds(900));
    if (r.status != 0) std::fprintf(stderr, "ldapadd: %s\n", r.err.c_str());
    return r.status == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (!Domain::get().available()) {
        std::fprintf(stderr,
                     "bench_directory_search needs the test domain: run it as\n"
                     "  tests/support/domain/run-suite %s\n",
                     argv[0]);
        return 2;
    }
    std::string err;
    std::string ccache = kinit_admin("bench-dirsearch", &err);
    if (ccache.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    setenv("KRB5CCNAME", ccache.c_str(), 1);
    if (!add_users(ccache)) return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
