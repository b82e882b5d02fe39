// The cache handle and the users table.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cache_fixture.h"
#include "fake_kebcd.h"
#include "keb/kebcache.h"

namespace {

using keb::test::CacheTest;
using keb::test::FakeKebcd;

// Stores users in a table under the fixture's directory and reads them back by principal, login
// name, uid or enumeration, then turns them into passwd lines and struct passwd. The flags decide
// where a lookup goes: 0x4 keeps it to the table, while 0x1 or 0x2 without it sends kebcd a
// request first, played here by FakeKebcd. A record from a lookup owns its memory and needs
// kebcache_userinfo_free; one from an enumeration is lent until kebcache_user_get_end, which must
// also come before the same handle can write the table again.
class UsersTest : public CacheTest {};

// Compares ids and the change number both as numbers and as text, because a record carries the two
// forms side by side. The values are those of the fixture's alice(), so a test that alters her ids
// cannot use this check.
void expect_alice(const kebcache_userinfo &ui) {
    EXPECT_STREQ(ui.upn, "alice@keb.test");
    EXPECT_STREQ(ui.pw_name, "alice");
    EXPECT_EQ(ui.uid, 10001u);
    EXPECT_STREQ(ui.uid_str, "10001");
    EXPECT_EQ(ui.gid, 10000u);
    EXPECT_STREQ(ui.gid_str, "10000");
    EXPECT_STREQ(ui.gecos, "Alice Liddell");
    EXPECT_STREQ(ui.home, "/home/alice");
    EXPECT_STREQ(ui.shell, "/bin/bash");
    EXPECT_STREQ(ui.dn, "CN=alice,CN=Users,DC=keb,DC=test");
    EXPECT_EQ(ui.usn_changed, 4711);
    EXPECT_STREQ(ui.usn_changed_str, "4711");
}

TEST(CacheHandle, InitCopiesTheDirectoryAndDefaultsIt) {
    kebcache_t *c = nullptr;
    std::string dir = "/some/where";
    ASSERT_EQ(kebcache_init(&c, dir.c_str(), 7), 0);
    // Had the handle kept the caller's pointer, cachedir would now read "/Xome/where".
    dir[1] = 'X';
    EXPECT_STREQ(c->cachedir, "/some/where");
    EXPECT_EQ(c->timeout, 7);
    EXPECT_EQ(c->users, nullptr);  // nothing opened yet
    EXPECT_EQ(kebcache_deinit(c), 0);
    // A null directory is allowed and selects the built-in default; a null handle pointer is what
    // gives EINVAL.
    ASSERT_EQ(kebcache_init(&c, nullptr, 5), 0);
    EXPECT_STREQ(c->cachedir, "/var/state/keb/kebcd");
    EXPECT_EQ(kebcache_deinit(c), 0);
    EXPECT_EQ(kebcache_init(nullptr, nullptr, 5), EINVAL);
    EXPECT_EQ(kebcache_deinit(nullptr), EINVAL);
}

TEST_F(UsersTest, RoundTripByPrincipalLoginNameAndUid) {
    User a = alice();
    a.upn = "Alice@KEB.Test";  // stored lower case
    int existed = -1;
    ASSERT_EQ(add_user(a, &existed), 0);
    EXPECT_EQ(existed, 0);
    // This uid fits an unsigned 32-bit uid_t but lies above 2147483647, so reading it as a signed
    // int would lose it.
    ASSERT_EQ(add_user({"bob.smith@keb.test", "bsmith", "4000000000", "10000", "", "/home/bsmith",
                        "/bin/sh", "CN=bsmith", "12"}),
              0);

    kebcache_userinfo ui;
    int timed_out = -1;
    ASSERT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x4, &ui, &timed_out), 0);
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(ui.owns, 1);
    expect_alice(ui);
    kebcache_userinfo_free(&ui);
    kebcache_userinfo_free(&ui);  // harmless twice

    ASSERT_EQ(kebcache_user_get_by_pwname(cache_, "alice", 0x4, &ui, nullptr), 0);
    expect_alice(ui);
    kebcache_userinfo_free(&ui);

    ASSERT_EQ(kebcache_user_get_by_uid(cache_, 10001, 0x4, &ui, nullptr), 0);
    expect_alice(ui);
    kebcache_userinfo_free(&ui);

    // A uid beyond 16 bits is the host's full uid_t, not cut.
    ASSERT_EQ(kebcache_user_get_by_uid(cache_, 4000000000u, 0x4, &ui, nullptr), 0);
    EXPECT_STREQ(ui.pw_name, "bsmith");
    EXPECT_EQ(ui.uid, 4000000000u);
    kebcache_userinfo_free(&ui);
    // 4000000000 is 0xEE6B2800, so its low 16 bits are 0x2800, or 10240. A lookup that cut uids to
    // 16 bits would find bsmith here.
    EXPECT_EQ(kebcache_user_get_by_uid(cache_, uid_t(4000000000u & 0xffff), 0x4, &ui, nullptr),
              ENOENT);

    const struct {
        const char *what;
        int rc;
    } misses[] = {
        {"upn in another case",
         kebcache_user_get_by_upn(cache_, "ALICE@keb.test", 0x4, &ui, nullptr)},
        {"unknown upn", kebcache_user_get_by_upn(cache_, "carol@keb.test", 0x4, &ui, nullptr)},
        {"login name in another case",
         kebcache_user_get_by_pwname(cache_, "Alice", 0x4, &ui, nullptr)},
        {"unknown uid", kebcache_user_get_by_uid(cache_, 10002, 0x4, &ui, nullptr)},
    };
    for (const auto &m : misses) EXPECT_EQ(m.rc, ENOENT) << m.what;
    // A failed lookup leaves a record that owns nothing, so a caller has no memory to release
    // after ENOENT.
    EXPECT_EQ(ui.owns, 0);
}

