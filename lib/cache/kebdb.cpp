// The hash-file database: create, open, add, delete and scan.
//
// A record lies in one chain per key column (bucket = hash of its value in
// that column) and is added at the chain heads. Blocks come from the end of
// the file in 4096-byte multiples; a freed block goes to a free list and is
// reused first-fit. The layout is described in kebdb_file.h and must stay
// byte for byte what other programs read.
//
// What keeps a busy table fast and small, without changing that layout:
//   - a handle keeps an index of key to record offset (kebdb_index.h), valid
//     while the file is exactly as the handle last left or read it, so that
//     a keyed lookup or delete does not walk its chain;
//   - a free-list search looks at a few blocks only, and a block much larger
//     than the record is split wherever it lies in its list;
//   - when more than a quarter of a file is no longer used by records, the
//     writer that would grow it writes the live records packed into a new
//     file and renames it over the table, under the table's lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "keb/kebdb.h"
#include "kebdb_file.h"
#include "kebdb_index.h"
#include "keb_internal/boundary.h"
#include "keb_internal/owners.h"

using keb::ByteReader;
using keb::db::bucket_of;
using keb::db::Header;
using keb::db::Layout;
using keb::db::TableFile;
namespace kd = keb::db;

namespace {

// The state of a scan, from kebdb_get to kebdb_get_end.
struct Scan {
    Scan(kd::Mapping &map, std::vector<uint8_t> &scratch) : file(map, scratch) {}

    TableFile file;
    std::vector<int> attr_columns;  // per requested name: column or -1
    bool filtered = false;
    uint32_t filter_column = 0;
    std::string filter_value;
    uint32_t chain = 0;         // key column whose chains are walked
    uint32_t bucket = 0;        // bucket being walked
    uint32_t buckets_left = 0;  // buckets after the current one
    uint32_t next = 0;          // next record to read
    uint32_t heads[kd::kBuckets] = {};
    uint64_t steps = 0;   // records visited: bounds a looping chain
    uint32_t prev = 0;    // the record before `next` in its chain
    bool single = false;  // the index named the only match: no walk
    std::vector<char> data = std::vector<char>(1024);
    std::vector<char *> values;  // the record's values by column
    std::vector<char *> out;     // the caller's view, requested order

    // Back to the state of a new scan, keeping the buffers for the next.
    void reset() {
        file.close();
        attr_columns.clear();
        filtered = false;
        filter_column = chain = bucket = buckets_left = next = prev = 0;
        filter_value.clear();
        steps = 0;
        single = false;
        values.clear();
        out.clear();
    }
};

// The handle's index and the state of the file it describes.
struct IndexState {
    bool valid = false;
    // The file as this handle last left or read it.
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
    struct timespec mtime = {}, ctime = {};
    std::vector<uint8_t> tables;
    std::vector<kd::OffsetIndex> keys;  // per key column
    uint64_t records = 0;
    uint64_t live_bytes = 0;        // headers and capacities of records
    uint64_t stale_steps = 0;       // chain steps walked without an index
    uint64_t no_compact_below = 0;  // after a compaction that failed
};

}  // namespace

struct kebdb {
    std::string path;
    int fd = -1;  // the descriptor of the operation or scan in progress
    bool scanning = false;
    bool writing = false;

    // The file's header and column names as last read, and which file they
    // came from.
    Header header;
    std::vector<std::string> columns;
    uint8_t raw_header[kd::kHeaderBytes] = {};
    std::string raw_names;
    dev_t dev = 0;
    ino_t ino = 0;
    bool loaded = false;

    kd::Mapping map;
    std::vector<uint8_t> scratch;
    TableFile *active = nullptr;  // file of the operation in progress
    std::unique_ptr<Scan> scan;
    std::unique_ptr<Scan> spare;  // a finished scan's buffers, for the next
    IndexState index;
};

