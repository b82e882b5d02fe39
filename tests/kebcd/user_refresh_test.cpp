// The user refresh against a scripted directory: what is stored, what is
// refused, the blackout, the watermark and the by-name refresh.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "kebcd_test_env.h"
#include "keb/log.h"

namespace keb::test {
namespace {

// Runs the user refresh against a scripted directory and checks what it leaves in the cache, the
// log and G_passwd_state. A UserValues becomes a directory object through user(), a
// ScriptedDirectory answers searches with such objects, and passwd_update or passwd_name_update
// stores them for the test to read back with cache-only lookups. The refresh needs connect() with
// the directory's port first. The watermark and the blackout timer are global, so the steps of a
// test build on what its earlier calls left there. Where a test's object list is captured by
// reference, assigning to it changes the directory's next answer.
struct UserValues {
    std::string name;
    std::string uid = "10001", gid = "10000", gecos = "A User", home = "", shell = "/bin/sh";
    std::string usn = "100";
    std::string upn = "";  // "" = name@keb.test
    bool with_shell = true;
};

DirObject user(const UserValues &v) {
    const std::string dn = "CN=" + v.name + ",CN=Users,DC=keb,DC=test";
    EntryAttrs a = {{"uidNumber", {v.uid}},
                    {"gidNumber", {v.gid}},
                    {"gecos", {v.gecos}},
                    {"unixHomeDirectory", {v.home.empty() ? "/home/" + v.name : v.home}},
                    {"userPrincipalName", {v.upn.empty() ? v.name + "@keb.test" : v.upn}},
                    {"distinguishedName", {dn}},
                    {"uSNChanged", {v.usn}}};
    // Without with_shell the attribute is absent, which is a different case from a loginShell with
    // an empty value.
    if (v.with_shell) a.push_back({"loginShell", {v.shell}});
    return {dn, a};
}

class UserRefreshTest : public WorkerEnv {
protected:
    void SetUp() override {
        WorkerEnv::SetUp();
        log_ = dir_.file("kebcd.log");
        keb_log_init(log_.c_str(), 0, 0, 0);
    }
    // The log is switched away from this test's file before the base class tears down.
    void TearDown() override {
        keb_log_deinit();
        keb_log_init(nullptr, 0, 0, 0);
        WorkerEnv::TearDown();
    }
    std::string log_text() {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // upn -> the cached record's uSNChanged text ("" when not cached).
    std::string cached_usn(const std::string &upn) {
        // A record without uSNChanged text gives "" as well, so "" alone does not tell it from a
        // user that is not cached.
        kebcache_userinfo ui{};
        if (kebcache_user_get_by_upn(G_kebcache, upn.c_str(), KEBCACHE_FLAG_CACHE_ONLY, &ui,
                                     nullptr) != 0)
            return "";
        // The text is copied before the free below, which releases the record it belongs to.
        std::string s = ui.usn_changed_str ? ui.usn_changed_str : "";
        kebcache_userinfo_free(&ui);
        return s;
    }
    std::string log_;
};

TEST_F(UserRefreshTest, BadDirectoryValuesAreRefusedAndLoggedTheRestStored) {
    // Each case has its own name, so one refresh covers them all and a refused user must not end
    // the pass. The numbers sit on edges: 4294967296 is 2^32 and would wrap to uid 0 in 32 bits,
    // and 4294967294 is one below the id that equals -1. A colon or newline would break a passwd
    // line; the gecnl value would even add a second line with uid 0.
    struct Case {
        UserValues v;
        bool stored;
    } cases[] = {
        {{"good"}, true},
        {{.name = "wide", .uid = "70000", .gid = "4294967294"},
         true},  // full width, never cut to 16 bits
        {{.name = "uidabc", .uid = "abc"}, false},
        {{.name = "uidtail", .uid = "70000x"}, false},
        {{.name = "uidzero", .uid = "0"}, false},
        {{.name = "uidwrap", .uid = "4294967296"}, false},
        {{.name = "uidneg", .uid = "-5"}, false},
        {{.name = "gidabc", .gid = "abc"}, false},
        {{.name = "gidzero", .gid = "0"}, false},
        {{.name = "geccolon", .gecos = "A:B"}, false},
        {{.name = "gecnl", .gecos = "A\nroot::0:0::/:/bin/sh"}, false},
        {{.name = "homecolon", .home = "/home/x:y"}, false},
        {{.name = "shellnl", .shell = "/bin/sh\n"}, false},
        {{.name = "noshell", .with_shell = false}, false},
        {{.name = "norealm", .upn = "norealm"}, false},
        {{.name = "usnbad", .usn = "12a"}, false},
    };
    std::vector<DirObject> objects;
    for (const auto &c : cases) objects.push_back(user(c.v));
    ScriptedDirectory dir([&](const SeenSearch &) { return objects; });
    connect(dir.port());
    // Refused users do not make the refresh fail: it returns 0 with only two of the users stored.
    EXPECT_EQ(passwd_update(KEBCD_FORCE), 0);
    disconnect();
    const std::string log = log_text();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.v.name);
        const std::string upn = c.v.upn.empty() ? c.v.name + "@keb.test" : c.v.upn;
        kebcache_userinfo ui{};
        // A upn without '@' is never looked up; the result is set to ENOENT by hand, and the free
        // below then gets the zeroed struct.
        int rc = upn.find('@') == std::string::npos
                     ? ENOENT
                     : kebcache_user_get_by_upn(G_kebcache, upn.c_str(), KEBCACHE_FLAG_CACHE_ONLY,
                                                &ui, nullptr);
        EXPECT_EQ(rc == 0, c.stored);
        if (rc == 0 && c.v.name == "wide") {
            // Cut to 16 bits, 70000 would come back as 4464.
            EXPECT_EQ(ui.uid, uid_t(70000));
            EXPECT_EQ(ui.gid, gid_t(4294967294u));
        }
        kebcache_userinfo_free(&ui);
        // Refused values are named in the log (a missing attribute is not).
        if (!c.stored && c.v.with_shell) {
            EXPECT_NE(log.find("Skipping user " + upn), std::string::npos);
        }
    }
}

// A call held back by the blackout also returns 0, so the number of searches is the evidence. It
// goes 1, 1, 2, 2, 2, 3 over the six calls.
TEST_F(UserRefreshTest, TheBlackoutKeepsUnforcedRequestsFromTheDirectory) {
    ScriptedDirectory dir(
        [&](const SeenSearch &) { return std::vector<DirObject>{user({"alice"})}; });
    connect(dir.port());
    EXPECT_EQ(passwd_update(0), 0);
    EXPECT_EQ(passwd_update(0), 0);  // within the update interval: no search
    EXPECT_EQ(dir.searches().size(), 1u);
    EXPECT_EQ(passwd_update(KEBCD_FORCE), 0);  // forced: searches and restarts the blackout
    EXPECT_EQ(dir.searches().size(), 2u);
    EXPECT_EQ(passwd_update(0), 0);
    EXPECT_EQ(dir.searches().size(), 2u);
    // A by-name refresh shares the timer.
    EXPECT_EQ(passwd_name_update(0, "alice@keb.test"), 0);
    EXPECT_EQ(dir.searches().size(), 2u);
    // An update interval of 0 (made 1 by the command line) still blacks out
    // for that second only; the timer runs on the monotonic clock.
    G_passwd_state.next_hit_ms = 1;  // long past
    // Moving the deadline into the past saves waiting for the interval to run out.
    EXPECT_EQ(passwd_update(0), 0);
    EXPECT_EQ(dir.searches().size(), 3u);
    disconnect();
}

TEST_F(UserRefreshTest, TheWatermarkComesFromTheCachedUsersAndAsksForNewerObjects) {
    // Cached users with uSNChanged 100 and 250.
    std::vector<DirObject> objects = {user({.name = "a", .usn = "100"}),
                                      user({.name = "b", .usn = "250"})};
    ScriptedDirectory dir([&](const SeenSearch &) { return objects; });
    connect(dir.port());
    ASSERT_EQ(passwd_update(KEBCD_FORCE), 0);
    passwd_reset();
    // One above the higher of 100 and 250, so the next search need not return b again.
    EXPECT_EQ(G_passwd_state.watermark, 251u);
    // 64-bit values of a large directory.
    objects = {user({.name = "c", .usn = "5000000000"})};
    // Drops the searches recorded so far, so that index 0 below is the next one made.
    dir.clear();
    ASSERT_EQ(passwd_update(KEBCD_FORCE), 0);
    ASSERT_EQ(dir.searches().size(), 1u);
    EXPECT_TRUE(dir.searches()[0].asks("251"));
    // The value does not fit in 32 bits, where 5000000000 would become 705032704.
    EXPECT_EQ(G_passwd_state.watermark, 5000000001u);
    EXPECT_EQ(cached_usn("c@keb.test"), "5000000000");  // the stored text unchanged
    ASSERT_EQ(passwd_update(KEBCD_FORCE), 0);
    EXPECT_TRUE(dir.searches()[1].asks("5000000001"));
    disconnect();
}

// The new server's only user has uSNChanged 7, so a search from 901 upwards would miss it. One
// refresh therefore makes two searches, the second without the old watermark. Ending at 8 also
// shows that the watermark was reset, since raise() does not lower it.
TEST_F(UserRefreshTest, AnotherServerResetsTheWatermarkAndSearchesInFull) {
    std::vector<DirObject> objects = {user({.name = "a", .usn = "900"})};
    ScriptedDirectory first([&](const SeenSearch &) { return objects; });
    connect(first.port());
    ASSERT_EQ(passwd_update(KEBCD_FORCE), 0);
    disconnect();
    ASSERT_EQ(G_passwd_state.watermark, 901u);
    // Reconnected to another domain controller, whose counters are its own.
    ScriptedDirectory second([&](const SeenSearch &) {
        return std::vector<DirObject>{user({.name = "b", .usn = "7"})};
    });
    connect(second.port());
    ASSERT_EQ(passwd_update(KEBCD_FORCE), 0);
    auto seen = second.searches();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].asks("901"));
    EXPECT_FALSE(seen[1].asks("901"));  // in full
    EXPECT_EQ(cached_usn("b@keb.test"), "7");
    EXPECT_EQ(G_passwd_state.watermark, 8u);
    disconnect();
}

