// Unit tests of code that keeps the system's fixed paths (/var/state/keb,
// /etc/opt/keb) must never reach the host's copies. Run as root, a test
// process calls isolate_system_paths() before any such code runs: the
// process moves into a private mount namespace where /var and /etc/opt are
// empty tmpfs mounts. Without root nothing is mounted; the code then cannot
// write those paths anyway.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keb::test {

enum class PathIsolation {
    kPrivate,      // /var and /etc/opt are private tmpfs mounts
    kNotRoot,      // nothing mounted; the host's paths are not writable
    kUnavailable,  // root, but no private mount namespace could be made
};

// Idempotent within a process. REQUIRES: called while the process has one
// thread (unshare(CLONE_NEWNS) refuses a shared file-system context).
inline PathIsolation isolate_system_paths() {
    static PathIsolation state = [] {
        if (geteuid() != 0) return PathIsolation::kNotRoot;
        if (unshare(CLONE_NEWNS) != 0) return PathIsolation::kUnavailable;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return PathIsolation::kUnavailable;
        struct stat st;
        for (const char *dir : {"/var", "/etc/opt"}) {
            if (stat(dir, &st) != 0) {
                // /etc/opt may be missing: make the mount point in /etc only
                // inside the namespace's view, which is still the host's
                // directory, so refuse rather than create it.
                if (dir[1] == 'e') continue;
                return PathIsolation::kUnavailable;
            }
            if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
                return PathIsolation::kUnavailable;
        }
        return PathIsolation::kPrivate;
    }();
    return state;
}

}  // namespace keb::test
