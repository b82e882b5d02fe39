// Storing records through the cache tables: processes that store the same
// records at once, callers' strings that must not be written to, the users
// table as the group refresh reads it, and the local-account test over a
// large passwd file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "keb_internal/owners.h"

namespace {

using keb::test::CacheTest;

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

class TableStoreTest : public CacheTest {
protected:
    // Counts per key of every record the table holds.
    std::map<std::string, int> keys_of(const char *file, const char *column) {
        std::map<std::string, int> seen;
        kebdb_t *db = nullptr;
        EXPECT_EQ(kebdb_init(&db, cachedir_.c_str(), file), 0);
        const char *attrs[] = {column, nullptr};
        kebcache_dbvals v = nullptr;
        for (int e = kebdb_get(db, nullptr, nullptr, attrs, &v); e == 0; e = kebdb_get_next(db, &v))
            ++seen[v[0]];
        kebdb_get_end(db);
        kebdb_deinit(db);
        return seen;
    }
    // Runs store(cache, process, i) for i < n in two processes at once, each
    // with a cache handle of its own; both must succeed.
    void race(int n, const std::function<int(kebcache_t *, int, int)> &store) {
        std::vector<pid_t> kids;
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        for (int p = 0; p < 2; ++p)
            kids.push_back(spawn([&, p] {
                close(go[1]);
                char x;
                (void)!read(go[0], &x, 1);  // both start together
                kebcache_t *c = nullptr;
                if (kebcache_init(&c, cachedir_.c_str(), 1)) return 2;
                for (int i = 0; i < n; ++i)
                    if (int e = store(c, p, i)) return e == EAGAIN ? 4 : 3;
                kebcache_deinit(c);
                return 0;
            }));
        close(go[0]);
        close(go[1]);
        for (pid_t k : kids) EXPECT_EQ(exit_status(k), 0);
    }
};

std::string upn(int i) { return "user" + std::to_string(i) + "@keb.test"; }

// Two processes storing the same 2,000 users at once, round after round,
// leave exactly one record per user; the same for groups, NIS maps,
// settings and the servers of a realm.
TEST_F(TableStoreTest, ConcurrentReplacersLeaveOneRecordPerKey) {
    constexpr int kUsers = 2000;
    for (int round = 0; round < 3; ++round) {
        race(kUsers, [round](kebcache_t *c, int p, int i) {
            std::string u = upn(i), name = "user" + std::to_string(i),
                        uid = std::to_string(20000 + i);
            std::string usn = std::to_string(round * 10 + p);
            kebcache_userinfo ui{};
            ui.upn = u.data();
            ui.pw_name = name.data();
            ui.uid_str = uid.data();
            ui.gid = 100;
            ui.usn_changed_str = usn.data();
            int existed = 0;
            return kebcache_user_add(c, &ui, &existed);
        });
        auto seen = keys_of(KEBDB_USERS_FILE, "userPrincipalName");
        EXPECT_EQ(seen.size(), size_t(kUsers)) << "round " << round;
        for (const auto &[k, count] : seen) ASSERT_EQ(count, 1) << k << " round " << round;
    }

    race(500, [](kebcache_t *c, int, int i) {
        std::string name = "Group" + std::to_string(i) + "@KEB.TEST",
                    gid = std::to_string(30000 + i);
        kebcache_groupinfo gi{};
        gi.name = name.data();
        gi.gid_str = gid.data();
        return kebcache_group_add(c, &gi);
    });
    race(500, [](kebcache_t *c, int p, int i) {
        std::string name = "map" + std::to_string(i), entry = "entry" + std::to_string(p);
        kebcache_nismapinfo ni{};
        ni.name = name.data();
        ni.entry = entry.data();
        return kebcache_nismap_add(c, &ni);
    });
    race(500, [](kebcache_t *c, int p, int i) {
        return kebcache_miscinfo_set(c, ("param" + std::to_string(i)).c_str(), p ? "one" : "zero");
    });
    race(300, [](kebcache_t *c, int p, int i) {
        // Every refresh of a realm finds its three servers.
        std::string realm = "r" + std::to_string(i % 20) + ".keb.test";
        std::vector<std::string> hosts = {"dc1", "dc2", "dc3"};
        std::vector<kebcache_realminfo> recs(hosts.size());
        std::vector<const kebcache_realminfo *> ptrs;
        for (size_t h = 0; h < hosts.size(); ++h) {
            recs[h].realm = realm.data();
            recs[h].service = const_cast<char *>(p ? "ldap" : "kerberos");
            recs[h].hostname = hosts[h].data();
            recs[h].protocol = const_cast<char *>("tcp");
            recs[h].port = 389;
            ptrs.push_back(&recs[h]);
        }
        ptrs.push_back(nullptr);
        return kebcache_realminfo_replace(c, realm.c_str(), ptrs.data());
    });
    for (const auto &[file, column, n, each] :
         std::vector<std::tuple<const char *, const char *, size_t, int>>{
             {KEBDB_GROUPS_FILE, "samAccountName", 500, 1},
             {KEBDB_NISMAPS_FILE, "nisMapName", 500, 1},
             {KEBDB_MISC_FILE, "parameter", 500, 1},
             {KEBDB_REALMS_FILE, "realmName", 20, 3}}) {
        SCOPED_TRACE(file);
        auto seen = keys_of(file, column);
        EXPECT_EQ(seen.size(), n);
        for (const auto &[k, count] : seen) EXPECT_EQ(count, each) << k;
    }
    // A realm's servers are all from one refresh.
    kebcache_realminfo ri;
    std::map<std::string, std::set<std::string>> services;
    for (int e = kebcache_realminfo_get(cache_, &ri); e == 0;
         e = kebcache_realminfo_get_next(cache_, &ri))
        services[ri.realm].insert(ri.service);
    kebcache_realminfo_get_end(cache_);
    for (const auto &[realm, s] : services) EXPECT_EQ(s.size(), 1u) << realm;
}

// A users table another user turned into a sparse 4 GiB file whose record
// links to itself: the merge into /etc/passwd stops with EIO at the loop and
// leaves the file as it was (it used to append the record until the disk
// was full).
TEST_F(TableStoreTest, MergeOfALoopingUsersTableChangesNothing) {
    auto &p = keb::acct::paths();
    p.lock = dir_ / ".pwd.lock";
    keb::ScopeExit restore([] { keb::acct::paths() = keb::acct::Paths{}; });
    ASSERT_EQ(add_user(alice()), 0);
    const std::string table = cachedir_ + "/" KEBDB_USERS_FILE;
    {
        int fd = ::open(table.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const uint32_t first = 4864;  // the first record of a two-key table
        uint8_t self[4] = {uint8_t(first), uint8_t(first >> 8), 0, 0};
        ASSERT_EQ(::pwrite(fd, self, 4, first), 4);
        ASSERT_EQ(::ftruncate(fd, off_t(0xFFFFF000u)), 0);
        ::close(fd);
    }
    const std::string before = dir_.read("passwd");
    kebcache_t *fresh = nullptr;
    ASSERT_EQ(kebcache_init(&fresh, cachedir_.c_str(), 1), 0);
    EXPECT_EQ(libkebcache_merge_users(fresh), EIO);
    kebcache_deinit(fresh);
    EXPECT_EQ(dir_.read("passwd"), before);
}

// Records whose strings are literals (read-only memory) are stored, lower
// case, and the caller's strings stay as they were.
TEST_F(TableStoreTest, CallersStringsAreNeverWritten) {
    kebcache_userinfo ui{};
    ui.upn = const_cast<char *>("Alice@KEB.TEST");
    ui.pw_name = const_cast<char *>("alice");
    ui.uid = 10001;
    ui.gid = 100;
    int existed = -1;
    ASSERT_EQ(kebcache_user_add(cache_, &ui, &existed), 0);
    EXPECT_EQ(existed, 0);
    EXPECT_STREQ(ui.upn, "Alice@KEB.TEST");
    kebcache_userinfo back;
    ASSERT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x4, &back, nullptr), 0);
    EXPECT_STREQ(back.upn, "alice@keb.test");
    kebcache_userinfo_free(&back);
    ASSERT_EQ(kebcache_user_add(cache_, &ui, &existed), 0);
    EXPECT_EQ(existed, 1);

