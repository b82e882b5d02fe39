// The signal handlers only set flags: the loops that read them log and shut
// down, and long work checks them between records, so that a SIGTERM never
// cuts a table write in half.
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "kebcd.h"
#include "keb/ipc.h"
#include "supervisor.h"

void signal_handler(int sig) {
    switch (sig) {
    case SIGHUP:
        G_sighup = 1;
        break;
    case SIGTERM:
        G_sigterm = 1;
        break;
    case SIGSEGV:
        // Nothing here may take a lock or allocate: the state the fault left
        // is unknown. The worker's socket goes, so that clients fall back to
        // the cache at once; the supervisor forks a new worker.
        if (G_ipc_handler) unlink(KEBCACHE_IPC_SOCKET_PATH);
        _exit(1);
    default:  // SIGPIPE: the write fails with EPIPE instead; SIGTRAP
        break;
    }
}

void setup_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait returns EINTR and its loop reads the flags
    for (int sig : {SIGHUP, SIGTERM, SIGSEGV, SIGPIPE, SIGTRAP}) sigaction(sig, &sa, nullptr);
}
