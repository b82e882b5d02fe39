// The cache store when memory runs out: table files, the cache's lookups and
// stores, the account-file merges and the request messages. Each call fails
// with ENOMEM (or its documented code), and the files it writes are whole
// afterwards: a table holds exactly the records before or after the call,
// an account file is byte for byte the old or the new one.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "acctfile.h"
#include "cache_fixture.h"
#include "failure_table.h"
#include "keb/ipc.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"

using keb::test::alloc::Case;
using keb::test::alloc::Probe;

namespace {

// The cache tests' fixture for one run of a case: a cache directory with the
// tables kebcd creates, holding alice, and private account files.
class Cache : public keb::test::CacheTest {
public:
    // Calls SetUp itself because the cases make a Cache as a plain local, outside the test
    // framework's own life cycle. All of this happens before a case hands its call to the probe,
    // so the preparation is not part of what is probed.
    Cache() {
        SetUp();
        dir_.write("passwd", kPasswd);
        dir_.write("shadow", kShadow);
        dir_.write("group", kGroup);
        auto &p = keb::acct::paths();
        p.shadow = dir_ / "shadow";
        p.group = dir_ / "group";
        p.lock = dir_ / ".pwd.lock";
        EXPECT_EQ(add_user(alice()), 0);
        EXPECT_EQ(add_group("staff@keb.test", "20000", {"alice@keb.test"}), 0);
        EXPECT_EQ(kebcache_miscinfo_set(cache_, KEBCACHE_MISC_DEFAULT_REALM, "keb.test"), 0);
    }
    // The account paths are shared by the whole process: they go back to their defaults so that no
    // later user of them is pointed at this object's directory.
    ~Cache() override {
        keb::acct::paths() = keb::acct::Paths{};
        TearDown();
    }
    // The framework's base class leaves TestBody pure virtual; without this empty body a Cache
    // could not be created as a local.
    void TestBody() override {}

