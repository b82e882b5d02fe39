// The table file format, byte for byte: what we write must be what other
// programs read, and a file that another writer assembled must read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keb/kebdb.h"
#include "temp_dir.h"

namespace {

using keb::test::TempDir;

// An independent model of the file: plain byte assembly.
struct Image {
    std::vector<uint8_t> b;
    explicit Image(size_t n) : b(n, 0) {}
    void word(size_t off, uint32_t v) {
        if (b.size() < off + 4) b.resize(off + 4, 0);
        for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
    }
    // Writes s and its NUL.
    void text(size_t off, const std::string &s) {
        if (b.size() < off + s.size() + 1) b.resize(off + s.size() + 1, 0);
        std::copy(s.begin(), s.end(), b.begin() + long(off));
        b[off + s.size()] = 0;
    }
    std::string str() const { return std::string(b.begin(), b.end()); }
};

uint32_t djb2_bucket(const std::string &s) {
    uint32_t h = 5381;
    for (unsigned char c : s) h = h * 33 + c;
    return h % 64;
}

// Offset of the first difference, or -1.
long first_diff(const std::string &a, const std::string &b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return long(i);
    return a.size() == b.size() ? -1 : long(n);
}

#define EXPECT_SAME_BYTES(file, image)                                           \
    do {                                                                         \
        std::string got_ = (file), want_ = (image).str();                        \
        EXPECT_EQ(got_.size(), want_.size());                                    \
        EXPECT_EQ(first_diff(got_, want_), -1) << "first differing byte offset"; \
    } while (0)

uint32_t block_hint(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return std::max<uint32_t>(4096, uint32_t(st.st_blksize));
}

// The header block of a file with the given column names (keys first).
Image header_image(const std::string &path, uint32_t keys, const std::vector<std::string> &cols,
                   size_t size) {
    Image im(size);
    uint32_t names = 0;
    for (auto &c : cols) names += uint32_t(c.size() + 1);
    im.word(0, 0x13579ACE);
    im.word(4, block_hint(path));
    im.word(8, keys);
    im.word(12, uint32_t(cols.size()));
    im.word(16, names);
    im.word(20, 28 + names);
    im.word(24, 4068 - names);
    size_t at = 28;
    for (auto &c : cols) {
        im.text(at, c);
        at += c.size() + 1;
    }
    return im;
}

TEST(KebdbFormat, BucketsOfTheBernsteinHash) {
    struct {
        const char *text;
        int bucket;
    } cases[] = {{"", 5}, {"a", 6}, {"abc", 11}, {"1000", 38}};
    for (auto &c : cases) EXPECT_EQ(hash(c.text), c.bucket) << c.text;
    EXPECT_EQ(hash(nullptr), 5);
    // Bytes above 0x7F: signed or unsigned, the bucket is the same.
    for (int c = 0x80; c <= 0xFF; ++c) {
        char s[3] = {'x', char(c), 0};
        uint32_t as_signed = (5381u * 33 + 'x') * 33 + uint32_t(int8_t(c));
        EXPECT_EQ(uint32_t(hash(s)), as_signed & 63) << c;
        EXPECT_EQ(uint32_t(hash(s)), djb2_bucket(s)) << c;
    }
}

TEST(KebdbFormat, EmptyTwoKeyFile) {
    TempDir d;
    const char *keys[] = {"userPrincipalName", "uidNumber", nullptr};
    ASSERT_EQ(kebdb_create(d.c_str(), "users.kdb", keys, 0644), 0);
    std::string path = d.file("users.kdb");
    Image want = header_image(path, 2, {"userPrincipalName", "uidNumber"}, 4864);
    EXPECT_EQ(want.b[16], 28);                      // names size
    EXPECT_EQ(want.b[20], 56);                      // names end
    EXPECT_EQ(want.b[24] | want.b[25] << 8, 4040);  // names free
    EXPECT_SAME_BYTES(d.read("users.kdb"), want);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());

