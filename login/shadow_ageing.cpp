// Password ageing of local accounts: an expired password is changed with
// the system's passwd program before the session starts.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "login.h"

namespace {

constexpr long kSecondsPerDay = 86400;

// Runs the passwd program for the user; true when it exited with 0.
bool change_passwd(const struct passwd *entry, const char *program) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fputs("fork /bin/passwd", stdout);
        fflush(stdout);
        exit(1);
    }
    if (pid == 0) {
        execlp(program, "passwd", entry->pw_name, static_cast<char *>(nullptr));
        _exit(1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int check_shadow_with(const struct passwd *entry, const struct spwd *shadow,
                      const char *passwd_program, std::time_t now) {
    if (!shadow || shadow->sp_max <= 0) return 0;
    long today = static_cast<long>(now / kSecondsPerDay);
    if (today < shadow->sp_lstchg + shadow->sp_max) return 0;
    fputs("Your password has expired. Choose a new one.\n", stdout);
    fflush(stdout);
    // Going on with the old password after a failed change would let an
    // expired password keep working.
    return change_passwd(entry, passwd_program) ? 0 : 1;
}

int check_shadow(const struct passwd *entry, const struct spwd *shadow) {
    return check_shadow_with(entry, shadow, LOGIN_PASSWD_PROGRAM, std::time(nullptr));
}
