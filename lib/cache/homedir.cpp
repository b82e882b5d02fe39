#include "homedir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "files.h"
#include "keb_internal/owners.h"

namespace keb::home {

const char *&skeleton_dir() {
    static const char *dir = "/etc/skel";
    return dir;
}

namespace {

constexpr mode_t kParentMode = 0755;

bool path_is_acceptable(const char *p) {
    if (!p || p[0] != '/') return false;
    std::string_view s(p);
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        if (s.substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    return true;
}

// mkdir -p of the parents, each new one root's with mode 0755.
bool make_parents(const std::string &path) {
    size_t pos = 1;
    while ((pos = path.find('/', pos)) != std::string::npos) {
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), kParentMode) == 0)
            (void)::chmod(part.c_str(), kParentMode);  // past the umask
        else if (errno != EEXIST)
            return false;
        ++pos;
    }
    return true;
}

}  // namespace

int create(const char *home, uid_t uid, gid_t gid) {
    if (!path_is_acceptable(home)) return 1;
    struct stat st;
    if (::lstat(home, &st) == 0 || errno != ENOENT) return EEXIST;

    std::string path(home);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!make_parents(path)) return 1;
    if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST ? EEXIST : 1;
    UniqueFd dst(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst) return 1;
    // mkdir's mode went through the umask; the directory is root's 0700 until
    // the copy is done.
    if (::fchmod(dst.get(), 0700) != 0) return 1;

    bool copied = true;
    UniqueFd skel(::open(skeleton_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (skel) {
        files::TreeCopy how;
        how.uid = uid;
        how.gid = gid;
        how.keep_links = true;  // links are copied as links, never followed
        how.mode_bits = 0777;   // no set-id or sticky bit is handed to the user
        how.fresh = true;       // the home is new and root's until the end
        how.max_link = PATH_MAX;
        copied = files::copy_tree(skel.get(), dst.get(), how);
    } else if (errno != ENOENT) {
        copied = false;
    }

    if (::fchown(dst.get(), uid, gid) != 0) return 1;
    return copied ? 0 : EIO;
}

}  // namespace keb::home
