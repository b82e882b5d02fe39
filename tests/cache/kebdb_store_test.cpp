// The table database under load and attack: lock waits that end, walks of
// damaged chains that end, the handle's key index against other processes'
// writes, and a file that stays bounded while its records grow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "keb/kebdb.h"
#include "keb_internal/keb_owners.h"
#include "kebdb_file.h"
#include "temp_dir.h"

namespace {

using keb::test::TempDir;

const char *const kKeys[] = {"k0", "k1", nullptr};

using Db = keb::KebdbPtr;

int add(kebdb_t *db, std::vector<const char *> names, std::vector<const char *> vals) {
    names.push_back(nullptr);
    return kebdb_add(db, names.data(), vals.data());
}

std::vector<std::string> scan(kebdb_t *db, const char *col, const char *val, const char *attr,
                              int *rc = nullptr, size_t stop_after = SIZE_MAX) {
    const char *attrs[] = {attr, nullptr};
    kebcache_dbvals v = nullptr;
    std::vector<std::string> out;
    int e = kebdb_get(db, col, val, attrs, &v);
    for (; e == 0 && out.size() < stop_after; e = kebdb_get_next(db, &v)) out.emplace_back(v[0]);
    kebdb_get_end(db);
    if (rc) *rc = e;
    return out;
}

pid_t spawn(const std::function<int()> &child) {
    pid_t pid = fork();
    if (pid == 0) _exit(child());
    return pid;
}

int exit_status(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

off_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kebdb_create(dir.c_str(), "t.kdb", kKeys, 0644), 0);
        ASSERT_EQ(kebdb_init(db.out(), dir.c_str(), "t.kdb"), 0);
    }
    void TearDown() override { keb::db::set_lock_wait_ms(keb::db::kLockWaitMs); }
    std::string path() const { return dir.file("t.kdb"); }
    TempDir dir;
    Db db;
};

// ---- lock waits --------------------------------------------------------------

