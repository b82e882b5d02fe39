// Behaviour of the table database: scans, deletes, busy handles, the column
// list under a long-lived handle, damaged files and several processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "keb/kebdb.h"
#include "keb_internal/keb_owners.h"
#include "temp_dir.h"

namespace {

using keb::test::TempDir;

// The names given to kebdb_create become the key columns, each with a chain table of its own.
// Columns that an add names later are appended behind them.
const char *const kKeys[] = {"k0", "k1", nullptr};

using Db = keb::KebdbPtr;

// `names` is taken by value so that the closing null can be pushed here. `vals` gets no
// terminator, so it needs at least as many entries as `names`.
int add(kebdb_t *db, std::vector<const char *> names, std::vector<const char *> vals) {
    names.push_back(nullptr);
    return kebdb_add(db, names.data(), vals.data());
}

// Values of `attr` of every record that the scan returns; the scan's result
// code goes to *rc.
std::vector<std::string> scan(kebdb_t *db, const char *col, const char *val, const char *attr,
                              int *rc = nullptr) {
    const char *attrs[] = {attr, nullptr};
    kebcache_dbvals v = nullptr;
    std::vector<std::string> out;
    // The loop ends on the first nonzero code, so *rc is never 0: ENOENT when nothing matched, EIO
    // on a damaged file. A caller that wants to know that a scan went well has to compare the
    // values too.
    int e = kebdb_get(db, col, val, attrs, &v);
    // emplace_back copies the text before kebdb_get_next runs, because a value is valid only until
    // the next step.
    for (; e == 0; e = kebdb_get_next(db, &v)) out.emplace_back(v[0]);
    // Called even when kebdb_get failed: a scan that found nothing leaves the handle busy until
    // its end, and the next add would get EBUSY.
    kebdb_get_end(db);
    if (rc) *rc = e;
    return out;
}

// Counts up behind the prefix until a string lands in the bucket of `s`. The test c != s matters
// when prefix and number spell `s` itself, which would make the two keys equal instead of merely
// neighbours in one chain.
std::string same_bucket_as(const std::string &s, const std::string &prefix) {
    for (int i = 0;; ++i) {
        std::string c = prefix + std::to_string(i);
        if (c != s && hash(c.c_str()) == hash(s.c_str())) return c;
    }
}

class KebdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table has to exist before the handle is opened, since kebdb_init does not create it.
        // A failed ASSERT here keeps the test body from running on a null handle.
        ASSERT_EQ(kebdb_create(dir.c_str(), "t.kdb", kKeys, 0644), 0);
        ASSERT_EQ(kebdb_init(db.out(), dir.c_str(), "t.kdb"), 0);
    }
    // Gives -1 when stat fails, which no expected size equals.
    off_t size() const {
        struct stat st;
        return stat(dir.file("t.kdb").c_str(), &st) == 0 ? st.st_size : -1;
    }
    TempDir dir;
    // Declared after `dir`, so it is destroyed first and the handle is closed while the directory
    // object still exists.
    Db db;
};

TEST_F(KebdbTest, KeyedScansMatchExactlyAndDeleteEveryCopy) {
    const std::string a = "alice", twin = same_bucket_as(a, "x");
    ASSERT_EQ(add(db.get(), {"k0", "k1"}, {a.c_str(), "1"}), 0);
    ASSERT_EQ(add(db.get(), {"k0", "k1"}, {twin.c_str(), "2"}), 0);
    ASSERT_EQ(add(db.get(), {"k0", "k1"}, {a.c_str(), "3"}), 0);
    ASSERT_EQ(add(db.get(), {"k0", "k1"}, {"ALICE", "4"}), 0);

    // Only exact (case-sensitive) matches, newest first, although the twin
    // shares the bucket.
    EXPECT_EQ(scan(db.get(), "k0", a.c_str(), "k1"), (std::vector<std::string>{"3", "1"}));
    // k1 is the second key column, so this lookup goes through another chain table than the k0
    // scan before it.
    EXPECT_EQ(scan(db.get(), "k1", "2", "k0"), (std::vector<std::string>{twin}));
    int rc = 0;
    // A prefix of a stored key is no match. An unknown column gives the same ENOENT as an unknown
    // value, not EINVAL.
    EXPECT_TRUE(scan(db.get(), "k0", "alic", "k1", &rc).empty());
    EXPECT_EQ(rc, ENOENT);
    EXPECT_TRUE(scan(db.get(), "nosuch", "x", "k1", &rc).empty());
    EXPECT_EQ(rc, ENOENT);

    // Two records of one key: a keyed delete removes both, then ENOENT.
    EXPECT_EQ(kebdb_del(db.get(), "k0", a.c_str()), 0);
    EXPECT_EQ(kebdb_del(db.get(), "k0", a.c_str()), ENOENT);
    EXPECT_EQ(kebdb_del(db.get(), "nosuch", "x"), ENOENT);
    // An unfiltered scan has no single chain to follow and its order depends on the hash, so the
    // result is compared as a multiset.
    std::vector<std::string> left = scan(db.get(), nullptr, nullptr, "k1");
    EXPECT_EQ(std::multiset<std::string>(left.begin(), left.end()),
              (std::multiset<std::string>{"2", "4"}));
}

