// The users table under the loads kebcd and its readers put on it.
//
//   lookup/N     kebdb_get by userPrincipalName (+ kebdb_get_end) in a users
//                table of N records, N = 1k, 10k, 100k, 1M, keys in random
//                order through one long-lived handle
//   floor/N      the system calls no lookup can avoid, on the same file: open,
//                a shared lock, fstat, one pread of a block, close
//   store pass   100,000 users stored into an empty table with
//                kebcache_user_add, as a refresh does, then five rounds that
//                store every user again one byte longer: the per-record cost
//                of each tenth of a pass and the file size after each round
//   replacers    two processes storing the same 2,000 users at once, eight
//                rounds: the number of records after each round
//
// Goals: lookup within 1.5 times the floor at every size; the last tenth of
// a pass within 1.3 times the first; the file after five rounds within 1.5
// times its size after the first pass; 2,000 records after every round.
// --quick leaves out the table of 1M records; --lookups-only runs only the
// lookups.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "temp_dir.h"

namespace {

using keb::test::TempDir;
using Clock = std::chrono::steady_clock;

const char *const kUserKeys[] = {"userPrincipalName", "uidNumber", nullptr};

std::string name_of(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "user%07d", i);
    return b;
}

// One user as kebcd stores it; `extra` lengthens the gecos.
int store_user(kebcache_t *cache, int i, int extra = 0) {
    std::string n = name_of(i), upn = n + "@keb.test", uid = std::to_string(100000 + i);
    std::string gecos = "Test User " + n + std::string(size_t(extra), '+');
    std::string home = "/home/" + n, dn = "CN=" + n + ",OU=Bench,DC=keb,DC=test";
    kebcache_userinfo ui{};
    ui.upn = upn.data();
    ui.pw_name = n.data();
    ui.uid_str = uid.data();
    ui.gid = 10000;
    ui.gecos = gecos.data();
    ui.home = home.data();
    ui.shell = const_cast<char *>("/bin/bash");
    ui.dn = dn.data();
    ui.usn_changed = 4711;
    int existed = 0;
    return kebcache_user_add(cache, &ui, &existed);
}

struct Cache {
    TempDir dir;
    kebcache_t *cache = nullptr;
    Cache() {
        kebdb_create(dir.c_str(), KEBDB_USERS_FILE, kUserKeys, 0644);
        kebcache_init(&cache, dir.c_str(), 1);
    }
    ~Cache() { kebcache_deinit(cache); }
    std::string file() const { return dir.file(KEBDB_USERS_FILE); }
    double size() const {
        struct stat st;
        return stat(file().c_str(), &st) == 0 ? double(st.st_size) : -1;
    }
};

// A users table of n records, made once per size.
struct Table {
    Cache c;
    kebdb_t *db = nullptr;
    int n;
    std::vector<std::string> keys;  // random order
    explicit Table(int count) : n(count) {
        for (int i = 0; i < n; ++i) store_user(c.cache, i);
        kebdb_init(&db, c.dir.c_str(), KEBDB_USERS_FILE);
        for (int i = 0; i < n; ++i) keys.push_back(name_of(i) + "@keb.test");
        std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
    }
    ~Table() { kebdb_deinit(db); }
};

Table &table(int n) {
    static std::map<int, std::unique_ptr<Table>> tables;
    auto &t = tables[n];
    if (!t) t = std::make_unique<Table>(n);
    return *t;
}

void BM_Lookup(benchmark::State &state) {
    Table &t = table(int(state.range(0)));
    const char *attrs[] = {"pw_name", "uidNumber", "unixHomeDirectory", nullptr};
    size_t i = 0;
    for (auto _ : state) {
        kebcache_dbvals v = nullptr;
        int e =
            kebdb_get(t.db, "userPrincipalName", t.keys[i++ % t.keys.size()].c_str(), attrs, &v);
        benchmark::DoNotOptimize(v);
        kebdb_get_end(t.db);
        if (e) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
}

void BM_Floor(benchmark::State &state) {
    Table &t = table(int(state.range(0)));
    const std::string path = t.c.file();
    std::vector<char> block(4096);
    std::mt19937 rng(7);
    struct stat st;
    stat(path.c_str(), &st);
    const off_t blocks = st.st_size / 4096;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fcntl(fd, F_OFD_SETLK, &fl);
        struct stat s;
        fstat(fd, &s);
        benchmark::DoNotOptimize(
            pread(fd, block.data(), block.size(), off_t(rng() % blocks) * 4096));
        close(fd);
    }
}

class Medians : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.aggregate_name == "median") medians[r.run_name.str()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;  // microseconds
};

