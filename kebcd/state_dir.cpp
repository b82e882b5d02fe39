// The state directory: the cache tables, the request socket and, by
// default, the pid file live there.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kebcd.h"
#include "keb/kebutil.h"
#include "keb/log.h"
#include "supervisor.h"

namespace {

constexpr const char *kCannotCreateDir = "Could not create kebcd state dir: %s, error = %s";
constexpr const char *kCannotStat = "Could not create cache dir %s, error %s";
constexpr const char *kNotADirectory = "kebcd state dir: %s exists but is not a directory";
constexpr const char *kCannotChmod = "chmod error: %s on state directory: %s";
constexpr mode_t kStateDirMode = 0755;

}  // namespace

int create_state_directory(const char *path, mode_t mode) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) {
            keb_log(LOG_CRIT, kCannotStat, path, strerror(errno));
            return 1;
        }
        if (libkeb_file_create_path(path, mode) != 0) {
            keb_log(LOG_CRIT, kCannotCreateDir, path, strerror(errno));
            return 1;
        }
        // The umask may have taken bits away; the mode below is exact.
        if (stat(path, &st) != 0) {
            keb_log(LOG_CRIT, kCannotCreateDir, path, strerror(errno));
            return 1;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        keb_log(LOG_CRIT, kNotADirectory, path);
        return 1;
    }
    if (chmod(path, mode) != 0) {
        keb_log(LOG_CRIT, kCannotChmod, path, strerror(errno));
        return 1;
    }
    return 0;
}

int create_state_directories() { return create_state_directory(KEBCD_STATE_DIR, kStateDirMode); }