    kebcache_t *cache() { return cache_; }
    const std::string &dir() const { return cachedir_; }
    std::string file(const char *name) const { return dir_.read(name); }
    void write_group(const std::string &text) const { dir_.write("group", text); }
    // Names in the account files' directory, to find a temporary file left.
    std::vector<std::string> account_dir() const {
        // Sorted below because readdir promises no order, and two listings are compared with ==. A
        // directory that does not open gives an empty list.
        std::vector<std::string> names;
        if (DIR *d = opendir(dir_.c_str())) {
            while (struct dirent *e = readdir(d)) names.emplace_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The three lines tell the merges apart. root and bob are local and must survive everything;
    // stale carries the KEB mark but has no record in the cache, so merging all users or unmerging
    // drops it, while merging one other user leaves it.
    static constexpr const char *kPasswd =
        "root:x:0:0:root:/root:/bin/bash\n"
        "bob:x:1000:1000:Bob:/home/bob:/bin/bash\n"
        "stale:KEB:10009:10000:gone:/home/stale:/bin/sh\n";
    static constexpr const char *kShadow = "root:*:19000:0:99999:7:::\n";
    static constexpr const char *kGroup = "root:x:0:\nusers:x:100:bob\n";
};

// Every record of a table, each as its values joined by '|' in the order of
// names, sorted; {"error N"} when the table does not read.
std::vector<std::string> records(const std::string &dir, const char *file,
                                 std::vector<const char *> names) {
    // The null ends the column list for kebdb_get and also stops the loop that joins the values.
    names.push_back(nullptr);
    kebdb_t *db = nullptr;
    if (int rc = kebdb_init(&db, dir.c_str(), file)) return {"error " + std::to_string(rc)};
    std::vector<std::string> out;
    kebcache_dbvals vals = nullptr;
    // With a null key and value the scan matches all records. kebdb_get gives the first and
    // kebdb_get_next the rest, until one returns nonzero.
    int rc = kebdb_get(db, nullptr, nullptr, names.data(), &vals);
    for (; rc == 0; rc = kebdb_get_next(db, &vals)) {
        std::string r;
        for (size_t i = 0; names[i]; ++i) r += std::string(i ? "|" : "") + vals[i];
        out.push_back(r);
    }
    kebdb_get_end(db);
    kebdb_deinit(db);
    // ENOENT is the normal end of the scan, so an empty table gives an empty list. Another code is
    // added to the list, which makes the comparison in the calling case fail and show the number.
    if (rc != ENOENT) out.push_back("error " + std::to_string(rc));
    std::sort(out.begin(), out.end());
    return out;
}

// Reads the table through a fresh handle, so a case sees what reached the file and not what the
// handle under test may still hold in memory.
std::vector<std::string> users(Cache &c) {
    return records(c.dir(), KEBDB_USERS_FILE, {"userPrincipalName", "uidNumber", "loginShell"});
}

// What users() gives for the fixture before a case changes anything, and so what a failed change
// must leave behind.
const std::vector<std::string> kAliceOnly = {"alice@keb.test|10001|/bin/bash"};

// ------------------------------------------------------------ table files

void kebdb_create_case(Probe &p) {
    Cache c;
    const char *const keys[] = {"name", "number", nullptr};
    int rc = p([&] { return kebdb_create(c.dir().c_str(), "new.kdb", keys, 0644); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_EQ(records(c.dir(), "new.kdb", {"name", "number"}), std::vector<std::string>{});
        return;
    }
    // A creator that fails leaves no file or an empty one (which the next
    // creator lays out), never a half-written header.
    kebdb_t *db = nullptr;
    // ENOENT stands for no file and EBUSY for an empty one. Success here would mean that a failed
    // create had left a usable table.
    int open_rc = kebdb_init(&db, c.dir().c_str(), "new.kdb");
    kebdb_deinit(db);
    EXPECT_TRUE(open_rc == ENOENT || open_rc == EBUSY) << "open after a failed create: " << open_rc;
    // Runs outside the probe and must succeed over either leftover, which shows that a failed
    // create does not block the next one.
    EXPECT_EQ(kebdb_create(c.dir().c_str(), "new.kdb", keys, 0644), 0);
    EXPECT_EQ(records(c.dir(), "new.kdb", {"name", "number"}), std::vector<std::string>{});
}

void kebdb_init_case(Probe &p) {
    Cache c;
    // A pointer that is neither null nor a handle, and is not followed. Starting from null, the
    // check in the failure branch would pass even if kebdb_init never touched db.
    kebdb_t *db = reinterpret_cast<kebdb_t *>(&c);
    int rc = p([&] { return kebdb_init(&db, c.dir().c_str(), KEBDB_USERS_FILE); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_NE(db, nullptr);
        kebdb_deinit(db);
    } else {
        EXPECT_EQ(db, nullptr);
    }
}

// A call on an open handle of the users table.
template <class F>
int on_users_table(Probe &p, Cache &c, F call) {
    // Only call runs under the probe. Opening and closing stay outside it, so a failure belongs to
    // the operation and not to getting the handle.
    kebdb_t *db = nullptr;
    EXPECT_EQ(kebdb_init(&db, c.dir().c_str(), KEBDB_USERS_FILE), 0);
    int rc = p([&] { return call(db); });
    kebdb_deinit(db);
    return rc;
}

void kebdb_add_case(Probe &p) {
    Cache c;
    // A new column too: the header grows in the same call.
    const char *const names[] = {"userPrincipalName", "uidNumber", "loginShell", "newColumn",
                                 nullptr};
    // Paired with names by position, "10002" being the uidNumber and "x" the newColumn; both
    // arrays end in null at the same index.
    const char *const values[] = {"carol@keb.test", "10002", "/bin/sh", "x", nullptr};
    int rc = on_users_table(p, c, [&](kebdb_t *db) { return kebdb_add(db, names, values); });
    // Both sides are sorted, so it does not matter where in the file carol's record was put.
    if (p.succeeded(rc, 0, ENOMEM))
        EXPECT_EQ(users(c), (std::vector<std::string>{"alice@keb.test|10001|/bin/bash",
                                                      "carol@keb.test|10002|/bin/sh"}));
    else
        EXPECT_EQ(users(c), kAliceOnly);
}

void kebdb_replace_case(Probe &p) {
    Cache c;
    const char *const names[] = {"userPrincipalName", "uidNumber", "loginShell", nullptr};
    const char *const values[] = {"alice@keb.test", "10001", "/bin/zsh", nullptr};
    // Neither of the answers 0 and 1, so a call that forgets to set it cannot pass the check
    // below.
    int existed = -1;
    int rc = on_users_table(p, c, [&](kebdb_t *db) {
        return kebdb_replace(db, "userPrincipalName", "alice@keb.test", names, values, &existed);
    });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_EQ(existed, 1);
        EXPECT_EQ(users(c), std::vector<std::string>{"alice@keb.test|10001|/bin/zsh"});
    } else {
        EXPECT_EQ(users(c), kAliceOnly);
    }
}

void kebdb_del_case(Probe &p) {
    Cache c;
    // Picks the record by its number and not by the principal name. alice alone has 10001, so
    // success empties the table.
    int rc = on_users_table(p, c, [](kebdb_t *db) { return kebdb_del(db, "uidNumber", "10001"); });
    if (p.succeeded(rc, 0, ENOMEM))
        EXPECT_EQ(users(c), std::vector<std::string>{});
    else
        EXPECT_EQ(users(c), kAliceOnly);
}

void kebdb_scan_case(Probe &p) {
    Cache c;
    const char *const attrs[] = {"userPrincipalName", "unixHomeDirectory", "noSuchColumn", nullptr};
    char got[128] = "";  // no allocation of the test's own inside the call
    int rc = on_users_table(p, c, [&](kebdb_t *db) {
        kebcache_dbvals vals = nullptr;
        // The third column does not exist in the table. It reads as an empty string and not as an
        // error or a null, which is why the expected text ends in '|' with nothing after it.
        int r = kebdb_get(db, "uidNumber", "10001", attrs, &vals);
        if (r == 0) snprintf(got, sizeof got, "%s|%s|%s", vals[0], vals[1], vals[2]);
        // Ends the scan whether or not it found a record, after the values have been copied into
        // got.
        kebdb_get_end(db);
        return r;
    });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(got, "alice@keb.test|/home/alice|");
    }
}

// ------------------------------------------------------------ the cache

void kebcache_init_case(Probe &p) {
    Cache c;
    // Not null for the same reason as in kebdb_init_case, but a failure leaves it unexamined here;
    // only a successful call gives a handle that may be read and released.
    kebcache_t *cache = reinterpret_cast<kebcache_t *>(&c);
    int rc = p([&] { return kebcache_init(&cache, c.dir().c_str(), 5); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(cache->cachedir, c.dir().c_str());
        kebcache_deinit(cache);
    }
}

void user_add_case(Probe &p) {
    Cache c;
    // An array and not a pointer to a literal, since writing to a literal is undefined.
    char upn[] = "Alice@KEB.test";  // lower-cased in place by the add
    kebcache_userinfo ui;
    // The fields not set below must be null or zero, not whatever the stack held.
    std::memset(&ui, 0, sizeof ui);
    ui.upn = upn;
    ui.pw_name = const_cast<char *>("alice");
    ui.uid = 10001;
    ui.gid = 10000;
    ui.home = const_cast<char *>("/home/alice");
    ui.shell = const_cast<char *>("/bin/zsh");
    int existed = -1;
    int rc = p([&] { return kebcache_user_add(c.cache(), &ui, &existed); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        // The lower-cased name equals alice's key in the fixture, so the add updates her record:
        // one record remains and only its shell differs, /bin/zsh for /bin/bash.
        EXPECT_EQ(existed, 1);
        EXPECT_EQ(users(c), std::vector<std::string>{"alice@keb.test|10001|/bin/zsh"});
    } else {
        EXPECT_EQ(users(c), kAliceOnly);
    }
}

// A keyed lookup of alice from the files alone.
template <class F>
void user_lookup(Probe &p, F lookup) {
    Cache c;
    kebcache_userinfo ui;
    // The record is freed at the end even when the lookup failed, so its pointers must be null
    // from the start.
    std::memset(&ui, 0, sizeof ui);
    int rc = p([&] { return lookup(c.cache(), &ui); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        // The memset left owns at 0, so 1 shows that the lookup set it.
        EXPECT_EQ(ui.owns, 1);
        EXPECT_STREQ(ui.upn, "alice@keb.test");
        EXPECT_STREQ(ui.home, "/home/alice");
        EXPECT_EQ(ui.uid, uid_t(10001));
    }
    kebcache_userinfo_free(&ui);
}

void user_get_by_upn_case(Probe &p) {
    user_lookup(p, [](kebcache_t *c, kebcache_userinfo *ui) {
        return kebcache_user_get_by_upn(c, "alice@keb.test", KEBCACHE_FLAG_CACHE_ONLY, ui, nullptr);
    });
}
void user_get_by_uid_case(Probe &p) {
    user_lookup(p, [](kebcache_t *c, kebcache_userinfo *ui) {
        return kebcache_user_get_by_uid(c, 10001, KEBCACHE_FLAG_CACHE_ONLY, ui, nullptr);
    });
}
void user_get_by_pwname_case(Probe &p) {
    user_lookup(p, [](kebcache_t *c, kebcache_userinfo *ui) {
        // The lookup takes the short name, yet the record must come back with the full principal
        // name that user_lookup checks.
        return kebcache_user_get_by_pwname(c, "alice", KEBCACHE_FLAG_CACHE_ONLY, ui, nullptr);
    });
}
// Asks the (absent) kebcd first: the request is built and the connect fails.
void user_get_by_upn_asking_case(Probe &p) {
    user_lookup(p, [](kebcache_t *c, kebcache_userinfo *ui) {
        // Nobody answers the request, so success means that alice was read from the table after
        // all, and the checks in user_lookup hold unchanged.
        return kebcache_user_get_by_upn(c, "alice@keb.test", KEBCACHE_FLAG_REFRESH, ui, nullptr);
    });
}

void user_enumeration_case(Probe &p) {
    Cache c;
    // A fixed buffer on the stack, because a std::string filled inside the probed call could
    // allocate there and be counted as the call's own failure.
    char got[64] = "";
    int rc = p([&] {
        kebcache_userinfo ui;
        int r = kebcache_user_get(c.cache(), KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr);
        if (r == 0) snprintf(got, sizeof got, "%s", ui.pw_name);
        // Closes the enumeration after its first record, and after a failure too. It sits inside
        // the probed call, so the closing step is exercised along with the start.
        kebcache_user_get_end(c.cache());
        return r;
    });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(got, "alice");
    }
}

void group_get_by_name_case(Probe &p) {
    Cache c;
    kebcache_groupinfo gi;
    // Zeroed because kebcache_groupinfo_free runs on both outcomes.
    std::memset(&gi, 0, sizeof gi);
    int rc = p([&] {
        return kebcache_group_get_by_name(c.cache(), "staff", KEBCACHE_FLAG_CACHE_ONLY, &gi,
                                          nullptr);
    });
    if (p.succeeded(rc, 0, ENOMEM)) {
        // The group was asked for as "staff" and comes back under its stored name, realm included.
        EXPECT_STREQ(gi.name, "staff@keb.test");
        // Must be an ASSERT: with a wrong count the case stops here instead of reading a members
        // array that may be absent.
        ASSERT_EQ(gi.member_count, 1);
        EXPECT_STREQ(gi.members[0], "alice@keb.test");
    }
    kebcache_groupinfo_free(&gi);
}

// A group's members share one value, separated by newlines, so a group stays one string here
// however many members it has.
std::vector<std::string> groups(Cache &c) {
    return records(c.dir(), KEBDB_GROUPS_FILE, {"samAccountName", "gidNumber", "member"});
}

void group_add_case(Probe &p) {
    Cache c;
    // Taken from the table and not written out, so the failure check compares the same columns
    // read in the same way before and after.
    const std::vector<std::string> before = groups(c);
    char name[] = "wheel@keb.test";
    const char *members[] = {"alice@keb.test", "carol@keb.test", "dave@keb.test", nullptr};
    kebcache_groupinfo gi;
    std::memset(&gi, 0, sizeof gi);
    gi.name = name;
    gi.gid_str = const_cast<char *>("20001");
    gi.usn_changed_str = const_cast<char *>("7");
    gi.members = const_cast<char **>(members);
    // Counts the three names without the closing null.
    gi.member_count = 3;
    int rc = p([&] { return kebcache_group_add(c.cache(), &gi); });
    std::vector<std::string> after = groups(c);
    if (p.succeeded(rc, 0, ENOMEM)) {
        // One record more, so the new group has not replaced staff; the search then checks that
        // its three members were stored in order, joined by newlines.
        EXPECT_EQ(after.size(), before.size() + 1);
        EXPECT_NE(std::find(after.begin(), after.end(),
                            "wheel@keb.test|20001|alice@keb.test\ncarol@keb.test\ndave@keb.test"),
                  after.end());
    } else {
        EXPECT_EQ(after, before);
    }
}

void miscinfo_set_case(Probe &p) {
    Cache c;
    int rc = p([&] {
        return kebcache_miscinfo_set(c.cache(), KEBCACHE_MISC_DEFAULT_REALM, "other.test");
    });
    char *value = nullptr;
    // Read back outside the probe whatever the set returned, because the old value must still be
    // readable after a failure.
    ASSERT_EQ(kebcache_miscinfo_get(c.cache(), KEBCACHE_MISC_DEFAULT_REALM, &value), 0);
    EXPECT_STREQ(value, p.succeeded(rc, 0, ENOMEM) ? "other.test" : "keb.test");
    free(value);
    // Checked on both outcomes: the fixture already stored this parameter, so a set that added a
    // record instead of replacing it would give 2.
    EXPECT_EQ(records(c.dir(), KEBDB_MISC_FILE, {"parameter"}).size(), 1u)
        << "one record per parameter";
}

void miscinfo_get_case(Probe &p) {
    Cache c;
    // Starts null because it is freed on both outcomes, and freeing null does nothing.
    char *value = nullptr;
    int rc =
        p([&] { return kebcache_miscinfo_get(c.cache(), KEBCACHE_MISC_DEFAULT_REALM, &value); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(value, "keb.test");
    }
    free(value);
}

void schemainfo_get_case(Probe &p) {
    Cache c;
    kebcache_schemainfo si;
    int rc = p([&] { return kebcache_schemainfo_get(c.cache(), &si); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(si.uid_attr, "uidNumber");
        EXPECT_STREQ(si.shell_attr, "loginShell");
        // Released only in this branch: si was not zeroed, so after a failure its pointers may
        // hold anything.
        kebcache_schemainfo_free(&si);
    }
}

void realminfo_replace_case(Probe &p) {
    Cache c;
    kebcache_realminfo a = {0,
                            const_cast<char *>("keb.test"),
                            const_cast<char *>("ldap"),
                            const_cast<char *>("dc1.keb.test"),
                            const_cast<char *>("tcp"),
                            389,
                            nullptr};
    // Copies the pointers, not the strings, so a and b share their realm, protocol and other
    // texts. Pointing b at another host name leaves a as it was.
    kebcache_realminfo b = a;
    b.hostname = const_cast<char *>("dc2.keb.test");
    ASSERT_EQ(kebcache_realminfo_add(c.cache(), &a), 0);
    // The new set includes dc1, which is already in the table. Merely adding the set would leave
    // three records; success must leave two, so the old dc1 record has to go first or be replaced.
    const kebcache_realminfo *const list[] = {&a, &b, nullptr};
    int rc = p([&] { return kebcache_realminfo_replace(c.cache(), "keb.test", list); });
    // After a failure the single old record must still be there: a replacement stopped between
    // removing and adding would show as an empty or partial list.
    auto hosts = records(c.dir(), KEBDB_REALMS_FILE, {"realmName", "hostname", "port"});
    if (p.succeeded(rc, 0, ENOMEM))
        EXPECT_EQ(hosts, (std::vector<std::string>{"keb.test|dc1.keb.test|389",
                                                   "keb.test|dc2.keb.test|389"}));
    else
        EXPECT_EQ(hosts, std::vector<std::string>{"keb.test|dc1.keb.test|389"});
}

void user_to_upn_case(Probe &p) {
    Cache c;
    char *upn = nullptr;
    int rc = p([&] { return libkebcache_user_to_upn(c.cache(), "Carol", &upn); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(upn, "carol@keb.test");
    }
    free(upn);
}

void userinfo_to_passwd_case(Probe &p) {
    Cache c;
    kebcache_userinfo ui;
    // Filled outside the probe; the conversion below is the only step under test.
    ASSERT_EQ(kebcache_user_get_by_upn(c.cache(), "alice@keb.test", KEBCACHE_FLAG_CACHE_ONLY, &ui,
                                       nullptr),
              0);
    struct passwd pw;
    std::memset(&pw, 0, sizeof pw);
    // Too small on purpose: "alice" alone needs 6 bytes with its NUL, so the call has to grow the
    // buffer. It comes from malloc because the call may reallocate it, and the one free below fits
    // either outcome.
    char *buf = static_cast<char *>(malloc(4));
    size_t size = 4;
    int rc = p([&] { return kebcache_userinfo_to_passwd(&ui, &pw, &buf, &size, 1, 1); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(pw.pw_name, "alice");
        EXPECT_STREQ(pw.pw_shell, "/bin/bash");
    } else {
        // The old size must still describe the old buffer, which the caller goes on owning and
        // frees.
        EXPECT_EQ(size, 4u) << "the buffer stays as it was";
    }
    free(buf);
    kebcache_userinfo_free(&ui);
}

// ------------------------------------------------------- account files

void merge_users_case(Probe &p) {
    Cache c;
    // Taken before the call, to be compared with the listing afterwards.
    const auto names = c.account_dir();
    int rc = p([&] { return libkebcache_merge_users(c.cache()); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        // stale's line is gone, alice's is appended, and the local lines keep their text and
        // order.
        EXPECT_EQ(c.file("passwd"),
                  "root:x:0:0:root:/root:/bin/bash\nbob:x:1000:1000:Bob:/home/bob:/bin/bash\n"
                  "alice:KEB:10001:10000:Alice Liddell:/home/alice:/bin/bash\n");
    } else {
        EXPECT_EQ(c.file("passwd"), Cache::kPasswd);
    }
    // Holds on both outcomes: merging users must not touch the password hashes.
    EXPECT_EQ(c.file("shadow"), Cache::kShadow);
    // The lock file may be new; no temporary file stays.
    auto now = c.account_dir();
    // The lock file is taken out of both listings, since it may be in one and not in the other;
    // whatever else differs is a leftover.
    now.erase(std::remove(now.begin(), now.end(), ".pwd.lock"), now.end());
    auto then = names;
    then.erase(std::remove(then.begin(), then.end(), ".pwd.lock"), then.end());
    EXPECT_EQ(now, then);
}

void merge_user_case(Probe &p) {
    Cache c;
    kebcache_userinfo ui;
    ASSERT_EQ(kebcache_user_get_by_upn(c.cache(), "alice@keb.test", KEBCACHE_FLAG_CACHE_ONLY, &ui,
                                       nullptr),
              0);
    int rc = p([&] { return libkebcache_merge_user(c.cache(), &ui); });
    // Freed before the checks, as the merge is over and the record is not needed by them.
    kebcache_userinfo_free(&ui);
    // Unlike merging all users, merging one keeps stale's line: the file is the old text with
    // alice's line added at the end.
    if (p.succeeded(rc, 0, ENOMEM))
        EXPECT_EQ(c.file("passwd"),
                  std::string(Cache::kPasswd) +
                      "alice:KEB:10001:10000:Alice Liddell:/home/alice:/bin/bash\n");
    else
        EXPECT_EQ(c.file("passwd"), Cache::kPasswd);
}

void merge_groups_case(Probe &p) {
    Cache c;
    int rc = p([&] { return libkebcache_merge_groups(c.cache(), KEBCACHE_FLAG_CACHE_ONLY); });
    if (p.succeeded(rc, 0, ENOMEM))
        EXPECT_EQ(c.file("group"), std::string(Cache::kGroup) + "staff:KEB:20000:alice\n");
    else
        EXPECT_EQ(c.file("group"), Cache::kGroup);
}

void unmerge_user_case(Probe &p) {
    Cache c;
    // A null name means all merged users. The fixture's file holds only stale's, as alice was
    // never merged here, so success removes that single line.
    int rc = p([&] { return libkebcache_unmerge_user(c.cache(), nullptr); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_EQ(c.file("passwd"),
                  "root:x:0:0:root:/root:/bin/bash\nbob:x:1000:1000:Bob:/home/bob:/bin/bash\n");
    } else {
        EXPECT_EQ(c.file("passwd"), Cache::kPasswd);
    }
    EXPECT_EQ(c.file("shadow"), Cache::kShadow);
}

// ------------------------------------------------------------- messages

void ipc_build_case(Probe &p) {
    ipc_buffer_t buf;
    // Gives the failure check a known start: data must still be null, and ipc_buffer_free is
    // called on either outcome.
    std::memset(&buf, 0, sizeof buf);
    int rc = p([&] { return libkebcache_ipc_build_passwd_name_rqst("alice@keb.test", 1, &buf); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        uint32_t type = 0;
        const char *s = nullptr;
        // The request is read back with the library's own parser, so the case checks what a
        // receiver would get and does not depend on the byte layout.
        ASSERT_EQ(libkebcache_ipc_parse_rqst(&buf, &type, nullptr, &s, nullptr), 0);
        EXPECT_EQ(type, KEBCACHE_IPC_PASSWD_NAM_RQST);
        EXPECT_STREQ(s, "alice@keb.test");
    } else {
        EXPECT_EQ(buf.data, nullptr);
    }
    ipc_buffer_free(&buf);
}

void ipc_buffer_realloc_case(Probe &p) {
    ipc_buffer_t buf;
    std::memset(&buf, 0, sizeof buf);
    // The first 16 bytes are allocated outside the probe, so that a failure can only strike the
    // growth to 4096.
    ASSERT_NE(ipc_buffer_realloc(&buf, 16), nullptr);
    // Kept for the failure check, which expects the rule of realloc: the old block stays in place
    // and valid. After a success the data may have moved, so the addresses are not compared then.
    unsigned char *old = buf.data;
    ipc_buffer_t *r = p([&] { return ipc_buffer_realloc(&buf, 4096); });
    if (p.made(r)) {
        EXPECT_EQ(buf.length, 4096u);
    } else {
        EXPECT_EQ(buf.data, old) << "the buffer is unchanged";
        EXPECT_EQ(buf.length, 16u);
    }
    ipc_buffer_free(&buf);
}

void nismap_add_case(Probe &p) {
    Cache c;
    kebcache_nismapinfo ni = {0, const_cast<char *>("auto.home"),
                              const_cast<char *>("* -rw srv:/home/&"), 3, nullptr};
    ASSERT_EQ(kebcache_nismap_add(c.cache(), &ni), 0);
    // Same map and same "*" key, with new options and a new server. The second add must therefore
    // replace the first entry: one record on either outcome, never both.
    kebcache_nismapinfo next = ni;
    next.entry = const_cast<char *>("* -rw,hard srv2:/home/&");
    next.usn_changed = 4;
    int rc = p([&] { return kebcache_nismap_add(c.cache(), &next); });
    auto maps = records(c.dir(), KEBDB_NISMAPS_FILE, {"nisMapName", "nisMapEntry"});
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_EQ(maps, std::vector<std::string>{"auto.home|* -rw,hard srv2:/home/&"});
    } else {
        EXPECT_EQ(maps, std::vector<std::string>{"auto.home|* -rw srv:/home/&"});
    }
}

void nismap_get_by_name_case(Probe &p) {
    Cache c;
    kebcache_nismapinfo ni = {0, const_cast<char *>("auto.home"),
                              const_cast<char *>("* srv:/home/&"), 3, nullptr};
    ASSERT_EQ(kebcache_nismap_add(c.cache(), &ni), 0);
    kebcache_nismapinfo got;
    // Freed on both outcomes, so it must not start with stray pointers.
    std::memset(&got, 0, sizeof got);
    int rc = p([&] {
        return kebcache_nismap_get_by_name(c.cache(), "auto.home", KEBCACHE_FLAG_CACHE_ONLY, &got,
                                           nullptr);
    });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(got.entry, "* srv:/home/&");
    }
    kebcache_nismapinfo_free(&got);
}

void group_get_by_gid_case(Probe &p) {
    Cache c;
    kebcache_groupinfo gi;
    std::memset(&gi, 0, sizeof gi);
    int rc = p([&] {
        // Asks by number, though the fixture stored the gid as the text "20000".
        return kebcache_group_get_by_gid(c.cache(), 20000, KEBCACHE_FLAG_CACHE_ONLY, &gi, nullptr);
    });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(gi.name, "staff@keb.test");
        EXPECT_EQ(gi.member_count, 1);
    }
    kebcache_groupinfo_free(&gi);
}

void user_remove_case(Probe &p) {
    Cache c;
    int rc = p([&] { return kebcache_user_remove_by_upn(c.cache(), "alice@keb.test"); });
    // alice is the only user, so her removal leaves an empty table that must still open: a file
    // that did not would give an "error" string and not an empty list.
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_EQ(users(c), std::vector<std::string>{});
    } else {
        EXPECT_EQ(users(c), kAliceOnly);
    }
}

void realminfo_enumeration_case(Probe &p) {
    Cache c;
    kebcache_realminfo a = {0,
                            const_cast<char *>("keb.test"),
                            const_cast<char *>("ldap"),
                            const_cast<char *>("dc1.keb.test"),
                            const_cast<char *>("tcp"),
                            389,
                            nullptr};
    ASSERT_EQ(kebcache_realminfo_add(c.cache(), &a), 0);
    char got[128] = "";
    int rc = p([&] {
        // Needs no zeroing, as it is read only after the call reported success.
        kebcache_realminfo ri;
        int r = kebcache_realminfo_get(c.cache(), &ri);
        if (r == 0) snprintf(got, sizeof got, "%s|%s|%d", ri.realm, ri.hostname, ri.port);
        // Only the first realm is wanted, so the enumeration is closed early; this also runs when
        // it never started properly.
        kebcache_realminfo_get_end(c.cache());
        return r;
    });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(got, "keb.test|dc1.keb.test|389");
    }
}

void is_keb_user_case(Probe &p) {
    Cache c;
    kebcache_userinfo ui;
    std::memset(&ui, 0, sizeof ui);
    // 1 or 0 is the whole contract: a lookup that ran out of memory says 0.
    int is = p([&] {
        return kebcache_is_keb_user(c.cache(), "alice", KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr);
    });
    // The probe gets a yes or no instead of an error code, because the 0 of a failed lookup looks
    // the same as the 0 for a name that is no directory user.
    if (p.coped(is == 1)) {
        EXPECT_STREQ(ui.upn, "alice@keb.test");
    }
    kebcache_userinfo_free(&ui);
}

void unmerge_groups_case(Probe &p) {
    Cache c;
    // The merged line is written by hand, so the case does not depend on a merge having worked
    // first.
    c.write_group(std::string(Cache::kGroup) + "staff:KEB:20000:alice\n");
    int rc = p([&] { return libkebcache_unmerge_groups(c.cache()); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_EQ(c.file("group"), Cache::kGroup);
    } else {
        // The merged line must survive a failure whole; a file cut short would lose local groups
        // as well.
        EXPECT_EQ(c.file("group"), std::string(Cache::kGroup) + "staff:KEB:20000:alice\n");
    }
}

void create_key_list_case(Probe &p) {
    char **list = nullptr;
    // The names lie end to end, each closed by its own NUL, so the count passed with them tells
    // where the list stops.
    static const char kNames[] = "userPrincipalName\0uidNumber\0";
    int rc = p([&] { return kebdb_create_key_list(&list, kNames, 2); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(list[0], "userPrincipalName");
        EXPECT_STREQ(list[1], "uidNumber");
        // Two names take three slots, the last holding the closing null.
        EXPECT_EQ(list[2], nullptr);
        // The strings are separate allocations from the array that holds them, so they go first;
        // freeing the array first would lose their addresses.
        for (char **l = list; *l; ++l) free(*l);
        free(list);
    } else {
        // No partial list may be handed out, since the caller could not tell how much of it to
        // free.
        EXPECT_EQ(list, nullptr);
    }
}

// Two records match: both go, or neither (the walk of an unindexed column).
void kebdb_del_two_case(Probe &p) {
    Cache c;
    const char *const names[] = {"userPrincipalName", "uidNumber", "loginShell", nullptr};
    // Shares /bin/bash with alice, which makes two matches; dave's /bin/sh is the record that must
    // stay.
    const char *const carol[] = {"carol@keb.test", "10002", "/bin/bash", nullptr};
    const char *const dave[] = {"dave@keb.test", "10003", "/bin/sh", nullptr};
    kebdb_t *db = nullptr;
    ASSERT_EQ(kebdb_init(&db, c.dir().c_str(), KEBDB_USERS_FILE), 0);
    ASSERT_EQ(kebdb_add(db, names, carol), 0);
    ASSERT_EQ(kebdb_add(db, names, dave), 0);
    // Closed here because on_users_table opens a handle of its own, the db its lambda receives.
    kebdb_deinit(db);
    const std::vector<std::string> before = users(c);
    int rc =
        on_users_table(p, c, [](kebdb_t *db) { return kebdb_del(db, "loginShell", "/bin/bash"); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_EQ(users(c), std::vector<std::string>{"dave@keb.test|10003|/bin/sh"});
    } else {
        // All three records must be back: finding only alice or only carol gone would mean that a
        // deletion had stopped halfway.
        EXPECT_EQ(users(c), before);
    }
}

// A key held by two records (an older writer's duplicate) gets one.
void kebdb_replace_duplicate_case(Probe &p) {
    Cache c;
    const char *const names[] = {"userPrincipalName", "uidNumber", "loginShell", nullptr};
    const char *const again[] = {"alice@keb.test", "10001", "/bin/sh", nullptr};
    const char *const now[] = {"alice@keb.test", "10001", "/bin/zsh", nullptr};
    kebdb_t *db = nullptr;
    ASSERT_EQ(kebdb_init(&db, c.dir().c_str(), KEBDB_USERS_FILE), 0);
    // A plain add does not look for an existing key, so the table now holds alice twice, with
    // /bin/bash and with /bin/sh.
    ASSERT_EQ(kebdb_add(db, names, again), 0);
    kebdb_deinit(db);
    const std::vector<std::string> before = users(c);
    int rc = on_users_table(p, c, [&](kebdb_t *db) {
        // The last argument may be null when the caller does not care whether the key was there.
        // Both old records must give way to the single /bin/zsh one.
        return kebdb_replace(db, "userPrincipalName", "alice@keb.test", names, now, nullptr);
    });
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_EQ(users(c), std::vector<std::string>{"alice@keb.test|10001|/bin/zsh"});
    } else {
        EXPECT_EQ(users(c), before);
    }
}

void users_clear_case(Probe &p) {
    Cache c;
    int rc = p([&] { return kebcache_users_clear(c.cache()); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        // The list is empty only if the table still opens and reads, so clearing must keep a valid
        // file and not delete it.
        EXPECT_EQ(users(c), std::vector<std::string>{});
    } else {
        EXPECT_EQ(users(c), kAliceOnly);
    }
}

// A case function runs only if it is listed here. The first member names the case and the second
// is its body.
const Case kCases[] = {
    {"kebdb_create", kebdb_create_case},
    {"kebdb_init", kebdb_init_case},
    {"kebdb_add", kebdb_add_case},
    {"kebdb_replace", kebdb_replace_case},
    {"kebdb_del", kebdb_del_case},
    {"kebdb_get", kebdb_scan_case},
    {"kebcache_init", kebcache_init_case},
    {"kebcache_user_add", user_add_case},
    {"kebcache_user_get_by_upn", user_get_by_upn_case},
    {"kebcache_user_get_by_upn_asking_kebcd", user_get_by_upn_asking_case},
    {"kebcache_user_get_by_uid", user_get_by_uid_case},
    {"kebcache_user_get_by_pwname", user_get_by_pwname_case},
    {"kebcache_user_get", user_enumeration_case},
    {"kebcache_group_get_by_name", group_get_by_name_case},
    {"kebcache_group_add", group_add_case},
    {"kebcache_miscinfo_set", miscinfo_set_case},
    {"kebcache_miscinfo_get", miscinfo_get_case},
    {"kebcache_schemainfo_get", schemainfo_get_case},
    {"kebcache_realminfo_replace", realminfo_replace_case},
    {"libkebcache_user_to_upn", user_to_upn_case},
    {"kebcache_userinfo_to_passwd", userinfo_to_passwd_case},
    {"libkebcache_merge_users", merge_users_case},
    {"libkebcache_merge_user", merge_user_case},
    {"libkebcache_merge_groups", merge_groups_case},
    {"libkebcache_unmerge_user", unmerge_user_case},
    {"libkebcache_ipc_build_passwd_name_rqst", ipc_build_case},
    {"ipc_buffer_realloc", ipc_buffer_realloc_case},
    {"kebcache_nismap_add", nismap_add_case},
    {"kebcache_nismap_get_by_name", nismap_get_by_name_case},
    {"kebcache_group_get_by_gid", group_get_by_gid_case},
    {"kebcache_user_remove_by_upn", user_remove_case},
    {"kebcache_realminfo_get", realminfo_enumeration_case},
    {"kebcache_is_keb_user", is_keb_user_case},
    {"libkebcache_unmerge_groups", unmerge_groups_case},
    {"kebdb_create_key_list", create_key_list_case},
    {"kebdb_del_two_records", kebdb_del_two_case},
    {"kebdb_replace_duplicate_key", kebdb_replace_duplicate_case},
    {"kebcache_users_clear", users_clear_case},
};

class CacheOutOfMemory : public ::testing::TestWithParam<Case> {};

// One test per entry of kCases; run_case receives the entry and drives its body.
TEST_P(CacheOutOfMemory, EveryFailingAllocationIsReported) {
    keb::test::alloc::run_case(GetParam());
}

// case_name makes the test's name from its entry. The framework accepts only letters, digits and
// underscores there and wants no name twice, which binds the strings in kCases.
INSTANTIATE_TEST_SUITE_P(Calls, CacheOutOfMemory, ::testing::ValuesIn(kCases),
                         keb::test::alloc::case_name);

}  // namespace