    // Empty key names are left out; a list without a first name is refused.
    const char *sparse[] = {"a", "", "b", nullptr};
    ASSERT_EQ(kebdb_create(d.c_str(), "sparse.kdb", sparse, 0600), 0);
    EXPECT_SAME_BYTES(d.read("sparse.kdb"),
                      header_image(d.file("sparse.kdb"), 2, {"a", "b"}, 4864));
    const char *none[] = {nullptr};
    const char *blank[] = {"", "x", nullptr};
    EXPECT_EQ(kebdb_create(d.c_str(), "x.kdb", none, 0644), EINVAL);
    EXPECT_EQ(kebdb_create(d.c_str(), "x.kdb", blank, 0644), EINVAL);
    EXPECT_EQ(kebdb_create(nullptr, "x.kdb", keys, 0644), EINVAL);
    EXPECT_EQ(kebdb_create(d.c_str(), "", keys, 0644), EINVAL);
    EXPECT_EQ(kebdb_create(d.c_str(), "x.kdb", nullptr, 0644), EINVAL);
}

// Add, split, reuse, keyed delete and delete-all against the model.
TEST(KebdbFormat, AddSplitDeleteLayouts) {
    TempDir d;
    const char *keys[] = {"k0", "k1", nullptr};
    ASSERT_EQ(kebdb_create(d.c_str(), "t.kdb", keys, 0644), 0);
    const std::string path = d.file("t.kdb");
    kebdb_t *db = nullptr;
    ASSERT_EQ(kebdb_init(&db, d.c_str(), "t.kdb"), 0);

    const std::string v0(49, 'a'), v1(49, 'b');  // 49 + 1 + 49 + 1 = 100 data bytes
    const uint32_t b0 = djb2_bucket(v0), b1 = djb2_bucket(v1), be = djb2_bucket("");
    ASSERT_NE(b1, be);
    ASSERT_NE(b0, be);
    auto free_head = [](uint32_t b) { return 4096 + 4 * b; };
    auto chain_head = [](uint32_t k, uint32_t b) { return 4096 + 256 * (k + 1) + 4 * b; };

    Image want = header_image(path, 2, {"k0", "k1"}, 4864);
    // 1. A 100-byte record takes a new 4096-byte block and splits it.
    {
        const char *names[] = {"k0", "k1", nullptr};
        const char *vals[] = {v0.c_str(), v1.c_str()};
        ASSERT_EQ(kebdb_add(db, names, vals), 0);
    }
    want.b.resize(4864 + 4096, 0);
    const uint32_t r1 = 4864, rem1 = r1 + 128;
    want.word(r1 + 16, 100);  // capacity exactly the data
    want.word(r1 + 20, 100);
    want.word(r1 + 24, 2);
    want.text(r1 + 28, v0);
    want.text(r1 + 28 + 50, v1);
    want.word(rem1 + 16, 3940);  // the free remnant
    want.word(free_head(b0), rem1);
    want.word(chain_head(0, b0), r1);
    want.word(chain_head(1, b1), r1);
    EXPECT_SAME_BYTES(d.read("t.kdb"), want);

    // 2. A second record of the same free list takes the remnant (it is the
    //    list's last block and big enough to split again) and goes to the
    //    head of the shared chain.
    {
        const char *names[] = {"k0", nullptr};
        const char *vals[] = {v0.c_str()};
        ASSERT_EQ(kebdb_add(db, names, vals), 0);
    }
    const uint32_t r2 = rem1, rem2 = r2 + 28 + 51;
    want.word(r2 + 0, r1);  // next in chain 0
    want.word(r2 + 16, 51);
    want.word(r2 + 20, 51);
    want.word(r2 + 24, 2);
    want.text(r2 + 28, v0);
    want.text(r2 + 28 + 50, "");
    want.word(rem2 + 16, 3940 - 51 - 28);
    want.word(r1 + 4, r2);  // r1's previous in chain 0
    want.word(free_head(b0), rem2);
    want.word(chain_head(0, b0), r2);
    want.word(chain_head(1, be), r2);
    EXPECT_SAME_BYTES(d.read("t.kdb"), want);

    // 3. A keyed delete removes both records, newest first; each block is
    //    pushed on the free list of the walked bucket, keeping its capacity
    //    and data bytes.
    EXPECT_EQ(kebdb_del(db, "k0", v0.c_str()), 0);
    want.word(chain_head(0, b0), 0);
    want.word(chain_head(1, be), 0);
    want.word(chain_head(1, b1), 0);
    want.word(r2 + 0, rem2);  // r2 pushed first, on top of the remnant
    want.word(r2 + 20, 0);
    want.word(r2 + 24, 0);
    want.word(rem2 + 4, r2);
    want.word(r1 + 0, r2);  // then r1, on top of r2
    want.word(r1 + 4, 0);
    want.word(r1 + 20, 0);
    want.word(r1 + 24, 0);
    want.word(r2 + 4, r1);
    want.word(free_head(b0), r1);
    EXPECT_SAME_BYTES(d.read("t.kdb"), want);
    EXPECT_EQ(kebdb_del(db, "k0", v0.c_str()), ENOENT);

    // 4. The freed 100-byte block is reused whole (first fit, not the last
    //    block of its list, so it is not split).
    {
        const char *names[] = {"k0", "k1", nullptr};
        const char *vals[] = {v0.c_str(), "x"};
        ASSERT_EQ(kebdb_add(db, names, vals), 0);
    }
    want.word(free_head(b0), r2);
    want.word(r2 + 4, 0);
    want.word(r1 + 0, 0);
    want.word(r1 + 20, 52);
    want.word(r1 + 24, 2);
    want.text(r1 + 28, v0);
    want.text(r1 + 28 + 50, "x");
    want.word(chain_head(0, b0), r1);
    want.word(chain_head(1, djb2_bucket("x")), r1);
    EXPECT_SAME_BYTES(d.read("t.kdb"), want);

    // 5. Delete-all gives the empty layout, with the header block intact.
    {
        const char *names[] = {"k0", "extra", nullptr};
        const char *vals[] = {"z", "e"};
        ASSERT_EQ(kebdb_add(db, names, vals), 0);
    }
    EXPECT_EQ(kebdb_del(db, nullptr, nullptr), 0);
    EXPECT_SAME_BYTES(d.read("t.kdb"), header_image(path, 2, {"k0", "k1", "extra"}, 4864));
    kebdb_deinit(db);
}