TEST_F(UsersTest, StoringAgainReplacesTheRecord) {
    int existed = -1;
    ASSERT_EQ(add_user(alice(), &existed), 0);
    // The principal stays the same, and that is what makes the second add a replacement.
    User changed = alice();
    changed.shell = "/bin/zsh";
    ASSERT_EQ(add_user(changed, &existed), 0);
    EXPECT_EQ(existed, 1);
    kebcache_userinfo ui;
    // Counting the whole table shows that the old record is gone; a lookup by principal could not
    // tell whether a second copy remained.
    int n = 0;
    for (int rc = kebcache_user_get(cache_, 0x4, &ui, nullptr); rc == 0;
         rc = kebcache_user_get_next(cache_, &ui)) {
        ++n;
        EXPECT_STREQ(ui.shell, "/bin/zsh");
    }
    // The removals below write the table, which the handle refuses while its own enumeration is
    // open.
    kebcache_user_get_end(cache_);
    EXPECT_EQ(n, 1);

    EXPECT_EQ(kebcache_user_remove_by_upn(cache_, "alice@keb.test"), 0);
    EXPECT_EQ(kebcache_user_remove_by_upn(cache_, "alice@keb.test"), ENOENT);
    // A name without a realm is refused as malformed, whereas the well-formed but absent principal
    // above gives ENOENT.
    EXPECT_EQ(kebcache_user_remove_by_upn(cache_, "alice"), EINVAL);
    EXPECT_EQ(kebcache_user_add(cache_, &ui, nullptr), EINVAL);
}

TEST_F(UsersTest, RecordsWithoutAValidIdAreNeverHandedOut) {
    // Every one of these would have been uid or gid 0 (or a wrong id) read
    // with atoi.
    const char *bad[] = {"", "abc", "0", "-1", "12x", " 12", "+12", "4294967295", "99999999999"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        User u = alice();
        u.uid = text;
        // Storing accepts the bad text and returns 0; the id is judged when the record is read.
        ASSERT_EQ(add_user(u), 0);
        kebcache_userinfo ui;
        EXPECT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x4, &ui, nullptr), ENOENT);
        EXPECT_EQ(kebcache_user_get_by_uid(cache_, 0, 0x4, &ui, nullptr), ENOENT);
        // Starts again from a good uid so that the gid alone is at fault. The principal is
        // unchanged, so this replaces the record with the bad uid.
        u = alice();
        u.gid = text;
        ASSERT_EQ(add_user(u), 0);
        EXPECT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x4, &ui, nullptr), ENOENT);
    }
    // An enumeration passes over them and goes on with the good records.
    User bad_user = alice();
    // Alice now has a bad uid with a good gid, and carol below the reverse. The empty strings in
    // bsmith's record do not disqualify it, so his is the one name expected.
    bad_user.uid = "0";
    ASSERT_EQ(add_user(bad_user), 0);
    ASSERT_EQ(add_user({"bob.smith@keb.test", "bsmith", "10002", "10000", "", "", "", "", "1"}), 0);
    ASSERT_EQ(add_user({"carol@keb.test", "carol", "10003", "x", "", "", "", "", "1"}), 0);
    kebcache_userinfo ui;
    std::set<std::string> seen;
    for (int rc = kebcache_user_get(cache_, 0x4, &ui, nullptr); rc == 0;
         rc = kebcache_user_get_next(cache_, &ui))
        seen.insert(ui.pw_name);
    kebcache_user_get_end(cache_);
    EXPECT_EQ(seen, std::set<std::string>{"bsmith"});
}