namespace {

bool busy(const kebdb &db) { return db.scanning || db.writing; }

int find_column(const kebdb &db, std::string_view name) {
    for (size_t i = 0; i < db.columns.size(); ++i)
        if (db.columns[i] == name) return int(i);
    return -1;
}

// Reads the header under the operation's lock and brings the handle's
// column list up to date. A file re-created under a long-lived handle may
// have fewer columns, other names or other keys, so the whole list is read
// again whenever the header, the names or the file itself differ.
int refresh(kebdb &db, TableFile &f) {
    if (f.size() == 0) return EBUSY;  // a creator has not laid it out yet
    ByteReader r;
    if (int e = f.view(0, kd::kHeaderBytes, r)) return e;
    const uint8_t *raw = r.cursor();
    uint32_t w[7];
    for (uint32_t &v : w) r.get_le32(v);
    Header h{w[0], w[1], w[2], w[3], w[4], w[5], w[6]};
    if (h.magic != kd::kMagic) return EINVAL;
    bool same = db.loaded && db.dev == f.dev() && db.ino == f.ino() &&
                std::memcmp(raw, db.raw_header, kd::kHeaderBytes) == 0;
    uint8_t raw_copy[kd::kHeaderBytes];
    std::memcpy(raw_copy, raw, sizeof raw_copy);

    if (h.keys == 0 || h.keys > h.columns || h.names_size > kd::kNamesSpace ||
        h.names_end != kd::kNamesOffset + h.names_size ||
        h.names_free != kd::kNamesSpace - h.names_size || h.columns > h.names_size)
        return EINVAL;
    Layout lay(h);
    if (f.size() < lay.tables_end) return EIO;  // the chain tables are cut off

    if (int e = f.view(kd::kNamesOffset, h.names_size, r)) return e;
    if (same && r.remaining() == db.raw_names.size() &&
        std::memcmp(r.cursor(), db.raw_names.data(), r.remaining()) == 0)
        return 0;

    std::string names(reinterpret_cast<const char *>(r.cursor()), r.remaining());
    std::vector<std::string> cols;
    cols.reserve(h.columns);
    std::string_view name;
    while (r.get_cstr(name)) cols.emplace_back(name);
    if (!r.empty() || cols.size() != h.columns) return EINVAL;

    db.header = h;
    db.columns = std::move(cols);
    db.raw_names = std::move(names);
    std::memcpy(db.raw_header, raw_copy, sizeof raw_copy);
    db.dev = f.dev();
    db.ino = f.ino();
    db.loaded = true;
    return 0;
}

// What the walks need of a block header. For a free block `next` is the
// next block of its list (word 0).
struct BlockHead {
    uint32_t next = 0;
    uint32_t prev = 0;
    uint32_t cap = 0;
    uint32_t len = 0;
    uint32_t count = 0;
};

// Reads and checks the header of the block at off: the header and the data
// area lie inside the file after the chain tables, the data fits the
// capacity and the record holds no more values than the file has columns.
int read_head(TableFile &f, const Layout &lay, uint64_t off, uint32_t chain, BlockHead &b) {
    if (off < lay.tables_end) return EIO;
    ByteReader r;
    if (int e = f.view(off, lay.head_bytes, r)) return e;
    r.skip(Layout::next_word(chain));
    r.get_le32(b.next);
    r.get_le32(b.prev);
    r.skip(lay.cap_word() - Layout::next_word(chain) - 8);
    r.get_le32(b.cap);
    r.get_le32(b.len);
    r.get_le32(b.count);
    uint64_t room = f.size() - off - lay.head_bytes;
    if (b.cap > room || b.len > b.cap || b.count > lay.columns) return EIO;
    return 0;
}

// Most records a file of this size can hold: a longer walk is a loop.
uint64_t max_blocks(const TableFile &f, const Layout &lay) {
    return (f.size() - lay.tables_end) / lay.head_bytes + 1;
}

// The value of `column` in a record's data ("" past its value count).
int record_value(ByteReader data, uint32_t count, uint32_t column, std::string_view &out) {
    out = {};
    if (column >= count) return 0;
    for (uint32_t i = 0; i <= column; ++i)
        if (!data.get_cstr(out)) return EIO;
    return 0;
}

// Whether the value of `column` in a record's data is `want`, reading no
// further into the data than the comparison needs.
int record_value_is(ByteReader data, uint32_t count, uint32_t column, std::string_view want,
                    bool &equal) {
    equal = false;
    if (column >= count) {
        equal = want.empty();
        return 0;
    }
    std::string_view skipped;
    for (uint32_t i = 0; i < column; ++i)
        if (!data.get_cstr(skipped)) return EIO;
    const uint8_t *p = data.cursor();
    equal = data.remaining() > want.size() && p[want.size()] == 0 &&
            std::memcmp(p, want.data(), want.size()) == 0;
    return 0;
}

// ---- create / open ---------------------------------------------------------

int do_create(const char *dir, const char *file, const char *const *keynames, mode_t mode) {
    std::vector<std::string_view> keys;
    for (const char *const *k = keynames; *k; ++k)
        if (**k) keys.emplace_back(*k);
    std::string names;
    for (auto k : keys) {
        names.append(k);
        names.push_back('\0');
    }
    if (names.size() > kd::kNamesSpace) return -1;

    std::string path = std::string(dir) + "/" + file;
    kd::Mapping map;
    std::vector<uint8_t> scratch;
    TableFile f(map, scratch);
    // Never truncate before the lock: a second creator must not wipe the
    // records another process wrote.
    if (int e = f.open(path, true, true, mode)) return e;
    if (f.size() != 0) return 0;

    Header h;
    h.magic = kd::kMagic;
    h.block_hint = uint32_t(std::max<blksize_t>(kd::kBlock, f.block_hint()));
    h.keys = h.columns = uint32_t(keys.size());
    h.names_size = uint32_t(names.size());
    h.names_end = kd::kNamesOffset + h.names_size;
    h.names_free = kd::kNamesSpace - h.names_size;
    std::vector<uint8_t> image(Layout(h).tables_end, 0);
    h.encode(image.data());
    std::memcpy(image.data() + kd::kNamesOffset, names.data(), names.size());
    return f.write(0, image.data(), image.size());
}

int do_init(kebdb **out, const char *dir, const char *file) {
    auto db = std::make_unique<kebdb>();
    db->path = std::string(dir) + "/" + file;
    TableFile f(db->map, db->scratch);
    if (int e = f.open(db->path, false)) return e;
    if (int e = refresh(*db, f)) return e;
    *out = db.release();
    return 0;
}

// ---- checked walks ---------------------------------------------------------

// Reads the record at `cur`, reached in chain `chain` of bucket `bucket`
// from `prev` (0 at the chain head), and its data: EIO unless its previous
// link names prev, it is in use and its key lies in that bucket. A walk that
// checks every step can neither loop nor run into another bucket's chain,
// so it reaches each record at most once, however the links were damaged.
int chain_step(TableFile &f, const Layout &lay, uint32_t chain, uint32_t bucket, uint32_t prev,
               uint32_t cur, BlockHead &h, ByteReader &data) {
    if (int e = read_head(f, lay, cur, chain, h)) return e;
    if (h.prev != prev || h.count == 0) return EIO;
    if (int e = f.view(uint64_t(cur) + lay.head_bytes, h.len, data)) return e;
    std::string_view key;
    if (int e = record_value(data, h.count, chain, key)) return e;
    return bucket_of(key) == bucket ? 0 : EIO;
}

void put_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t get_le32(const uint8_t *p) {
    uint32_t v = 0;
    ByteReader(p, 4).get_le32(v);
    return v;
}

// A link read from the file that is about to be written through.
bool link_ok(const TableFile &f, const Layout &lay, uint64_t off) {
    return off >= lay.tables_end && off <= f.size() && f.size() - off >= lay.head_bytes;
}

int read_tables(TableFile &f, const Layout &lay, std::vector<uint8_t> &tables) {
    ByteReader r;
    size_t n = size_t(lay.tables_end - kd::kTablesOffset);
    if (int e = f.view(kd::kTablesOffset, n, r)) return e;
    tables.assign(r.cursor(), r.cursor() + n);
    return 0;
}

uint8_t *table_word(std::vector<uint8_t> &tables, uint64_t file_off) {
    return tables.data() + (file_off - kd::kTablesOffset);
}

uint32_t table_get(const std::vector<uint8_t> &tables, uint64_t file_off) {
    return get_le32(tables.data() + (file_off - kd::kTablesOffset));
}

// ---- the index -------------------------------------------------------------

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Drops the index unless the file is the one this handle last left or
// read: same file, size, modification and change times and chain tables.
// Every write of another process changes the times (the kernel takes a fine
// clock for a file whose times were read since its last change) and nearly
// always the tables; what is left is covered by checking every record the
// index names before it is used.
void check_index(kebdb &db, const TableFile &f, const std::vector<uint8_t> &tables) {
    IndexState &ix = db.index;
    if (!ix.valid) return;
    if (ix.dev != f.dev() || ix.ino != f.ino() || ix.size != f.size() ||
        !same_time(ix.mtime, f.mtime()) || !same_time(ix.ctime, f.ctime()) || ix.tables != tables ||
        ix.keys.size() != db.header.keys)
        ix.valid = false;
}

// Runs after a write is done: an index whose copy cannot be made is dropped
// instead of failing the write.
void remember_file(IndexState &ix, const TableFile &f,
                   const std::vector<uint8_t> &tables) noexcept {
    ix.dev = f.dev();
    ix.ino = f.ino();
    ix.size = f.size();
    ix.mtime = f.mtime();
    ix.ctime = f.ctime();
    try {
        ix.tables = tables;
    } catch (const std::bad_alloc &) {
        ix.valid = false;
    }
}

// Builds the index from a walk of every chain of key column 0 (every record
// lies in one of them).
int build_index(kebdb &db, TableFile &f, const Layout &lay, const std::vector<uint8_t> &tables) {
    IndexState &ix = db.index;
    ix.valid = false;
    ix.keys.assign(lay.keys, kd::OffsetIndex());
    ix.records = ix.live_bytes = 0;
    uint64_t limit = max_blocks(f, lay), steps = 0;
    for (uint32_t b = 0; b < kd::kBuckets; ++b) {
        uint32_t prev = 0;
        for (uint32_t cur = table_get(tables, Layout::chain_head(0, b)); cur;) {
            if (++steps > limit) return EIO;
            BlockHead h;
            ByteReader data;
            if (int e = chain_step(f, lay, 0, b, prev, cur, h, data)) return e;
            for (uint32_t k = 0; k < lay.keys; ++k) {
                std::string_view v;
                if (int e = record_value(data, h.count, k, v)) return e;
                ix.keys[k].insert(kd::index_hash(v), cur);
            }
            ++ix.records;
            ix.live_bytes += lay.head_bytes + uint64_t(h.cap);
            prev = cur;
            cur = h.next;
        }
    }
    remember_file(ix, f, tables);
    ix.valid = true;
    ix.stale_steps = 0;
    return 0;
}

// Brings the index up to date at the start of an operation: dropped when
// the file changed, built again once the walks made without it have cost
// about what building it costs (so a process that looks up one key never
// builds it, and one that looks up many soon has it).
void ensure_index(kebdb &db, TableFile &f, const Layout &lay, const std::vector<uint8_t> &tables) {
    check_index(db, f, tables);
    IndexState &ix = db.index;
    if (ix.valid) return;
    uint64_t estimate =
        ix.records ? ix.records : (f.size() - lay.tables_end) / (lay.head_bytes + 64);
    if (ix.stale_steps < estimate) return;
    if (build_index(db, f, lay, tables) != 0) {
        // A damaged file: the operation's own walk reports it.
        ix.valid = false;
        ix.stale_steps = 0;
    }
}

void count_walk(kebdb &db) {
    if (!db.index.valid) ++db.index.stale_steps;
}

// The record at off as the index named it for `value` in key column col:
// in use, holding that value, and linked where its chain says (its chain
// predecessor, or the chain head, names it).
bool index_entry_holds(TableFile &f, const Layout &lay, const std::vector<uint8_t> &tables,
                       uint32_t col, std::string_view value, uint32_t off) {
    BlockHead h;
    if (!link_ok(f, lay, off) || read_head(f, lay, off, col, h) != 0 || h.count == 0) return false;
    const uint32_t prev = h.prev;
    ByteReader data;
    bool equal = false;
    if (f.view(uint64_t(off) + lay.head_bytes, h.len, data) != 0 ||
        record_value_is(data, h.count, col, value, equal) != 0 || !equal)
        return false;
    if (prev == 0) return table_get(tables, Layout::chain_head(col, bucket_of(value))) == off;
    uint32_t link = 0;
    return link_ok(f, lay, prev) && f.word(uint64_t(prev) + Layout::next_word(col), link) == 0 &&
           link == off;
}

// What the index knows of `value` in key column col. The index answers
// (true) when it is valid and names at most one record, which holds; several
// records of one value are left to the walk, which gives their order.
bool index_lookup(kebdb &db, TableFile &f, const Layout &lay, const std::vector<uint8_t> &tables,
                  uint32_t col, std::string_view value, std::vector<uint32_t> &found) {
    found.clear();
    IndexState &ix = db.index;
    if (!ix.valid || col >= ix.keys.size()) return false;
    ix.keys[col].find(kd::index_hash(value), found);
    // A record that no longer holds what the index filed it under means
    // the index is stale (another value of the same 64-bit hash costs only
    // a rebuild).
    size_t kept = 0;
    for (uint32_t off : found) {
        if (!index_entry_holds(f, lay, tables, col, value, off)) {
            ix.valid = false;
            return false;
        }
        found[kept++] = off;
    }
    found.resize(kept);
    return found.size() <= 1;
}

// Runs after the record is in the file: an index that cannot grow is
// dropped (and rebuilt from the file later) instead of failing the add.
void index_add(IndexState &ix, const Layout &lay, const std::vector<const char *> &by_column,
               uint32_t off, uint32_t cap) noexcept {
    if (!ix.valid) return;
    try {
        for (uint32_t k = 0; k < lay.keys; ++k)
            ix.keys[k].insert(kd::index_hash(by_column[k] ? by_column[k] : ""), off);
    } catch (const std::bad_alloc &) {
        ix.valid = false;
        return;
    }
    ++ix.records;
    ix.live_bytes += lay.head_bytes + uint64_t(cap);
}

// ---- add -------------------------------------------------------------------

// A free-list search looks at this many blocks before it takes a new block
// at the end of the file: lists of blocks too small for growing records
// must not make every add walk them.
constexpr uint64_t kFitSteps = 8;
// A free block is split when what is left can hold a record of this many
// bytes (or by the rule of the original allocator: the last block of its
// list, more than twice the need).
constexpr uint32_t kMinRemnant = 64;

// The block chosen for a new record and how the free list changes.
struct Placement {
    uint64_t block = 0;
    uint32_t cap = 0;    // capacity the record's header gets
    bool fresh = false;  // a new block at the end of the file
    uint32_t fresh_size = 0;
    bool split = false;  // a free remnant follows the record
    uint32_t remnant_cap = 0;
    uint32_t pred = 0;      // the list predecessor (0: the list head)
    uint32_t succ = 0;      // the block's next in the list
    uint32_t old_head = 0;  // the list head (a fresh block's remnant goes before it)
};

// First fit in free list `bucket` for `len` data bytes; see Placement.
int place(TableFile &f, const Layout &lay, const std::vector<uint8_t> &tables, uint32_t bucket,
          uint32_t len, Placement &p) {
    uint32_t cur = table_get(tables, Layout::free_head(bucket));
    p.old_head = cur;
    uint32_t pred = 0;
    const uint64_t H = lay.head_bytes;
    BlockHead b;
    bool found = false;
    for (uint64_t steps = 0; cur && steps < kFitSteps; ++steps) {
        if (int e = read_head(f, lay, cur, 0, b)) return e;
        // A free block, linked back to the block before it: a list that
        // loops or runs into records is damage.
        if (b.prev != pred || b.count != 0 || b.len != 0) return EIO;
        if (b.cap >= len) {
            found = true;
            break;
        }
        pred = cur;
        cur = b.next;
    }
    if (found) {
        p.block = cur;
        p.cap = b.cap;
        p.pred = pred;
        p.succ = b.next;
    } else {
        uint64_t need = uint64_t(len) + H;
        uint64_t size = (need + kd::kBlock - 1) / kd::kBlock * kd::kBlock;
        if (f.size() > kd::kMaxFileSize || size > kd::kMaxFileSize - f.size()) return EFBIG;
        p.block = f.size();
        p.fresh = true;
        p.fresh_size = uint32_t(size);
        p.cap = uint32_t(size - H);
    }
    if (uint64_t(p.cap) >= uint64_t(len) + H + kMinRemnant ||
        (uint64_t(p.cap) > 2 * uint64_t(len) + H && (p.fresh || p.succ == 0))) {
        p.split = true;
        p.remnant_cap = uint32_t(p.cap - len - H);
        p.cap = len;
    }
    return 0;
}

// Where each given name's value goes: its column (the first of equal names
// wins; later ones get -1). Names that are no column yet become new
// columns, written to the header. -1 when they do not fit in the header
// block (nothing is written then).
int columns_for(kebdb &db, TableFile &f, const char *const *names, size_t pairs,
                std::vector<int> &col_of) {
    col_of.assign(pairs, -1);
    std::vector<std::string_view> fresh;
    std::vector<bool> taken(db.columns.size(), false);
    for (size_t i = 0; i < pairs; ++i) {
        int c = find_column(db, names[i]);
        if (c >= 0) {
            if (!taken[size_t(c)]) {
                taken[size_t(c)] = true;
                col_of[i] = c;
            }
        } else if (std::find(fresh.begin(), fresh.end(), names[i]) == fresh.end()) {
            col_of[i] = int(db.columns.size() + fresh.size());
            fresh.emplace_back(names[i]);
        }
    }
    if (fresh.empty()) return 0;
    std::string added;
    for (auto n : fresh) {
        added.append(n);
        added.push_back('\0');
    }
    if (added.size() > db.header.names_free) return -1;
    Header h = db.header;
    uint32_t at = h.names_end;
    h.columns += uint32_t(fresh.size());
    h.names_size += uint32_t(added.size());
    h.names_end += uint32_t(added.size());
    h.names_free -= uint32_t(added.size());
    uint8_t raw[kd::kHeaderBytes];
    h.encode(raw);
    // Names first: the header never counts names that are not there.
    if (int e = f.write(at, added.data(), added.size())) return e;
    if (int e = f.write(0, raw, sizeof raw)) return e;
    db.header = h;
    std::memcpy(db.raw_header, raw, sizeof raw);
    db.raw_names += added;
    for (auto n : fresh) db.columns.emplace_back(n);
    return 0;
}

std::vector<const char *> values_by_column(const kebdb &db, const std::vector<int> &col_of,
                                           const char *const *values) {
    std::vector<const char *> by_column(db.columns.size(), nullptr);
    for (size_t i = 0; i < col_of.size(); ++i)
        if (col_of[i] >= 0) by_column[size_t(col_of[i])] = values[i];
    return by_column;
}

// A record ready to be added, with all the memory its add needs. Writes
// change the file word by word, and the heads in `tables` only at the end:
// an allocation that failed between two writes would leave the file
// neither as it was nor as it should be. So everything that allocates is
// made before an operation writes its first word.
struct NewRecord {
    std::vector<const char *> by_column;
    std::string data;
    std::vector<uint32_t> bucket, old_head;
    std::vector<uint8_t> image, remnant;  // room reserved for the largest
};

int prepare_record(kebdb &db, const Layout &lay, std::vector<const char *> by_column,
                   NewRecord &r) {
    r.by_column = std::move(by_column);
    for (const char *v : r.by_column) {
        if (v) r.data.append(v);
        r.data.push_back('\0');
    }
    if (r.data.size() > kd::kMaxFileSize) return EFBIG;
    const uint64_t H = lay.head_bytes;
    r.bucket.resize(lay.keys);
    r.old_head.resize(lay.keys);
    // A new block is the record rounded up to whole blocks: the largest image.
    r.image.reserve(size_t((r.data.size() + H + kd::kBlock - 1) / kd::kBlock * kd::kBlock));
    r.remnant.reserve(size_t(H));
    // The placement reads block heads through the scratch buffer.
    if (db.scratch.size() < H) db.scratch.resize(size_t(H));
    return 0;
}

// Adds one prepared record to the open file; the chain and free heads
// change in `tables`, which the caller writes. grew: a new block was made
// at the end of the file. Allocates nothing.
int add_record(kebdb &db, TableFile &f, const Layout &lay, std::vector<uint8_t> &tables,
               NewRecord &r, bool &grew) {
    const std::vector<const char *> &by_column = r.by_column;
    const std::string &data = r.data;
    uint32_t len = uint32_t(data.size());

    std::vector<uint32_t> &bucket = r.bucket, &old_head = r.old_head;
    for (uint32_t k = 0; k < lay.keys; ++k) {
        bucket[k] = bucket_of(by_column[k] ? by_column[k] : "");
        old_head[k] = table_get(tables, Layout::chain_head(k, bucket[k]));
        if (old_head[k] && !link_ok(f, lay, old_head[k])) return EIO;
    }
    Placement p;
    if (int e = place(f, lay, tables, bucket[0], len, p)) return e;
    for (uint32_t l : {p.succ, p.pred, p.old_head})
        if (l && !link_ok(f, lay, l)) return EIO;

    // The record's header and data, and for a new block the whole block.
    const uint32_t H = lay.head_bytes;
    std::vector<uint8_t> &image = r.image;
    image.assign(p.fresh ? p.fresh_size : H + len, 0);
    for (uint32_t k = 0; k < lay.keys; ++k) put_le32(&image[Layout::next_word(k)], old_head[k]);
    put_le32(&image[lay.cap_word()], p.cap);
    put_le32(&image[lay.cap_word() + 4], len);
    put_le32(&image[lay.cap_word() + 8], lay.columns);
    std::memcpy(&image[H], data.data(), len);
    // A remnant takes the block's place in its list; a new block's remnant
    // goes to the front of the list.
    const uint32_t remnant_next = p.fresh ? p.old_head : p.succ;
    const uint32_t remnant_prev = p.fresh ? 0 : p.pred;
    std::vector<uint8_t> &remnant = r.remnant;
    remnant.assign(H, 0);
    if (p.split) {
        put_le32(&remnant[Layout::next_word(0)], remnant_next);
        put_le32(&remnant[Layout::prev_word(0)], remnant_prev);
        put_le32(&remnant[lay.cap_word()], p.remnant_cap);
        if (p.fresh) std::memcpy(&image[H + len], remnant.data(), H);
    }
    if (int e = f.write(p.block, image.data(), image.size())) return e;
    const uint64_t remnant_at = p.block + H + len;
    if (p.split && !p.fresh)
        if (int e = f.write(remnant_at, remnant.data(), H)) return e;

    // The free list around the taken block.
    auto set_next = [&](uint32_t pred, uint32_t v) -> int {
        if (pred) return f.put_word(pred + Layout::next_word(0), v);
        put_le32(table_word(tables, Layout::free_head(bucket[0])), v);
        return 0;
    };
    if (p.split) {
        if (int e = set_next(remnant_prev, uint32_t(remnant_at))) return e;
        if (remnant_next)
            if (int e = f.put_word(remnant_next + Layout::prev_word(0), uint32_t(remnant_at)))
                return e;
    } else if (!p.fresh) {
        if (int e = set_next(p.pred, p.succ)) return e;
        if (p.succ)
            if (int e = f.put_word(p.succ + Layout::prev_word(0), p.pred)) return e;
    }

    // The record goes to the head of every chain.
    for (uint32_t k = 0; k < lay.keys; ++k) {
        put_le32(table_word(tables, Layout::chain_head(k, bucket[k])), uint32_t(p.block));
        if (old_head[k])
            if (int e = f.put_word(old_head[k] + Layout::prev_word(k), uint32_t(p.block))) return e;
    }
    index_add(db.index, lay, by_column, uint32_t(p.block), p.cap);
    grew = grew || p.fresh;
    return 0;
}

// ---- compaction ------------------------------------------------------------

// A file is compacted when more than a quarter of its blocks, and at least
// this much, is not held by records.
constexpr uint64_t kCompactMinWaste = 1u << 20;

// Room a compacted record keeps for growing: a record that grows by a few
// bytes between two refreshes is stored again in its own block.
uint32_t compacted_cap(uint32_t len) {
    return uint32_t(std::min<uint64_t>(kd::kMaxFileSize, uint64_t(len) + len / 16 + 8));
}

struct Moved {
    uint32_t old_off = 0;
    uint32_t new_off = 0;
    uint32_t cap = 0;
    uint32_t len = 0;
    uint32_t count = 0;
};

// Writes the live records of f packed into a new file beside it and renames
// that over the table; f then is the new file, still locked, and `tables`
// its chain tables. Nothing happens (0) when the file cannot be compacted
// (a damaged chain, no room for a new file in the directory): the
// operation has succeeded already, and the next growth tries again.
int compact(kebdb &db, TableFile &f, const Layout &lay, std::vector<uint8_t> &tables) {
    const uint32_t H = lay.head_bytes, K = lay.keys;
    std::vector<Moved> recs;
    std::vector<uint64_t> hashes;
    recs.reserve(size_t(db.index.records));
    hashes.reserve(size_t(db.index.records) * K);
    uint64_t cursor = lay.tables_end;
    uint64_t limit = max_blocks(f, lay), steps = 0;
    for (uint32_t b = 0; b < kd::kBuckets; ++b) {
        uint32_t prev = 0;
        for (uint32_t cur = table_get(tables, Layout::chain_head(0, b)); cur;) {
            BlockHead h;
            ByteReader data;
            if (++steps > limit || chain_step(f, lay, 0, b, prev, cur, h, data) != 0) return 0;
            for (uint32_t k = 0; k < K; ++k) {
                std::string_view v;
                if (record_value(data, h.count, k, v) != 0) return 0;
                hashes.push_back(kd::index_hash(v));
            }
            Moved m{cur, uint32_t(0), compacted_cap(h.len), h.len, h.count};
            if (cursor + H + m.cap > kd::kMaxFileSize) return 0;
            m.new_off = uint32_t(cursor);
            cursor += H + m.cap;
            recs.push_back(m);
            prev = cur;
            cur = h.next;
        }
    }
    const size_t n = recs.size();
    std::vector<std::pair<uint32_t, uint32_t>> by_old(n);
    for (size_t i = 0; i < n; ++i) by_old[i] = {recs[i].old_off, uint32_t(i)};
    std::sort(by_old.begin(), by_old.end());
    auto index_of = [&](uint32_t old) -> long {
        auto it = std::lower_bound(by_old.begin(), by_old.end(), std::make_pair(old, uint32_t(0)));
        return it != by_old.end() && it->first == old ? long(it->second) : -1;
    };

    // Every chain keeps its order; each record must be in one chain of
    // every key column.
    std::vector<uint32_t> links(n * 2 * K, 0);
    std::vector<uint8_t> fresh_tables(tables.size(), 0);
    for (uint32_t k = 0; k < K; ++k) {
        size_t seen = 0;
        for (uint32_t b = 0; b < kd::kBuckets; ++b) {
            uint32_t prev = 0;
            long prev_i = -1;
            for (uint32_t cur = table_get(tables, Layout::chain_head(k, b)); cur;) {
                BlockHead h;
                ByteReader data;
                if (++seen > n || chain_step(f, lay, k, b, prev, cur, h, data) != 0) return 0;
                long i = index_of(cur);
                if (i < 0) return 0;
                if (prev_i < 0) {
                    put_le32(table_word(fresh_tables, Layout::chain_head(k, b)),
                             recs[size_t(i)].new_off);
                } else {
                    links[size_t(prev_i) * 2 * K + 2 * k] = recs[size_t(i)].new_off;
                    links[size_t(i) * 2 * K + 2 * k + 1] = recs[size_t(prev_i)].new_off;
                }
                prev = cur;
                prev_i = i;
                cur = h.next;
            }
        }
        if (seen != n) return 0;
    }

    // The file keeps whole 4096-byte blocks: what is left after the last
    // record is one free block, or goes to the last record when it is too
    // small for a block header.
    const uint64_t area = cursor - lay.tables_end;
    uint64_t tail = (area + kd::kBlock - 1) / kd::kBlock * kd::kBlock - area;
    if (tail && tail <= H && n) {
        recs.back().cap += uint32_t(tail);
        tail = 0;
    }
    if (tail) put_le32(table_word(fresh_tables, Layout::free_head(0)), uint32_t(cursor));

    struct stat old_st;
    if (::fstat(f.fd(), &old_st) != 0) return 0;
    std::string tmp = db.path + ".XXXXXX";
    int raw_fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (raw_fd < 0) return 0;
    keb::UniqueFd fd(raw_fd);
    bool renamed = false;
    keb::ScopeExit drop([&] {
        if (!renamed) ::unlink(tmp.c_str());
    });
    // Whoever opens the new file once it is renamed waits for this writer.
    if (kebdb_get_write_lock(fd.get()) != 0) return 0;

    std::vector<uint8_t> out;
    uint64_t written = 0;
    auto flush = [&]() -> bool {
        if (out.empty()) return true;
        if (kebdb_write_file(fd.get(), off_t(written), out.data(), out.size()) != 0) return false;
        written += out.size();
        out.clear();
        return true;
    };
    ByteReader r;
    if (f.view(0, kd::kBlock, r) != 0) return 0;
    out.assign(r.cursor(), r.cursor() + kd::kBlock);
    out.insert(out.end(), fresh_tables.begin(), fresh_tables.end());
    constexpr size_t kChunk = 1u << 20;
    for (size_t i = 0; i < n; ++i) {
        const Moved &m = recs[i];
        size_t at = out.size();
        out.resize(at + H + m.cap, 0);
        for (uint32_t w = 0; w < 2 * K; ++w) put_le32(&out[at + 4 * w], links[i * 2 * K + w]);
        put_le32(&out[at + lay.cap_word()], m.cap);
        put_le32(&out[at + lay.cap_word() + 4], m.len);
        put_le32(&out[at + lay.cap_word() + 8], m.count);
        if (f.view(uint64_t(m.old_off) + H, m.len, r) != 0) return 0;
        if (m.len) std::memcpy(&out[at + H], r.cursor(), m.len);
        if (out.size() >= kChunk && !flush()) return 0;
    }
    if (tail) {
        size_t at = out.size();
        out.resize(at + tail, 0);
        put_le32(&out[at + lay.cap_word()], uint32_t(tail - H));
    }
    if (!flush()) return 0;
    if (::fchmod(fd.get(), old_st.st_mode & 07777) != 0) return 0;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return 0;
    if ((st.st_uid != old_st.st_uid || st.st_gid != old_st.st_gid) &&
        ::fchown(fd.get(), old_st.st_uid, old_st.st_gid) != 0)
        return 0;
    if (::fdatasync(fd.get()) != 0) return 0;
    if (::rename(tmp.c_str(), db.path.c_str()) != 0) return 0;
    renamed = true;
    if (::fstat(fd.get(), &st) != 0) st.st_size = off_t(written);

    f.adopt(std::move(fd), db.path, st, true);
    db.fd = f.fd();
    tables = std::move(fresh_tables);
    IndexState &ix = db.index;
    ix.keys.assign(K, kd::OffsetIndex());
    ix.live_bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        for (uint32_t k = 0; k < K; ++k) ix.keys[k].insert(hashes[i * K + k], recs[i].new_off);
        ix.live_bytes += H + uint64_t(recs[i].cap);
    }
    ix.records = n;
    return 0;
}

