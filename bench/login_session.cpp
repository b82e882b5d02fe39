// From Enter after the password to the shell prompt, for a directory user
// logging in through login on a tmux pane of the throwaway domain's client:
// online (the KDC's ticket, the host ticket, merge), offline with no KDC in
// reach, and with kebcd accepting requests but never answering. The anchor
// is Heimdal's kinit of the same user against the same KDC: the KDC's part.
// Run under the harness:
//   sudo tests/support/domain/run-suite build/release/bench/bench_login_session
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "domain.h"
#include "fake_kebcd.h"
#include "joined_host.h"
#include "keb/ipc.h"
#include "login_host.h"

namespace {

using keb::test::kAlice;
using keb::test::LoginHost;

// The built login beside this benchmark's build directory.
std::string login_path() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/login/login";
}

bool ready(benchmark::State &state) {
    if (!keb::test::Domain::get().available()) {
        state.SkipWithError("run under tests/support/domain/run-suite");
        return false;
    }
    if (std::string e = LoginHost::prepare(); !e.empty()) {
        state.SkipWithError(e.c_str());
        return false;
    }
    keb::test::JoinedHost::write_keb_conf("");
    return true;
}

// One login of alice; the seconds from Enter after the password to her
// shell's prompt, or a negative value when she did not get in.
double one_login() {
    auto pane = LoginHost::start_login(login_path(), {kAlice.sam});
    if (!pane->wait_for("Password:")) return -1;
    pane->set_poll(std::chrono::milliseconds(2));
    auto start = std::chrono::steady_clock::now();
    pane->type(kAlice.password);
    if (!pane->wait_for("alice@kebclient", std::chrono::seconds(60))) return -1;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pane->type("exit");
    pane->exit_status();
    return seconds;
}

void run_logins(benchmark::State &state) {
    for (auto _ : state) {
        double s = one_login();
        if (s < 0) {
            state.SkipWithError("the login failed");
            return;
        }
        state.SetIterationTime(s);
    }
}

void BM_KdcKinitAnchor(benchmark::State &state) {
    if (!ready(state)) return;
    const auto &d = keb::test::Domain::get();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto r = d.kinit(kAlice.upn, kAlice.password, "FILE:/tmp/bench-kinit.cc");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (r.status != 0) state.SkipWithError("kinit failed");
    }
}

void BM_LoginOnline(benchmark::State &state) {
    if (!ready(state)) return;
    run_logins(state);
}

void BM_LoginOfflineNoKdc(benchmark::State &state) {
    if (!ready(state)) return;
    LoginHost::store_offline(kAlice.upn, kAlice.sam, kAlice.password);
    keb::test::NoNetwork down;
    run_logins(state);
}

void BM_LoginKebcdHung(benchmark::State &state) {
    if (!ready(state)) return;
    keb::test::FakeKebcd kebcd(KEBCACHE_IPC_SOCKET_PATH, false);
    kebcd.silent();
    run_logins(state);
}

BENCHMARK(BM_KdcKinitAnchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LoginOnline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LoginOfflineNoKdc)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LoginKebcdHung)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