// Another user's process holds a classic lock on the table and never lets
// go: every operation that conflicts gives up with EAGAIN after the lock
// wait. Each operation runs in a child with an alarm, so a wait without end
// shows as a failure, not a hung test.
TEST_F(StoreTest, LockWaitsEndWithEagain) {
    ASSERT_EQ(add(db.get(), {"k0", "k1"}, {"a", "1"}), 0);
    keb::db::set_lock_wait_ms(300);
    struct Case {
        const char *what;
        short held;  // the other process's lock
        std::function<int(kebdb_t *)> op;
    };
    const Case cases[] = {
        {"add under a read lock", F_RDLCK, [](kebdb_t *h) { return add(h, {"k0"}, {"b"}); }},
        {"delete under a read lock", F_RDLCK, [](kebdb_t *h) { return kebdb_del(h, "k0", "a"); }},
        {"replace under a read lock", F_RDLCK,
         [](kebdb_t *h) {
             const char *names[] = {"k0", nullptr};
             const char *vals[] = {"a"};
             return kebdb_replace(h, "k0", "a", names, vals, nullptr);
         }},
        {"empty under a read lock", F_RDLCK,
         [](kebdb_t *h) { return kebdb_del(h, nullptr, nullptr); }},
        {"scan under a write lock", F_WRLCK,
         [](kebdb_t *h) {
             int e = 0;
             scan(h, "k0", "a", "k1", &e);
             return e;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = spawn([&] {
            int fd = open(path().c_str(), c.held == F_RDLCK ? O_RDONLY : O_RDWR);
            struct flock fl = {};
            fl.l_type = c.held;
            fl.l_whence = SEEK_SET;
            if (fcntl(fd, F_SETLK, &fl) != 0) return 1;
            (void)!write(ready[1], "x", 1);
            pause();
            return 0;
        });
        char x;
        ASSERT_EQ(read(ready[0], &x, 1), 1);
        close(ready[0]);
        close(ready[1]);
        pid_t op = spawn([&] {
            alarm(20);
            return c.op(db.get()) == EAGAIN ? 0 : 1;
        });
        EXPECT_EQ(exit_status(op), 0);
        kill(holder, SIGKILL);
        exit_status(holder);
    }
    // Nothing was changed, and with the holder gone everything works.
    EXPECT_EQ(scan(db.get(), "k0", "a", "k1"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(add(db.get(), {"k0", "k1"}, {"b", "2"}), 0);
}

// ---- damaged chains ----------------------------------------------------------

void put32(const std::string &path, off_t off, uint32_t v) {
    int fd = open(path.c_str(), O_RDWR);
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    ASSERT_EQ(pwrite(fd, b, 4, off), 4);
    close(fd);
}

std::string same_bucket_as(const std::string &s, const std::string &prefix) {
    for (int i = 0;; ++i) {
        std::string c = prefix + std::to_string(i);
        if (c != s && hash(c.c_str()) == hash(s.c_str())) return c;
    }
}

// A sparse table of almost 4 GiB whose two records are linked in a loop:
// every walk stops at the loop with EIO, having handed out each record at
// most once; a write through the loop changes nothing.
TEST_F(StoreTest, LoopInASparseFileEndsEveryWalk) {
    const uint32_t r1 = 4864, r2 = 4896;  // two 4-byte records, K = 2
    ASSERT_EQ(add(db.get(), {"k0", "k1"}, {"a", "1"}), 0);
    ASSERT_EQ(add(db.get(), {"k0", "k1"}, {"a", "2"}), 0);
    put32(path(), r1 + 0, r2);  // chain 0: r2 -> r1 -> r2 -> ...
    ASSERT_EQ(truncate(path().c_str(), off_t(0xFFFFF000u)), 0);

    Db other;
    ASSERT_EQ(kebdb_init(other.out(), dir.c_str(), "t.kdb"), 0);
    const std::string twin = same_bucket_as("a", "t");
    for (kebdb_t *h : {db.get(), other.get()}) {
        int e = 0;
        // An enumeration returns r2 and r1 once, then the error.
        EXPECT_EQ(scan(h, nullptr, nullptr, "k1", &e, 10), (std::vector<std::string>{"2", "1"}));
        EXPECT_EQ(e, EIO);
        // A lookup of another key of that bucket walks into the loop.
        EXPECT_TRUE(scan(h, "k0", twin.c_str(), "k1", &e, 10).empty());
        EXPECT_EQ(e, EIO);
        EXPECT_EQ(scan(h, "k1", "1", "k0", &e, 10), (std::vector<std::string>{"a"}));
        EXPECT_EQ(e, ENOENT);
        EXPECT_EQ(kebdb_del(h, "k0", twin.c_str()), EIO);
    }
    EXPECT_EQ(file_size(path()), off_t(0xFFFFF000u));
}

// Records linked into another bucket's chain are never reached twice.
TEST_F(StoreTest, ChainRunningIntoAnotherBucketIsDamage) {
    ASSERT_EQ(add(db.get(), {"k0", "k1"}, {"a", "1"}), 0);  // r1 = 4864
    ASSERT_EQ(add(db.get(), {"k0", "k1"}, {"b", "2"}), 0);  // r2 = 4896
    ASSERT_NE(hash("a"), hash("b"));
    put32(path(), 4896 + 0, 4864);  // b's chain now leads on to a
    put32(path(), 4864 + 4, 4896);
    Db fresh;
    ASSERT_EQ(kebdb_init(fresh.out(), dir.c_str(), "t.kdb"), 0);
    int e = 0;
    auto all = scan(fresh.get(), nullptr, nullptr, "k0", &e, 10);
    EXPECT_EQ(e, EIO);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

// ---- the key index -----------------------------------------------------------

std::string key(int i) { return "user" + std::to_string(i) + "@keb.test"; }

int put_user(kebdb_t *h, int i, const std::string &payload) {
    const std::string k = key(i), uid = std::to_string(10000 + i);
    const char *names[] = {"k0", "k1", "payload", nullptr};
    const char *vals[] = {k.c_str(), uid.c_str(), payload.c_str()};
    return kebdb_replace(h, "k0", k.c_str(), names, vals, nullptr);
}

// A handle that has indexed the table keeps answering what the file holds
// while another process moves, removes and adds records under it.
TEST_F(StoreTest, IndexedLookupsFollowOtherProcessesWrites) {
    constexpr int kUsers = 600;
    for (int i = 0; i < kUsers; ++i) ASSERT_EQ(put_user(db.get(), i, "v0"), 0);
    // Enough lookups for the handle to build its index.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kUsers; ++i)
            ASSERT_EQ(scan(db.get(), "k0", key(i).c_str(), "payload"),
                      (std::vector<std::string>{"v0"}));

    for (int step = 1; step <= 3; ++step) {
        // The other process stores every third user larger (it moves), drops
        // every fifth and adds new ones.
        ASSERT_EQ(exit_status(spawn([&] {
                      Db c;
                      if (kebdb_init(c.out(), dir.c_str(), "t.kdb")) return 2;
                      for (int i = 0; i < kUsers; i += 3)
                          if (put_user(c.get(), i, std::string(size_t(20 * step), 'x'))) return 3;
                      for (int i = step; i < kUsers; i += 5)
                          kebdb_del(c.get(), "k0", key(i).c_str());
                      for (int i = 0; i < 50; ++i)
                          if (put_user(c.get(), 1000 * step + i, "new")) return 4;
                      return 0;
                  })),
                  0);
        std::map<std::string, std::string> want;
        {
            Db fresh;  // a handle without an index reads the truth
            ASSERT_EQ(kebdb_init(fresh.out(), dir.c_str(), "t.kdb"), 0);
            const char *attrs[] = {"k0", "payload", nullptr};
            kebcache_dbvals v = nullptr;
            for (int e = kebdb_get(fresh.get(), nullptr, nullptr, attrs, &v); e == 0;
                 e = kebdb_get_next(fresh.get(), &v))
                EXPECT_TRUE(want.emplace(v[0], v[1]).second) << v[0];
            kebdb_get_end(fresh.get());
        }
        for (int i : {0, 1, 2, 3, 5, 6, 7, 599, 1000 * step, 1000 * step + 49, 1000 * step + 50}) {
            auto it = want.find(key(i));
            auto got = scan(db.get(), "k0", key(i).c_str(), "payload");
            if (it == want.end())
                EXPECT_TRUE(got.empty()) << key(i);
            else
                EXPECT_EQ(got, (std::vector<std::string>{it->second})) << key(i);
        }
        for (const auto &[k, v] : want)
            ASSERT_EQ(scan(db.get(), "k0", k.c_str(), "payload"), (std::vector<std::string>{v}))
                << k;
    }
}

// ---- bounded file ------------------------------------------------------------

// Five rounds of storing every record one byte longer than before: the file
// stays within one and a half times its size after the first store, every
// record stays findable by both keys and in one copy, and a handle that
// another process opened before the table was compacted reads it right.
TEST_F(StoreTest, GrowingRecordsKeepTheFileBounded) {
    constexpr int kUsers = 12000;
    std::string payload(120, 'p');
    for (int i = 0; i < kUsers; ++i) ASSERT_EQ(put_user(db.get(), i, payload), 0);
    const off_t first = file_size(path());

    Db early;  // opened and used before any compaction
    ASSERT_EQ(kebdb_init(early.out(), dir.c_str(), "t.kdb"), 0);
    ASSERT_EQ(scan(early.get(), "k0", key(7).c_str(), "payload").size(), 1u);

    ino_t ino_before;
    {
        struct stat st;
        ASSERT_EQ(stat(path().c_str(), &st), 0);
        ino_before = st.st_ino;
    }
    for (int round = 1; round <= 5; ++round) {
        payload.push_back('p');
        for (int i = 0; i < kUsers; ++i) ASSERT_EQ(put_user(db.get(), i, payload), 0) << round;
        EXPECT_LE(double(file_size(path())), 1.5 * double(first)) << "round " << round;
    }
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_NE(st.st_ino, ino_before) << "the table was never compacted";
    EXPECT_EQ(
        st.st_mode & 0777, 0644u & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
    EXPECT_EQ((st.st_size - 4864) % 4096, 0);

    int e = 0;
    auto all = scan(db.get(), nullptr, nullptr, "k0", &e);
    EXPECT_EQ(e, ENOENT);
    EXPECT_EQ(all.size(), size_t(kUsers));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), size_t(kUsers));
    for (kebdb_t *h : {db.get(), early.get()})
        for (int i = 0; i < kUsers; i += 97) {
            EXPECT_EQ(scan(h, "k0", key(i).c_str(), "payload"),
                      (std::vector<std::string>{payload}));
            EXPECT_EQ(scan(h, "k1", std::to_string(10000 + i).c_str(), "k0"),
                      (std::vector<std::string>{key(i)}));
        }
    // The compacted file takes ordinary writes from both handles.
    ASSERT_EQ(put_user(early.get(), 3, "short"), 0);
    ASSERT_EQ(kebdb_del(db.get(), "k0", key(4).c_str()), 0);
    EXPECT_EQ(scan(db.get(), "k0", key(3).c_str(), "payload"), (std::vector<std::string>{"short"}));
    EXPECT_TRUE(scan(early.get(), "k0", key(4).c_str(), "payload").empty());
    // No temporary file is left beside the table.
    size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir.c_str())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