TEST_F(UsersTest, EnumerationLendsRecordsUntilItsEnd) {
    // The uids run from 20000 to 20049, all different, so 50 entries in the set mean that no
    // record was missed.
    for (int i = 0; i < 50; ++i) {
        std::string n = "user" + std::to_string(i);
        ASSERT_EQ(
            add_user({n + "@keb.test", n, std::to_string(20000 + i), "100", "", "", "", "", "1"}),
            0);
    }
    kebcache_userinfo ui;
    std::set<uid_t> uids;
    int rc = kebcache_user_get(cache_, 0x4, &ui, nullptr);
    while (rc == 0) {
        EXPECT_EQ(ui.owns, 0);
        uids.insert(ui.uid);
        kebcache_userinfo_free(&ui);  // a lent record: nothing is freed
        rc = kebcache_user_get_next(cache_, &ui);
    }
    EXPECT_EQ(rc, ENOENT);
    // Reaching the end clears the record, so it keeps no pointer into memory that was only lent.
    EXPECT_EQ(ui.pw_name, nullptr);
    EXPECT_EQ(kebcache_user_get_end(cache_), 0);
    EXPECT_EQ(uids.size(), 50u);
    // The scan's lock is gone: the table can be written again.
    EXPECT_EQ(add_user(alice()), 0);

    // While an enumeration runs, the same handle cannot write the table.
    ASSERT_EQ(kebcache_user_get(cache_, 0x4, &ui, nullptr), 0);
    EXPECT_EQ(add_user(alice()), EBUSY);
    kebcache_user_get_end(cache_);

    ASSERT_EQ(kebcache_users_clear(cache_), 0);
    // Clearing a table that is already empty succeeds; a table that does not exist gives ESRCH
    // instead, as the next test shows.
    EXPECT_EQ(kebcache_users_clear(cache_), 0);
    // An existing table without records answers ENOENT, and ending the enumeration is still
    // allowed after that.
    EXPECT_EQ(kebcache_user_get(cache_, 0x4, &ui, nullptr), ENOENT);
    EXPECT_EQ(kebcache_user_get_end(cache_), 0);
}

TEST_F(UsersTest, MissingTableIsReportedAsNotCreatedYet) {
    kebcache_t *empty = nullptr;
    // Init succeeds for a directory without tables because a table is opened when a call first
    // needs it.
    ASSERT_EQ(kebcache_init(&empty, (dir_ / "nothing").c_str(), 1), 0);
    kebcache_userinfo ui;
    int existed;
    // ESRCH lets a caller tell a table that was not created yet from a missing user, which is
    // ENOENT. This failed lookup also zeroes ui, on which the add below depends.
    EXPECT_EQ(kebcache_user_get_by_upn(empty, "alice@keb.test", 0x4, &ui, nullptr), ESRCH);
    EXPECT_EQ(kebcache_user_get_by_uid(empty, 1, 0x4, &ui, nullptr), ESRCH);
    EXPECT_EQ(kebcache_user_get(empty, 0x4, &ui, nullptr), ESRCH);
    EXPECT_EQ(kebcache_user_get_end(empty), 0);
    EXPECT_EQ(kebcache_user_add(empty, &ui, &existed), EINVAL);  // zeroed: no upn
    char upn[] = "alice@keb.test";
    // ui merely borrows this array and must not be used to free it.
    ui.upn = upn;
    // With a principal present the add gets as far as the table, and it reports the missing table
    // instead of creating it.
    EXPECT_EQ(kebcache_user_add(empty, &ui, &existed), ESRCH);
    EXPECT_EQ(kebcache_users_clear(empty), ESRCH);
    EXPECT_EQ(kebcache_get_user_attribute(), EINVAL);
    kebcache_deinit(empty);
}

