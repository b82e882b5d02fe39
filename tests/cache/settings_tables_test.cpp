// The NIS maps, realms, misc and schema tables.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cache_fixture.h"
#include "fake_kebcd.h"
#include "keb/kebcache.h"
#include "keb_internal/realms_walk.h"

namespace {

using keb::test::CacheTest;
using keb::test::FakeKebcd;

class NismapsTest : public CacheTest {
protected:
    // The change number is passed as text; the lookup gives it back as an integer in usn_changed.
    int add_map(const char *name, const char *entry, const char *usn = "5") {
        kebcache_nismapinfo ni{};
        ni.name = const_cast<char *>(name);
        ni.entry = const_cast<char *>(entry);
        ni.usn_changed_str = const_cast<char *>(usn);
        return kebcache_nismap_add(cache_, &ni);
    }
};

TEST_F(NismapsTest, RoundTripReplaceEnumerateAndRemove) {
    ASSERT_EQ(add_map("auto.home", "alice -rw server:/home/alice", "17"), 0);
    ASSERT_EQ(add_map("netgroup", "admins (,alice,)"), 0);
    ASSERT_EQ(add_map("auto.home", "alice -rw server2:/home/alice", "18"), 0);  // replaces

    kebcache_nismapinfo ni;
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int timed_out = -1;
    ASSERT_EQ(kebcache_nismap_get_by_name(cache_, "auto.home", 0x4, &ni, &timed_out), 0);
    EXPECT_EQ(timed_out, 0);
    // A lookup by name hands out strings the caller owns and must free. Freeing sets owns back to
    // 0.
    EXPECT_EQ(ni.owns, 1);
    EXPECT_STREQ(ni.name, "auto.home");
    EXPECT_STREQ(ni.entry, "alice -rw server2:/home/alice");
    EXPECT_EQ(ni.usn_changed, 18);
    EXPECT_EQ(kebcache_nismapinfo_free(&ni), 0);
    EXPECT_EQ(ni.owns, 0);

    // A miss ends its scan: the table can be written right after it.
    EXPECT_EQ(kebcache_nismap_get_by_name(cache_, "auto.master", 0x4, &ni, nullptr), ENOENT);
    // This write doubles as the check that the failed lookup left no scan open on the handle.
    EXPECT_EQ(add_map("auto.master", "/home auto.home"), 0);

    std::map<std::string, std::string> all;
    // The first record comes from get and the rest from get_next, until a nonzero code ends the
    // loop. The scan itself stays open until get_end.
    for (int rc = kebcache_nismap_get(cache_, 0x4, &ni, nullptr); rc == 0;
         rc = kebcache_nismap_get_next(cache_, &ni)) {
        // Records from an enumeration are borrowed, not owned, so the map takes copies of the
        // strings before the scan moves on. Calling free on such a record is allowed.
        EXPECT_EQ(ni.owns, 0);
        all[ni.name] = ni.entry;
        kebcache_nismapinfo_free(&ni);
    }
    EXPECT_EQ(kebcache_nismap_get_end(cache_), 0);
    EXPECT_EQ(all,
              (std::map<std::string, std::string>{{"auto.home", "alice -rw server2:/home/alice"},
                                                  {"auto.master", "/home auto.home"},
                                                  {"netgroup", "admins (,alice,)"}}));

    EXPECT_EQ(kebcache_nismap_remove_by_name(cache_, "netgroup"), 0);
    // The second removal finds nothing and says so with ENOENT, unlike clearing realms, where
    // nothing to remove counts as success.
    EXPECT_EQ(kebcache_nismap_remove_by_name(cache_, "netgroup"), ENOENT);
    EXPECT_EQ(kebcache_nismap_get_by_name(cache_, "netgroup", 0x4, &ni, nullptr), ENOENT);
    EXPECT_EQ(kebcache_nismap_get_by_name(cache_, nullptr, 0x4, &ni, nullptr), EINVAL);
}

TEST_F(NismapsTest, LookupsAskForTheMapsRefreshAndSurviveNoTable) {
    ASSERT_EQ(add_map("auto.home", "x"), 0);
    FakeKebcd server(socket_);
    server.answer(0);
    kebcache_nismapinfo ni;
    ASSERT_EQ(kebcache_nismap_get_by_name(cache_, "auto.home", 0x1, &ni, nullptr), 0);
    kebcache_nismapinfo_free(&ni);
    ASSERT_EQ(kebcache_nismap_get(cache_, 0x2, &ni, nullptr), 0);
    // Only the enumeration needs ending here; the lookup by name above has ended its own scan.
    kebcache_nismap_get_end(cache_);
    auto rq = server.requests();
    // One request for each lookup. The two messages differ in a single byte, which is 1 in the
    // first and 2 in the second, just like the flags passed to the calls.
    ASSERT_EQ(rq.size(), 2u);
    EXPECT_EQ(rq[0], (std::vector<uint8_t>{1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 3, 0, 1, 0, 0, 0}));
    EXPECT_EQ(rq[1], (std::vector<uint8_t>{1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 3, 0, 2, 0, 0, 0}));

    kebcache_t *empty = nullptr;
    // No table has been made in this directory. That gives ESRCH, distinct from the ENOENT of a
    // table without the wanted map.
    ASSERT_EQ(kebcache_init(&empty, (dir_ / "nothing").c_str(), 1), 0);
    EXPECT_EQ(kebcache_nismap_get_by_name(empty, "auto.home", 0x4, &ni, nullptr), ESRCH);
    EXPECT_EQ(kebcache_nismap_get(empty, 0x4, &ni, nullptr), ESRCH);
    // Ending an enumeration that never started succeeds, so callers can do it after a failed get.
    EXPECT_EQ(kebcache_nismap_get_end(empty), 0);
    kebcache_deinit(empty);
}

class RealmsTest : public CacheTest {
protected:
    // The port goes in as text, so a test can also store one that isn't a number.
    int add(const char *realm, const char *service, const char *host, const char *port,
            const char *protocol = "tcp") {
        kebcache_realminfo ri{};
        ri.realm = const_cast<char *>(realm);
        ri.service = const_cast<char *>(service);
        ri.hostname = const_cast<char *>(host);
        ri.port_str = const_cast<char *>(port);
        ri.protocol = const_cast<char *>(protocol);
        return kebcache_realminfo_add(cache_, &ri);
    }
    using Row = std::tuple<std::string, std::string, std::string, int, std::string, std::string>;
    // Collects the table as a multiset: the order of records doesn't matter, but the same record
    // stored twice counts twice. The strings are copied into each row, as the records are borrowed
    // from the scan.
    std::multiset<Row> rows() {
        std::multiset<Row> out;
        kebcache_realminfo ri;
        for (int rc = kebcache_realminfo_get(cache_, &ri); rc == 0;
             rc = kebcache_realminfo_get_next(cache_, &ri)) {
            EXPECT_EQ(ri.owns, 0);
            out.emplace(ri.realm, ri.service, ri.hostname, ri.port, ri.port_str, ri.protocol);
        }
        // The enumeration must be ended even after its last record, or the next write through this
        // handle would fail with EBUSY.
        EXPECT_EQ(kebcache_realminfo_get_end(cache_), 0);
        return out;
    }
};

TEST_F(RealmsTest, RecordsAreAppendedAndClearedPerRealm) {
    // The table and a missing cache directory are made on first use.
    kebcache_t *fresh = nullptr;
    // Three levels of directory that don't exist yet; the first add has to create them all.
    const std::string nested = dir_ / "a/b/kebcd";
    ASSERT_EQ(kebcache_init(&fresh, nested.c_str(), 1), 0);
    kebcache_realminfo ri{};
    ri.realm = const_cast<char *>("keb.test");
    ri.service = const_cast<char *>("ldap");
    ri.hostname = const_cast<char *>("dc1.keb.test");
    ri.port = 389;  // no text: stored from the number
    ri.protocol = const_cast<char *>("tcp");
    ASSERT_EQ(kebcache_realminfo_add(fresh, &ri), 0);
    struct stat st;
    ASSERT_EQ(stat((nested + "/realms.kdb").c_str(), &st), 0);
    // Passes if no permission outside 0644 is set, whatever the umask took away. 0600 and 0644
    // both give 0, while 0664 would leave the group's write bit.
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
    // ri is reused for the result, so the text "389" read back here can't be input: port_str was
    // null when the record was added.
    ASSERT_EQ(kebcache_realminfo_get(fresh, &ri), 0);
    EXPECT_STREQ(ri.port_str, "389");
    EXPECT_EQ(ri.port, 389);
    kebcache_realminfo_get_end(fresh);
    kebcache_deinit(fresh);

    EXPECT_TRUE(rows().empty());
    ASSERT_EQ(add("keb.test", "ldap", "dc1.keb.test", "389"), 0);
    ASSERT_EQ(add("keb.test", "ldap", "dc1.keb.test", "389"), 0);  // identical: both kept
    ASSERT_EQ(add("keb.test", "kerberos", "dc1.keb.test", "88", "udp"), 0);
    ASSERT_EQ(add("other.test", "gc", "dc9.other.test", "3268"), 0);
    // A port that isn't a number is still stored. It reads back as 0 in port, with the text kept
    // in port_str.
    ASSERT_EQ(add("other.test", "ldap", "dc9.other.test", "junk"), 0);
    const Row ldap{"keb.test", "ldap", "dc1.keb.test", 389, "389", "tcp"};
    EXPECT_EQ(rows(),
              (std::multiset<Row>{ldap,
                                  ldap,
                                  {"keb.test", "kerberos", "dc1.keb.test", 88, "88", "udp"},
                                  {"other.test", "gc", "dc9.other.test", 3268, "3268", "tcp"},
                                  {"other.test", "ldap", "dc9.other.test", 0, "junk", "tcp"}}));

    // Removes the three records of keb.test, the duplicate included, and leaves the two of
    // other.test.
    EXPECT_EQ(kebcache_realminfo_clear(cache_, "keb.test"), 0);
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(kebcache_realminfo_clear(cache_, "keb.test"), 0);  // nothing there: still 0
    // A null realm clears the records of every realm.
    EXPECT_EQ(kebcache_realminfo_clear(cache_, nullptr), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(kebcache_realminfo_clear(cache_, nullptr), 0);

    EXPECT_EQ(kebcache_realminfo_free(nullptr), EINVAL);
    kebcache_realminfo owned{};
    // With owns set, free releases the strings, so they have to come from malloc, as those of
    // strdup do. The fields left null are accepted.
    owned.owns = 1;
    owned.realm = strdup("keb.test");
    owned.hostname = strdup("dc1.keb.test");
    EXPECT_EQ(kebcache_realminfo_free(&owned), 0);
    // The pointer is reset as well, so no dangling string is left in the struct.
    EXPECT_EQ(owned.realm, nullptr);
}

// The one walk over the realms cache: every record once; an early stop, a
// visitor's error and an exception all end the enumeration, so the handle
// can write again at once (an enumeration left open makes it EBUSY).
TEST_F(RealmsTest, WalkVisitsEveryRecordAndAlwaysEndsTheEnumeration) {
    int visits = 0;
    // Returning 0 tells the walk to go on to the next record.
    auto count = [&visits](const kebcache_realminfo &) {
        ++visits;
        return 0;
    };
    EXPECT_EQ(keb::cache::walk_realms(cache_, count), 0);  // the table is made, empty
    EXPECT_EQ(visits, 0);
    for (const char *realm : {"a.test", "b.test", "c.test"})
        ASSERT_EQ(add(realm, "ldap", "dc1", "389"), 0);
    EXPECT_EQ(keb::cache::walk_realms(cache_, count), 0);
    EXPECT_EQ(visits, 3);

    std::set<std::string> seen;
    // Stops at b.test by returning kWalkStop, which the walk passes back so that the caller can
    // tell an early stop from a full walk.
    auto find_b = [&seen](const kebcache_realminfo &ri) {
        seen.insert(ri.realm);
        return std::strcmp(ri.realm, "b.test") == 0 ? keb::cache::kWalkStop : 0;
    };
    EXPECT_EQ(keb::cache::walk_realms(cache_, find_b), keb::cache::kWalkStop);
    // The order of the walk isn't fixed, so a.test and c.test may or may not have been seen before
    // the stop. Only b.test is certain.
    EXPECT_EQ(seen.count("b.test"), 1u);
    // This add is the real check. Had the stopped walk left its enumeration open, it would return
    // EBUSY; the adds after the error and the exception serve the same end.
    EXPECT_EQ(add("d.test", "ldap", "dc1", "389"), 0);

    // A visitor's own error code ends the walk and comes back unchanged.
    EXPECT_EQ(keb::cache::walk_realms(cache_, [](const kebcache_realminfo &) { return EIO; }), EIO);
    EXPECT_EQ(add("e.test", "ldap", "dc1", "389"), 0);
    // The exception has to reach the caller as it is, but only after the enumeration has been
    // closed.
    EXPECT_THROW(keb::cache::walk_realms(
                     cache_, [](const kebcache_realminfo &) -> int { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(add("f.test", "ldap", "dc1", "389"), 0);
    // The realms a to f: three from the loop and one after each of the three walks that ended
    // early.
    EXPECT_EQ(rows().size(), 6u);

    EXPECT_EQ(keb::cache::walk_realms(nullptr, count), EINVAL);
}

class MiscTest : public CacheTest {};

TEST_F(MiscTest, SettingsAreCreatedReplacedAndCleared) {
    kebcache_t *fresh = nullptr;
    const std::string nested = dir_ / "new/kebcd";
    ASSERT_EQ(kebcache_init(&fresh, nested.c_str(), 1), 0);
    // A deliberately invalid pointer, never followed. It shows that a failed get sets the result
    // to null rather than leaving it alone.
    char *value = reinterpret_cast<char *>(1);
    EXPECT_EQ(kebcache_miscinfo_get(fresh, "defaultRealm", &value), ENOENT);
    EXPECT_EQ(value, nullptr);
    struct stat st;
    EXPECT_EQ(stat((nested + "/misc.kdb").c_str(), &st), 0);  // made empty on first use
    kebcache_deinit(fresh);

    ASSERT_EQ(kebcache_miscinfo_set(cache_, "defaultRealm", "keb.test"), 0);
    ASSERT_EQ(kebcache_miscinfo_set(cache_, "computerContainer", "CN=Computers,DC=keb,DC=test"), 0);
    // Sets the same parameter again; the count further down shows that this replaces the record
    // instead of adding another.
    ASSERT_EQ(kebcache_miscinfo_set(cache_, "defaultRealm", "other.test"), 0);
    ASSERT_EQ(kebcache_miscinfo_get(cache_, "defaultRealm", &value), 0);
    EXPECT_STREQ(value, "other.test");
    // The value is a copy the caller has to free, even though it came from the cache.
    free(value);
    ASSERT_EQ(kebcache_miscinfo_get(cache_, "computerContainer", &value), 0);
    EXPECT_STREQ(value, "CN=Computers,DC=keb,DC=test");
    free(value);
    // One record per parameter.
    kebdb_t *db = nullptr;
    // The count goes to the table directly, because kebcache_miscinfo_get returns one value and
    // would hide a second record.
    ASSERT_EQ(kebdb_init(&db, cachedir_.c_str(), KEBDB_MISC_FILE), 0);
    kebcache_dbvals vals;
    int n = 0;
    for (int rc = kebdb_get(db, "parameter", "defaultRealm", kebcache_misc_attrs, &vals); rc == 0;
         rc = kebdb_get_next(db, &vals))
        ++n;
    kebdb_get_end(db);
    kebdb_deinit(db);
    EXPECT_EQ(n, 1);

    // The lower-case "r" is the only difference from the stored name, so names are matched with
    // their case.
    EXPECT_EQ(kebcache_miscinfo_get(cache_, "defaultrealm", &value), ENOENT);  // exact names
    // Clearing removes the parameters but leaves the table usable: the next get reports ENOENT, as
    // for any unknown name.
    ASSERT_EQ(kebcache_miscinfo_clear(cache_), 0);
    EXPECT_EQ(kebcache_miscinfo_get(cache_, "defaultRealm", &value), ENOENT);
    EXPECT_EQ(kebcache_miscinfo_set(cache_, "defaultRealm", nullptr), EINVAL);
    EXPECT_EQ(kebcache_miscinfo_get(cache_, nullptr, &value), EINVAL);
}

// The tables that make themselves, found empty: another process has made
// the file and not yet laid it out. The first use lays it out instead of
// failing.
TEST_F(MiscTest, SelfMadeTablesFoundEmptyAreLaidOutOnFirstUse) {
    // Creates both files with no bytes in them, so they exist but have no table layout yet. A
    // check for existence alone would take them for finished tables.
    for (const char *file : {KEBDB_MISC_FILE, KEBDB_REALMS_FILE})
        dir_.write(std::string("cache/") + file, "");
    ASSERT_EQ(kebcache_miscinfo_set(cache_, "defaultRealm", "keb.test"), 0);
    char *value = nullptr;
    ASSERT_EQ(kebcache_miscinfo_get(cache_, "defaultRealm", &value), 0);
    EXPECT_STREQ(value, "keb.test");
    free(value);

    // The realms table needs its own first use, as the calls above touched only the misc table.
    kebcache_realminfo ri{};
    ri.realm = const_cast<char *>("keb.test");
    ri.service = const_cast<char *>("ldap");
    ri.hostname = const_cast<char *>("dc1");
    ri.port_str = const_cast<char *>("389");
    ri.protocol = const_cast<char *>("tcp");
    ASSERT_EQ(kebcache_realminfo_add(cache_, &ri), 0);
    kebcache_realminfo got;
    ASSERT_EQ(kebcache_realminfo_get(cache_, &got), 0);
    EXPECT_STREQ(got.hostname, "dc1");
    kebcache_realminfo_get_end(cache_);
}

TEST_F(MiscTest, SchemaHasDefaultsUntilItIsStored) {
    kebcache_schemainfo si;
    // Nothing is stored yet, and the call still succeeds, filling in each default by itself.
    ASSERT_EQ(kebcache_schemainfo_get(cache_, &si), 0);
    EXPECT_STREQ(si.uid_attr, "uidNumber");
    EXPECT_STREQ(si.gid_attr, "gidNumber");
    EXPECT_STREQ(si.gecos_attr, "gecos");
    EXPECT_STREQ(si.home_attr, "unixHomeDirectory");
    EXPECT_STREQ(si.shell_attr, "loginShell");
    EXPECT_EQ(si.use_gc, 0);
    kebcache_schemainfo_free(&si);
    // Freeing also resets the pointers, so the struct can be filled again further down.
    EXPECT_EQ(si.uid_attr, nullptr);

    kebcache_schemainfo want{};
    want.uid_attr = const_cast<char *>("msSFU30UidNumber");
    want.gid_attr = const_cast<char *>("msSFU30GidNumber");
    want.gecos_attr = const_cast<char *>("msSFU30Gecos");
    want.home_attr = const_cast<char *>("msSFU30HomeDirectory");
    want.shell_attr = const_cast<char *>("msSFU30LoginShell");
    want.use_gc = 1;
    // The schema has no table of its own: each field becomes a parameter of the misc table, which
    // is why the checks below can read them with kebcache_miscinfo_get.
    ASSERT_EQ(kebcache_schemainfo_set(cache_, &want), 0);
    char *value = nullptr;
    ASSERT_EQ(kebcache_miscinfo_get(cache_, "useGlobalCatalog", &value), 0);
    // The flag is stored as a word, not as the number 1.
    EXPECT_STREQ(value, "true");
    free(value);
    // The home directory is stored under the name with the "unix" prefix. The shorter name must
    // stay unknown, or readers of the table could look under the wrong one.
    ASSERT_EQ(kebcache_miscinfo_get(cache_, "homeDirectoryLDAPDisplayName", &value), ENOENT);
    ASSERT_EQ(kebcache_miscinfo_get(cache_, "unixHomeDirectoryLDAPDisplayName", &value), 0);
    EXPECT_STREQ(value, "msSFU30HomeDirectory");
    free(value);

    ASSERT_EQ(kebcache_schemainfo_get(cache_, &si), 0);
    EXPECT_STREQ(si.uid_attr, "msSFU30UidNumber");
    EXPECT_STREQ(si.gid_attr, "msSFU30GidNumber");
    EXPECT_STREQ(si.gecos_attr, "msSFU30Gecos");
    EXPECT_STREQ(si.home_attr, "msSFU30HomeDirectory");
    EXPECT_STREQ(si.shell_attr, "msSFU30LoginShell");
    EXPECT_EQ(si.use_gc, 1);
    kebcache_schemainfo_free(&si);

    // Zero has to be written out as well. If it were skipped, the earlier "true" would remain and
    // use_gc would read back as 1.
    want.use_gc = 0;
    ASSERT_EQ(kebcache_schemainfo_set(cache_, &want), 0);
    // Set past the schema call, straight in the misc table, to show that an empty value falls back
    // to the default for that field alone.
    ASSERT_EQ(kebcache_miscinfo_set(cache_, "gecosLDAPDisplayName", ""), 0);
    ASSERT_EQ(kebcache_schemainfo_get(cache_, &si), 0);
    EXPECT_EQ(si.use_gc, 0);
    EXPECT_STREQ(si.gecos_attr, "gecos");  // stored empty: the default
    kebcache_schemainfo_free(&si);
    // All the attribute names are required when storing: a null one is refused, not replaced by
    // its default.
    want.shell_attr = nullptr;
    EXPECT_EQ(kebcache_schemainfo_set(cache_, &want), EINVAL);
}

}  // namespace
