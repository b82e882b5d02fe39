// Tests of code that reads or writes the system's files by their fixed
// names (/etc/passwd, /etc/group, /etc/netgroup, /etc/opt/keb/...) run as
// root in a private mount and UTS namespace: /etc becomes a tmpfs copy of
// the host's whole /etc (so renames onto its files work), and the host name
// is the test's own. The host's /etc is never written.
#pragma once

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace keb::test {

enum class EtcIsolation {
    kPrivate,      // /etc is a private copy, the host name is `hostname`
    kNotRoot,      // nothing done
    kUnavailable,  // root, but the namespace or the copy could not be made
};

// Idempotent within a process (the first call's host name stays).
// REQUIRES: called while the process has one thread.
inline EtcIsolation isolate_etc(const char *hostname) {
    static EtcIsolation state = [hostname] {
        if (geteuid() != 0) return EtcIsolation::kNotRoot;
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) return EtcIsolation::kUnavailable;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return EtcIsolation::kUnavailable;
        if (sethostname(hostname, strlen(hostname)) != 0) return EtcIsolation::kUnavailable;
        char dir[] = "/tmp/keb-etc-XXXXXX";
        if (!mkdtemp(dir)) return EtcIsolation::kUnavailable;
        bool ok = mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0;
        // The copy is made inside the namespace: the host sees an empty
        // directory, removed below.
        ok = ok && system((std::string("cp -a /etc/. ") + dir).c_str()) == 0;
        ok = ok && mount(dir, "/etc", nullptr, MS_MOVE, nullptr) == 0;
        rmdir(dir);
        return ok ? EtcIsolation::kPrivate : EtcIsolation::kUnavailable;
    }();
    return state;
}

// Replaces a file of the private /etc copy.
inline void write_etc_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::trunc) << text;
}

}  // namespace keb::test
