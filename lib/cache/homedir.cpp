#include "homedir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "keb_internal/owners.h"

namespace keb::home {

const char *&skeleton_dir() {
    static const char *dir = "/etc/skel";
    return dir;
}

namespace {

constexpr int kMaxDepth = 64;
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

bool copy_regular(int sfd, int dfd, const char *name, const struct stat &st, uid_t uid, gid_t gid) {
    UniqueFd in(::openat(sfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!in) return false;
    UniqueFd out(::openat(dfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out.get(), buf + off, size_t(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            off += w;
        }
    }
    return ::fchown(out.get(), uid, gid) == 0 && ::fchmod(out.get(), st.st_mode & 0777) == 0;
}

// Copies the entries of sfd into dfd. Directories are created 0700 and get
// their owner and mode once their contents are in.
bool copy_tree(int sfd, int dfd, uid_t uid, gid_t gid, int depth) {
    if (depth > kMaxDepth) return false;
    int dup = ::dup(sfd);
    if (dup < 0) return false;
    UniqueDir dir(::fdopendir(dup));
    if (!dir) {
        ::close(dup);
        return false;
    }
    bool ok = true;
    while (struct dirent *e = ::readdir(dir.get())) {
        const char *name = e->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        struct stat st;
        if (::fstatat(sfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            ok = copy_regular(sfd, dfd, name, st, uid, gid) && ok;
        } else if (S_ISLNK(st.st_mode)) {
            // Links are copied as links, never followed.
            std::vector<char> target(size_t(st.st_size > 0 ? st.st_size : 255) + 2);
            ssize_t n = ::readlinkat(sfd, name, target.data(), target.size());
            if (n < 0 || size_t(n) >= target.size()) {
                ok = false;
                continue;
            }
            target[size_t(n)] = '\0';
            ok = ::symlinkat(target.data(), dfd, name) == 0 &&
                 ::fchownat(dfd, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 && ok;
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(dfd, name, 0700) != 0) {
                ok = false;
                continue;
            }
            UniqueFd sub_src(::openat(sfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            UniqueFd sub_dst(::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub_src || !sub_dst) {
                ok = false;
                continue;
            }
            ok = copy_tree(sub_src.get(), sub_dst.get(), uid, gid, depth + 1) && ok;
            ok = ::fchown(sub_dst.get(), uid, gid) == 0 && ::fchmod(sub_dst.get(), st.st_mode & 0777) == 0 &&
                 ok;
        }
        // Devices, fifos and sockets in a skeleton are not copied.
    }
    return ok;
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
    if (skel)
        copied = copy_tree(skel.get(), dst.get(), uid, gid, 0);
    else if (errno != ENOENT)
        copied = false;

    if (::fchown(dst.get(), uid, gid) != 0) return 1;
    return copied ? 0 : EIO;
}

}  // namespace keb::home
