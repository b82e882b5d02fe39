// configure man / unconfigure man: the product's manual pages on the
// system-wide manual search path, through the MANPATH script that fits the
// manual configuration file this system has.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "run_program.h"

namespace {

constexpr const char *kScriptDir = "/opt/keb/libexec";
constexpr const char *kManDir = "/opt/keb/man";
constexpr int kScriptTimeout = 60;

// Tried in this order; the first file the process may write picks the script.
constexpr struct {
    const char *file;
    const char *script;
} kManConfigs[] = {
    {"/etc/man.config", "man.configure.linux.redhat"},
    {"/etc/manpath.config", "man.configure.linux.suse"},
    {"/etc/default/man", "man.configure.zorv"},
};

// Runs the script with the action. Returns 0 when it ran to its end (its
// exit status in *status, 128 + N for signal N), else -1 with errno set.
int runScript(const char *script, const char *action, int *status) {
    std::string path = std::string(kScriptDir) + "/" + script;
    if (eaccess(path.c_str(), X_OK) != 0) {
        errno = ENOENT;
        return -1;
    }
    kebtool::ProgramRun run = kebtool::run_program(path, {path, action}, kScriptTimeout);
    if (run.error != 0) {
        errno = run.error;
        return -1;
    }
    if (run.timed_out) {
        errno = ETIMEDOUT;
        return -1;
    }
    *status = run.status;
    return 0;
}

}  // namespace

int doConfigMan(keb_ctx_t *, int, char **, int quiet, int configure) {
    const char *action = configure ? "configure" : "unconfigure";
    for (const auto &config : kManConfigs) {
        // The effective uid decides, as for every root check of kebtool.
        if (eaccess(config.file, W_OK) != 0) continue;
        int status = 0;
        int rc = runScript(config.script, action, &status);
        if (rc == 0 && status == 0) return 0;
        if (!quiet) {
            std::string why =
                rc != 0 ? strerror(errno) : "script exit status " + std::to_string(status);
            std::fprintf(stderr, "%s global MANPATH failed on file %s, error = %s.\n",
                         configure ? "Configuring" : "Unconfiguring", config.file, why.c_str());
            std::fflush(stderr);
        }
        return rc != 0 ? -1 : 1;
    }
    if (configure && !quiet) {
        std::fprintf(stderr,
                     "This system does not support a system wide global manpath.\n"
                     "You will need to set your MANPATH environment variable to %s,\n"
                     "or use \"man -M %s <manpage>\" to view KEB man pages.\n",
                     kManDir, kManDir);
        std::fflush(stderr);
    }
    return 0;
}
