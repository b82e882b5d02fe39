// The last steps of a session: the login program, the logout program that
// waits for the session's end, and the login shell.
#include <err.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "login.h"

// Last: it defines min and max as macros.
#include <roken.h>

namespace {

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int start_login_process() {
    std::optional<std::string> program = login_conf_get_string("login_program");
    if (!program) return 0;
    std::string argv0 = base_name(*program);
    int rc = simple_execle(program->c_str(), argv0.c_str(), static_cast<char *>(nullptr),
                           session_env().terminated());
    if (rc < 0) warn("login process");
    return rc;
}

int start_logout_process() {
    std::optional<std::string> program = login_conf_get_string("logout_program");
    if (!program) return 0;
    pid_t pid = fork();
    if (pid < 0) err(1, "fork");
    if (pid == 0) {
        setpgid(0, 0);
        // The shell's own group must own the terminal, or a job-control
        // shell stops itself waiting for it.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(STDIN_FILENO, getpgrp());
        signal(SIGTTOU, SIG_DFL);
        return 0;
    }
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err(1, "waitpid");
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    }
    // The terminal back to login's group for the logout program.
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    signal(SIGTTOU, SIG_DFL);
    std::string argv0 = base_name(*program);
    execle(program->c_str(), argv0.c_str(), static_cast<char *>(nullptr),
           session_env().terminated());
    err(1, "exec %s", program->c_str());
}

void exec_shell(const char *shell, int is_root) {
    start_login_process();
    start_logout_process();
    char **env = session_env().terminated();
    std::string argv0 = base_name(shell);
    argv0.insert(argv0.begin(), '-');
    execle(shell, argv0.c_str(), static_cast<char *>(nullptr), env);
    if (is_root) {
        warnx("Can't exec %s, trying %s", shell, LOGIN_DEFAULT_SHELL);
        execle(LOGIN_DEFAULT_SHELL, "-sh", static_cast<char *>(nullptr), env);
        err(1, "%s", LOGIN_DEFAULT_SHELL);
    }
    err(1, "%s", shell);
}