TEST_F(UsersTest, LookupsAskKebcdFirstUnlessCacheOnly) {
    ASSERT_EQ(add_user(alice()), 0);
    FakeKebcd server(socket_);
    server.answer(0);
    kebcache_userinfo ui;
    // Both requests are pinned byte for byte, so a change to what goes over the socket shows up
    // here.
    const uint8_t name_rqst[] = {1, 0, 0, 0, 35, 0, 0, 0, 1, 0, 3, 0, 2, 0, 0, 0, 15, 0, 0, 0};
    const uint8_t update_rqst[] = {1, 0, 0, 0, 16, 0, 0, 0, 2, 0, 3, 0, 1, 0, 0, 0};
    ASSERT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x2, &ui, nullptr), 0);
    kebcache_userinfo_free(&ui);
    ASSERT_EQ(kebcache_user_get_by_uid(cache_, 10001, 0x1, &ui, nullptr), 0);
    kebcache_userinfo_free(&ui);
    ASSERT_EQ(kebcache_user_get_by_pwname(cache_, "alice", 0x1, &ui, nullptr), 0);
    kebcache_userinfo_free(&ui);
    ASSERT_EQ(kebcache_user_get(cache_, 0x1, &ui, nullptr), 0);
    kebcache_user_get_end(cache_);
    auto rq = server.requests();
    ASSERT_EQ(rq.size(), 4u);
    EXPECT_TRUE(std::equal(std::begin(name_rqst), std::end(name_rqst), rq[0].begin()));
    // The length 15 takes in the NUL after the 14 characters, so the terminator must be sent too.
    EXPECT_EQ(std::string(rq[0].begin() + 20, rq[0].end()), std::string("alice@keb.test", 15));
    // Lookups by uid and login name and the enumeration send identical bytes: the request carries
    // neither the uid nor the name.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(rq[i], std::vector<uint8_t>(std::begin(update_rqst), std::end(update_rqst)));

    // Cache only, or a name that cannot be a principal: nothing is sent.
    ASSERT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x4 | 0x2, &ui, nullptr), 0);
    kebcache_userinfo_free(&ui);
    EXPECT_EQ(kebcache_user_get_by_upn(cache_, "alice", 0x2, &ui, nullptr), EINVAL);
    // Still the four connections from above: 0x4 wins over 0x2, and a malformed principal is
    // refused before any connection is made.
    EXPECT_EQ(server.connections(), 4);

    // What kebcd answers does not change what the lookup returns.
    server.answer(EIO);
    EXPECT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x2, &ui, nullptr), 0);
    kebcache_userinfo_free(&ui);
}

TEST_F(UsersTest, CachedRecordComesBackWhenKebcdIsSilentOrAbsent) {
    ASSERT_EQ(add_user(alice()), 0);
    kebcache_userinfo ui;
    // Starts at -1 so that the 0 expected below proves the call wrote it.
    int timed_out = -1;
    // Nobody listens: an immediate failure, not a time-out.
    ASSERT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x2, &ui, &timed_out), 0);
    EXPECT_EQ(timed_out, 0);
    expect_alice(ui);
    kebcache_userinfo_free(&ui);
    {
        FakeKebcd server(socket_);
        server.silent();
        ASSERT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x2, &ui, &timed_out), 0);
        // The lookup itself still returns 0 with the cached record; timed_out alone tells the
        // caller that the data may be stale.
        EXPECT_EQ(timed_out, 1);
        expect_alice(ui);
        kebcache_userinfo_free(&ui);
        // kebcd's own ETIMEDOUT reads the same to the caller.
        server.answer(ETIMEDOUT);
        ASSERT_EQ(kebcache_user_get_by_uid(cache_, 10001, 0x1, &ui, &timed_out), 0);
        EXPECT_EQ(timed_out, 1);
        kebcache_userinfo_free(&ui);
        server.answer(0);
        ASSERT_EQ(kebcache_user_get_by_uid(cache_, 10001, 0x1, &ui, &timed_out), 0);
        // The flag held 1 before this call, so 0 shows that it is set afresh each time.
        EXPECT_EQ(timed_out, 0);
        kebcache_userinfo_free(&ui);
    }
}

