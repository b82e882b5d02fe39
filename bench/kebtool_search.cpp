// kebtool search over the test domain's 2,500 paged users (OU=Paging, filter
// (objectClass=user), attribute uidNumber), the whole command as an
// administrator runs it: start, authenticate, search every page, print,
// exit. Beside it, in the same run, the reference client
// `ldapsearch -Y GSSAPI -E pr=1000/noprompt` with the same base, filter and
// attribute from the administrator's ticket cache.
//
// Reported: wall time per run of each and the ratio kebtool / ldapsearch.
// kebtool authenticates with a password (-u, -w) on every run, an initial
// Kerberos exchange that ldapsearch, starting from a ticket, does not make.
//
// Needs the test domain:
//   tests/support/domain/run-suite build/release/bench/bench_kebtool_search
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "domain.h"
#include "ratio_reporter.h"

using namespace keb::test;

namespace {

const std::string kArgs = std::string("-b ") + kPagingOu + " '(objectClass=user)' uidNumber";

bool run(const std::string &command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_KebtoolSearch(benchmark::State &state) {
    const Domain &d = Domain::get();
    const std::string command = std::string(KEB_KEBTOOL_PATH) + " -u " + shell_quote(d.admin_user) +
                                " -w " + shell_quote(d.admin_password) + " search " + kArgs;
    for (auto _ : state)
        if (!run(command)) {
            state.SkipWithError("kebtool search failed");
            return;
        }
}

void BM_Ldapsearch(benchmark::State &state) {
    const std::string command = "ldapsearch -Q -LLL -Y GSSAPI -H " +
                                shell_quote("ldap://" + Domain::get().dc_host) +
                                " -E pr=1000/noprompt " + kArgs;
    for (auto _ : state)
        if (!run(command)) {
            state.SkipWithError("ldapsearch failed");
            return;
        }
}

BENCHMARK(BM_KebtoolSearch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3)
    ->Repetitions(3);
BENCHMARK(BM_Ldapsearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char **argv) {
    if (!Domain::get().available()) {
        std::fprintf(stderr,
                     "bench_kebtool_search needs the test domain: run it as\n"
                     "  tests/support/domain/run-suite %s\n",
                     argv[0]);
        return 2;
    }
    const Domain &d = Domain::get();
    if (d.kinit(d.admin_user + "@" + d.realm, d.admin_password, "FILE:/tmp/bench-search.cc")
            .status != 0) {
        std::fprintf(stderr, "kinit failed\n");
        return 1;
    }
    setenv("KRB5CCNAME", "FILE:/tmp/bench-search.cc", 1);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(
        "BM_KebtoolSearch", "BM_Ldapsearch", [](double ours, double theirs, double ratio) {
            std::printf(
                "search of %d paged users: kebtool %.1f ms, ldapsearch %.1f ms, ratio %.2f\n",
                kPageUsers, ours, theirs, ratio);
        });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
