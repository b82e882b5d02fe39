// kebtool list as an administrator runs it, beside the anchors measured in
// the same run: `list -c users` over 10,000 cached users beside
// `getent passwd` over an /etc/passwd holding the same 10,000 users merged,
// and `list -l users` over the directory's users beside
// `ldapsearch -Y GSSAPI -E pr=1000/noprompt` with the same filter.
//
// Reported: median wall time per whole command.
//
// Needs the test domain (the client namespace's /etc and /var/state/keb are
// private copies):
//   tests/support/domain/run-suite build/release/bench/bench_kebtool_list
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cache_records.h"
#include "domain.h"
#include "kebcd_state.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"

namespace fs = std::filesystem;
using namespace keb::test;

namespace {

constexpr int kCachedUsers = 10000;
constexpr const char *kCcache = "FILE:/tmp/bench-list.cc";

bool run(const std::string &command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 10,000 users in the cache, merged into /etc/passwd.
bool fill_cache() {
    if (!fresh_kebcd_state()) return false;
    kebcache_t *cache = nullptr;
    if (kebcache_init(&cache, nullptr, 1) != 0) return false;
    bool ok = kebcache_miscinfo_set(cache, KEBCACHE_MISC_DEFAULT_REALM, "keb.test") == 0;
    for (int i = 0; ok && i < kCachedUsers; ++i) {
        std::string n = "benchuser" + std::to_string(i);
        CachedUser u{n + "@keb.test",
                     n,
                     std::to_string(50000 + i),
                     "10000",
                     n,
                     "/home/" + n,
                     "/bin/sh",
                     "CN=" + n + ",CN=Users,DC=keb,DC=test",
                     "1"};
        ok = add_cached_user(cache, u) == 0;
    }
    ok = ok && libkebcache_merge_users(cache) == 0;
    kebcache_deinit(cache);
    return ok;
}

void BM_KebtoolListCached(benchmark::State &state) {
    for (auto _ : state)
        if (!run(std::string(KEB_KEBTOOL_PATH) + " list -c users"))
            return state.SkipWithError("list -c failed");
}

void BM_GetentPasswd(benchmark::State &state) {
    for (auto _ : state)
        if (!run("getent passwd")) return state.SkipWithError("getent failed");
}

void BM_KebtoolListDirectory(benchmark::State &state) {
    for (auto _ : state)
        if (!run(std::string(KEB_KEBTOOL_PATH) + " list -l users"))
            return state.SkipWithError("list -l failed");
}

void BM_Ldapsearch(benchmark::State &state) {
    const std::string command =
        "ldapsearch -Q -LLL -Y GSSAPI -H " + shell_quote("ldap://" + Domain::get().dc_host) +
        " -E pr=1000/noprompt -b DC=keb,DC=test '(uidNumber=*)' userPrincipalName "
        "uidNumber gidNumber gecos unixHomeDirectory loginShell";
    for (auto _ : state)
        if (!run(command)) return state.SkipWithError("ldapsearch failed");
}

BENCHMARK(BM_KebtoolListCached)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2)
    ->Repetitions(3);
BENCHMARK(BM_GetentPasswd)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2)
    ->Repetitions(3);
BENCHMARK(BM_KebtoolListDirectory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3)
    ->Repetitions(3);
BENCHMARK(BM_Ldapsearch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char **argv) {
    if (!Domain::get().available()) {
        std::fprintf(stderr,
                     "bench_kebtool_list needs the test domain: run it as\n"
                     "  tests/support/domain/run-suite %s\n",
                     argv[0]);
        return 2;
    }
    const Domain &d = Domain::get();
    if (!fill_cache()) {
        std::fprintf(stderr, "could not fill the cache\n");
        return 1;
    }
    // The administrator's tickets in a cache of their own, for both list -l
    // (the caller's credentials) and ldapsearch.
    if (d.kinit(d.admin_user + "@" + d.realm, d.admin_password, kCcache).status != 0) {
        std::fprintf(stderr, "kinit failed\n");
        return 1;
    }
    setenv("KRB5CCNAME", kCcache, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