// After a write that grew the file: compact when too much of it is unused.
// Decided only with a valid index, which knows how much the records hold.
int maybe_compact(kebdb &db, TableFile &f, const Layout &lay, std::vector<uint8_t> &tables) {
    IndexState &ix = db.index;
    if (!ix.valid || f.size() < ix.no_compact_below) return 0;
    const uint64_t area = f.size() - lay.tables_end;
    if (area < ix.live_bytes) return 0;
    const uint64_t waste = area - ix.live_bytes;
    if (waste < kCompactMinWaste || waste * 4 <= area) return 0;
    const ino_t before = f.ino();
    compact(db, f, lay, tables);
    if (f.ino() == before)
        ix.no_compact_below = f.size() + f.size() / 4;
    else
        ix.no_compact_below = 0;
    return 0;
}

// The end of every write: the index follows the file this handle leaves,
// or is dropped when the operation stopped half-way.
int finish_write(kebdb &db, TableFile &f, const std::vector<uint8_t> &tables, int e) {
    if (e || !db.index.valid || f.restat() != 0) {
        db.index.valid = false;
        return e;
    }
    remember_file(db.index, f, tables);
    return 0;
}

// Opens the table for a write and reads its tables; the handle is busy
// until `scope` ends.
int begin_write(kebdb &db, TableFile &f, std::vector<uint8_t> &tables) {
    if (int e = f.open(db.path, true)) return e;
    db.writing = true;
    db.fd = f.fd();
    db.active = &f;
    if (int e = refresh(db, f)) return e;
    Layout lay(db.header);
    if (int e = read_tables(f, lay, tables)) return e;
    ensure_index(db, f, lay, tables);
    return 0;
}

