// kebcd, the cache daemon: start-up checks, then the supervisor.
#include <roken.h>
#include <unistd.h>

#include <cstdio>

#include "kebcd.h"
#include "keb/log.h"
#include "supervisor.h"

namespace {

constexpr const char *kVersion = "kebcd from %s\n";
constexpr const char *kNotRoot = "ERROR: kebcd must be started by the superuser\n";
constexpr const char *kRunning = "ERROR: according to %s kebcd appears to be running already\n";
constexpr const char *kNoLogging =
    "ERROR: kebcd could not initialize logging via syslog or log file\n";
constexpr const char *kNoStateDir =
    "ERROR: Could not create state directories in %s. Check syslog for details.\n";
constexpr const char *kNoDaemon = "ERROR: Could not start kebcd in daemon mode.\n";
constexpr const char *kTimesyncOff =
    "The kebcd time-sync interval is set to 0. kebcd will not syncronize time.";
constexpr const char *kDisconnected =
    "defaulting into disconnected mode until timesync and network resolving is complete.";

// Prints to stderr and returns 1, so main can hand the result straight back as its exit status. A
// format without %s ignores arg, so the default null is never read.
int fail(const char *format, const char *arg = nullptr) {
    std::fprintf(stderr, format, arg);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    G_sigterm = 0;
    setprogname(argv[0]);
    if (commandline(argc, argv) != 0) return 1;
    // Answered before the root check, so an ordinary user can ask for the version too.
    if (G_kebcd_version) {
        std::printf(kVersion, KEBCD_VERSION_TEXT);
        return 0;
    }
    const kebcd_cmdline &cl = G_kebcd_cmdline;
    if (getuid() != 0) return fail(kNotRoot);
    // Must come before daemonize, which writes the new id into the same pid file: checked
    // afterwards, the file would name this very start and not an earlier kebcd.
    if (isdaemonrunning(cl.pidfile)) return fail(kRunning, cl.pidfile);
    if (keb_log_init(cl.logname, cl.debug, 1, 0) != 0) return fail(kNoLogging);
    if (create_state_directories() != 0) return fail(kNoStateDir, KEBCD_STATE_DIR);
    // Without -d the parent exits inside this call, and what follows runs in the detached child,
    // whose stderr goes to /dev/null. Messages from here on therefore go through keb_log.
    if (daemonize(cl.debug, cl.pidfile, cl.user) != 0) return fail(kNoDaemon);
    setup_signal_handlers();
    if (cl.timesync_interval <= 0) keb_log(LOG_INFO, kTimesyncOff);
    keb_log(LOG_NOTICE, kDisconnected);
    supervise();
}