TEST_F(KebdbTest, NonIndexedColumnsScanAndDeleteOverAllBuckets) {
    ASSERT_EQ(add(db.get(), {"k0"}, {"old"}), 0);  // written before the column existed
    // i % 3 is zero for 0, 3, ... 39, so 14 of the 40 records go to admin and 26 to staff.
    for (int i = 0; i < 40; ++i) {
        std::string k = "user" + std::to_string(i), g = i % 3 ? "staff" : "admin";
        ASSERT_EQ(add(db.get(), {"k0", "group"}, {k.c_str(), g.c_str()}), 0);
    }
    // An old record without the column is skipped by a filter on it.
    EXPECT_EQ(scan(db.get(), "group", "admin", "k0").size(), 14u);
    EXPECT_EQ(kebdb_del(db.get(), "group", "admin"), 0);
    EXPECT_TRUE(scan(db.get(), "group", "admin", "k0").empty());
    // 41 records less the 14 deleted: 26 of staff plus the old one, which an unfiltered scan
    // returns although it has no group.
    EXPECT_EQ(scan(db.get(), nullptr, nullptr, "group").size(), 27u);
    // A missing column does not count as an empty value, so a filter on "" finds nothing.
    EXPECT_EQ(scan(db.get(), "group", "", "k0"), (std::vector<std::string>{}))
        << "old record skipped";

    // Delete-all keeps the appended columns; the next add reuses them.
    const off_t before = size();
    EXPECT_EQ(kebdb_del(db.get(), nullptr, nullptr), 0);
    // The size of a table without records: a 4096-byte header block and three tables of 256 bytes,
    // one for the free lists and one for each of the two key columns. 4096 + 3 * 256 = 4864.
    EXPECT_EQ(size(), 4864);
    EXPECT_LT(size(), before);
    // The names come in another order than in the file. Values are matched to columns by name, so
    // k0 still gets "u".
    ASSERT_EQ(add(db.get(), {"group", "k0"}, {"ops", "u"}), 0);
    EXPECT_EQ(scan(db.get(), "group", "ops", "k0"), (std::vector<std::string>{"u"}));
    std::string file = dir.read("t.kdb");
    // Byte 12 is the low byte of the column count: k0, k1 and group. A second 'group' would make
    // it 4.
    EXPECT_EQ(file[12], 3) << "no second 'group' column";
}