TEST_F(UsersTest, PasswdLineAndStructure) {
    User u = alice();
    u.uid = "1000";
    u.gid = "100";
    ASSERT_EQ(add_user(u), 0);
    kebcache_userinfo ui;
    ASSERT_EQ(kebcache_user_get_by_upn(cache_, "alice@keb.test", 0x4, &ui, nullptr), 0);
    for (int use_pw_name : {0, 1}) {
        char *text = nullptr;
        size_t len = 0;
        FILE *fp = open_memstream(&text, &len);
        kebcache_userinfo_print(fp, &ui, use_pw_name);
        // open_memstream sets text and len reliably only after a flush or close, so the stream is
        // closed before the comparison. The buffer is malloc'ed and stays the caller's to free.
        fclose(fp);
        EXPECT_STREQ(text,
                     use_pw_name
                         ? "alice:KEB:1000:100:Alice Liddell:/home/alice:/bin/bash\n"
                         : "alice@keb.test:KEB:1000:100:Alice Liddell:/home/alice:/bin/bash\n");
        free(text);
    }
    // A null stream or a null record is ignored without a crash.
    kebcache_userinfo_print(nullptr, &ui, 1);
    kebcache_userinfo_print(stdout, nullptr, 1);

    // Exactly the five strings and their NULs.
    const size_t need = strlen("alice@keb.test") + 4 + strlen("Alice Liddell") +
                        strlen("/home/alice") + strlen("/bin/bash") + 4;
    struct passwd pw;
    std::memset(&pw, 0, sizeof pw);
    char *buf = nullptr;
    size_t size = 0;
    // The last argument says whether the buffer may grow. There is none yet, so 0 fails with
    // ENOMEM and 1 on the next call allocates it.
    EXPECT_EQ(kebcache_userinfo_to_passwd(&ui, &pw, &buf, &size, 0, 0), ENOMEM);
    ASSERT_EQ(kebcache_userinfo_to_passwd(&ui, &pw, &buf, &size, 0, 1), 0);
    // The sum is 14 + 4 + 13 + 11 + 9 + 4 = 55 bytes, where the first 4 is "KEB" with its NUL and
    // the last 4 are the other NULs.
    EXPECT_EQ(size, need);
    EXPECT_STREQ(pw.pw_name, "alice@keb.test");
    EXPECT_STREQ(pw.pw_passwd, "KEB");
    EXPECT_EQ(pw.pw_uid, 1000u);
    EXPECT_EQ(pw.pw_gid, 100u);
    EXPECT_STREQ(pw.pw_gecos, "Alice Liddell");
    EXPECT_STREQ(pw.pw_dir, "/home/alice");
    EXPECT_STREQ(pw.pw_shell, "/bin/bash");
    // A buffer that is large enough is used as it is; one byte short is not.
    ASSERT_EQ(kebcache_userinfo_to_passwd(&ui, &pw, &buf, &size, 1, 0), 0);
    // The login name is 9 characters shorter than the principal, so this form takes 46 bytes and
    // fits the 55 already there.
    EXPECT_STREQ(pw.pw_name, "alice");
    size_t short_size = need - 1;
    // Uses the principal form on purpose: it needs all 55 bytes and fails with 54, while the login
    // name form would still fit.
    EXPECT_EQ(kebcache_userinfo_to_passwd(&ui, &pw, &buf, &short_size, 0, 0), ENOMEM);
    EXPECT_EQ(kebcache_userinfo_to_passwd(&ui, &pw, nullptr, &size, 0, 1), EINVAL);
    free(buf);
    kebcache_userinfo_free(&ui);
}

