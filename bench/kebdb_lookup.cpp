// Key lookups in the users table against the flat-file lookup a host
// without the cache does, plus the write paths that bound a refresh.
//
//   kebdb_get/N       kebdb_get by userPrincipalName (+ kebdb_get_end) in a
//                     users table of N records (9 columns, 2 keys)
//   getpwnam/N        getpwnam over an /etc/passwd of N lines, in a private
//                     mount namespace with a temporary /etc bound over the
//                     real one (root only; skipped otherwise)
//   kebdb_add_all/10000       adding 10,000 users to an empty table
//   kebdb_replace_all/10000   one round of replacing all 10,000 users (delete
//                     by key, then add); the file size after every round is
//                     reported and must stay flat
//
// A summary at the end puts the medians side by side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "keb/kebdb.h"
#include "temp_dir.h"

namespace {

using keb::test::TempDir;

const char *const kKeys[] = {"userPrincipalName", "uidNumber", nullptr};
const char *const kAttrs[] = {
    "pw_name",    "uidNumber",         "gidNumber",         "gecos",      "unixHomeDirectory",
    "loginShell", "userPrincipalName", "distinguishedName", "uSNChanged", nullptr};

std::string name_of(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "user%06d", i);
    return b;
}

struct User {
    std::string v[9];
    explicit User(int i, int usn = 1) {
        std::string n = name_of(i);
        v[0] = n;
        v[1] = std::to_string(100000 + i);
        v[2] = "10000";
        v[3] = "Test User " + n;
        v[4] = "/home/" + n;
        v[5] = "/bin/bash";
        v[6] = n + "@keb.test";
        v[7] = "CN=" + n + ",OU=Paging,DC=keb,DC=test";
        v[8] = std::to_string(usn);
    }
    int add(kebdb_t *db) const {
        const char *vals[9];
        for (int i = 0; i < 9; ++i) vals[i] = v[i].c_str();
        return kebdb_add(db, kAttrs, vals);
    }
};

// A users table of n records, made once per size.
struct Table {
    TempDir dir;
    kebdb_t *db = nullptr;
    int n = 0;
    explicit Table(int count) : n(count) {
        kebdb_create(dir.c_str(), "users.kdb", kKeys, 0644);
        kebdb_init(&db, dir.c_str(), "users.kdb");
        for (int i = 0; i < n; ++i) User(i).add(db);
    }
    ~Table() { kebdb_deinit(db); }
    off_t size() const {
        struct stat st;
        return stat(dir.file("users.kdb").c_str(), &st) == 0 ? st.st_size : -1;
    }
};

Table &table(int n) {
    static std::map<int, std::unique_ptr<Table>> tables;
    auto &t = tables[n];
    if (!t) t = std::make_unique<Table>(n);
    return *t;
}

// Keys in a fixed random order, so that successive lookups touch unrelated
// chains.
std::vector<std::string> shuffled_upns(int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back(name_of(i) + "@keb.test");
    std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
    return keys;
}

void BM_KebdbGet(benchmark::State &state) {
    Table &t = table(int(state.range(0)));
    auto keys = shuffled_upns(t.n);
    const char *attrs[] = {"pw_name", "uidNumber", "unixHomeDirectory", nullptr};
    size_t i = 0;
    for (auto _ : state) {
        kebcache_dbvals v = nullptr;
        int e = kebdb_get(t.db, "userPrincipalName", keys[i++ % keys.size()].c_str(), attrs, &v);
        benchmark::DoNotOptimize(v);
        kebdb_get_end(t.db);
        if (e) {
            state.SkipWithError("lookup failed");
            break;
        }
    }
    state.SetLabel("kebdb_get by userPrincipalName");
}

// ---- the flat-file arm -----------------------------------------------------

// The temporary /etc bound over the real one, or empty when not available.
std::string &private_etc() {
    static std::string etc;
    return etc;
}

std::string setup_private_etc(TempDir &dir) {
    if (geteuid() != 0) return "not root";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + strerror(errno);
    std::string etc = dir.file("etc");
    std::error_code ec;
    std::filesystem::copy(
        "/etc", etc,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks,
        ec);
    // Errors on single entries (sockets, unreadable files) do not matter:
    // the lookup needs passwd and nsswitch.conf.
    std::ofstream(etc + "/nsswitch.conf") << "passwd: files\ngroup: files\nshadow: files\n";
    if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind mount: ") + strerror(errno);
    private_etc() = etc;
    return "";
}