    kebcache_groupinfo gi{};
    gi.name = const_cast<char *>("Staff@KEB.TEST");
    gi.gid = 10005;
    ASSERT_EQ(kebcache_group_add(cache_, &gi), 0);
    EXPECT_STREQ(gi.name, "Staff@KEB.TEST");
    kebcache_groupinfo g;
    ASSERT_EQ(kebcache_group_get_by_gid(cache_, 10005, 0x4, &g, nullptr), 0);
    EXPECT_STREQ(g.name, "staff@keb.test");
    kebcache_groupinfo_free(&g);
}

// A group refresh that is the first thing after a start reads the users
// table through the cache handle, which opens it then.
TEST_F(TableStoreTest, GroupRefreshFindsTheUsersTableFirstThing) {
    ASSERT_EQ(add_user(alice()), 0);
    kebcache_t *fresh = nullptr;
    ASSERT_EQ(kebcache_init(&fresh, cachedir_.c_str(), 1), 0);
    ASSERT_EQ(fresh->users, nullptr);
    kebdb_t *users = nullptr;
    ASSERT_EQ(kebcache_users_table(fresh, &users), 0);
    ASSERT_NE(users, nullptr);
    EXPECT_EQ(users, fresh->users);
    const char *attrs[] = {"userPrincipalName", nullptr};
    kebcache_dbvals v = nullptr;
    ASSERT_EQ(kebdb_get(users, "distinguishedName", alice().dn.c_str(), attrs, &v), 0);
    EXPECT_STREQ(v[0], "alice@keb.test");
    kebdb_get_end(users);
    kebdb_t *again = nullptr;
    EXPECT_EQ(kebcache_users_table(fresh, &again), 0);
    EXPECT_EQ(again, users);
    kebcache_deinit(fresh);

    EXPECT_EQ(kebcache_users_table(nullptr, &users), EINVAL);
    EXPECT_EQ(kebcache_users_table(cache_, nullptr), EINVAL);
    ASSERT_EQ(::unlink((cachedir_ + "/" KEBDB_USERS_FILE).c_str()), 0);
    ASSERT_EQ(kebcache_init(&fresh, cachedir_.c_str(), 1), 0);
    EXPECT_EQ(kebcache_users_table(fresh, &users), ESRCH);
    EXPECT_EQ(users, nullptr);
    kebcache_deinit(fresh);
}