void end_write(kebdb &db) {
    db.writing = false;
    db.fd = -1;
    db.active = nullptr;
}

int do_add(kebdb &db, const char *const *names, const char *const *values) {
    size_t pairs = 0;
    for (; names[pairs]; ++pairs)
        if (!values[pairs]) return EINVAL;
    if (busy(db)) return EBUSY;
    TableFile f(db.map, db.scratch);
    keb::ScopeExit done([&] { end_write(db); });
    std::vector<uint8_t> tables;
    if (int e = begin_write(db, f, tables)) return finish_write(db, f, tables, e);
    std::vector<int> col_of;
    if (int e = columns_for(db, f, names, pairs, col_of)) return finish_write(db, f, tables, e);
    Layout lay(db.header);
    NewRecord rec;
    if (int e = prepare_record(db, lay, values_by_column(db, col_of, values), rec))
        return finish_write(db, f, tables, e);
    bool grew = false;
    int e = add_record(db, f, lay, tables, rec, grew);
    if (!e) e = f.write(kd::kTablesOffset, tables.data(), tables.size());
    if (!e && grew) e = maybe_compact(db, f, lay, tables);
    return finish_write(db, f, tables, e);
}

// ---- delete ----------------------------------------------------------------

int delete_all(kebdb &db) {
    if (busy(db)) return EBUSY;
    TableFile f(db.map, db.scratch);
    keb::ScopeExit done([&] { end_write(db); });
    if (int e = f.open(db.path, true)) return e;
    db.writing = true;
    db.fd = f.fd();
    db.active = &f;
    // Only a table file is emptied: a file without a valid header is left
    // as it is.
    if (int e = refresh(db, f)) return e;
    Layout lay(db.header);
    // Made before the file is emptied, so that emptying it is the last
    // thing that can fail.
    const std::vector<uint8_t> tables(size_t(lay.tables_end - kd::kTablesOffset), 0);
    std::vector<kd::OffsetIndex> keys(lay.keys);
    db.index.valid = false;
    if (int e = f.truncate(kd::kBlock)) return e;
    const uint8_t zero = 0;
    if (int e = f.write(lay.tables_end - 1, &zero, 1)) return e;
    // The empty layout: an empty index describes it.
    IndexState &ix = db.index;
    ix.keys.swap(keys);
    ix.records = ix.live_bytes = 0;
    ix.valid = true;
    return finish_write(db, f, tables, 0);
}

