// The table file underneath kebdb: its fixed layout, the bounded access to
// it during one operation, and the read mapping a handle keeps between
// operations.
//
// Table files live in a directory that the daemon user owns and are read by
// root. Every offset, length and link read from a file is therefore checked
// against the file's size and the block it belongs to before it is used; a
// damaged file gives EIO, never a read or write outside the file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keb/kebdb.h"
#include "keb_internal/bytes.h"
#include "keb_internal/owners.h"

namespace keb::db {

// Layout of the file (all words unsigned 32-bit little-endian).
constexpr uint32_t kMagic = KEBDB_MAGIC;
constexpr uint32_t kBlock = KEBDB_BLOCK_SIZE;
constexpr uint32_t kBuckets = KEBDB_BUCKETS;
constexpr uint32_t kHeaderBytes = KEBDB_HEADER_WORDS * 4;
constexpr uint32_t kNamesOffset = KEBDB_NAMES_OFFSET;
constexpr uint32_t kNamesSpace = KEBDB_NAMES_SPACE;
constexpr uint32_t kTablesOffset = kBlock;        // free lists, then chains
constexpr uint32_t kTableBytes = kBuckets * 4;    // one bucket table
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;  // offsets are 32-bit

// How long an operation waits for another process's conflicting lock before
// it gives up with EAGAIN.
constexpr int kLockWaitMs = KEBDB_LOCK_WAIT_SECONDS * 1000;
// Tests shorten the wait.
void set_lock_wait_ms(int ms);

static_assert(kNamesOffset == kHeaderBytes && kNamesOffset + kNamesSpace == kBlock);

inline uint32_t bucket_of(std::string_view s) {
    uint32_t h = 5381;
    for (unsigned char c : s) h = h * 33 + c;
    return h & (kBuckets - 1);
}

struct Header {
    uint32_t magic = 0;
    uint32_t block_hint = 0;
    uint32_t keys = 0;     // K
    uint32_t columns = 0;  // N
    uint32_t names_size = 0;
    uint32_t names_end = 0;
    uint32_t names_free = 0;

    void encode(uint8_t out[kHeaderBytes]) const;
};

// Derived sizes of a file with K key columns and N columns.
struct Layout {
    uint32_t keys = 0;
    uint32_t columns = 0;
    uint32_t head_bytes = 0;  // H = (2K+3)*4, the block header
    uint64_t tables_end = 0;  // first byte after the chain tables

    explicit Layout(const Header &h = {})
        : keys(h.keys),
          columns(h.columns),
          head_bytes((2 * h.keys + 3) * 4),
          tables_end(kTablesOffset + uint64_t(kTableBytes) * (h.keys + 1)) {}
    static uint64_t free_head(uint32_t bucket) { return kTablesOffset + 4ull * bucket; }
    static uint64_t chain_head(uint32_t key, uint32_t bucket) {
        return kTablesOffset + uint64_t(kTableBytes) * (key + 1) + 4ull * bucket;
    }
    // Word offsets inside a block header.
    static uint64_t next_word(uint32_t key) { return 8ull * key; }
    static uint64_t prev_word(uint32_t key) { return 8ull * key + 4; }
    uint64_t cap_word() const { return 8ull * keys; }
};

// The read-only shared mapping of a table file that a handle keeps between
// operations (it holds no descriptor and no lock). Writes go through
// pwrite, which the mapping sees at once. Access is bounded by the size the
// current operation read under its lock, never by the mapping's length.
class Mapping {
public:
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() { reset(); }

    void reset();
    bool maps(dev_t dev, ino_t ino) const { return base_ && dev_ == dev && ino_ == ino; }
    // Maps at least `need` bytes of the file at path, which must still be
    // the file dev/ino. False when it cannot be mapped (the caller then
    // reads with pread).
    bool cover(const std::string &path, dev_t dev, ino_t ino, uint64_t need);
    const uint8_t *data() const { return static_cast<const uint8_t *>(base_); }
    size_t length() const { return len_; }

private:
    void *base_ = nullptr;
    size_t len_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// One operation's open and locked table file.
class TableFile {
public:
    TableFile(Mapping &map, std::vector<uint8_t> &scratch) : map_(map), scratch_(scratch) {}
    TableFile(const TableFile &) = delete;
    TableFile &operator=(const TableFile &) = delete;
    ~TableFile() { close(); }

    // Opens path read-only (shared lock) or read-write (exclusive lock),
    // creating it with `create_mode` when create is set. Never follows a
    // symbolic link and refuses anything but a regular file.
    // Waits at most kLockWaitMs for the lock (EAGAIN after that).
    int open(const std::string &path, bool write, bool create = false, mode_t create_mode = 0);
    void close();
    // Takes over an open, locked descriptor of the file at path.
    void adopt(UniqueFd fd, const std::string &path, const struct stat &st, bool write);
    // Reads the file's times again (after this operation's writes).
    int restat();
    const struct timespec &mtime() const { return mtime_; }
    const struct timespec &ctime() const { return ctime_; }
    bool is_open() const { return bool(fd_); }
    int fd() const { return fd_.get(); }
    uint64_t size() const { return size_; }
    dev_t dev() const { return dev_; }
    ino_t ino() const { return ino_; }
    blksize_t block_hint() const { return blksize_; }

    // A bounded view of n bytes at off, valid until the next view: EIO when
    // the range is not inside the file.
    int view(uint64_t off, size_t n, ByteReader &out) {
        if (off > size_ || n > size_ - off) return EIO;
        // The common case: the range lies in the handle's current mapping.
        if (mapped_ && map_.maps(dev_, ino_) && size_ <= map_.length() && n) {
            out = ByteReader(map_.data() + off, n);
            return 0;
        }
        return view_slow(off, n, out);
    }
    int word(uint64_t off, uint32_t &v);
    int write(uint64_t off, const void *p, size_t n);
    int put_word(uint64_t off, uint32_t v);
    int truncate(uint64_t len);

private:
    static constexpr int kReopenAttempts = 8;
    int open_once(const std::string &path, bool write, bool create, mode_t create_mode,
                  bool &replaced);
    int view_slow(uint64_t off, size_t n, ByteReader &out);

    Mapping &map_;
    std::vector<uint8_t> &scratch_;
    UniqueFd fd_;
    const std::string *path_ = nullptr;  // the caller's, outlives the open file
    uint64_t size_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    blksize_t blksize_ = 0;
    struct timespec mtime_ = {};
    struct timespec ctime_ = {};
    bool mapped_ = true;  // false after mmap failed: read with pread
    bool scan_registered_ = false;
    bool write_ = false;
    std::pair<pid_t, uint64_t> epoch_{0, 0};  // process and fork count at open
};

// Deletes every record whose `column` equals value and adds one record per
// row (values for names, as kebdb_add) under one exclusive lock, so no
// other process sees the key missing or twice. *existed (optional) is 1
// when a record was deleted. Results as kebdb_replace.
int replace_rows(kebdb_t *db, const char *column, const char *value, const char *const *names,
                 const std::vector<const char *const *> &rows, int *existed);

}  // namespace keb::db
