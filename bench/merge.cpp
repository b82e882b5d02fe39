// Merging the cache into the account files: 10,000 users into a copy of
// /etc/passwd, and 1,000 groups of 100 members each into a copy of
// /etc/group, each measured as one whole rewrite (enumeration, validation,
// temporary file, fsync, rename).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "acctfile.h"
#include "cache_records.h"
#include "ipc_internal.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "temp_dir.h"

namespace {

// Times the merge of cached users and groups into account files, all inside a throwaway directory.
// The constructor seeds small passwd and group files, points the process-wide account paths at
// them and fills a cache; each benchmark builds this before its loop, so setup stays out of the
// timing. The first iteration merges into the seeded files, later ones into what the previous
// merge left there.
struct Fixture {
    keb::test::TempDir dir;
    kebcache_t *cache = nullptr;

    Fixture(int users, int groups, int members) {
        // Nothing here creates this socket, so a kebcd running on the machine cannot answer in
        // place of the local cache.
        keb::cache::set_ipc_socket_path_for_tests(dir / "no-daemon.sock");
        dir.write("passwd",
                  "root:x:0:0:root:/root:/bin/bash\nbob:x:1000:1000::/home/bob:/bin/sh\n");
        dir.write("group", "root:x:0:\nstaff:x:50:bob\n");
        auto &p = keb::acct::paths();
        p.passwd = dir / "passwd";
        p.group = dir / "group";
        p.lock = dir / ".pwd.lock";
        std::string cdir = dir / "cache";
        mkdir(cdir.c_str(), 0755);
        const char *const user_keys[] = {"userPrincipalName", "uidNumber", nullptr};
        const char *const group_keys[] = {"samAccountName", "gidNumber", nullptr};
        kebdb_create(cdir.c_str(), KEBDB_USERS_FILE, user_keys, 0644);
        kebdb_create(cdir.c_str(), KEBDB_GROUPS_FILE, group_keys, 0644);
        kebcache_init(&cache, cdir.c_str(), 1);
        for (int i = 0; i < users; ++i) {
            std::string n = "user" + std::to_string(i);
            keb::test::add_cached_user(
                cache, {n + "@keb.test", n, std::to_string(100000 + i), "10000", n, "/home/" + n,
                        "/bin/bash", "CN=" + n + ",CN=Users,DC=keb,DC=test", "1"});
        }
        for (int g = 0; g < groups; ++g) {
            std::vector<std::string> m;
            // Each group starts 7 users after the one before, so with 100 members neighbours share
            // 93. Group 999 runs from user6993 to user7092, so the modulo does not wrap at this
            // size.
            for (int i = 0; i < members; ++i)
                m.push_back("user" + std::to_string((g * 7 + i) % 10000) + "@keb.test");
            keb::test::add_cached_group(cache, "group" + std::to_string(g) + "@keb.test",
                                        std::to_string(200000 + g), m);
        }
    }
    // The body runs before dir is destroyed, so the cache is closed while its files still exist.
    // The paths are global and must not keep pointing into the removed directory.
    ~Fixture() {
        kebcache_deinit(cache);
        keb::acct::paths() = keb::acct::Paths{};
    }
};

void BM_MergeUsers10k(benchmark::State &state) {
    Fixture f(10000, 0, 0);
    for (auto _ : state) {
        if (libkebcache_merge_users(f.cache) != 0) state.SkipWithError("merge failed");
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_MergeUsers10k)->Unit(benchmark::kMillisecond);

void BM_MergeGroups1000x100(benchmark::State &state) {
    // No users are cached here: the members exist only as names in the group records.
    Fixture f(0, 1000, 100);
    for (auto _ : state) {
        if (libkebcache_merge_groups(f.cache, KEBCACHE_FLAG_CACHE_ONLY) != 0)
            state.SkipWithError("merge failed");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_MergeGroups1000x100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