TEST(KebdbFormat, NewColumnsAreAppendedToTheHeader) {
    TempDir d;
    const char *keys[] = {"userPrincipalName", "uidNumber", nullptr};
    ASSERT_EQ(kebdb_create(d.c_str(), "users.kdb", keys, 0644), 0);
    kebdb_t *db = nullptr;
    ASSERT_EQ(kebdb_init(&db, d.c_str(), "users.kdb"), 0);
    const char *names[] = {
        "pw_name",    "uidNumber",         "gidNumber",         "gecos",      "unixHomeDirectory",
        "loginShell", "userPrincipalName", "distinguishedName", "uSNChanged", nullptr};
    const char *vals[] = {"alice",   "1000",           "100",      "Alice", "/home/alice",
                          "/bin/sh", "alice@keb.test", "CN=alice", "7"};
    ASSERT_EQ(kebdb_add(db, names, vals), 0);
    std::vector<std::string> cols = {
        "userPrincipalName", "uidNumber",  "pw_name",           "gidNumber", "gecos",
        "unixHomeDirectory", "loginShell", "distinguishedName", "uSNChanged"};
    std::string file = d.read("users.kdb");
    Image hdr = header_image(d.file("users.kdb"), 2, cols, 4096);
    EXPECT_EQ(file.substr(0, 4096), hdr.str());

    // A later add naming some columns stores "" for the others, in column
    // order, with value count 9.
    const char *some[] = {"userPrincipalName", "gecos", nullptr};
    const char *somev[] = {"bob@keb.test", "Bob"};
    ASSERT_EQ(kebdb_add(db, some, somev), 0);
    kebcache_dbvals v = nullptr;
    const char *attrs[] = {"gecos", "uidNumber", "nosuch", "uSNChanged", nullptr};
    ASSERT_EQ(kebdb_get(db, "userPrincipalName", "bob@keb.test", attrs, &v), 0);
    EXPECT_STREQ(v[0], "Bob");
    EXPECT_STREQ(v[1], "");
    EXPECT_STREQ(v[2], "");
    EXPECT_STREQ(v[3], "");
    kebdb_get_end(db);
    file = d.read("users.kdb");
    // The second record is the split remnant of the first block.
    uint32_t first_len = 0;
    for (int i = 0; i < 9; ++i) first_len += uint32_t(strlen(vals[i]) + 1);
    // The second record splits the first block's remnant when both upns
    // share a free list, else it opens a new block.
    size_t r2 = djb2_bucket("bob@keb.test") == djb2_bucket("alice@keb.test") ? 4864 + 28 + first_len
                                                                             : 4864 + 4096;
    std::string data("bob@keb.test\0\0\0\0Bob\0\0\0\0\0", 9 + 12 + 3);
    EXPECT_EQ(file.substr(r2 + 28, data.size()), data);
    EXPECT_EQ(uint8_t(file[r2 + 24]), 9);

    // Names that no longer fit the header block: -1, header unchanged.
    std::string big(4000, 'n');
    const char *huge[] = {"userPrincipalName", big.c_str(), nullptr};
    const char *hugev[] = {"c@keb.test", "v"};
    std::string before = d.read("users.kdb");
    EXPECT_EQ(kebdb_add(db, huge, hugev), -1);
    EXPECT_EQ(d.read("users.kdb"), before);
    kebdb_deinit(db);
}