// Unlinks the record at `off` from every chain and pushes its block on free
// list `free_bucket`.
// The memory delete_record works in, made once before the first delete.
struct DeleteSpace {
    explicit DeleteSpace(const Layout &lay)
        : links(2 * lay.keys), buckets(lay.keys), hashes(lay.keys), words(lay.head_bytes) {}
    std::vector<uint32_t> links, buckets;
    std::vector<uint64_t> hashes;
    std::vector<uint8_t> words;
};

int delete_record(kebdb &db, TableFile &f, const Layout &lay, std::vector<uint8_t> &tables,
                  uint32_t off, ByteReader data, uint32_t count, uint32_t free_bucket,
                  DeleteSpace &space) {
    std::vector<uint32_t> &links = space.links, &buckets = space.buckets;
    std::vector<uint64_t> &hashes = space.hashes;
    for (uint32_t i = 0; i < lay.keys; ++i) {
        std::string_view v;
        if (int e = record_value(data, count, i, v)) return e;
        buckets[i] = bucket_of(v);
        hashes[i] = kd::index_hash(v);
    }
    {
        ByteReader r;
        if (int e = f.view(off, lay.head_bytes, r)) return e;
        for (uint32_t &l : links) r.get_le32(l);
    }
    for (uint32_t i = 0; i < lay.keys; ++i) {
        uint32_t next = links[2 * i], prev = links[2 * i + 1];
        if ((next && !link_ok(f, lay, next)) || (prev && !link_ok(f, lay, prev))) return EIO;
        if (!prev && table_get(tables, Layout::chain_head(i, buckets[i])) != off)
            return EIO;  // the chain does not lead here
    }
    for (uint32_t i = 0; i < lay.keys; ++i) {
        uint32_t next = links[2 * i], prev = links[2 * i + 1];
        if (next)
            if (int e = f.put_word(next + Layout::prev_word(i), prev)) return e;
        if (prev) {
            if (int e = f.put_word(prev + Layout::next_word(i), next)) return e;
        } else {
            put_le32(table_word(tables, Layout::chain_head(i, buckets[i])), next);
        }
    }
    uint8_t *head = table_word(tables, Layout::free_head(free_bucket));
    uint32_t old = get_le32(head);
    if (old && !link_ok(f, lay, old)) return EIO;
    // Links 0 (the old list head), data length and value count; the
    // capacity and the data stay.
    std::vector<uint8_t> &words = space.words;
    std::fill(words.begin(), words.end(), uint8_t(0));
    put_le32(&words[0], old);
    uint32_t cap = 0;
    if (int e = f.word(off + lay.cap_word(), cap)) return e;
    put_le32(&words[lay.cap_word()], cap);
    if (int e = f.write(off, words.data(), words.size())) return e;
    put_le32(head, off);
    if (old)
        if (int e = f.put_word(old + Layout::prev_word(0), off)) return e;
    IndexState &ix = db.index;
    if (ix.valid) {
        for (uint32_t i = 0; i < lay.keys; ++i) ix.keys[i].erase(hashes[i], off);
        --ix.records;
        ix.live_bytes -= std::min<uint64_t>(ix.live_bytes, lay.head_bytes + uint64_t(cap));
    }
    return 0;
}