TEST_F(KebdbTest, BusyHandleAndFailedScans) {
    ASSERT_EQ(add(db.get(), {"k0"}, {"a"}), 0);
    const char *attrs[] = {"k0", nullptr};
    kebcache_dbvals v = nullptr;
    ASSERT_EQ(kebdb_get(db.get(), nullptr, nullptr, attrs, &v), 0);
    // While a scan is open the handle refuses every other operation at once, a second kebdb_get
    // included, and the refusals leave the scan itself to be ended as usual.
    EXPECT_EQ(add(db.get(), {"k0"}, {"b"}), EBUSY);
    EXPECT_EQ(kebdb_del(db.get(), "k0", "a"), EBUSY);
    EXPECT_EQ(kebdb_del(db.get(), nullptr, nullptr), EBUSY);
    EXPECT_EQ(kebdb_get(db.get(), nullptr, nullptr, attrs, &v), EBUSY);
    EXPECT_EQ(kebdb_get_end(db.get()), 0);

    // A scan that found nothing still needs its end, and leaves the handle
    // usable.
    EXPECT_EQ(kebdb_get(db.get(), "k0", "zzz", attrs, &v), ENOENT);
    // The failed scan also clears `v`, which still held the values of the scan before.
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(add(db.get(), {"k0"}, {"b"}), EBUSY);
    EXPECT_EQ(kebdb_get_end(db.get()), 0);
    EXPECT_EQ(add(db.get(), {"k0"}, {"b"}), 0);
    EXPECT_EQ(kebdb_get_next(db.get(), &v), EINVAL) << "no scan in progress";

    // Argument errors.
    const char *no_attrs[] = {nullptr};
    // A column without a value is an error. Both null means every record, so half a filter must
    // not be taken for that, least of all by kebdb_del below.
    EXPECT_EQ(kebdb_get(db.get(), "k0", nullptr, attrs, &v), EINVAL);
    EXPECT_EQ(kebdb_get(db.get(), nullptr, nullptr, no_attrs, &v), EINVAL);
    EXPECT_EQ(kebdb_get(db.get(), nullptr, nullptr, attrs, nullptr), EINVAL);
    EXPECT_EQ(kebdb_get(nullptr, nullptr, nullptr, attrs, &v), EINVAL);
    EXPECT_EQ(kebdb_del(db.get(), "k0", nullptr), EINVAL);
    EXPECT_EQ(add(db.get(), {""}, {"x"}), EINVAL);
    EXPECT_EQ(add(db.get(), {"k0", "k1"}, {"x", nullptr}), EINVAL);
    EXPECT_EQ(kebdb_add(db.get(), nullptr, nullptr), EINVAL);
    EXPECT_EQ(kebdb_deinit(nullptr), 0);
}

TEST(Kebdb, OpenErrors) {
    TempDir d;
    // A pointer that is neither null nor valid, so the check after the failed kebdb_init shows
    // that the output was really reset.
    kebdb_t *db = reinterpret_cast<kebdb_t *>(1);
    EXPECT_EQ(kebdb_init(&db, d.c_str(), "missing.kdb"), ENOENT);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(kebdb_init(&db, "", "x"), EINVAL);
    EXPECT_EQ(kebdb_init(&db, d.c_str(), nullptr), EINVAL);
    EXPECT_EQ(kebdb_init(nullptr, d.c_str(), "x"), EINVAL);
    // A symbolic link in place of a table is not followed.
    ASSERT_EQ(kebdb_create(d.c_str(), "real.kdb", kKeys, 0644), 0);
    ASSERT_EQ(symlink(d.file("real.kdb").c_str(), d.file("link.kdb").c_str()), 0);
    EXPECT_EQ(kebdb_init(&db, d.c_str(), "link.kdb"), ELOOP);
    const char *n[] = {"k0", nullptr}, *v[] = {"x"};
    Db real;
    ASSERT_EQ(kebdb_init(real.out(), d.c_str(), "real.kdb"), 0);
    // The handle was opened while the file was there. The add looks the file up by name again, so
    // it reports ENOENT instead of writing into a file that no longer has a name.
    ASSERT_EQ(unlink(d.file("real.kdb").c_str()), 0);
    EXPECT_EQ(kebdb_add(real.get(), n, v), ENOENT);
    // The link now dangles. A create that followed it would make real.kdb anew, which the next
    // check would find.
    EXPECT_EQ(kebdb_create(d.c_str(), "link.kdb", kKeys, 0644), ELOOP);
    EXPECT_FALSE(std::ifstream(d.file("real.kdb")).good()) << "no file made through the link";
}

TEST(Kebdb, DeleteAllLeavesAFileWithoutTheMagicAlone) {
    TempDir d;
    ASSERT_EQ(kebdb_create(d.c_str(), "t.kdb", kKeys, 0644), 0);
    Db db;
    ASSERT_EQ(kebdb_init(db.out(), d.c_str(), "t.kdb"), 0);
    std::string other(10000, 'p');
    // The handle was opened on a good table, so kebdb_del has to check the magic itself. 10000
    // bytes are more than the 4864 of an empty table, so a cut to that size would show up in the
    // comparison as well.
    d.write("t.kdb", other);  // same file, other contents
    EXPECT_EQ(kebdb_del(db.get(), nullptr, nullptr), EINVAL);
    EXPECT_EQ(d.read("t.kdb"), other);
}

