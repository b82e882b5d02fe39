// kebtool load users of 1,000 passwd lines into the test domain, each user
// created disabled, given a random password through the password server,
// enabled and marked for a change at first login (the cache rebuild left out
// with -r: no kebcd runs here).
//
// Reported: milliseconds per user, and the share of the wall time kebtool
// spent waiting (wall time less kebtool's own CPU time): the domain
// controller's work, mostly the password hashing Samba does for each new
// password (about 21 ms a password on this class of machine). Beside it, in
// the same run, the same directory work sent by ldapmodify -Y GSSAPI over one
// sealed connection (add, unicodePwd, userAccountControl, pwdLastSet per
// user) as the domain controller's own floor.
//
// Needs the test domain:
//   tests/support/domain/run-suite build/release/bench/bench_kebtool_load
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "domain.h"
#include "joined_host.h"

using namespace keb::test;

namespace {

constexpr int kUsers = 1000;
int run_number = 0;

double cpu_seconds(const struct rusage &ru) {
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs a shell command with its output thrown away; the wall seconds and the
// command's CPU seconds (its whole process tree).
bool timed(const std::string &command, double &wall, double &cpu) {
    struct rusage before {
    }, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto t0 = std::chrono::steady_clock::now();
    int status = std::system((command + " >/tmp/bench-kebtool-load.out 2>&1").c_str());
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    getrusage(RUSAGE_CHILDREN, &after);
    cpu = cpu_seconds(after) - cpu_seconds(before);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One timed run of command for kUsers users: the figures as counters.
bool measure(benchmark::State &state, const std::string &command) {
    double wall = 0, cpu = 0;
    if (!timed(command, wall, cpu)) {
        state.SkipWithError(("failed: " + command).c_str());
        return false;
    }
    state.SetIterationTime(wall);
    state.counters["ms_per_user"] = wall * 1000 / kUsers;
    state.counters["waiting_share_pct"] = (wall - cpu) / wall * 100;
    state.counters["client_cpu_ms_per_user"] = cpu * 1000 / kUsers;
    return true;
}

std::string name_of(const char *prefix, int run, int i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%d-%04d", prefix, run, i);
    return buf;
}

void BM_KebtoolLoadUsers(benchmark::State &state) {
    const Domain &d = Domain::get();
    for (auto _ : state) {
        const int run = ++run_number;
        {
            std::ofstream f("/tmp/bench-load-users");
            for (int i = 0; i < kUsers; ++i) {
                std::string n = name_of("bl", run, i);
                f << n << ":x:" << 50000 + run * kUsers + i << ":10000:" << n << ":/home/" << n
                  << ":/bin/sh\n";
            }
        }
        if (!measure(state, std::string(KEB_KEBTOOL_PATH) + " -u " + shell_quote(d.admin_user) +
                                " -w " + shell_quote(d.admin_password) +
                                " load -r -f /tmp/bench-load-users users"))
            return;
    }
}

// unicodePwd is the password in double quotes, UTF-16LE, base64 in LDIF.
std::string unicode_pwd(const std::string &pw) {
    std::string q = "\"" + pw + "\"", utf16;
    for (char c : q) {
        utf16 += c;
        utf16 += '\0';
    }
    static const char *b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < utf16.size(); i += 3) {
        unsigned v = (unsigned char)utf16[i] << 16;
        if (i + 1 < utf16.size()) v |= (unsigned char)utf16[i + 1] << 8;
        if (i + 2 < utf16.size()) v |= (unsigned char)utf16[i + 2];
        out += b64[(v >> 18) & 63];
        out += b64[(v >> 12) & 63];
        out += i + 1 < utf16.size() ? b64[(v >> 6) & 63] : '=';
        out += i + 2 < utf16.size() ? b64[v & 63] : '=';
    }
    return out;
}

void BM_LdapmodifySameWork(benchmark::State &state) {
    const Domain &d = Domain::get();
    for (auto _ : state) {
        const int run = ++run_number;
        {
            std::ofstream f("/tmp/bench-load-ldif");
            for (int i = 0; i < kUsers; ++i) {
                std::string n = name_of("bm", run, i);
                std::string dn = "CN=" + n + ",CN=Users," + d.base_dn;
                f << "dn: " << dn << "\nchangetype: add\nobjectClass: user\nsAMAccountName: " << n
                  << "\nuserPrincipalName: " << n << "@" << d.dns_domain
                  << "\nuidNumber: " << 50000 + run * kUsers + i
                  << "\ngidNumber: 10000\ngecos: " << n << "\nunixHomeDirectory: /home/" << n
                  << "\nloginShell: /bin/sh\nuserAccountControl: 514\n\n";
                f << "dn: " << dn << "\nchangetype: modify\nreplace: unicodePwd\nunicodePwd:: "
                  << unicode_pwd("Bm-Pass." + std::to_string(i)) << "\n\n";
                f << "dn: " << dn
                  << "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 512\n\n";
                f << "dn: " << dn << "\nchangetype: modify\nreplace: pwdLastSet\npwdLastSet: 0\n\n";
            }
        }
        if (!measure(state, "ldapmodify -Q -Y GSSAPI -H " + shell_quote("ldap://" + d.dc_host) +
                                " -f /tmp/bench-load-ldif"))
            return;
    }
}

BENCHMARK(BM_KebtoolLoadUsers)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_LdapmodifySameWork)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
    if (!Domain::get().available()) {
        std::fprintf(stderr,
                     "bench_kebtool_load needs the test domain: run it as\n"
                     "  tests/support/domain/run-suite %s\n",
                     argv[0]);
        return 2;
    }
    // load turns names into principals with the cache's default realm.
    std::string joined = JoinedHost::join();
    if (!joined.empty()) {
        std::fprintf(stderr, "join failed: %s\n", joined.c_str());
        return 1;
    }
    const Domain &d = Domain::get();
    if (d.kinit(d.admin_user + "@" + d.realm, d.admin_password, "FILE:/tmp/bench-load.cc").status !=
        0) {
        std::fprintf(stderr, "kinit failed\n");
        return 1;
    }
    setenv("KRB5CCNAME", "FILE:/tmp/bench-load.cc", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