// Deletes every record whose column `col` holds `want`, in the open file.
// The records are found first, their data copied (a delete reads other
// blocks before it is done with it), and deleted after: nothing allocates
// once the file changes.
int delete_where(kebdb &db, TableFile &f, const Layout &lay, std::vector<uint8_t> &tables,
                 uint32_t col, std::string_view want, bool &deleted) {
    deleted = false;
    struct Doomed {
        uint32_t off;
        std::vector<uint8_t> data;
        uint32_t count;
        uint32_t free_bucket;
    };
    std::vector<Doomed> doomed;
    auto doom = [&doomed](uint32_t off, const ByteReader &data, uint32_t count, uint32_t bucket) {
        std::vector<uint8_t> copy(data.cursor(), data.cursor() + data.remaining());
        doomed.push_back({off, std::move(copy), count, bucket});
    };
    bool keyed = col < lay.keys;
    std::vector<uint32_t> found;
    if (keyed && index_lookup(db, f, lay, tables, col, want, found)) {
        for (uint32_t off : found) {
            BlockHead h;
            ByteReader data;
            if (int e = read_head(f, lay, off, col, h)) return e;
            if (int e = f.view(uint64_t(off) + lay.head_bytes, h.len, data)) return e;
            doom(off, data, h.count, bucket_of(want));
        }
    } else {
        uint32_t chain = keyed ? col : 0;
        uint32_t first = keyed ? bucket_of(want) : 0, last = keyed ? first : kd::kBuckets - 1;
        uint64_t limit = max_blocks(f, lay), steps = 0;
        for (uint32_t b = first; b <= last; ++b) {
            uint32_t prev = 0;
            uint32_t cur = table_get(tables, Layout::chain_head(chain, b));
            while (cur) {
                if (++steps > limit) return EIO;
                count_walk(db);
                BlockHead h;
                ByteReader data;
                if (int e = chain_step(f, lay, chain, b, prev, cur, h, data)) return e;
                if (h.count > col) {
                    std::string_view v;
                    if (int e = record_value(data, h.count, col, v)) return e;
                    if (v == want) doom(cur, data, h.count, b);
                }
                prev = cur;
                cur = h.next;
            }
        }
    }
    if (doomed.empty()) return 0;
    DeleteSpace space(lay);
    for (const Doomed &d : doomed) {
        ByteReader data(d.data.data(), d.data.size());
        if (int e = delete_record(db, f, lay, tables, d.off, data, d.count, d.free_bucket, space))
            return e;
        deleted = true;
    }
    return 0;
}

