// The cost of asking kebcd before a lookup and of the lookup itself.
//
// BM_RequestRoundTrip: one whole client exchange (connect, send a user-by-
// name request, receive the reply, close) against an in-process server on a
// private socket that answers at once. Counters give the median and the 99th
// percentile of single exchanges in microseconds.
//
// BM_UserGetByUpnCacheOnly: kebcache_user_get_by_upn with flag 0x4 (no
// request) on a users table of 10,000 cached users, cycling through them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fake_kebcd.h"
#include "ipc_internal.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "temp_dir.h"

namespace {

void BM_RequestRoundTrip(benchmark::State &state) {
    keb::test::TempDir dir;
    const std::string path = dir / "kebcd.sock";
    keb::test::FakeKebcd server(path, false);
    server.answer(0);
    keb::cache::set_ipc_socket_path_for_tests(path);
    kebcache_t cache{};
    cache.timeout = 5;
    ipc_buffer_t buf{};
    std::vector<double> us;
    us.reserve(200000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        libkebcache_ipc_build_passwd_name_rqst("alice@keb.test", 0x1, &buf);
        int rc = libkebcache_ipc_send(&cache, &buf, nullptr);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
        if (rc != 0) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    ipc_buffer_free(&buf);
    keb::cache::set_ipc_socket_path_for_tests(KEBCACHE_IPC_SOCKET_PATH);
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
    }
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_UserGetByUpnCacheOnly(benchmark::State &state) {
    constexpr int kUsers = 10000;
    keb::test::TempDir dir;
    const char *const keys[] = {"userPrincipalName", "uidNumber", nullptr};
    kebdb_create(dir.c_str(), KEBDB_USERS_FILE, keys, 0644);
    kebcache_t *cache = nullptr;
    kebcache_init(&cache, dir.c_str(), 5);
    std::vector<std::string> upns;
    for (int i = 0; i < kUsers; ++i) {
        std::string name = "user" + std::to_string(i);
        upns.push_back(name + "@keb.test");
        std::string upn = upns.back(), uid = std::to_string(20000 + i), home = "/home/" + name;
        std::string dn = "CN=" + name + ",OU=Paging,DC=keb,DC=test";
        kebcache_userinfo ui{};
        ui.upn = upn.data();
        ui.pw_name = name.data();
        ui.uid_str = uid.data();
        ui.gid_str = const_cast<char *>("10000");
        ui.gecos = name.data();
        ui.home = home.data();
        ui.shell = const_cast<char *>("/bin/bash");
        ui.dn = dn.data();
        ui.usn_changed_str = const_cast<char *>("12345");
        int existed;
        if (kebcache_user_add(cache, &ui, &existed) != 0) {
            state.SkipWithError("could not fill the table");
            kebcache_deinit(cache);
            return;
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        kebcache_userinfo ui;
        if (kebcache_user_get_by_upn(cache, upns[i++ % upns.size()].c_str(), 0x4, &ui, nullptr) !=
            0) {
            state.SkipWithError("lookup failed");
            break;
        }
        benchmark::DoNotOptimize(ui.uid);
        kebcache_userinfo_free(&ui);
    }
    kebcache_deinit(cache);
}
BENCHMARK(BM_UserGetByUpnCacheOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