// kebdb_create on a file that already holds records writes nothing; an
// empty file left by a creator that died is laid out.
TEST(Kebdb, SecondCreatorKeepsRecords) {
    TempDir d;
    ASSERT_EQ(kebdb_create(d.c_str(), "t.kdb", kKeys, 0644), 0);
    Db db;
    ASSERT_EQ(kebdb_init(db.out(), d.c_str(), "t.kdb"), 0);
    ASSERT_EQ(add(db.get(), {"k0"}, {"kept"}), 0);
    std::string before = d.read("t.kdb");
    // The column list of the second creator differs from the one in the file. It is ignored, and
    // the call still returns 0.
    const char *other[] = {"x", nullptr};
    EXPECT_EQ(kebdb_create(d.c_str(), "t.kdb", other, 0644), 0);
    EXPECT_EQ(d.read("t.kdb"), before);
    EXPECT_EQ(scan(db.get(), "k0", "kept", "k0").size(), 1u);

    d.write("empty.kdb", std::string());
    kebdb_t *e = nullptr;
    // A file of length zero looks like one whose creator has not finished, so opening it gives
    // EBUSY, not the EINVAL of a wrong header. kebdb_create then lays it out to the usual 4864
    // bytes.
    EXPECT_EQ(kebdb_init(&e, d.c_str(), "empty.kdb"), EBUSY);
    EXPECT_EQ(kebdb_create(d.c_str(), "empty.kdb", kKeys, 0644), 0);
    EXPECT_EQ(d.read("empty.kdb").size(), 4864u);
}

// A long-lived handle whose file is re-created (a flush) with other columns
// reads the new column list, even when the count and the names' size are
// the same as before.
TEST(Kebdb, ColumnListFollowsARecreatedFile) {
    TempDir d;
    const char *first[] = {"ab", "cd", nullptr};
    ASSERT_EQ(kebdb_create(d.c_str(), "t.kdb", first, 0644), 0);
    Db db;
    ASSERT_EQ(kebdb_init(db.out(), d.c_str(), "t.kdb"), 0);
    // Appends e1 and e2, so the handle has now worked with four columns, e2 being the last.
    ASSERT_EQ(add(db.get(), {"ab", "cd", "e1", "e2"}, {"1", "2", "3", "4"}), 0);

    // Fewer columns.
    ASSERT_EQ(unlink(d.file("t.kdb").c_str()), 0);
    const char *fewer[] = {"x", nullptr};
    ASSERT_EQ(kebdb_create(d.c_str(), "t.kdb", fewer, 0644), 0);
    // In the new file e2 becomes the second column. With the old list the handle would look for it
    // in fourth place, in a file that has two columns.
    ASSERT_EQ(add(db.get(), {"x", "e2"}, {"v", "w"}), 0);
    EXPECT_EQ(scan(db.get(), "x", "v", "e2"), (std::vector<std::string>{"w"}));
    int rc = 0;
    // "ab" was a key column of the old file. The new one does not have it, so the scan ends as for
    // any unknown column.
    scan(db.get(), "ab", "1", "ab", &rc);
    EXPECT_EQ(rc, ENOENT);

    // Same count and names size, other order.
    ASSERT_EQ(unlink(d.file("t.kdb").c_str()), 0);
    const char *swapped[] = {"cd", "ab", nullptr};
    ASSERT_EQ(kebdb_create(d.c_str(), "t.kdb", swapped, 0644), 0);
    // The record is written through a second handle so that the scan below is the first time `db`
    // meets this file. It has to take the order of the columns from the file, not from what it
    // remembers.
    Db other;
    ASSERT_EQ(kebdb_init(other.out(), d.c_str(), "t.kdb"), 0);
    ASSERT_EQ(add(other.get(), {"cd", "ab"}, {"C", "A"}), 0);
    EXPECT_EQ(scan(db.get(), "cd", "C", "ab"), (std::vector<std::string>{"A"}));
    EXPECT_EQ(scan(db.get(), "ab", "A", "cd"), (std::vector<std::string>{"C"}));
}

