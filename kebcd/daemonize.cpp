// Detaching from the terminal and recording the supervisor's id.
#include <fcntl.h>
#include <unistd.h>

#include "supervisor.h"

int daemonize(int debug, const char *pidfile, const char *user) {
    pid_t child = debug ? getpid() : fork();
    if (child < 0) return -1;
    if (debug || child > 0) {
        // The parent writes the child's id before it exits, so that whoever
        // started kebcd finds the pid file once the start has returned. It
        // names the process that stays: the supervisor.
        write_pid_file(pidfile, child, user);
        if (!debug) _exit(0);
    } else {
        setsid();
        close(STDIN_FILENO);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            if (null > STDERR_FILENO) close(null);
        }
    }
    return chdir("/") == 0 ? 0 : -1;
}