// ---- store pass --------------------------------------------------------------

// Microseconds per record in each tenth of one pass over n users: the
// median of the tenth's ten slices, so that a burst of load on a shared
// machine does not decide a tenth's figure.
std::vector<double> timed_pass(kebcache_t *cache, int n, int extra) {
    std::vector<double> tenths(10, 0);
    for (int t = 0; t < 10; ++t) {
        std::vector<double> slices;
        for (int sl = 0; sl < 10; ++sl) {
            const int from = t * n / 10 + sl * n / 100, to = from + n / 100;
            auto start = Clock::now();
            for (int i = from; i < to; ++i)
                if (store_user(cache, i, extra)) std::fprintf(stderr, "store failed\n");
            slices.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                double(to - from));
        }
        std::sort(slices.begin(), slices.end());
        tenths[size_t(t)] = (slices[4] + slices[5]) / 2;
    }
    return tenths;
}

void store_pass() {
    constexpr int kUsers = 100000;
    Cache c;
    std::printf("\nfull store pass of %d users (kebcache_user_add), microseconds per record\n",
                kUsers);
    std::printf("%-22s %10s %10s %8s %12s\n", "pass", "1st tenth", "last tenth", "ratio",
                "file MB");
    auto report = [&](const char *what, const std::vector<double> &t) {
        std::printf("%-22s %10.2f %10.2f %8.2f %12.2f\n", what, t.front(), t.back(),
                    t.back() / t.front(), c.size() / 1e6);
    };
    report("into an empty table", timed_pass(c.cache, kUsers, 0));
    const double first = c.size();
    for (int round = 1; round <= 5; ++round) {
        char what[64];
        std::snprintf(what, sizeof what, "round %d, +%d byte%s", round, round,
                      round > 1 ? "s" : "");
        report(what, timed_pass(c.cache, kUsers, round));
    }
    std::printf("file after five rounds / after the first pass: %.2f (goal <= 1.5)\n",
                c.size() / first);
}

// ---- concurrent replacers ----------------------------------------------------

void replacers() {
    constexpr int kUsers = 2000, kRounds = 8;
    Cache c;
    std::printf("\ntwo processes storing the same %d users at once: records after each round\n",
                kUsers);
    for (int round = 1; round <= kRounds; ++round) {
        int go[2];
        if (pipe(go) != 0) return;
        std::vector<pid_t> kids;
        for (int p = 0; p < 2; ++p) {
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                char x;
                (void)!read(go[0], &x, 1);
                kebcache_t *own = nullptr;
                kebcache_init(&own, c.dir.c_str(), 1);
                int failed = 0;
                for (int i = 0; i < kUsers; ++i) failed += store_user(own, i, round) != 0;
                kebcache_deinit(own);
                _exit(failed ? 1 : 0);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        int failures = 0;
        for (pid_t k : kids) {
            int st = 0;
            waitpid(k, &st, 0);
            failures += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        }
        kebcache_userinfo ui;
        int records = 0;
        for (int e = kebcache_user_get(c.cache, 0x4, &ui, nullptr); e == 0;
             e = kebcache_user_get_next(c.cache, &ui))
            ++records;
        kebcache_user_get_end(c.cache);
        std::printf("  round %d: %d records%s\n", round, records,
                    failures ? " (a store failed)" : "");
    }
}

}  // namespace

int main(int argc, char **argv) {
    bool quick = false, lookups_only = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--lookups-only") == 0)
            lookups_only = true;
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    std::vector<int> sizes = {1000, 10000, 100000};
    if (!quick) sizes.push_back(1000000);
    for (int s : sizes) {
        benchmark::RegisterBenchmark(("lookup/" + std::to_string(s)).c_str(), BM_Lookup)
            ->Arg(s)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("floor/" + std::to_string(s)).c_str(), BM_Floor)
            ->Arg(s)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMicrosecond);
    }
    Medians medians;
    benchmark::RunSpecifiedBenchmarks(&medians);
    std::printf("\nlookup by key, median microseconds (same run)\n");
    std::printf("%9s %10s %10s %8s\n", "records", "lookup", "floor", "ratio");
    for (int s : sizes) {
        std::string a = "/" + std::to_string(s) + "/repeats:5";
        double l = medians.medians["lookup/" + std::to_string(s) + a];
        double f = medians.medians["floor/" + std::to_string(s) + a];
        std::printf("%9d %10.2f %10.2f %8.2f\n", s, l, f, f > 0 ? l / f : 0);
    }
    if (!lookups_only) {
        store_pass();
        replacers();
    }
    benchmark::Shutdown();
    return 0;
}
