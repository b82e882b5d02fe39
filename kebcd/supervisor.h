// kebcd's process side: the command line, the start-up checks, detaching and
// the pid file, the signal handlers, and the supervisor that keeps the clock
// in step and one worker alive.
#pragma once

#include <sys/types.h>

#include <cstdint>

// "kebcd from %s\n" names this.
inline constexpr const char *KEBCD_VERSION_TEXT = "KEB 2.1.1";

// Set by -v (commandline).
extern int G_kebcd_version;

// Fills G_kebcd_cmdline: built-in defaults, then the [kebcd] keys of keb.conf
// (through a Kerberos context that reads it), then the options. An update
// interval of 0 becomes 1. Returns 0, or 1 after printing the usage (-h, an
// unknown option, a number that is not a whole decimal int).
int commandline(int argc, char **argv);

// 1 when process pid exists (kill(pid, 0) succeeds or fails other than with
// ESRCH); 0 for it gone and for pid <= 0, which kill would take as a group.
int process_exists_pid(pid_t pid);
// Reads a pid file: a regular file (a symbolic link is not followed) holding
// a positive decimal process id and at most one newline. True and *pid set
// when it does.
bool read_pid_file(const char *path, pid_t *pid);
// 1 when the pid file names a live process, else 0 (also for a NULL path,
// a missing or malformed pid file).
int isdaemonrunning(const char *pidfile);

// Creates path (and its ancestors) with mode when missing; an existing
// directory gets mode. 0, or 1 after logging why not (not a directory, stat,
// mkdir or chmod failure).
int create_state_directory(const char *path, mode_t mode);
// The state directory /var/state/keb/kebcd, mode 0755. 0 or 1.
int create_state_directories();

// Writes pid as "%i" into the pid file, opened without following a symbolic
// link and only when it is a regular file of one link, then gives it to
// user (when not empty) through its descriptor. Failures are logged at level
// 3 and do not stop the start. Returns true when the file was written.
bool write_pid_file(const char *path, pid_t pid, const char *user);

// Without debug: forks; the parent writes the child's id into the pid file
// and exits 0, the child starts a new session with /dev/null as standard
// input, output and error. With debug: writes the own id. Both then chdir
// to "/". Returns 0, or -1 when the fork fails.
int daemonize(int debug, const char *pidfile, const char *user);

// SIGHUP, SIGTERM, SIGSEGV, SIGPIPE and SIGTRAP to signal_handler, without
// SA_RESTART so that a wait returns EINTR and its loop reads the flags.
void setup_signal_handlers();
// Sets G_sighup or G_sigterm and returns; SIGPIPE and SIGTRAP are ignored.
// SIGSEGV ends the process at once with async-signal-safe calls only (the
// worker removes its request socket first), exit status 1.
void signal_handler(int sig);

// When the next clock synchronisation is due, on CLOCK_MONOTONIC in
// milliseconds: the first at once, then every interval. An interval of 0 or
// fewer hours, or a turn_off(), means never again.
class TimesyncSchedule {
public:
    explicit TimesyncSchedule(int hours);
    bool on() const { return on_; }
    void turn_off() { on_ = false; }
    bool due(int64_t now_ms) const { return on_ && (!ran_ || now_ms >= next_ms_); }
    void ran(int64_t now_ms) {
        ran_ = true;
        next_ms_ = now_ms + interval_ms_;
    }

private:
    int64_t interval_ms_;
    int64_t next_ms_ = 0;
    bool on_;
    bool ran_ = false;
};

// True when the worker is gone: reaped now, or none to wait for (pid <= 0
// before the first fork; ECHILD). kill(pid, 0) is not asked: after a reap
// the id may already belong to another process, and the host would be left
// without a worker.
bool worker_gone(pid_t worker);

// One SNTP synchronisation with the first KDC of the default realm; logs
// the outcome once the clock was to be set, nothing when no time came.
void synchronize_time();

// The supervisor loop (after setup_signal_handlers); never returns.
[[noreturn]] void supervise();

// Stops and reaps the worker, removes the pid file (once written by this
// process), logs "kebcd parent process exiting" and exits with status.
[[noreturn]] void shutdown_parent_process(int status);
