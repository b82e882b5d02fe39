// Whether the cache daemon runs, and starting and stopping it through its
// init script.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"
#include "run_program.h"

namespace {

constexpr const char *kScriptDirs[] = {"/etc/init.d", "/etc/rc.d/init.d"};

// kebcd writes its pid file in its state directory; the path is kebcd's
// default (kebcd -p can move it, the init script does not).
constexpr const char *kPidFile = "/var/state/keb/kebcd/.kebcd.pid";

// The pid file holds the decimal process id, with or without a newline.
bool readPid(pid_t &pid) {
    keb::UniqueFile f(std::fopen(kPidFile, "re"));
    if (!f) return false;
    char line[32] = {};
    if (!std::fgets(line, sizeof line, f.get())) return false;
    line[strcspn(line, "\n")] = '\0';
    // 0 and negative numbers would make kill() signal process groups.
    return keb::parse_decimal(line, pid) && pid > 0;
}

}  // namespace

int kebtool_init_script_timeout = 60;

int daemon_is_running(const char *name, int *running) {
    if (!name || !running || strcmp(name, KEBTOOL_DAEMON_NAME) != 0) return EINVAL;
    pid_t pid;
    if (!readPid(pid)) return 0;
    // EPERM: the process lives under another user.
    if (kill(pid, 0) == 0 || errno == EPERM) *running = 1;
    return 0;
}

int daemon_control(const char *name, const char *action, int echo) {
    if (!name || !action || !*name || strchr(name, '/')) return EINVAL;
    std::string script;
    struct stat st;
    for (const char *dir : kScriptDirs) {
        std::string path = std::string(dir) + "/" + name;
        if (stat(path.c_str(), &st) == 0) {
            script = path;
            break;
        }
    }
    if (script.empty()) return ENOENT;

    kebtool::ProgramRun run =
        kebtool::run_program(script, {script, action}, kebtool_init_script_timeout);
    if (run.error != 0) {
        std::fprintf(stderr, "Could not run %s %s: %s\n", script.c_str(), action,
                     strerror(run.error));
        std::fflush(stderr);
        return run.error;
    }
    if (echo && !run.output.empty()) {
        std::fputs(run.output.c_str(), stdout);
        if (run.output.back() != '\n') std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    if (run.timed_out) {
        std::fprintf(stderr, "%s %s did not finish within %d seconds and was stopped.\n",
                     script.c_str(), action, kebtool_init_script_timeout);
    } else if (run.status != 0) {
        std::fprintf(stderr, "%s %s failed with exit status %d.\n", script.c_str(), action,
                     run.status);
    } else {
        return 0;
    }
    if (!echo && !run.output.empty()) {
        std::fputs(run.output.c_str(), stderr);
        if (run.output.back() != '\n') std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    return run.timed_out ? ETIMEDOUT : EIO;
}
