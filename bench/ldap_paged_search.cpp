// The sealed (SASL/GSSAPI, confidentiality) paged search of the test
// domain's 2,500 page users with all their attributes, pages of 1000: through
// libkeb's LDAP client and through the reference client
// `ldapsearch -Y GSSAPI -E pr=1000/noprompt`, against the same DC in one run.
// Each iteration is a whole session: connect, bind, search every page,
// disconnect.
//
// Reported: time per session of each, the ratio ours / ldapsearch, and
// memory: for ours the peak of the heap in use during the search above what
// it was after the bind (with the total size of the result beside it, which
// a client that kept the whole result would need), for ldapsearch its peak
// RSS.
//
// It needs the test domain, so run it under the harness:
//   tests/support/domain/run-suite build/release/bench/bench_ldap_paged_search
// (the harness's KRB5_CONFIG and a kinit of the domain's administrator are
// all it needs; it refuses to run outside the harness).

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "domain.h"
#include "ratio_reporter.h"
#include "keb/ldap.h"
#include "ldap_directory.h"

using namespace keb::test;

namespace {

const char *const kFilter = "(objectClass=user)";

size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_KebClient(benchmark::State &state) {
    size_t peak_delta = 0, result_bytes = 0;
    for (auto _ : state) {
        std::string err;
        LDAP *ld = bound_handle(&err);
        if (!ld) {
            state.SkipWithError(err.c_str());
            return;
        }
        // The search's own memory: what the bind set up (the GSS-API and
        // Kerberos contexts) is counted out.
        size_t base = heap_in_use();
        size_t peak = base;
        size_t entries = 0, bytes = 0;
        int rc = paged_search(ld, kPagingOu, LDAP_SCOPE_SUBTREE, kFilter, {},
                              [&](LDAP *l, LDAPMessage *m) {
                                  ++entries;
                                  bytes += size_t(m->lm_ber->ber_end - m->lm_ber->ber_buf);
                                  char **v = ldap_get_values(l, m, "cn");
                                  benchmark::DoNotOptimize(v);
                                  ldap_value_free(v);
                                  peak = std::max(peak, heap_in_use());
                              });
        ldap_unbind(ld);
        if (rc != LDAP_SUCCESS || entries != size_t(kPageUsers)) {
            state.SkipWithError(("search failed: " + std::to_string(rc) + ", " +
                                 std::to_string(entries) + " entries")
                                    .c_str());
            return;
        }
        peak_delta = std::max(peak_delta, peak - base);
        result_bytes = bytes;
    }
    state.counters["peak_heap_KiB"] = double(peak_delta) / 1024;
    state.counters["result_KiB"] = double(result_bytes) / 1024;
}

void BM_Ldapsearch(benchmark::State &state) {
    const Domain &d = Domain::get();
    std::string uri = "ldap://" + d.dc_host;
    long max_rss_kib = 0;
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ldapsearch", "ldapsearch", "-Q", "-LLL", "-Y", "GSSAPI", "-H", uri.c_str(),
                   "-E", "pr=1000/noprompt", "-b", kPagingOu, kFilter, (char *)nullptr);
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

// The DC's load varies (it is one machine with everything else): three
// repetitions each, compared by their medians.
BENCHMARK(BM_KebClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Repetitions(3);
BENCHMARK(BM_Ldapsearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char **argv) {
    if (!Domain::get().available()) {
        std::fprintf(stderr,
                     "bench_ldap_paged_search needs the test domain: run it as\n"
                     "  tests/support/domain/run-suite %s\n",
                     argv[0]);
        return 2;
    }
    std::string err;
    std::string ccache = kinit_admin("bench-ldap", &err);
    if (ccache.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    setenv("KRB5CCNAME", ccache.c_str(), 1);
    // One session first, so that neither client meets the DC's cold caches.
    if (LDAP *ld = bound_handle(&err)) {
        paged_search(ld, kPagingOu, LDAP_SCOPE_SUBTREE, kFilter, {}, [](LDAP *, LDAPMessage *) {});
        ldap_unbind(ld);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter(
        "BM_KebClient", "BM_Ldapsearch", [](double ours, double theirs, double ratio) {
            std::printf(
                "sealed paged search of %d users: libkeb %.1f ms, ldapsearch %.1f ms, "
                "ratio %.2f (target: at most 1.0)\n",
                kPageUsers, ours, theirs, ratio);
        });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