int delete_matching(kebdb &db, const char *column, const char *value) {
    if (busy(db)) return EBUSY;
    TableFile f(db.map, db.scratch);
    keb::ScopeExit done([&] { end_write(db); });
    std::vector<uint8_t> tables;
    if (int e = begin_write(db, f, tables)) return finish_write(db, f, tables, e);
    int col = find_column(db, column);
    if (col < 0) return finish_write(db, f, tables, ENOENT);
    Layout lay(db.header);
    bool deleted = false;
    int e = delete_where(db, f, lay, tables, uint32_t(col), value, deleted);
    if (!e && !deleted) {
        finish_write(db, f, tables, 0);
        return ENOENT;
    }
    if (!e) e = f.write(kd::kTablesOffset, tables.data(), tables.size());
    return finish_write(db, f, tables, e);
}

// ---- replace ---------------------------------------------------------------

int do_replace(kebdb &db, const char *column, const char *value, const char *const *names,
               const std::vector<const char *const *> &rows, bool *existed) {
    size_t pairs = 0;
    for (; names[pairs]; ++pairs)
        for (const char *const *row : rows)
            if (!row[pairs]) return EINVAL;
    if (busy(db)) return EBUSY;
    TableFile f(db.map, db.scratch);
    keb::ScopeExit done([&] { end_write(db); });
    std::vector<uint8_t> tables;
    if (int e = begin_write(db, f, tables)) return finish_write(db, f, tables, e);
    // The new columns first: a record that cannot be stored deletes nothing.
    std::vector<int> col_of;
    if (int e = columns_for(db, f, names, pairs, col_of)) return finish_write(db, f, tables, e);
    Layout lay(db.header);
    // The new records are made before the old ones go: an add that could not
    // be made must not leave the key without its record.
    std::vector<NewRecord> records(rows.size());
    for (size_t r = 0; r < rows.size(); ++r)
        if (int e = prepare_record(db, lay, values_by_column(db, col_of, rows[r]), records[r]))
            return finish_write(db, f, tables, e);
    bool deleted = false;
    int col = find_column(db, column);
    int e = col < 0 ? 0 : delete_where(db, f, lay, tables, uint32_t(col), value, deleted);
    bool grew = false;
    for (size_t r = 0; !e && r < rows.size(); ++r)
        e = add_record(db, f, lay, tables, records[r], grew);
    if (!e && (deleted || !rows.empty()))
        e = f.write(kd::kTablesOffset, tables.data(), tables.size());
    if (!e && grew) e = maybe_compact(db, f, lay, tables);
    if (existed) *existed = deleted;
    return finish_write(db, f, tables, e);
}

// ---- scan ------------------------------------------------------------------

void end_scan(kebdb &db) {
    if (db.scan) {
        db.scan->reset();
        db.spare = std::move(db.scan);
    }
    db.scanning = false;
    db.fd = -1;
    db.active = nullptr;
}

// Releases the file early (the scan failed or ran out); the handle stays
// busy until kebdb_get_end.
void release_scan_file(kebdb &db) {
    if (db.scan) db.scan->file.close();
    db.fd = -1;
    db.active = nullptr;
}

int scan_next(kebdb &db, kebcache_dbvals *out) {
    *out = nullptr;
    Scan &s = *db.scan;
    if (!s.file.is_open()) return ENOENT;
    Layout lay(db.header);
    TableFile &f = s.file;
    uint64_t limit = max_blocks(f, lay);
    for (;;) {
        while (s.next == 0) {
            if (s.buckets_left == 0) return ENOENT;
            --s.buckets_left;
            s.next = s.heads[++s.bucket];
            s.prev = 0;
        }
        if (++s.steps > limit) return EIO;
        uint32_t cur = s.next;
        BlockHead h;
        ByteReader data;
        if (s.single) {
            // The record the index named, checked already.
            if (int e = read_head(f, lay, cur, s.chain, h)) return e;
            if (int e = f.view(uint64_t(cur) + lay.head_bytes, h.len, data)) return e;
            s.next = 0;
        } else {
            count_walk(db);
            if (int e = chain_step(f, lay, s.chain, s.bucket, s.prev, cur, h, data)) return e;
            s.prev = cur;
            s.next = h.next;
        }
        if (s.filtered && h.count <= s.filter_column) continue;
        if (s.filtered) {
            bool equal = false;
            if (int e = record_value_is(data, h.count, s.filter_column, s.filter_value, equal))
                return e;
            if (!equal) continue;
        }
        // Copy the record: the values stay valid after the next read.
        if (s.data.size() < size_t(h.len) + 1) s.data.resize(size_t(h.len) + 1);
        if (h.len) std::memcpy(s.data.data(), data.cursor(), h.len);
        s.data[h.len] = '\0';  // every missing value points here
        char *empty = s.data.data() + h.len;
        s.values.assign(db.columns.size(), empty);
        ByteReader split(s.data.data(), h.len);
        for (uint32_t c = 0; c < h.count; ++c) {
            const uint8_t *at = split.cursor();
            std::string_view v;
            if (!split.get_cstr(v)) return EIO;
            s.values[c] = reinterpret_cast<char *>(const_cast<uint8_t *>(at));
        }
        for (size_t i = 0; i < s.attr_columns.size(); ++i)
            s.out[i] = s.attr_columns[i] < 0 ? empty : s.values[size_t(s.attr_columns[i])];
        *out = s.out.data();
        return 0;
    }
}