// Two handles of one process on one file: writing while scanning would wait
// for itself; it fails instead.
TEST_F(KebdbTest, WriteDuringOwnScanThroughAnotherHandleFails) {
    ASSERT_EQ(add(db.get(), {"k0"}, {"a"}), 0);
    Db other;
    ASSERT_EQ(kebdb_init(other.out(), dir.c_str(), "t.kdb"), 0);
    const char *attrs[] = {"k0", nullptr};
    kebcache_dbvals v = nullptr;
    ASSERT_EQ(kebdb_get(db.get(), nullptr, nullptr, attrs, &v), 0);
    // The lock of the scan belongs to this very process, which could not end the scan while it
    // waited. The add therefore returns EDEADLK at once.
    EXPECT_EQ(add(other.get(), {"k0"}, {"b"}), EDEADLK);
    EXPECT_EQ(scan(other.get(), "k0", "a", "k0").size(), 1u) << "readers share";
    kebdb_get_end(db.get());
    EXPECT_EQ(add(other.get(), {"k0"}, {"b"}), 0);
}

// Values stay valid until the next step, also for records larger than the
// first data buffer.
TEST_F(KebdbTest, LargeRecordsAndValueLifetime) {
    std::string big(20000, 'v');
    ASSERT_EQ(add(db.get(), {"k0", "k1", "blob"}, {"a", "1", big.c_str()}), 0);
    // The small record is the newer one and comes first in the scan. The step to the 20000-byte
    // value then has to enlarge the buffer in the middle of the scan.
    ASSERT_EQ(add(db.get(), {"k0", "k1", "blob"}, {"a", "2", "small"}), 0);
    const char *attrs[] = {"blob", "k1", nullptr};
    kebcache_dbvals v = nullptr;
    ASSERT_EQ(kebdb_get(db.get(), "k0", "a", attrs, &v), 0);
    EXPECT_STREQ(v[0], "small");
    // From here on the pointers of the first step must not be used any more. Only what this call
    // puts into `v` counts.
    ASSERT_EQ(kebdb_get_next(db.get(), &v), 0);
    EXPECT_EQ(std::string(v[0]), big);
    EXPECT_STREQ(v[1], "1");
    kebdb_get_end(db.get());
    // The file grows from 4864 in steps of 4096, so the remainder stays 768 however large the
    // records are.
    EXPECT_EQ(size() % 4096, 4864 % 4096);
}

// ---- damaged files ---------------------------------------------------------

// The base file: keys k0 and k1; r1 = (a, 1) at 4864 and r2 = (a, 2) at 4896
// in one chain-0 bucket (r2 first), each of 4 data bytes, and the free
// remnant at 4928 in list hash("a").
struct Damage {
    const char *what;
    std::function<void(std::fstream &)> harm;
    // The operation has to reach the damaged spot: kScanKey follows the chain of k0 = a, kScanKey1
    // that of k1 = 1. With kOpen only the result of kebdb_init is checked.
    enum Op { kOpen, kScanAll, kScanKey, kScanKey1, kDeleteKey, kDeleteOther, kAdd, kAddBig } op;
    int want;
    off_t cut_to = -1;  // the file is cut to this size first
};

// Writes the number low byte first, whatever the byte order of the machine, at an absolute offset.
void put32(std::fstream &f, long off, uint32_t v) {
    char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    f.seekp(off);
    f.write(b, 4);
}

// A record is a 28-byte header followed by its values. "a" and "1" with their NULs take 4 bytes,
// so r2 starts 32 bytes after r1.
const uint32_t kR1 = 4864, kR2 = 4896, kRem = 4928;
// Offset of the head of the chain for value `v` of key column k. The first table, at 4096, holds
// the free lists, hence k + 1: column 0 starts at 4352, column 1 at 4608, with 4 bytes for each
// bucket.
uint32_t chain_head(uint32_t k, const char *v) {
    return 4096 + 256 * (k + 1) + 4 * uint32_t(hash(v));
}

