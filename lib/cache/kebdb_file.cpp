// Locks, bounded reads and writes, and the read mapping of table files.
#include "kebdb_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <utility>

#include "keb_internal/clock.h"

namespace keb::db {

namespace {

int errno_or(int fallback) { return errno ? errno : fallback; }

// How long a lock request waits for another process's conflicting lock.
// Any user can open a 0644 table and hold a read lock on it; a request must
// not wait for such a holder forever.
std::atomic<int> g_lock_wait_ms{kLockWaitMs};

// Whole-file locks on the open file description (not the process): another
// descriptor of the same file closed elsewhere in the process cannot drop
// them, and they still conflict with classic record locks of other
// processes.
int try_lock(int fd, short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
        if (errno != EINTR) return errno_or(1);
    }
}

bool lock_conflict(int e) { return e == EAGAIN || e == EACCES; }

// A waiting lock request that gives up after the lock wait: the kernel has
// no time-out for F_OFD_SETLKW, so the request is retried with growing
// pauses (a short first pause keeps the hand-over between two writers
// quick). EAGAIN when the lock was not granted in time.
int set_lock(int fd, short type) {
    int e = try_lock(fd, type);
    if (type == F_UNLCK || !lock_conflict(e)) return e;
    const Deadline deadline = Deadline::after_ms(g_lock_wait_ms.load());
    long pause_us = 50;
    for (;;) {
        int left = deadline.poll_ms();
        if (left == 0) return EAGAIN;
        struct timespec ts;
        long us = std::min<long>(pause_us, long(left) * 1000);
        ts.tv_sec = us / 1000000;
        ts.tv_nsec = (us % 1000000) * 1000;
        ::nanosleep(&ts, nullptr);  // an interrupted pause only retries early
        pause_us = std::min<long>(pause_us * 2, 20000);
        e = try_lock(fd, type);
        if (!lock_conflict(e)) return e;
    }
}

// Locks of two descriptions conflict even inside one process, so a process
// that writes a table through one handle while it scans it through another
// would wait for itself forever. The scans this process holds are listed
// here and such a write fails with EDEADLK instead.
//
// A child made by fork shares the descriptions (and so the locks) of the
// scans its parent had open: they are not its own scans, and when it closes
// its copies it must not unlock them under the parent. The fork handlers
// clear the child's list and count forks, so that a file opened before a
// fork is explicitly unlocked only by the process that opened it.
struct ScanRegistry {
    std::mutex mu;
    std::vector<std::pair<dev_t, ino_t>> open;
    uint64_t forks = 0;  // forks made by this process (parent side)
    pid_t pid = 0;

    void add(dev_t d, ino_t i) {
        std::lock_guard<std::mutex> g(mu);
        open.emplace_back(d, i);
    }
    void remove(dev_t d, ino_t i) {
        std::lock_guard<std::mutex> g(mu);
        auto it = std::find(open.begin(), open.end(), std::make_pair(d, i));
        if (it != open.end()) open.erase(it);
    }
    bool has(dev_t d, ino_t i) {
        std::lock_guard<std::mutex> g(mu);
        return std::find(open.begin(), open.end(), std::make_pair(d, i)) != open.end();
    }
};

ScanRegistry &scans() {
    static ScanRegistry *r = [] {
        auto *reg = new ScanRegistry;
        reg->pid = ::getpid();
        ::pthread_atfork([] { scans().mu.lock(); },
                         [] {
                             ++scans().forks;
                             scans().mu.unlock();
                         },
                         [] {
                             ScanRegistry &c = scans();
                             c.mu.unlock();  // locked by this very thread before the fork
                             c.open.clear();
                             c.pid = ::getpid();
                             c.forks = 0;
                         });
        return reg;
    }();
    return *r;
}

// An identity of "this process, before any later fork", to tell whether a
// file's description may since have been shared with a child.
std::pair<pid_t, uint64_t> process_epoch() {
    ScanRegistry &r = scans();
    std::lock_guard<std::mutex> g(r.mu);
    return {r.pid, r.forks};
}

size_t page_size() {
    static const size_t p = size_t(::sysconf(_SC_PAGESIZE));
    return p;
}

}  // namespace

void Header::encode(uint8_t out[kHeaderBytes]) const {
    ByteWriter w;
    for (uint32_t v : {magic, block_hint, keys, columns, names_size, names_end, names_free})
        w.put_le32(v);
    std::memcpy(out, w.data(), kHeaderBytes);
}

void Mapping::reset() {
    if (base_) ::munmap(base_, len_);
    base_ = nullptr;
    len_ = 0;
}