// The by-name refresh must leave the cache matching the directory: a user it can no longer store
// is removed, not kept in its old form.
TEST_F(UserRefreshTest, ByNameReplacesRemovesTheGoneAndTheUnconvertible) {
    std::vector<DirObject> objects = {user({"alice"})};
    ScriptedDirectory dir([&](const SeenSearch &s) {
        (void)s;
        return objects;
    });
    connect(dir.port());
    ASSERT_EQ(passwd_update(KEBCD_FORCE), 0);
    EXPECT_EQ(cached_usn("alice@keb.test"), "100");
    EXPECT_EQ(passwd_name_update(KEBCD_FORCE, "alice@keb.test"), 0);
    EXPECT_EQ(cached_usn("alice@keb.test"), "0");  // replaced, by-name records carry "0"
    EXPECT_EQ(G_passwd_state.watermark, 101u);     // and never move the watermark
    // The user lost its loginShell: it must not stay cached.
    objects = {user({.name = "alice", .with_shell = false})};
    // The directory still returns alice here, but the record cannot be stored, so the caller gets
    // the same ENOENT as for a deleted user.
    EXPECT_EQ(passwd_name_update(KEBCD_FORCE, "alice@keb.test"), ENOENT);
    EXPECT_EQ(cached_usn("alice@keb.test"), "");
    // Deleted in the directory.
    objects = {user({"alice"})};
    // Puts alice back so that the next step has something to remove. The names asked for differ in
    // case from the cached one, and must still reach the same record.
    ASSERT_EQ(passwd_name_update(KEBCD_FORCE, "ALICE@keb.test"), 0);
    objects.clear();
    EXPECT_EQ(passwd_name_update(KEBCD_FORCE, "Alice@KEB.TEST"), ENOENT);
    EXPECT_EQ(cached_usn("alice@keb.test"), "");
    disconnect();
}