TEST(KebdbDamage, EveryDamageGivesAnErrorAndNoWriteOutsideTheFile) {
    const std::string twin = same_bucket_as("a", "t");
    // Header fields by offset: key count at 8, column count at 12, size of the names at 16, their
    // end at 20. In a record the link of chain 0 is at 0, the capacity at 16, the data length at
    // 20, the value count at 24 and the values from 28 on.
    const Damage cases[] = {
        {"wrong magic", [](auto &f) { put32(f, 0, 0xDEADBEEF); }, Damage::kOpen, EINVAL},
        {"zero length", nullptr, Damage::kOpen, EBUSY, 0},
        {"no key columns", [](auto &f) { put32(f, 8, 0); }, Damage::kOpen, EINVAL},
        {"more keys than columns", [](auto &f) { put32(f, 8, 3); }, Damage::kOpen, EINVAL},
        {"column count past the names", [](auto &f) { put32(f, 12, 3); }, Damage::kOpen, EINVAL},
        {"names size past the block",
         [](auto &f) {
             // The names start at 28, so 5000 and 5028 agree with each other. Only the limit of
             // the 4096-byte block can reveal this damage.
             put32(f, 16, 5000);
             put32(f, 20, 5028);
         },
         Damage::kOpen, EINVAL},
        {"names end inconsistent", [](auto &f) { put32(f, 20, 4000); }, Damage::kOpen, EINVAL},
        {"chain tables cut off", nullptr, Damage::kOpen, EIO, 4600},
        {"chain that loops", [](auto &f) { put32(f, kR1 + 0, kR2); }, Damage::kScanAll, EIO},
        {"chain that loops, keyed", [](auto &f) { put32(f, kR1 + 0, kR1); }, Damage::kScanKey, EIO},
        {"chain that loops, delete", [](auto &f) { put32(f, kR1 + 0, kR1); }, Damage::kDeleteOther,
         EIO},
        {"free list that loops", [](auto &f) { put32(f, kRem + 0, kRem); }, Damage::kAddBig, EIO},
        {"data length past the block", [](auto &f) { put32(f, kR1 + 20, 5); }, Damage::kScanAll,
         EIO},
        {"capacity past the file", [](auto &f) { put32(f, kRem + 16, 100000); }, Damage::kAdd, EIO},
        {"link past the end of the file", [](auto &f) { put32(f, chain_head(1, "1"), 0x7FFFFFF0); },
         Damage::kScanKey1, EIO},
        {"link into the tables", [](auto &f) { put32(f, kR2 + 0, 100); }, Damage::kScanKey, EIO},
        {"old chain head past the file", [](auto &f) { put32(f, chain_head(0, "a"), 9000); },
         Damage::kAdd, EIO},
        {"value count past the columns", [](auto &f) { put32(f, kR1 + 24, 9); }, Damage::kScanAll,
         EIO},
        {"values without their NUL",
         [](auto &f) {
             // The values are "a", NUL, "2", NUL, so byte 3 is the last terminator. Without it,
             // reading the second value would run on past the record.
             f.seekp(kR2 + 28 + 3);
             f.put('x');
         },
         Damage::kScanAll, EIO},
        {"truncated block", nullptr, Damage::kScanAll, EIO, kR2 + 20},
        {"chain not leading to the record", [](auto &f) { put32(f, chain_head(1, "2"), 0); },
         Damage::kDeleteKey, EIO},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        ASSERT_EQ(kebdb_create(d.c_str(), "t.kdb", kKeys, 0644), 0);
        {
            // The inner scope closes this handle before the file is harmed, so the handle opened
            // below starts from the damaged file. The order of the adds puts r1 at 4864 and r2
            // ahead of it in the chain.
            Db db;
            ASSERT_EQ(kebdb_init(db.out(), d.c_str(), "t.kdb"), 0);
            ASSERT_EQ(add(db.get(), {"k0", "k1"}, {"a", "1"}), 0);
            ASSERT_EQ(add(db.get(), {"k0", "k1"}, {"a", "2"}), 0);
        }
        const std::string path = d.file("t.kdb");
        if (c.cut_to >= 0) {
            ASSERT_EQ(truncate(path.c_str(), c.cut_to), 0);
        }
        if (c.harm) {
            // Opening with both in and out keeps the contents; out alone would empty the file.
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            c.harm(f);
        }
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        Db db;
        int e = kebdb_init(db.out(), d.c_str(), "t.kdb");
        if (c.op == Damage::kOpen) {
            EXPECT_EQ(e, c.want);
            continue;
        }
        // The remaining kinds of damage lie in chains and records, which kebdb_init does not
        // report. They must come to light in the operation itself.
        ASSERT_EQ(e, 0);
        switch (c.op) {
        case Damage::kScanAll:
            scan(db.get(), nullptr, nullptr, "k0", &e);
            break;
        case Damage::kScanKey:
            scan(db.get(), "k0", "a", "k0", &e);
            break;
        case Damage::kScanKey1:
            scan(db.get(), "k1", "1", "k0", &e);
            break;
        case Damage::kDeleteKey:
            // With the k1 head of "2" cleared, r2 is still found through k0 but can't be taken out
            // of its k1 chain. The delete has to report that.
            e = kebdb_del(db.get(), "k0", "a");
            break;
        case Damage::kDeleteOther:
            // The twin is not in the table but shares the bucket of "a", so the delete passes r2
            // and r1 without a match and would go round the loop for ever if it did not notice it.
            e = kebdb_del(db.get(), "k0", twin.c_str());
            break;
        case Damage::kAdd:
            e = add(db.get(), {"k0", "k1"}, {"a", "3"});
            break;
        case Damage::kAddBig: {
            // Too big for the free remnant, so the search goes on along the free list and meets
            // the link that leads back to itself.
            std::string big(5000, 'b');
            e = add(db.get(), {"k0", "k1"}, {"a", big.c_str()});
            break;
        }
        default:
            break;
        }
        EXPECT_EQ(e, c.want);
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        // A write past the end would make the file longer, so an unchanged size shows that the
        // failed operation neither extended nor cut it.
        EXPECT_EQ(after.st_size, before.st_size);
        // The handle is idle again.
        EXPECT_EQ(kebdb_get_end(db.get()), 0);
    }
}