void write_passwd(int n) {
    std::string tmp = private_etc() + "/passwd.new";
    {
        std::ofstream out(tmp);
        out << "root:x:0:0:root:/root:/bin/bash\n";
        for (int i = 0; i < n; ++i) {
            User u(i);
            out << u.v[0] << ":x:" << u.v[1] << ":" << u.v[2] << ":" << u.v[3] << ":" << u.v[4]
                << ":" << u.v[5] << "\n";
        }
    }
    std::filesystem::rename(tmp, private_etc() + "/passwd");
}

void BM_Getpwnam(benchmark::State &state) {
    if (private_etc().empty()) {
        state.SkipWithError("needs root and a private mount namespace");
        return;
    }
    int n = int(state.range(0));
    write_passwd(n);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(name_of(i));
    std::shuffle(names.begin(), names.end(), std::mt19937(42));
    size_t i = 0;
    for (auto _ : state) {
        struct passwd *pw = getpwnam(names[i++ % names.size()].c_str());
        benchmark::DoNotOptimize(pw);
        if (!pw) {
            state.SkipWithError("getpwnam found nothing");
            break;
        }
    }
    state.SetLabel("getpwnam over /etc/passwd (files)");
}

// ---- writes ----------------------------------------------------------------

void BM_KebdbAddAll(benchmark::State &state) {
    int n = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<TempDir>();
        kebdb_create(dir->c_str(), "users.kdb", kKeys, 0644);
        kebdb_t *db = nullptr;
        kebdb_init(&db, dir->c_str(), "users.kdb");
        std::vector<User> users;
        for (int i = 0; i < n; ++i) users.emplace_back(i);
        state.ResumeTiming();
        for (auto &u : users)
            if (u.add(db)) state.SkipWithError("add failed");
        state.PauseTiming();
        kebdb_deinit(db);
        dir.reset();
        state.ResumeTiming();
    }
    state.SetLabel("adding all users to an empty table");
}

void BM_KebdbReplaceAll(benchmark::State &state) {
    int n = int(state.range(0));
    TempDir dir;
    kebdb_create(dir.c_str(), "users.kdb", kKeys, 0644);
    kebdb_t *db = nullptr;
    kebdb_init(&db, dir.c_str(), "users.kdb");
    // uSNChanged values keep their width, as they do between two refreshes.
    for (int i = 0; i < n; ++i) User(i, 1000).add(db);
    auto size = [&] {
        struct stat st;
        stat(dir.file("users.kdb").c_str(), &st);
        return double(st.st_size);
    };
    double first = size(), largest = first, after_first_round = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (int i = 0; i < n; ++i) {
            // What a refresh does: a new uSNChanged (the record's length
            // varies with it), delete by key, add.
            User u(i, 1000 + round * 7 + i % 13);
            kebdb_del(db, "userPrincipalName", u.v[6].c_str());
            if (u.add(db)) state.SkipWithError("add failed");
        }
        largest = std::max(largest, size());
        if (round == 1) after_first_round = size();
    }
    state.counters["rounds"] = round;
    state.counters["size_before"] = first;
    state.counters["size_round1"] = after_first_round;
    state.counters["size_largest"] = largest;
    state.counters["size_after"] = size();
    state.SetLabel("replace every user (delete by key + add)");
    kebdb_deinit(db);
}

BENCHMARK(BM_KebdbGet)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Getpwnam)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KebdbAddAll)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KebdbReplaceAll)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);

// Collects the medians for the summary.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.aggregate_name == "median") medians[r.run_name.str()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;  // in the benchmark's unit
};

}  // namespace

int main(int argc, char **argv) {
    TempDir etc_dir;
    std::string why = setup_private_etc(etc_dir);
    if (!why.empty()) std::fprintf(stderr, "getpwnam arm skipped: %s\n", why.c_str());
    benchmark::Initialize(&argc, argv);
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    std::printf("\nkey lookup, median microseconds per lookup:\n");
    std::printf("%8s %14s %14s %10s\n", "records", "kebdb_get", "getpwnam", "speed-up");
    for (int n : {1000, 10000, 50000}) {
        auto get = summary.medians.find("BM_KebdbGet/" + std::to_string(n) + "/repeats:5");
        auto pw = summary.medians.find("BM_Getpwnam/" + std::to_string(n) + "/repeats:5");
        double g = get == summary.medians.end() ? 0 : get->second;
        double p = pw == summary.medians.end() ? 0 : pw->second;
        if (p > 0 && g > 0)
            std::printf("%8d %14.2f %14.2f %9.0fx\n", n, g, p, p / g);
        else
            std::printf("%8d %14.2f %14s %10s\n", n, g, "-", "-");
    }
    benchmark::Shutdown();
    return 0;
}