int start_scan(kebdb &db, const char *column, const char *value, const char *const *attrnames,
               kebcache_dbvals *out) {
    *out = nullptr;
    if (busy(db)) return EBUSY;
    if (db.spare)
        db.scan = std::move(db.spare);
    else
        db.scan = std::make_unique<Scan>(db.map, db.scratch);
    Scan &s = *db.scan;
    if (int e = s.file.open(db.path, false)) {
        end_scan(db);
        return e;
    }
    db.scanning = true;
    db.fd = s.file.fd();
    db.active = &s.file;
    if (int e = refresh(db, s.file)) return e;

    for (const char *const *a = attrnames; *a; ++a) s.attr_columns.push_back(find_column(db, *a));
    s.out.assign(s.attr_columns.size() + 1, nullptr);
    Layout lay(db.header);
    std::vector<uint8_t> tables;
    if (int e = read_tables(s.file, lay, tables)) return e;
    ensure_index(db, s.file, lay, tables);
    uint32_t first = 0;
    s.buckets_left = kd::kBuckets - 1;
    if (column) {
        int c = find_column(db, column);
        if (c < 0) return ENOENT;
        s.filtered = true;
        s.filter_column = uint32_t(c);
        s.filter_value = value;
        if (uint32_t(c) < lay.keys) {
            s.chain = uint32_t(c);
            first = bucket_of(s.filter_value);
            s.buckets_left = 0;
            std::vector<uint32_t> found;
            if (index_lookup(db, s.file, lay, tables, s.chain, s.filter_value, found)) {
                s.single = true;
                s.bucket = first;
                s.next = found.empty() ? 0 : found[0];
                return scan_next(db, out);
            }
        }
    }
    for (uint32_t b = 0; b < kd::kBuckets; ++b)
        s.heads[b] = table_get(tables, Layout::chain_head(s.chain, b));
    s.bucket = first;
    s.next = s.heads[first];
    s.prev = 0;
    return scan_next(db, out);
}

bool empty_str(const char *s) { return !s || !*s; }

}  // namespace

// ---- exported interface ----------------------------------------------------

int keb::db::replace_rows(kebdb_t *db, const char *column, const char *value,
                          const char *const *names, const std::vector<const char *const *> &rows,
                          int *existed) {
    if (existed) *existed = 0;
    if (!db || !column || !value || !names || empty_str(names[0])) return EINVAL;
    for (const char *const *row : rows)
        if (!row) return EINVAL;
    bool deleted = false;
    int e = keb::guard([&] { return do_replace(*db, column, value, names, rows, &deleted); });
    if (existed) *existed = deleted ? 1 : 0;
    return e;
}

extern "C" {

KEB_EXPORT int kebdb_create(const char *dir, const char *file, const char *const *keynames,
                            mode_t mode) {
    if (empty_str(dir) || empty_str(file) || !keynames || empty_str(keynames[0])) return EINVAL;
    return keb::guard([&] { return do_create(dir, file, keynames, mode); });
}

KEB_EXPORT int kebdb_init(kebdb_t **db, const char *dir, const char *file) {
    if (!db) return EINVAL;
    *db = nullptr;
    if (empty_str(dir) || empty_str(file)) return EINVAL;
    return keb::guard([&] { return do_init(db, dir, file); });
}

KEB_EXPORT int kebdb_free(kebdb_t *db) {
    delete db;
    return 0;
}

KEB_EXPORT int kebdb_deinit(kebdb_t *db) {
    if (!db) return 0;
    end_scan(*db);
    delete db;
    return 0;
}

KEB_EXPORT int kebdb_add(kebdb_t *db, const char *const *names, const char *const *values) {
    if (!db || !names || !values || empty_str(names[0])) return EINVAL;
    return keb::guard([&] { return do_add(*db, names, values); });
}

KEB_EXPORT int kebdb_del(kebdb_t *db, const char *column, const char *value) {
    if (!db || (column && !value)) return EINVAL;
    return keb::guard(
        [&] { return column ? delete_matching(*db, column, value) : delete_all(*db); });
}

KEB_EXPORT int kebdb_replace(kebdb_t *db, const char *column, const char *value,
                             const char *const *names, const char *const *values, int *existed) {
    if (existed) *existed = 0;
    if (!db || !column || !value || !names || !values || empty_str(names[0])) return EINVAL;
    // The one-row list is made inside the guard: making it can throw.
    return keb::guard([&] {
        const std::vector<const char *const *> rows{values};
        return keb::db::replace_rows(db, column, value, names, rows, existed);
    });
}

KEB_EXPORT int kebdb_get(kebdb_t *db, const char *column, const char *value,
                         const char *const *attrnames, kebcache_dbvals *dbvals) {
    if (dbvals) *dbvals = nullptr;
    if (!db || !attrnames || !attrnames[0] || !dbvals || (column && !value)) return EINVAL;
    int e = keb::guard([&] { return start_scan(*db, column, value, attrnames, dbvals); });
    if (e && db->scanning) release_scan_file(*db);
    return e;
}

KEB_EXPORT int kebdb_get_next(kebdb_t *db, kebcache_dbvals *dbvals) {
    if (dbvals) *dbvals = nullptr;
    if (!db || !dbvals || !db->scanning || !db->scan) return EINVAL;
    int e = keb::guard([&] { return scan_next(*db, dbvals); });
    if (e) release_scan_file(*db);
    return e;
}

KEB_EXPORT int kebdb_get_end(kebdb_t *db) {
    if (!db) return EINVAL;
    end_scan(*db);
    return 0;
}

KEB_EXPORT int kebdb_check_if_db_changed(kebdb_t *db) {
    if (!db || !db->active || !db->active->is_open()) return EINVAL;
    return keb::guard([&] { return refresh(*db, *db->active); });
}

KEB_EXPORT int kebdb_create_key_list(char ***list, const char *names, int n) {
    if (!list || !names || n <= 0) return EINVAL;
    *list = nullptr;
    // The array and each string freed together until the list is whole.
    auto **out = static_cast<char **>(std::calloc(size_t(n) + 1, sizeof(char *)));
    if (!out) return ENOMEM;
    keb::ScopeExit undo([&] {
        for (char **s = out; *s; ++s) std::free(*s);
        std::free(out);
    });
    const char *p = names;
    for (int i = 0; i < n; ++i) {
        if (!(out[i] = ::strdup(p))) return ENOMEM;
        p += std::strlen(p) + 1;
    }
    undo.dismiss();
    *list = out;
    return 0;
}

}  // extern "C"
