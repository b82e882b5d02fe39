// The supervisor: keeps the clock in step with the first KDC and one worker
// alive, and is the process the pid file names.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kebcd.h"
#include "keb/keb.h"
#include "keb/log.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"
#include "keb_internal/sntp.h"
#include "supervisor.h"

namespace {

constexpr const char *kPortBound =
    "The SNTP/NTP port 123 is bound. It appears as though another NTP daemon has been started. "
    "kebcd will not syncronize time.";
constexpr const char *kSynchronized = "Syncronized time with %s.";
constexpr const char *kCannotSynchronize = "Could not syncronize time with %s.";
constexpr const char *kCannotFork = "Could not fork IPC handler, errno = %d";
constexpr const char *kGotSigterm = "got SIGTERM, shutting down...";
constexpr const char *kGotSighup = "got SIGHUP, reloading...";
constexpr const char *kParentExiting = "kebcd parent process exiting";

constexpr int kSntpWaitSeconds = 10;
constexpr int kPassSeconds = 60;
constexpr int64_t kMsPerHour = int64_t(3600) * 1000;

// Sleeps one pass, or less when SIGTERM or SIGHUP comes. The two are blocked
// from the flag check until ppoll unblocks them, so one that arrives just
// before the wait still cuts it short.
void sleep_one_pass() {
    sigset_t wake, old;
    sigemptyset(&wake);
    sigaddset(&wake, SIGTERM);
    sigaddset(&wake, SIGHUP);
    sigprocmask(SIG_BLOCK, &wake, &old);
    if (!G_sigterm && !G_sighup) {
        struct timespec pass = {kPassSeconds, 0};
        ppoll(nullptr, 0, &pass, &old);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

bool worker_gone(pid_t worker) {
    if (worker <= 0) return true;
    pid_t r = waitpid(worker, nullptr, WNOHANG);
    if (r == worker) return true;
    return r < 0 && errno == ECHILD;
}

TimesyncSchedule::TimesyncSchedule(int hours)
    : interval_ms_(hours > 0 ? int64_t(hours) * kMsPerHour : 0), on_(hours > 0) {}

void synchronize_time() {
    char *host = nullptr;
    if (libkeb_info_server_hostname(nullptr, &host) != 0 || !host) return;
    keb::UniqueMalloc<char> host_owner(host);
    sntp_client *client = nullptr;
    if (sntp_init(host, &client) != 0) return;
    keb::ScopeExit close_client([&] { sntp_deinit(client); });
    sntp_set_stop_flag(client, &G_sigterm);  // SIGTERM need not wait for the server
    sntp_time t;
    if (sntp_get_time(client, kSntpWaitSeconds, &t) != 0) return;
    if (sntp_set_system_time(&t) == 0)
        keb_log(LOG_INFO, kSynchronized, host);
    else
        keb_log(LOG_ERR, kCannotSynchronize, host);
}

void shutdown_parent_process(int status) {
    if (G_ipc_handler_pid > 0) {
        kill(G_ipc_handler_pid, SIGTERM);
        while (waitpid(G_ipc_handler_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        G_ipc_handler_pid = -1;
    }
    // Only a pid file that names this process is ours to remove (with -d the
    // process ends as the worker and leaves it).
    pid_t named = 0;
    if (read_pid_file(G_kebcd_cmdline.pidfile, &named) && named == getpid())
        unlink(G_kebcd_cmdline.pidfile);
    keb_log(LOG_INFO, kParentExiting);
    keb_log_deinit();
    std::exit(status);
}

void supervise() {
    TimesyncSchedule timesync(G_kebcd_cmdline.timesync_interval);
    G_ipc_handler_pid = -1;
    for (;;) {
        if (G_sigterm) {
            keb_log(LOG_INFO, kGotSigterm);
            shutdown_parent_process(0);
        }
        if (G_sighup) {
            G_sighup = 0;
            keb_log(LOG_INFO, kGotSighup);
        }
        if (timesync.on()) {
            if (sntp_is_port_bound()) {
                keb_log(LOG_INFO, kPortBound);
                timesync.turn_off();
            } else if (timesync.due(keb::monotonic_ms())) {
                synchronize_time();
                timesync.ran(keb::monotonic_ms());
            }
        }
        if (worker_gone(G_ipc_handler_pid)) {
            G_ipc_handler_pid =
                fork_ipc_handler_process(!G_kebcd_cmdline.debug, G_kebcd_cmdline.user);
            if (G_ipc_handler_pid == -1) {
                keb_log(LOG_CRIT, kCannotFork, errno);
                shutdown_parent_process(1);
            }
        }
        sleep_one_pass();
    }
}
