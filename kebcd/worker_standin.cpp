// A minimal worker until the real one is linked in: it only waits for
// SIGTERM. Both definitions are weak, so the worker's own definitions replace
// them without this file being touched.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "kebcd.h"
#include "keb/log.h"

__attribute__((weak)) void shutdown_ipc_handler() {
    keb_log(LOG_INFO, "kebcd ipc handler exiting");
    keb_log_deinit();
    std::exit(0);
}

__attribute__((weak)) pid_t fork_ipc_handler_process(int do_fork, const char *user) {
    if (do_fork) {
        pid_t pid = fork();
        if (pid != 0) return pid;  // the supervisor, or -1
    }
    G_ipc_handler = 1;
    sigset_t wake, old;
    sigemptyset(&wake);
    sigaddset(&wake, SIGTERM);
    sigaddset(&wake, SIGHUP);
    sigprocmask(SIG_BLOCK, &wake, &old);
    while (!G_sigterm) {
        G_sighup = 0;
        sigsuspend(&old);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    keb_log(LOG_INFO, "got SIGTERM, shutting down...");
    shutdown_ipc_handler();
}
