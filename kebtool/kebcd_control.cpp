// kebcd's reloads and its init script as the directory commands use them.
// The definitions are weak: list (the cache enumerations) and the daemon
// control beside timesync define the full ones, which replace these.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "directory.h"
#include "keb_internal/owners.h"

namespace {

// Seconds a forced reload may take kebcd (mode 2).
constexpr int kForcedTimeout = 35;
// Searched in this order; the first directory that holds the script wins.
const char *const G_kebtool_script_dirs[] = {"/etc/init.d", "/etc/rc.d/init.d"};

// A stream from popen must be closed with pclose, which also waits for the child; fclose would
// leave the process unreaped.
struct PipeCloser {
    void operator()(FILE *f) const { pclose(f); }
};
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

}  // namespace

__attribute__((weak)) int kebtool_listUsersIPC(keb_ctx_t *, int quiet, int mode) {
    kebcache_t *raw = nullptr;
    if (int rc = kebcache_init(&raw, nullptr, mode == 2 ? kForcedTimeout : kebtool::kCacheTimeout)) return rc;
    kebtool::UniqueCache cache(raw);
    kebcache_userinfo ui{};
    // ui is freed after each entry, before the next call fills it again. The loop ends on the
    // first nonzero code. ENOENT marks the normal end of the list, or an empty one, and becomes 0;
    // other codes reach the caller. The end call is made in either case.
    int rc = kebcache_user_get(cache.get(), mode, &ui, nullptr);
    while (rc == 0) {
        if (!quiet) kebcache_userinfo_print(stdout, &ui, 0);
        kebcache_userinfo_free(&ui);
        rc = kebcache_user_get_next(cache.get(), &ui);
    }
    kebcache_user_get_end(cache.get());
    return rc == ENOENT ? 0 : rc;
}

__attribute__((weak)) int kebtool_listGroupsIPC(keb_ctx_t *, int quiet, int mode) {
    kebcache_t *raw = nullptr;
    if (int rc = kebcache_init(&raw, nullptr, mode == 2 ? kForcedTimeout : kebtool::kCacheTimeout)) {
        SAY(stderr, "Could not initialize keb cache.\n");
        return rc;
    }
    kebtool::UniqueCache cache(raw);
    kebcache_groupinfo gi{};
    // The same walk as for users, except that gi is handed back to each next call and freed once,
    // after the enumeration has ended.
    int rc = kebcache_group_get(cache.get(), mode, &gi, nullptr);
    while (rc == 0) {
        if (!quiet) kebcache_groupinfo_print(stdout, &gi, 0);
        rc = kebcache_group_get_next(cache.get(), &gi);
    }
    kebcache_group_get_end(cache.get());
    kebcache_groupinfo_free(&gi);
    return rc == ENOENT ? 0 : rc;
}

// Writes *running only when a line matches, so the caller must set it to 0 first. ps -e lists
// command names without their arguments, so grep does not find itself. A command that would be cut
// off is not run.
__attribute__((weak)) int daemon_is_running(const char *name, int *running) {
    char command[1024];
    if (std::snprintf(command, sizeof command, "ps -e | grep %s", name) >= int(sizeof command)) return ENOMEM;
    UniquePipe p(popen(command, "r"));
    if (!p) return errno;
    char line[512];
    if (std::fgets(line, sizeof line, p.get())) *running = 1;
    return 0;
}

__attribute__((weak)) int daemon_control(const char *name, const char *action, int echo) {
    std::string script;
    for (const char *dir : G_kebtool_script_dirs) {
        struct stat st;
        std::string path = std::string(dir) + "/" + name;
        if (stat(path.c_str(), &st) == 0) {
            script = path;
            break;
        }
    }
    if (script.empty()) return ENOENT;
    UniquePipe p(popen((script + " " + action).c_str(), "r"));
    if (!p) return errno;
    char line[512];
    // The output is read to its end even when it is not shown, so the script is not killed by
    // writing to a closed pipe. A return of 0 says that the script was found and launched; its
    // exit status is not passed on.
    while (std::fgets(line, sizeof line, p.get()))
        if (echo) std::fputs(line, stdout);
    return 0;
}
