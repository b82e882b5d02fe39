// The worker gives up root before it reads a request from any local user.
// Every step fails closed: a worker that cannot become the run-as user
// ends (the supervisor forks another one later) instead of serving as root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kebcd.h"
#include "keb/kebutil.h"
#include "keb/log.h"
#include "worker.h"

namespace {

// The host keytab goes to the run-as user's group, readable by it: the
// worker authenticates as the computer account from it. A missing keytab
// is no failure (the worker then stays disconnected). The file is opened
// without following a link, so that the change lands on the keytab itself.
int share_keytab(gid_t gid) {
    int fd = open(KEBCD_HOST_KEYTAB, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        int err = errno;
        keb_log(2, "could not open keytab %s, err = %s", KEBCD_HOST_KEYTAB, strerror(err));
        return err;
    }
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        rc = errno ? errno : EINVAL;
        keb_log(2, "keytab %s is not a regular file", KEBCD_HOST_KEYTAB);
    } else if (fchown(fd, (uid_t)-1, gid) != 0 || fchmod(fd, 0640) != 0) {
        rc = errno;
        keb_log(2, "could not give keytab %s to the daemon group, err = %s", KEBCD_HOST_KEYTAB,
                strerror(rc));
    }
    close(fd);
    return rc;
}

}  // namespace

int drop_privileges(const char *user) {
    // -d, and a run-as user named empty on purpose, keep root.
    if (!user || !*user) return 0;
    errno = 0;
    struct passwd *pw = getpwnam(user);
    if (!pw) {
        keb_log(2, "run-as user %s does not exist; the worker will not run as root", user);
        return ENOENT;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // A run-as user of uid 0 fails the check at the end: only -d and an
    // empty name keep root.
    if (int rc = libkeb_chown(KEBCD_STATE_DIR, uid, gid, 1)) {
        int err = rc > 0 ? rc : EPERM;
        keb_log(2, "could not chown state dir: %s, err = %s", KEBCD_STATE_DIR, strerror(err));
        return err;
    }
    if (int rc = share_keytab(gid)) return rc;
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        int err = errno;
        keb_log(2, "could not become user %s, err = %s", user, strerror(err));
        return err ? err : EPERM;
    }
    // A drop that left a way back is none.
    if (setuid(0) == 0 || geteuid() == 0 || getegid() != gid) {
        keb_log(2, "the worker could regain root after becoming %s", user);
        return EPERM;
    }
    return 0;
}
