// The hash-file database: create, open, add, delete and scan.
//
// A record lies in one chain per key column (bucket = hash of its value in
// that column) and is added at the chain heads. Blocks come from the end of
// the file in 4096-byte multiples; a freed block goes to a free list and is
// reused first-fit. The layout is described in kebdb_file.h and must stay
// byte for byte what other programs read.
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
    uint32_t chain = 0;        // key column whose chains are walked
    uint32_t bucket = 0;       // bucket being walked
    uint32_t buckets_left = 0; // buckets after the current one
    uint32_t next = 0;         // next record to read
    uint32_t heads[kd::kBuckets] = {};
    uint64_t steps = 0;        // records visited: bounds a looping chain
    std::vector<char> data = std::vector<char>(1024);
    std::vector<char *> values;  // the record's values by column
    std::vector<char *> out;     // the caller's view, requested order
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
};

namespace {

// Marks a handle busy with an open file for the length of one add or
// delete.
class WriteScope {
public:
    WriteScope(kebdb &db, TableFile &f) : db_(db) {
        db.writing = true;
        db.fd = f.fd();
        db.active = &f;
    }
    ~WriteScope() {
        db_.writing = false;
        db_.fd = -1;
        db_.active = nullptr;
    }
    WriteScope(const WriteScope &) = delete;
    WriteScope &operator=(const WriteScope &) = delete;

private:
    kebdb &db_;
};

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

// ---- add -------------------------------------------------------------------

// The block chosen for a new record and how the free list changes.
struct Placement {
    uint64_t block = 0;
    uint32_t cap = 0;          // capacity the record's header gets
    bool fresh = false;        // a new block at the end of the file
    uint32_t fresh_size = 0;
    bool split = false;        // a free remnant follows the record
    uint32_t remnant_cap = 0;
    uint32_t remnant_prev = 0;
    uint32_t pred = 0;         // the list predecessor (0: the list head)
    uint32_t succ = 0;         // the block's next in the list
};

// First fit in free list `bucket` for `len` data bytes; see Placement.
int place(TableFile &f, const Layout &lay, const std::vector<uint8_t> &tables, uint32_t bucket,
          uint32_t len, Placement &p) {
    ByteReader t(tables.data() + 4 * bucket, 4);
    uint32_t cur = 0;
    t.get_le32(cur);
    uint32_t pred = 0;
    uint64_t limit = max_blocks(f, lay);
    const uint64_t H = lay.head_bytes;
    BlockHead b;
    bool found = false;
    for (uint64_t steps = 0; cur; ++steps) {
        if (steps > limit) return EIO;
        if (int e = read_head(f, lay, cur, 0, b)) return e;
        if (b.cap >= len) {
            found = true;
            break;
        }
        pred = cur;
        cur = b.next;
    }
    p.pred = pred;
    if (found) {
        p.block = cur;
        p.cap = b.cap;
        p.succ = b.next;
        p.remnant_prev = b.prev;
    } else {
        uint64_t need = uint64_t(len) + H;
        uint64_t size = (need + kd::kBlock - 1) / kd::kBlock * kd::kBlock;
        if (f.size() > kd::kMaxFileSize || size > kd::kMaxFileSize - f.size()) return EFBIG;
        p.block = f.size();
        p.fresh = true;
        p.fresh_size = uint32_t(size);
        p.cap = uint32_t(size - H);
        p.succ = 0;
        p.remnant_prev = pred;  // the list's last block
    }
    // Split only the last block of a list, and only when more than twice
    // the need is left.
    if (uint64_t(p.cap) > 2 * uint64_t(len) + H && p.succ == 0) {
        p.split = true;
        p.remnant_cap = uint32_t(p.cap - len - H);
        p.cap = len;
    }
    return 0;
}

void put_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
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

int do_add(kebdb &db, const char *const *names, const char *const *values) {
    size_t pairs = 0;
    for (; names[pairs]; ++pairs)
        if (!values[pairs]) return EINVAL;
    if (busy(db)) return EBUSY;

    TableFile f(db.map, db.scratch);
    if (int e = f.open(db.path, true)) return e;
    WriteScope scope(db, f);
    if (int e = refresh(db, f)) return e;

    // Values by column; names that are no column yet become new columns.
    std::vector<const char *> by_column(db.columns.size(), nullptr);
    std::vector<std::string_view> fresh;
    std::vector<const char *> fresh_values;
    for (size_t i = 0; i < pairs; ++i) {
        int c = find_column(db, names[i]);
        if (c >= 0) {
            if (!by_column[size_t(c)]) by_column[size_t(c)] = values[i];
        } else if (std::find(fresh.begin(), fresh.end(), names[i]) == fresh.end()) {
            fresh.emplace_back(names[i]);
            fresh_values.push_back(values[i]);
        }
    }
    if (!fresh.empty()) {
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
        for (size_t i = 0; i < fresh.size(); ++i) {
            db.columns.emplace_back(fresh[i]);
            by_column.push_back(fresh_values[i]);
        }
    }

    Layout lay(db.header);
    std::string data;
    for (const char *v : by_column) {
        if (v) data.append(v);
        data.push_back('\0');
    }
    if (data.size() > kd::kMaxFileSize) return EFBIG;
    uint32_t len = uint32_t(data.size());

    std::vector<uint8_t> tables;
    if (int e = read_tables(f, lay, tables)) return e;
    std::vector<uint32_t> bucket(lay.keys), old_head(lay.keys);
    for (uint32_t k = 0; k < lay.keys; ++k) {
        bucket[k] = bucket_of(by_column[k] ? by_column[k] : "");
        old_head[k] = get_le32(table_word(tables, Layout::chain_head(k, bucket[k])));
        if (old_head[k] && !link_ok(f, lay, old_head[k])) return EIO;
    }
    Placement p;
    if (int e = place(f, lay, tables, bucket[0], len, p)) return e;
    if (p.succ && !link_ok(f, lay, p.succ)) return EIO;
    if (p.pred && !link_ok(f, lay, p.pred)) return EIO;

    // The record's header and data, and for a new block the whole block.
    const uint32_t H = lay.head_bytes;
    std::vector<uint8_t> image(p.fresh ? p.fresh_size : H + len, 0);
    for (uint32_t k = 0; k < lay.keys; ++k) put_le32(&image[Layout::next_word(k)], old_head[k]);
    put_le32(&image[lay.cap_word()], p.cap);
    put_le32(&image[lay.cap_word() + 4], len);
    put_le32(&image[lay.cap_word() + 8], lay.columns);
    std::memcpy(&image[H], data.data(), len);
    std::vector<uint8_t> remnant(H, 0);
    if (p.split) {
        put_le32(&remnant[Layout::prev_word(0)], p.remnant_prev);
        put_le32(&remnant[lay.cap_word()], p.remnant_cap);
        if (p.fresh) std::memcpy(&image[H + len], remnant.data(), H);
    }
    if (int e = f.write(p.block, image.data(), image.size())) return e;
    const uint64_t remnant_at = p.block + H + len;
    if (p.split && !p.fresh)
        if (int e = f.write(remnant_at, remnant.data(), H)) return e;

    // The free list: the remnant takes the block's place, or the block
    // leaves the list.
    uint32_t replacement = p.split ? uint32_t(remnant_at) : p.succ;
    if (!p.fresh || p.split) {
        if (p.pred) {
            if (int e = f.put_word(p.pred + Layout::next_word(0), replacement)) return e;
        } else {
            put_le32(table_word(tables, Layout::free_head(bucket[0])), replacement);
        }
    }
    if (!p.fresh && !p.split && p.succ)
        if (int e = f.put_word(p.succ + Layout::prev_word(0), p.pred)) return e;

    // The record goes to the head of every chain.
    for (uint32_t k = 0; k < lay.keys; ++k) {
        put_le32(table_word(tables, Layout::chain_head(k, bucket[k])), uint32_t(p.block));
        if (old_head[k])
            if (int e = f.put_word(old_head[k] + Layout::prev_word(k), uint32_t(p.block))) return e;
    }
    return f.write(kd::kTablesOffset, tables.data(), tables.size());
}

// ---- delete ----------------------------------------------------------------

int delete_all(kebdb &db) {
    if (busy(db)) return EBUSY;
    TableFile f(db.map, db.scratch);
    if (int e = f.open(db.path, true)) return e;
    WriteScope scope(db, f);
    // Only a table file is emptied: a file without a valid header is left
    // as it is.
    if (int e = refresh(db, f)) return e;
    Layout lay(db.header);
    if (int e = f.truncate(kd::kBlock)) return e;
    const uint8_t zero = 0;
    return f.write(lay.tables_end - 1, &zero, 1);
}

// Unlinks the record at `off` from every chain and pushes its block on free
// list `free_bucket`.
int delete_record(TableFile &f, const Layout &lay, std::vector<uint8_t> &tables, uint32_t off,
                  ByteReader data, uint32_t count, uint32_t free_bucket) {
    std::vector<uint32_t> links(2 * lay.keys);
    std::vector<uint32_t> buckets(lay.keys);
    for (uint32_t i = 0; i < lay.keys; ++i) {
        std::string_view v;
        if (int e = record_value(data, count, i, v)) return e;
        buckets[i] = bucket_of(v);
    }
    {
        ByteReader r;
        if (int e = f.view(off, lay.head_bytes, r)) return e;
        for (uint32_t &l : links) r.get_le32(l);
    }
    for (uint32_t i = 0; i < lay.keys; ++i) {
        uint32_t next = links[2 * i], prev = links[2 * i + 1];
        if ((next && !link_ok(f, lay, next)) || (prev && !link_ok(f, lay, prev))) return EIO;
        if (!prev && get_le32(table_word(tables, Layout::chain_head(i, buckets[i]))) != off)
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
    std::vector<uint8_t> words(lay.head_bytes, 0);
    put_le32(&words[0], old);
    uint32_t cap = 0;
    if (int e = f.word(off + lay.cap_word(), cap)) return e;
    put_le32(&words[lay.cap_word()], cap);
    if (int e = f.write(off, words.data(), words.size())) return e;
    put_le32(head, off);
    if (old)
        if (int e = f.put_word(old + Layout::prev_word(0), off)) return e;
    return 0;
}

int delete_matching(kebdb &db, const char *column, const char *value) {
    if (busy(db)) return EBUSY;
    TableFile f(db.map, db.scratch);
    if (int e = f.open(db.path, true)) return e;
    WriteScope scope(db, f);
    if (int e = refresh(db, f)) return e;
    int col = find_column(db, column);
    if (col < 0) return ENOENT;
    Layout lay(db.header);
    bool keyed = uint32_t(col) < lay.keys;
    uint32_t chain = keyed ? uint32_t(col) : 0;
    std::string_view want(value);

    std::vector<uint8_t> tables;
    if (int e = read_tables(f, lay, tables)) return e;
    uint32_t first = keyed ? bucket_of(want) : 0, last = keyed ? first : kd::kBuckets - 1;
    uint64_t limit = max_blocks(f, lay), steps = 0;
    bool deleted = false;
    for (uint32_t b = first; b <= last; ++b) {
        uint32_t cur = get_le32(table_word(tables, Layout::chain_head(chain, b)));
        while (cur) {
            if (++steps > limit) return EIO;
            BlockHead h;
            if (int e = read_head(f, lay, cur, chain, h)) return e;
            uint32_t next = h.next;
            if (h.count > uint32_t(col)) {
                ByteReader data;
                if (int e = f.view(uint64_t(cur) + lay.head_bytes, h.len, data)) return e;
                std::string_view v;
                if (int e = record_value(data, h.count, uint32_t(col), v)) return e;
                if (v == want) {
                    // The record's data is copied: the walk reads other
                    // blocks before it is done with it.
                    std::vector<uint8_t> copy(data.cursor(), data.cursor() + h.len);
                    if (int e = delete_record(f, lay, tables, cur, ByteReader(copy.data(), copy.size()),
                                              h.count, b))
                        return e;
                    deleted = true;
                }
            }
            cur = next;
        }
    }
    if (!deleted) return ENOENT;
    return f.write(kd::kTablesOffset, tables.data(), tables.size());
}

// ---- scan ------------------------------------------------------------------

void end_scan(kebdb &db) {
    db.scan.reset();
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
        }
        if (++s.steps > limit) return EIO;
        uint32_t cur = s.next;
        BlockHead h;
        if (int e = read_head(f, lay, cur, s.chain, h)) return e;
        s.next = h.next;
        if (s.filtered && h.count <= s.filter_column) continue;
        ByteReader data;
        if (int e = f.view(uint64_t(cur) + lay.head_bytes, h.len, data)) return e;
        if (s.filtered) {
            bool equal = false;
            if (int e = record_value_is(data, h.count, s.filter_column, s.filter_value, equal)) return e;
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
    db.scan = std::make_unique<Scan>(db.map, db.scratch);
    Scan &s = *db.scan;
    if (int e = s.file.open(db.path, false)) {
        db.scan.reset();
        return e;
    }
    db.scanning = true;
    db.fd = s.file.fd();
    db.active = &s.file;
    if (int e = refresh(db, s.file)) return e;

    for (const char *const *a = attrnames; *a; ++a) s.attr_columns.push_back(find_column(db, *a));
    s.out.assign(s.attr_columns.size() + 1, nullptr);
    Layout lay(db.header);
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
        }
    }
    ByteReader r;
    if (int e = s.file.view(Layout::chain_head(s.chain, 0), kd::kTableBytes, r)) return e;
    for (uint32_t &h : s.heads) r.get_le32(h);
    s.bucket = first;
    s.next = s.heads[first];
    return scan_next(db, out);
}

