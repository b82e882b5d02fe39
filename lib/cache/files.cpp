// Copying files and trees, creating and emptying directories, changing
// owners, the access check and scrubbing a file.
//
// These run as root on trees that another user can write (home directories,
// the daemon's state directory). The walks therefore go from directory
// descriptor to directory descriptor (openat, fdopendir, unlinkat,
// fchownat) and never follow a symbolic link, so that a link or a renamed
// directory planted during the walk cannot send it elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files.h"
#include "keb/kebutil.h"
#include "keb_internal/boundary.h"
#include "keb_internal/owners.h"

namespace {

using keb::UniqueDir;
using keb::UniqueFd;

// Deeper trees are not walked: every level holds a descriptor.
constexpr int kMaxDepth = 256;
constexpr size_t kCopyChunk = 4096;
constexpr size_t kScrubChunk = 128;
// Longest symbolic link target that is copied (never cut).
constexpr size_t kMaxLinkTarget = 255;

int errno_or(int fallback) { return errno ? errno : fallback; }

bool is_dot(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Copies everything readable from in to out. 0 or errno.
int copy_bytes(int in, int out) {
    char buf[kCopyChunk];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_or(EIO);
        }
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno_or(EIO);
            }
            done += w;
        }
    }
}

// Copies the open file `in` to `name` in directory dirfd (truncated when it
// exists, or made only when it does not with `fresh`; never through a
// symbolic link), then sets owner and mode. A destination that could not be
// completed is removed. 0 or 1.
int copy_into(int in, int dirfd, const char *name, mode_t mode, uid_t uid, gid_t gid,
              bool fresh = false) {
    // O_NONBLOCK: a FIFO in dst's place must not hang the copy waiting for a
    // reader; whatever is there and is no regular file is left alone.
    const int flags =
        O_WRONLY | O_CREAT | (fresh ? O_EXCL : O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::openat(dirfd, name, flags, 0600);
    if (fd < 0) return 1;
    UniqueFd out(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    // The owner before the mode: a change of owner clears set-id bits.
    if (copy_bytes(in, fd) != 0 || ::fchown(fd, uid, gid) != 0 || ::fchmod(fd, mode & 07777) != 0 ||
        ::close(out.release()) != 0) {
        ::unlinkat(dirfd, name, 0);
        return 1;
    }
    return 0;
}

// Splits a path into the directory (opened) and its last component.
int open_parent(const char *path, UniqueFd &dir, std::string &base) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    base = slash == std::string::npos ? p : p.substr(slash + 1);
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_or(EIO);
    dir.reset(fd);
    return 0;
}

int copy_file_at(const char *src, const char *dst, mode_t mode, uid_t uid, gid_t gid) {
    // O_NONBLOCK: a FIFO in src's place must not hang the copy.
    int in = ::open(src, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return 1;
    UniqueFd src_fd(in);
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return 1;
    UniqueFd dir;
    std::string base;
    if (open_parent(dst, dir, base) != 0 || base.empty()) return 1;
    return copy_into(in, dir.get(), base.c_str(), mode, uid, gid);
}

// Reads a link's target into buf (NUL-terminated); kTooLong for one longer
// than max (a cut target would name another file).
enum class Link { kOk, kUnreadable, kTooLong };
using LinkBuffer = char[PATH_MAX + 1];
Link read_link(int dirfd, const char *name, LinkBuffer &buf, size_t max = kMaxLinkTarget) {
    ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
    if (n < 0) return Link::kUnreadable;
    if (size_t(n) > max || size_t(n) >= sizeof buf) return Link::kTooLong;
    buf[n] = '\0';
    return Link::kOk;
}

// Makes `name` in dst a link with the target of `name` in src, owned by the
// copy's owner.
bool copy_link(int src, int dst, const char *name, const keb::files::TreeCopy &how) {
    LinkBuffer target;
    return read_link(src, name, target, how.max_link) == Link::kOk &&
           ::symlinkat(target, dst, name) == 0 &&
           ::fchownat(dst, name, how.uid, how.gid, AT_SYMLINK_NOFOLLOW) == 0;
}

bool copy_tree(int src, int dst, const keb::files::TreeCopy &how, int depth);

// A stream over the entries of the directory open on fd, through a
// duplicate: the walk keeps fd for its *at calls. NULL (errno set) when
// none can be made.
UniqueDir dir_stream(int fd) {
    UniqueFd dup(::dup(fd));
    if (!dup) return nullptr;
    UniqueDir dir(::fdopendir(dup.get()));
    if (dir) dup.release();
    return dir;
}

// Opens what the link `name` in dirfd names, resolved beneath dirfd only: a
// link that the tree's owner planted towards a file outside it (another
// user's, /etc/shadow) is not followed. -1 for anything else.
int open_link_beneath(int dirfd, const char *name) {
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return int(fd);
}

// One entry of a directory copy; false when it should have been copied and
// was not.
bool copy_entry(int src, int dst, const char *name, const keb::files::TreeCopy &how, int depth) {
    struct stat st;
    if (::fstatat(src, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const mode_t mode = st.st_mode & how.mode_bits;
    if (S_ISLNK(st.st_mode) && how.keep_links) return copy_link(src, dst, name, how);
    if (S_ISLNK(st.st_mode)) {
        // Copied as the file it names, when that is a regular file inside
        // the directory; a link to a directory is never walked (two links
        // to "." would make the copy grow without end).
        int in = open_link_beneath(src, name);
        if (in < 0) return true;
        UniqueFd owner(in);
        struct stat named;
        if (::fstat(in, &named) != 0) return false;
        if (!S_ISREG(named.st_mode)) return true;
        return copy_into(in, dst, name, named.st_mode & how.mode_bits, how.uid, how.gid,
                         how.fresh) == 0;
    }
    if (S_ISREG(st.st_mode)) {
        int in = ::openat(src, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (in < 0) return false;
        UniqueFd owner(in);
        return copy_into(in, dst, name, mode, how.uid, how.gid, how.fresh) == 0;
    }
    if (!S_ISDIR(st.st_mode)) return true;  // devices, FIFOs and sockets are not copied
    // Made private first and handed over once its contents are in.
    if (::mkdirat(dst, name, 0700) != 0 && errno != EEXIST) return false;
    int d = ::openat(dst, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) return false;
    UniqueFd to(d);
    bool ok = true;
    if (how.recurse) {
        int s = depth < kMaxDepth
                    ? ::openat(src, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)
                    : -1;
        UniqueFd from(s);
        ok = s >= 0 && copy_tree(s, d, how, depth + 1);
    }
    return ::fchown(d, how.uid, how.gid) == 0 && ::fchmod(d, mode) == 0 && ok;
}

bool copy_tree(int src, int dst, const keb::files::TreeCopy &how, int depth) {
    UniqueDir dir = dir_stream(src);
    if (!dir) return false;
    bool ok = true;
    while (struct dirent *e = ::readdir(dir.get())) {
        if (is_dot(e->d_name)) continue;
        ok = copy_entry(src, dst, e->d_name, how, depth) && ok;
    }
    return ok;
}

// Removes everything below the directory open on fd; failures are ignored.
void clear_tree(int fd, int depth) {
    UniqueDir dir = dir_stream(fd);
    if (!dir) return;
    while (struct dirent *e = ::readdir(dir.get())) {
        if (is_dot(e->d_name)) continue;
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < kMaxDepth) {
                int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    UniqueFd owner(sub);
                    clear_tree(sub, depth + 1);
                }
            }
            ::unlinkat(fd, e->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, e->d_name, 0);
        }
    }
}

// Gives every entry below the directory open on fd the owner; the first
// failure ends the walk with its errno.
int chown_tree(int fd, uid_t uid, gid_t gid, int depth) {
    if (depth >= kMaxDepth) return ELOOP;
    errno = 0;
    UniqueDir dir = dir_stream(fd);
    if (!dir) return errno_or(EIO);
    for (;;) {
        errno = 0;
        struct dirent *e = ::readdir(dir.get());
        if (!e) return errno;
        if (is_dot(e->d_name)) continue;
        // The entry is held while it is looked at and changed, so that a
        // name swapped in between cannot receive the owner. A file with
        // another link may have that name outside the tree (a user who owns
        // the tree can link any file of the file system into it): it is
        // left as it is.
        int efd = ::openat(fd, e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (efd < 0) return errno_or(EIO);
        UniqueFd entry(efd);
        struct stat st;
        if (::fstat(efd, &st) != 0) return errno_or(EIO);
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) continue;
        if (::fchownat(efd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            return errno_or(EIO);
        if (!S_ISDIR(st.st_mode)) continue;
        int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return errno_or(EIO);
        UniqueFd owner(sub);
        struct stat sst;
        if (::fstat(sub, &sst) != 0 || sst.st_dev != st.st_dev || sst.st_ino != st.st_ino)
            return EIO;
        if (int r = chown_tree(sub, uid, gid, depth + 1)) return r;
    }
}

}  // namespace

bool keb::files::copy_tree(int src, int dst, const TreeCopy &how) {
    return ::copy_tree(src, dst, how, 0);
}

namespace {

std::string join(const char *parent, const char *name) {
    std::string p(parent);
    if (p.empty() || p.back() != '/') p += '/';
    return p + name;
}

}  // namespace

extern "C" {

KEB_EXPORT int libkeb_file_copy_file(const char *src, const char *dst, mode_t mode, uid_t uid,
                                     gid_t gid) {
    if (!src || !dst) return 1;
    return keb::guard_with(1, 1, [&] { return copy_file_at(src, dst, mode, uid, gid); });
}

KEB_EXPORT int libkeb_file_copy_symlink(const char *link, const char *dst, mode_t mode, uid_t uid,
                                        gid_t gid, int keep_link) {
    if (!link || !dst) return 1;
    LinkBuffer target;
    switch (read_link(AT_FDCWD, link, target)) {
    case Link::kUnreadable:
        return 0;
    case Link::kTooLong:
        return 1;
    case Link::kOk:
        break;
    }
    if (keep_link) {
        if (::symlink(target, dst) != 0) return 1;
        return ::fchownat(AT_FDCWD, dst, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : 1;
    }
    return keb::guard_with(1, 1, [&] {
        // A relative target names a file beside the link.
        std::string file = target;
        if (target[0] != '/') {
            std::string l(link);
            size_t slash = l.rfind('/');
            if (slash != std::string::npos) file = l.substr(0, slash + 1) + target;
        }
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) return 1;
        return copy_file_at(file.c_str(), dst, st.st_mode, uid, gid);
    });
}

KEB_EXPORT int libkeb_file_is_special_dir(const char *name) {
    if (!name) return 0;
    if (is_dot(name)) return 1;
    if (name[0] != '/') return 0;
    const char *last = std::strrchr(name, '/') + 1;
    return *last && is_dot(last) ? 1 : 0;
}

KEB_EXPORT int libkeb_file_copy_dir_contents(const char *src, const char *dst, uid_t uid, gid_t gid,
                                             int recurse, int keep_links) {
    if (!src || !dst) return 1;
    int s = ::open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s < 0) return 1;
    UniqueFd from(s);
    int d = ::open(dst, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) return 1;
    UniqueFd to(d);
    keb::files::TreeCopy how;
    how.uid = uid;
    how.gid = gid;
    how.recurse = recurse != 0;
    how.keep_links = keep_links != 0;
    // Entries that fail are skipped; only a source that cannot be read fails.
    (void)keb::files::copy_tree(s, d, how);
    return 0;
}

KEB_EXPORT int libkeb_file_create_directory(const char *parent, const char *name, mode_t mode) {
    if (!parent || !name) return 1;
    struct stat st;
    if (::stat(parent, &st) != 0) {
        if (errno != ENOENT) return 1;
        if (libkeb_file_create_path(parent, mode) != 0) return 1;
    }
    return keb::guard([&] {
        const std::string path = join(parent, name);
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) return 0;
        if (errno != ENOENT) return 1;
        mode_t old = ::umask(0);
        int r = ::mkdir(path.c_str(), mode);
        int e = errno;
        ::umask(old);
        return r == 0 || e == EEXIST ? 0 : 1;
    });
}

KEB_EXPORT int libkeb_file_create_path(const char *path, mode_t mode) {
    if (!path || !*path) return 1;
    struct stat st;
    if (::stat(path, &st) == 0) return 0;
    return keb::guard([&] {
        std::string p(path);
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        size_t slash = p.rfind('/');
        std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : p.substr(0, slash);
        std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
        return libkeb_file_create_directory(parent.c_str(), base.c_str(), mode);
    });
}

KEB_EXPORT int libkeb_file_clear_directory(const char *path, int remove_self) {
    if (!path) return 1;
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 1;
    {
        UniqueFd dir(fd);
        clear_tree(fd, 0);
    }
    if (remove_self) return ::rmdir(path);
    return 0;
}

KEB_EXPORT int libkeb_chown(const char *path, uid_t uid, gid_t gid, int recursive) {
    if (!path) return EINVAL;
    struct stat st;
    if (::lstat(path, &st) != 0) return errno_or(EIO);
    if (S_ISDIR(st.st_mode) && recursive) {
        // Through the directory's descriptor, so that the walk stays in the
        // directory that was changed.
        int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno_or(EIO);
        UniqueFd dir(fd);
        if (::fchown(fd, uid, gid) != 0) return -1;
        return chown_tree(fd, uid, gid, 0);
    }
    return ::fchownat(AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

KEB_EXPORT int libkeb_access(const char *path, int mode) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS) == 0 ? 0 : -1;
}

KEB_EXPORT int libkeb_scrub_file(int fd) {
    if (fd < 0) return EINVAL;
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno_or(EIO);
    if (::lseek(fd, 0, SEEK_SET) < 0) return errno_or(EIO);
    static const char zeros[kScrubChunk] = {};
    for (off_t left = st.st_size; left > 0;) {
        size_t n = left < off_t(sizeof zeros) ? size_t(left) : sizeof zeros;
        ssize_t w = ::write(fd, zeros, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno_or(EIO);
        }
        left -= w;
    }
    if (::fsync(fd) != 0) return errno_or(EIO);
    return 0;
}

}  // extern "C"