// ---- several processes -----------------------------------------------------

pid_t spawn(const std::function<int()> &child) {
    // The child leaves with _exit so that it neither runs the exit handlers of the test program
    // nor flushes stdio buffers copied from the parent. Its result must fit the 8 bits of an exit
    // status.
    pid_t pid = fork();
    if (pid == 0) _exit(child());
    return pid;
}

int exit_status(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    // A child killed by a signal gives 128 plus the signal number, so a crash can't pass for the
    // expected 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Whether another process gets a classic write lock on the file at once.
bool classic_write_lock_free(const std::string &path) {
    // The child reports 0 for a lock obtained, 1 for one held by someone else and 2 for any other
    // error. Only 0 counts as free. F_SETLK does not wait, l_len 0 covers the whole file, and the
    // lock goes away with the child.
    return exit_status(spawn([&] {
               int fd = open(path.c_str(), O_RDWR);
               struct flock fl = {};
               fl.l_type = F_WRLCK;
               fl.l_whence = SEEK_SET;
               if (fcntl(fd, F_SETLK, &fl) == 0) return 0;
               return errno == EAGAIN || errno == EACCES ? 1 : 2;
           })) == 0;
}

bool readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    // poll also returns 1 when the other end of a pipe has been closed, so a writer that died
    // counts as readable too. Its exit status tells the two apart.
    return poll(&p, 1, ms) == 1;
}