TEST_F(UserRefreshTest, ShutDownPendingStopsBeforeTheNextRecord) {
    std::vector<DirObject> objects = {user({"a"}), user({"b"}), user({"c"})};
    ScriptedDirectory dir([&](const SeenSearch &) { return objects; });
    connect(dir.port());
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocked, the signal stays pending instead of ending the test process, and the refresh can
    // find it there.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, &old), 0);
    raise(SIGTERM);
    EXPECT_EQ(passwd_update(KEBCD_FORCE), 0);
    struct timespec zero = {0, 0};
    // Takes the pending signal before the old mask returns; otherwise unblocking would deliver
    // SIGTERM and could kill the test. It also shows that the refresh did not consume it.
    EXPECT_EQ(sigtimedwait(&term, nullptr, &zero), SIGTERM);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(cached_usn("a@keb.test"), "");
    // The table is whole: it reads to its end.
    kebcache_userinfo ui{};
    // ENOENT on the first read is the end of the table, so none of the three users was stored.
    EXPECT_EQ(kebcache_user_get(G_kebcache, KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr), ENOENT);
    kebcache_user_get_end(G_kebcache);
    disconnect();
}

TEST_F(UserRefreshTest, ResetCreatesAMissingUsersTable) {
    std::string path = dir_.file("users.kdb");
    // Removed while the cache is already set up, so passwd_reset has to make the file again.
    unlink(path.c_str());
    passwd_reset();
    kebcache_userinfo ui{};
    EXPECT_EQ(kebcache_user_get(G_kebcache, KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr), ENOENT);
    kebcache_user_get_end(G_kebcache);
    // With no cached users there is no highest value to add one to, so the watermark is 0.
    EXPECT_EQ(G_passwd_state.watermark, 0u);
}