template <typename F>
int guarded(F &&f) {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

bool empty_str(const char *s) { return !s || !*s; }

}  // namespace

// ---- exported interface ----------------------------------------------------

extern "C" {

KEB_EXPORT int kebdb_create(const char *dir, const char *file, const char *const *keynames,
                            mode_t mode) {
    if (empty_str(dir) || empty_str(file) || !keynames || empty_str(keynames[0])) return EINVAL;
    return guarded([&] { return do_create(dir, file, keynames, mode); });
}

KEB_EXPORT int kebdb_init(kebdb_t **db, const char *dir, const char *file) {
    if (!db) return EINVAL;
    *db = nullptr;
    if (empty_str(dir) || empty_str(file)) return EINVAL;
    return guarded([&] { return do_init(db, dir, file); });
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
    return guarded([&] { return do_add(*db, names, values); });
}

KEB_EXPORT int kebdb_del(kebdb_t *db, const char *column, const char *value) {
    if (!db || (column && !value)) return EINVAL;
    return guarded([&] { return column ? delete_matching(*db, column, value) : delete_all(*db); });
}

KEB_EXPORT int kebdb_get(kebdb_t *db, const char *column, const char *value,
                         const char *const *attrnames, kebcache_dbvals *dbvals) {
    if (dbvals) *dbvals = nullptr;
    if (!db || !attrnames || !attrnames[0] || !dbvals || (column && !value)) return EINVAL;
    int e = guarded([&] { return start_scan(*db, column, value, attrnames, dbvals); });
    if (e && db->scanning) release_scan_file(*db);
    return e;
}

KEB_EXPORT int kebdb_get_next(kebdb_t *db, kebcache_dbvals *dbvals) {
    if (dbvals) *dbvals = nullptr;
    if (!db || !dbvals || !db->scanning || !db->scan) return EINVAL;
    int e = guarded([&] { return scan_next(*db, dbvals); });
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
    return guarded([&] { return refresh(*db, *db->active); });
}

KEB_EXPORT int kebdb_create_key_list(char ***list, const char *names, int n) {
    if (!list || !names || n <= 0) return EINVAL;
    *list = nullptr;
    auto **out = static_cast<char **>(std::calloc(size_t(n) + 1, sizeof(char *)));
    if (!out) return ENOMEM;
    const char *p = names;
    for (int i = 0; i < n; ++i) {
        out[i] = ::strdup(p);
        if (!out[i]) {
            for (int j = 0; j < i; ++j) std::free(out[j]);
            std::free(out);
            return ENOMEM;
        }
        p += std::strlen(p) + 1;
    }
    *list = out;
    return 0;
}

}  // extern "C"