bool Mapping::cover(const std::string &path, dev_t dev, ino_t ino, uint64_t need) {
    if (maps(dev, ino) && need <= len_) return true;
    reset();
    // The mapping gets a description of its own, which never holds a lock:
    // a mapping keeps its description alive, and with it any lock on it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    UniqueFd owner(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino) return false;
    // Room to grow, so that a run of adds does not remap on every block.
    uint64_t want = need + need / 4 + 256 * 1024;
    want = (want + page_size() - 1) / page_size() * page_size();
    if (want > SIZE_MAX) return false;
    void *p = ::mmap(nullptr, size_t(want), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    base_ = p;
    len_ = size_t(want);
    dev_ = dev;
    ino_ = ino;
    return true;
}

int TableFile::open(const std::string &path, bool write, bool create, mode_t create_mode) {
    // A compaction renames a new file over the table: a request that waited
    // for the lock of the old file opens the table again.
    for (int attempt = 0;; ++attempt) {
        bool replaced = false;
        if (int e = open_once(path, write, create, create_mode, replaced)) return e;
        if (!replaced) return 0;
        close();
        if (attempt == kReopenAttempts) return EAGAIN;
    }
}

int TableFile::open_once(const std::string &path, bool write, bool create, mode_t create_mode,
                         bool &replaced) {
    close();
    int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (create) flags |= O_CREAT;
    int fd = ::open(path.c_str(), flags, create_mode);
    if (fd < 0) return errno_or(EIO);
    UniqueFd owner(fd);
    struct stat st;
    if (write) {
        // Only a writer that has to wait can be waiting for itself.
        int e = try_lock(fd, F_WRLCK);
        if (lock_conflict(e)) {
            if (::fstat(fd, &st) != 0) return errno_or(EIO);
            if (scans().has(st.st_dev, st.st_ino)) return EDEADLK;
            e = set_lock(fd, F_WRLCK);
        }
        if (e) return e;
    } else if (int e = set_lock(fd, F_RDLCK)) {
        return e;
    }
    // The size only counts once the lock is held.
    if (::fstat(fd, &st) != 0) return errno_or(EIO);
    if (!S_ISREG(st.st_mode)) return EINVAL;
    struct stat now;
    replaced =
        ::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino;
    adopt(std::move(owner), path, st, write);
    return 0;
}

void TableFile::adopt(UniqueFd fd, const std::string &path, const struct stat &st, bool write) {
    close();
    fd_ = std::move(fd);
    path_ = &path;
    epoch_ = process_epoch();
    size_ = uint64_t(st.st_size);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    blksize_ = st.st_blksize;
    mtime_ = st.st_mtim;
    ctime_ = st.st_ctim;
    write_ = write;
    mapped_ = true;
    if (!write) {
        scans().add(dev_, ino_);
        scan_registered_ = true;
    }
    if (map_.data() && !map_.maps(dev_, ino_)) map_.reset();
}

int TableFile::restat() {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return errno_or(EIO);
    mtime_ = st.st_mtim;
    ctime_ = st.st_ctim;
    return 0;
}

void TableFile::close() {
    if (!fd_) return;
    // Closing the only descriptor of the description releases its lock; an
    // explicit unlock is needed when a fork since may have shared it, and
    // must not be done by a child on its parent's description.
    auto now = process_epoch();
    if (now != epoch_ && now.first == epoch_.first) set_lock(fd_.get(), F_UNLCK);
    fd_.reset();
    if (scan_registered_ && now.first == epoch_.first) scans().remove(dev_, ino_);
    scan_registered_ = false;
}

int TableFile::view_slow(uint64_t off, size_t n, ByteReader &out) {
    if (n == 0) {
        out = ByteReader(scratch_.data(), 0);
        return 0;
    }
    if (mapped_ && map_.cover(*path_, dev_, ino_, size_)) {
        out = ByteReader(map_.data() + off, n);
        return 0;
    }
    mapped_ = false;
    if (scratch_.size() < n) scratch_.resize(n);
    if (int e = kebdb_read_file(fd_.get(), off_t(off), scratch_.data(), n)) return e;
    out = ByteReader(scratch_.data(), n);
    return 0;
}

int TableFile::word(uint64_t off, uint32_t &v) {
    ByteReader r;
    if (int e = view(off, 4, r)) return e;
    return r.get_le32(v) ? 0 : EIO;
}

int TableFile::write(uint64_t off, const void *p, size_t n) {
    if (off > kMaxFileSize || n > kMaxFileSize - off) return EFBIG;
    if (int e = kebdb_write_file(fd_.get(), off_t(off), p, n)) return e;
    size_ = std::max<uint64_t>(size_, off + n);
    return 0;
}

int TableFile::put_word(uint64_t off, uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return write(off, b, 4);
}

int TableFile::truncate(uint64_t len) {
    for (;;) {
        if (::ftruncate(fd_.get(), off_t(len)) == 0) break;
        if (errno != EINTR) return errno_or(EIO);
    }
    size_ = len;
    return 0;
}

void set_lock_wait_ms(int ms) { g_lock_wait_ms.store(ms); }

}  // namespace keb::db

// ---- exported low-level operations ----------------------------------------

extern "C" {

KEB_EXPORT int kebdb_read_file(int fd, off_t offset, void *buf, size_t n) {
    if (fd < 0 || offset < 0 || (!buf && n)) return EINVAL;
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        ssize_t r = ::pread(fd, p, n, offset);
        if (r < 0) {
            if (errno == EINTR) continue;
            return keb::db::errno_or(EIO);
        }
        if (r == 0) return EIO;  // the file ends early
        p += r;
        offset += r;
        n -= size_t(r);
    }
    return 0;
}

KEB_EXPORT int kebdb_write_file(int fd, off_t offset, const void *buf, size_t n) {
    if (fd < 0 || offset < 0 || (!buf && n)) return EINVAL;
    auto *p = static_cast<const uint8_t *>(buf);
    while (n) {
        ssize_t r = ::pwrite(fd, p, n, offset);
        if (r < 0) {
            if (errno == EINTR) continue;
            return keb::db::errno_or(EIO);
        }
        if (r == 0) return EIO;
        p += r;
        offset += r;
        n -= size_t(r);
    }
    return 0;
}

KEB_EXPORT int kebdb_get_read_lock(int fd) { return keb::db::set_lock(fd, F_RDLCK); }
KEB_EXPORT int kebdb_get_write_lock(int fd) { return keb::db::set_lock(fd, F_WRLCK); }
KEB_EXPORT int kebdb_remove_lock(int fd) { return keb::db::set_lock(fd, F_UNLCK); }

KEB_EXPORT int hash(const char *text) { return int(keb::db::bucket_of(text ? text : "")); }

}  // extern "C"
