// kebcd's process-wide state, shared by the supervisor (main.cpp,
// supervisor.cpp) and the worker (worker.cpp and the refreshes).
#pragma once

#include <signal.h>
#include <sys/types.h>

// The command line and the [kebcd] keys of keb.conf, filled once at start-up.
// The strings are not owned: defaults are literals, option values point into
// the argument vector.
struct kebcd_cmdline {
    int debug = 0;                       // -d
    int update_interval = 600;           // seconds; -c, [kebcd] update-interval
    int timesync_interval = 12;          // hours; -t, [kebcd] timesync-interval
    int realmscache_sync_interval = 30;  // seconds; -r, [kebcd] realmscache-sync-interval
    const char *user = "daemon";         // -o: the worker's run-as user
    const char *pidfile = "/var/state/keb/kebcd/.kebcd.pid";  // -p
    const char *logname = "/var/log/kebcd";                   // -f
    const char *principal = "host/";                          // -n
};
extern kebcd_cmdline G_kebcd_cmdline;

// Set by the signal handlers, read by the loops between records.
extern volatile sig_atomic_t G_sigterm;
extern volatile sig_atomic_t G_sighup;
// 1 in the worker (also when -d runs the worker inside the one process).
extern volatile sig_atomic_t G_ipc_handler;
// In the supervisor: the worker's process id, -1 before the first fork.
extern pid_t G_ipc_handler_pid;

// The state directory: cache tables, request socket, default pid file.
inline constexpr const char *KEBCD_STATE_DIR = "/var/state/keb/kebcd";

// Worker (worker.cpp). With do_fork 1 forks and returns the child's id to the
// supervisor (-1 when the fork fails); the child, and the caller itself with
// do_fork 0, runs the worker and never returns.
pid_t fork_ipc_handler_process(int do_fork, const char *user);
// The worker's shut-down; ends the process.
[[noreturn]] void shutdown_ipc_handler();