// A file assembled by hand (another writer), read back through kebdb_get:
// keys upn and uid, a third column shell, two records in one chain-0 bucket
// and a record written before the shell column existed.
TEST(KebdbFormat, ReadsAFileWrittenByAnotherWriter) {
    TempDir d;
    // Two upns in one chain-0 bucket.
    std::string u1 = "alice@x", u2;
    for (int i = 0; u2.empty(); ++i) {
        std::string c = "u" + std::to_string(i) + "@x";
        if (djb2_bucket(c) == djb2_bucket(u1)) u2 = c;
    }
    const std::string u3 = "carol@x";
    ASSERT_NE(djb2_bucket(u3), djb2_bucket(u1));

    Image im(4864 + 4096);
    const uint32_t K = 2, H = 28;
    im.word(0, 0x13579ACE);
    im.word(4, 4096);
    im.word(8, K);
    im.word(12, 3);
    const std::string names = std::string("upn\0uid\0shell\0", 14);
    im.word(16, uint32_t(names.size()));
    im.word(20, 28 + uint32_t(names.size()));
    im.word(24, 4068 - uint32_t(names.size()));
    std::copy(names.begin(), names.end(), im.b.begin() + 28);

    struct Rec {
        std::vector<std::string> vals;
        uint32_t at = 0, len = 0;
    } recs[3] = {{{u1, "1000", "/bin/sh"}}, {{u2, "1001", "/bin/ksh"}}, {{u3, "1000"}}};
    uint32_t at = 4864;
    for (auto &r : recs) {
        r.at = at;
        for (auto &v : r.vals) r.len += uint32_t(v.size() + 1);
        im.word(at + 16, r.len + 3);  // some slack in each block
        im.word(at + 20, r.len);
        im.word(at + 24, uint32_t(r.vals.size()));
        uint32_t p = at + H;
        for (auto &v : r.vals) {
            im.text(p, v);
            p += uint32_t(v.size() + 1);
        }
        at += H + r.len + 3;
    }
    // The rest of the block is one free block in the list of bucket 0.
    im.word(at + 16, 4864 + 4096 - at - H);
    im.word(4096, at);
    // Chain 0: u2 (newer) -> u1 in their bucket; u3 alone.
    auto ch = [](uint32_t k, uint32_t b) { return 4096 + 256 * (k + 1) + 4 * b; };
    im.word(ch(0, djb2_bucket(u1)), recs[1].at);
    im.word(recs[1].at + 0, recs[0].at);
    im.word(recs[0].at + 4, recs[1].at);
    im.word(ch(0, djb2_bucket(u3)), recs[2].at);
    // Chain 1: "1000" holds u3 (newer) -> u1; "1001" holds u2.
    im.word(ch(1, djb2_bucket("1000")), recs[2].at);
    im.word(recs[2].at + 8, recs[0].at);
    im.word(recs[0].at + 12, recs[2].at);
    im.word(ch(1, djb2_bucket("1001")), recs[1].at);
    d.write("hand.kdb", im.b);

    kebdb_t *db = nullptr;
    ASSERT_EQ(kebdb_init(&db, d.c_str(), "hand.kdb"), 0);
    const char *attrs[] = {"shell", "uid", "upn", nullptr};
    kebcache_dbvals v = nullptr;

    ASSERT_EQ(kebdb_get(db, "upn", u1.c_str(), attrs, &v), 0);
    EXPECT_STREQ(v[0], "/bin/sh");
    EXPECT_STREQ(v[1], "1000");
    EXPECT_STREQ(v[2], u1.c_str());
    EXPECT_EQ(kebdb_get_next(db, &v), ENOENT);
    EXPECT_EQ(v, nullptr);
    kebdb_get_end(db);

    // The record written before the shell column reads it as "".
    ASSERT_EQ(kebdb_get(db, "upn", u3.c_str(), attrs, &v), 0);
    EXPECT_STREQ(v[0], "");
    kebdb_get_end(db);

    // Keyed on the second key: newest first.
    std::vector<std::string> got;
    int e = kebdb_get(db, "uid", "1000", attrs, &v);
    for (; e == 0; e = kebdb_get_next(db, &v)) got.push_back(v[2]);
    kebdb_get_end(db);
    EXPECT_EQ(e, ENOENT);
    EXPECT_EQ(got, (std::vector<std::string>{u3, u1}));

    // A non-indexed column, and a filter on a column an old record lacks.
    ASSERT_EQ(kebdb_get(db, "shell", "/bin/ksh", attrs, &v), 0);
    EXPECT_STREQ(v[2], u2.c_str());
    kebdb_get_end(db);
    EXPECT_EQ(kebdb_get(db, "shell", "", attrs, &v), ENOENT);
    kebdb_get_end(db);

    // Everything: ascending buckets, newest first inside one.
    got.clear();
    for (e = kebdb_get(db, nullptr, nullptr, attrs, &v); e == 0; e = kebdb_get_next(db, &v))
        got.push_back(v[2]);
    kebdb_get_end(db);
    std::vector<std::string> order = djb2_bucket(u1) < djb2_bucket(u3)
                                         ? std::vector<std::string>{u2, u1, u3}
                                         : std::vector<std::string>{u3, u2, u1};
    EXPECT_EQ(got, order);

    // Our writer reuses the other writer's free block.
    const char *n[] = {"upn", nullptr};
    std::string u4;
    for (int i = 0; u4.empty(); ++i) {
        std::string c = "w" + std::to_string(i);
        if (djb2_bucket(c) == 0) u4 = c;
    }
    const char *nv[] = {u4.c_str()};
    ASSERT_EQ(kebdb_add(db, n, nv), 0);
    EXPECT_EQ(d.read("hand.kdb").size(), 4864u + 4096u);
    ASSERT_EQ(kebdb_get(db, "upn", u4.c_str(), attrs, &v), 0);
    EXPECT_STREQ(v[2], u4.c_str());
    kebdb_get_end(db);
    kebdb_deinit(db);
}

}  // namespace