// A scan's shared lock holds a writer in another process until
// kebdb_get_end, also after this process opened and closed another
// descriptor of the file; a classic record lock of another process
// conflicts with it too.
TEST_F(KebdbTest, ScanBlocksWritersOfOtherProcessesUntilItsEnd) {
    ASSERT_EQ(add(db.get(), {"k0"}, {"a"}), 0);
    const char *attrs[] = {"k0", nullptr};
    kebcache_dbvals v = nullptr;
    ASSERT_EQ(kebdb_get(db.get(), nullptr, nullptr, attrs, &v), 0);
    const std::string path = dir.file("t.kdb");
    close(open(path.c_str(), O_RDONLY));  // would drop a classic lock

    EXPECT_FALSE(classic_write_lock_free(path));

    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t writer = spawn([&] {
        close(done[0]);
        // The child opens a handle of its own, because the inherited `db` is in the middle of a
        // scan and would answer EBUSY instead of waiting for the lock.
        Db c;
        if (kebdb_init(c.out(), dir.c_str(), "t.kdb")) return 2;
        int e = add(c.get(), {"k0"}, {"b"});
        (void)!write(done[1], "x", 1);
        return e;
    });
    // The parent gives up its copy of the write end, otherwise the pipe would never report the end
    // of a child that died without writing.
    close(done[1]);
    // This must come before kebdb_get_end: 300 ms without a byte show that the add is still
    // waiting. The later wait may take up to 10 seconds, so a slow machine does not fail the test.
    EXPECT_FALSE(readable(done[0], 300)) << "the writer went past the scan's lock";
    EXPECT_EQ(kebdb_get_end(db.get()), 0);
    EXPECT_TRUE(readable(done[0], 10000));
    EXPECT_EQ(exit_status(writer), 0);
    close(done[0]);
    EXPECT_EQ(scan(db.get(), "k0", "b", "k0").size(), 1u);
    // Nothing of this process keeps a lock after its operations (the
    // handle's read mapping among them).
    EXPECT_TRUE(classic_write_lock_free(path));
}

TEST_F(KebdbTest, WriterSeesAColumnAnotherProcessAdded) {
    // `db` was opened when the table had only k0 and k1, and the child has finished before the
    // parent adds. The parent must read the column list again, or it would append a second
    // "shell".
    ASSERT_EQ(exit_status(spawn([&] {
                  Db c;
                  if (kebdb_init(c.out(), dir.c_str(), "t.kdb")) return 2;
                  return add(c.get(), {"k0", "shell"}, {"child", "/bin/sh"});
              })),
              0);
    ASSERT_EQ(add(db.get(), {"k0", "shell"}, {"parent", "/bin/ksh"}), 0);
    std::string file = dir.read("t.kdb");
    EXPECT_EQ(file[12], 3);
    // The names stand one after another, each with its NUL: 3 + 3 + 6 = 12 bytes, then zeros. The
    // length is given because the text contains NULs.
    EXPECT_EQ(file.substr(28, 15), std::string("k0\0k1\0shell\0\0\0\0", 15));
    EXPECT_EQ(scan(db.get(), "k0", "child", "shell"), (std::vector<std::string>{"/bin/sh"}));
    EXPECT_EQ(scan(db.get(), "shell", "/bin/ksh", "k0"), (std::vector<std::string>{"parent"}));
}

TEST_F(KebdbTest, ConcurrentWritersLoseNothing) {
    constexpr int kEach = 1000;
    std::vector<pid_t> kids;
    for (int p = 0; p < 2; ++p)
        kids.push_back(spawn([&, p] {
            // Each child has its own handle, so only the lock on the file keeps the two apart.
            // Both name the new column "proc", and whichever comes second has to find it already
            // there.
            Db c;
            if (kebdb_init(c.out(), dir.c_str(), "t.kdb")) return 2;
            for (int i = 0; i < kEach; ++i) {
                std::string k = "p" + std::to_string(p) + "-" + std::to_string(i),
                            n = std::to_string(i);
                if (add(c.get(), {"k0", "k1", "proc"}, {k.c_str(), n.c_str(), p ? "one" : "zero"}))
                    return 3;
            }
            return 0;
        }));
    // Both writers must have ended before the records are counted.
    for (pid_t k : kids) EXPECT_EQ(exit_status(k), 0);
    EXPECT_EQ(scan(db.get(), nullptr, nullptr, "k0").size(), 2u * kEach);
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kEach; ++i) {
            std::string k = "p" + std::to_string(p) + "-" + std::to_string(i);
            // The total alone would not reveal a broken chain, so each key is looked up through
            // its bucket and must lead to exactly one record with the right writer.
            ASSERT_EQ(scan(db.get(), "k0", k.c_str(), "proc"),
                      (std::vector<std::string>{p ? "one" : "zero"}))
                << k;
        }
    // Each process stored 7 once, so the k1 chain must hold the records of both.
    EXPECT_EQ(scan(db.get(), "k1", "7", "k0").size(), 2u);
}

}  // namespace