TEST(RefreshValues, UsnAndFieldChecks) {
    uint64_t v = 0;
    EXPECT_TRUE(parse_usn("18446744073709551615", v));
    EXPECT_EQ(v, UINT64_MAX);
    // One above UINT64_MAX must be refused, not wrapped to 0 or held at the maximum. The "-1" and
    // " 1" cases below matter because strtoull would accept both.
    EXPECT_FALSE(parse_usn("18446744073709551616", v));
    EXPECT_FALSE(parse_usn("", v));
    EXPECT_FALSE(parse_usn("-1", v));
    EXPECT_FALSE(parse_usn(" 1", v));
    EXPECT_TRUE(safe_field("a,b"));
    // The second argument adds the comma to the refused characters; without it "a,b" passes.
    EXPECT_FALSE(safe_field("a,b", true));
    EXPECT_FALSE(safe_field("a:b"));
    EXPECT_FALSE(safe_field("a\n"));
    EXPECT_FALSE(safe_field(nullptr));
    RefreshState s;
    s.raise(100);
    s.raise(250);
    s.raise(250);
    EXPECT_EQ(s.watermark, 251u);
    // Consecutive values: the watermark stays one above the highest.
    s.raise(251);
    EXPECT_EQ(s.watermark, 252u);
    s.raise(0);  // a by-name record
    EXPECT_EQ(s.watermark, 252u);
    // The largest value whose successor still fits in 64 bits.
    s.raise(UINT64_MAX - 1);
    EXPECT_EQ(s.watermark, UINT64_MAX);
}

TEST_F(UserRefreshTest, AnUnknownRunAsUserEndsTheWorkerInsteadOfKeepingRoot) {
    // The caller can tell this failure from the deliberate cases below, which return 0.
    EXPECT_EQ(drop_privileges("no-such-user-kebcd"), ENOENT);
    EXPECT_NE(log_text().find("run-as user no-such-user-kebcd does not exist"), std::string::npos);
    // -d and an empty name keep root on purpose.
    EXPECT_EQ(drop_privileges(""), 0);
    EXPECT_EQ(drop_privileges(nullptr), 0);
}

}  // namespace
}  // namespace keb::test