TEST_F(UsersTest, LoginNameBecomesALowerCasePrincipal) {
    char *upn = nullptr;
    // A name without a realm is completed from the default realm setting, so the conversion fails
    // until that is stored. A name with its own realm, as in the next conversion, does not need
    // it.
    EXPECT_EQ(libkebcache_user_to_upn(cache_, "Alice", &upn), ENOENT);  // no default realm yet
    EXPECT_EQ(upn, nullptr);
    ASSERT_EQ(libkebcache_user_to_upn(cache_, "Bob.Smith@KEB.Test", &upn), 0);
    EXPECT_STREQ(upn, "bob.smith@keb.test");
    free(upn);
    ASSERT_EQ(kebcache_miscinfo_set(cache_, "defaultRealm", "keb.test"), 0);
    ASSERT_EQ(libkebcache_user_to_upn(cache_, "Alice", &upn), 0);
    EXPECT_STREQ(upn, "alice@keb.test");
    free(upn);
    // The output pointer may be null when a caller just wants to know whether the name converts.
    EXPECT_EQ(libkebcache_user_to_upn(cache_, "Alice", nullptr), 0);
}

TEST_F(UsersTest, LocalAccountsAreNotDirectoryUsers) {
    ASSERT_EQ(kebcache_miscinfo_set(cache_, "defaultRealm", "keb.test"), 0);
    ASSERT_EQ(add_user(alice()), 0);
    ASSERT_EQ(add_user({"bob.smith@keb.test", "bob.smith", "10002", "10000", "", "", "", "", "1"}),
              0);
    ASSERT_EQ(add_user({"carol@keb.test", "carol", "10003", "10000", "", "", "", "", "1"}), 0);
    // "KEB" in the password field marks a line as merged from the cache; another value there makes
    // the account local. Uid 10002 appears on both kinds of line, for the uid check further down.
    dir_.write("passwd",
               "root:x:0:0:root:/root:/bin/bash\n"
               "ALICE:KEB:10001:10000::/home/alice:/bin/bash\n"  // merged earlier
               "carol:x:10003:10003::/home/carol:/bin/sh\n"      // a local account
               "dave:KEB:10002:10000::/home/dave:/bin/sh\n"
               "eve:x:10002:10002::/home/eve:/bin/sh\n");
    FakeKebcd server(socket_);
    server.answer(0);
    // Zeroed because the loop frees ui after every case, including those that find no user.
    kebcache_userinfo ui{};
    int timed_out = -1;
    const struct {
        const char *name;
        int want;
        int asks;  // requests sent for it
    } cases[] = {
        {"alice", 1, 1},      // merged line: looked up
        {"Carol", 0, 0},      // local, whatever the case: no lookup
        {"bob.smith", 1, 1},  // not in passwd at all
        {"nobody", 0, 1},     // not cached
        {"alice@keb.test", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The server's count runs on across the cases, so each one is measured as a difference.
        int before = server.connections();
        // The passwd file is consulted before kebcd, which is why the local "Carol" costs no
        // request while the uncached "nobody" costs one.
        EXPECT_EQ(kebcache_is_keb_user(cache_, c.name, 0x2, &ui, &timed_out), c.want);
        EXPECT_EQ(server.connections() - before, c.asks);
        EXPECT_EQ(timed_out, 0);
        if (c.want) {
            EXPECT_EQ(ui.owns, 1);
        }
        kebcache_userinfo_free(&ui);
    }
    EXPECT_EQ(kebcache_is_keb_user(cache_, nullptr, 0x2, &ui, nullptr), 0);
    // Both output pointers may be null when just the answer matters.
    EXPECT_EQ(kebcache_is_keb_user(cache_, "alice", 0x4, nullptr, nullptr), 1);

    EXPECT_EQ(kebcache_is_keb_uid(cache_, 10001, 0x4, &ui, nullptr), 1);
    EXPECT_STREQ(ui.pw_name, "alice");
    kebcache_userinfo_free(&ui);
    EXPECT_EQ(kebcache_is_keb_uid(cache_, 10003, 0x4, &ui, nullptr), 0);  // carol is local
    // A merged line with the uid does not hide a local line after it.
    EXPECT_EQ(kebcache_is_keb_uid(cache_, 10002, 0x4, &ui, nullptr), 0);
    // No passwd line has this uid, but no cached user has it either, so the answer is 0.
    EXPECT_EQ(kebcache_is_keb_uid(cache_, 10009, 0x4, &ui, nullptr), 0);

    // Without a passwd file nothing is local.
    keb::acct::paths().passwd = dir_ / "missing";
    // Carol was in the cache all along; with her local line out of reach, the same name now counts
    // as a directory user.
    EXPECT_EQ(kebcache_is_keb_user(cache_, "carol", 0x4, nullptr, nullptr), 1);
}

}  // namespace
