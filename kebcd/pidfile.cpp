// The pid file: whether a kebcd already runs, and writing the supervisor's id.
//
// The state directory belongs to the run-as user once the worker has run, so
// whatever lies at the pid file's path may have been planted there by that
// user: it is never followed as a link, must be a regular file of its own,
// and is chowned through its descriptor, or a link could hand /etc/shadow to
// the daemon user.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "keb/log.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"
#include "supervisor.h"

namespace {

constexpr const char *kCannotCreate = "could not create pidfile %s, err = %s";
constexpr const char *kNoSuchUser = "could not chown pid file: %s, user: %sdoes not exist";
constexpr const char *kCannotChown = "could not chown pidfile: %s to daemon user, err = %s";
// A pid file holds at most this many characters (a pid_t and a newline).
constexpr size_t kPidFileMax = 16;

// O_NONBLOCK: a fifo planted there must not hold the open.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

const char *not_own_regular_file(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_nlink != 1) return "the file has other links";
    return nullptr;
}

}  // namespace

int process_exists_pid(pid_t pid) {
    if (pid <= 0) return 0;
    if (kill(pid, 0) == 0) return 1;
    return errno == ESRCH ? 0 : 1;
}

bool read_pid_file(const char *path, pid_t *pid) {
    if (!path || !pid) return false;
    keb::UniqueFd fd(open(path, O_RDONLY | kOpenFlags));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[kPidFileMax + 1];
    ssize_t n;
    do n = read(fd.get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || size_t(n) > kPidFileMax) return false;
    if (buf[n - 1] == '\n') --n;
    buf[n] = '\0';
    pid_t v = 0;
    if (!keb::parse_decimal(buf, v) || v <= 0) return false;
    *pid = v;
    return true;
}

int isdaemonrunning(const char *pidfile) {
    pid_t pid;
    return read_pid_file(pidfile, &pid) ? process_exists_pid(pid) : 0;
}

bool write_pid_file(const char *path, pid_t pid, const char *user) {
    mode_t old_umask = umask(022);
    keb::ScopeExit restore([&] { umask(old_umask); });
    keb::UniqueFd fd(open(path, O_WRONLY | O_CREAT | kOpenFlags, 0644));
    if (!fd) {
        keb_log(LOG_ERR, kCannotCreate, path, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        keb_log(LOG_ERR, kCannotCreate, path, strerror(errno));
        return false;
    }
    if (const char *why = not_own_regular_file(st)) {
        keb_log(LOG_ERR, kCannotCreate, path, why);
        return false;
    }
    std::string text = std::to_string(pid);
    if (ftruncate(fd.get(), 0) != 0 ||
        write(fd.get(), text.data(), text.size()) != ssize_t(text.size())) {
        keb_log(LOG_ERR, kCannotCreate, path, strerror(errno));
        return false;
    }
    if (user && *user) {
        struct passwd *pw = getpwnam(user);
        if (!pw)
            keb_log(LOG_ERR, kNoSuchUser, path, user);
        else if (fchown(fd.get(), pw->pw_uid, pw->pw_gid) != 0)
            keb_log(LOG_ERR, kCannotChown, path, strerror(errno));
    }
    return true;
}