// The local-account test reads the whole passwd file in blocks: a local
// line after ten thousand merged ones, across block boundaries, after a
// line longer than a block, and as a last line without newline still
// counts.
TEST_F(TableStoreTest, LocalAccountTestOverALargePasswdFile) {
    ASSERT_EQ(add_user(alice()), 0);
    ASSERT_EQ(add_user({"long@keb.test", "long", "999", "999", "", "/", "/bin/sh", "CN=long", "1"}),
              0);
    ASSERT_EQ(kebcache_miscinfo_set(cache_, KEBCACHE_MISC_DEFAULT_REALM, "keb.test"), 0);
    auto write_passwd = [&](const std::string &tail) {
        std::ofstream out(passwd_);
        out << "root:x:0:0:root:/root:/bin/bash\n";
        for (int i = 0; i < 10000; ++i)
            out << "merged" << i << ":KEB:" << 30000 + i << ":100:Merged User:/home/m:/bin/sh\n";
        out << "long:x:999:999:" << std::string(200000, 'g') << ":/:/bin/sh\n";
        out << tail;
    };
    kebcache_userinfo ui;
    write_passwd("ALICE:x:10001:100::/home/alice:/bin/sh");  // no newline at the end
    EXPECT_EQ(kebcache_is_keb_user(cache_, "alice", 0x4, nullptr, nullptr), 0);
    EXPECT_EQ(kebcache_is_keb_uid(cache_, 10001, 0x4, nullptr, nullptr), 0);
    write_passwd("alice:KEB:10001:100::/home/alice:/bin/sh\n");
    EXPECT_EQ(kebcache_is_keb_user(cache_, "alice", 0x4, &ui, nullptr), 1);
    kebcache_userinfo_free(&ui);
    EXPECT_EQ(kebcache_is_keb_uid(cache_, 10001, 0x4, nullptr, nullptr), 1);
    // The long line is a local account by name and by uid.
    EXPECT_EQ(kebcache_is_keb_user(cache_, "long", 0x4, nullptr, nullptr), 0);
    EXPECT_EQ(kebcache_is_keb_uid(cache_, 999, 0x4, nullptr, nullptr), 0);
}

}  // namespace
