/*
 * Checks who may use this host under the allow and deny list files, and when a user's uid is
 * refused as conflicting. Each test fills a cache of its own with users and groups and points the
 * process-wide offline settings at list files in its own directory. The library then reads the
 * lists, settings and cache by itself, so a test passes in only the user record. The out-of-memory
 * test runs its check in a forked child, because the limit it sets must not bind the test program.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cache_fixture.h"
#include "keb_internal/owners.h"
#include "offline.h"

namespace {

// The groups overlap with the cases on purpose: alice and bob.smith are members of gid 10000 and
// carol of gid 20000, while dan is in no member list and can match by primary gid only.
class AccessTest : public keb::test::CacheTest {
protected:
    // The base SetUp must come first, because it makes cachedir_ and opens cache_, both used here.
    void SetUp() override {
        CacheTest::SetUp();
        auto &s = keb::offline::settings();
        // Copied before the first change, since s refers to the one settings object of the process
        // and later tests would inherit these paths.
        saved_ = s;
        s.users_allow = dir_ / "users.allow";
        s.users_deny = dir_ / "users.deny";
        s.cache_dir = cachedir_;
        ASSERT_EQ(
            add_group("unixgroup@keb.test", "10000", {"alice@keb.test", "bob.smith@keb.test"}), 0);
        ASSERT_EQ(add_group("admins@keb.test", "20000", {"carol@keb.test"}), 0);
        ASSERT_EQ(kebcache_miscinfo_set(cache_, KEBCACHE_MISC_DEFAULT_REALM, "keb.test"), 0);
    }
    void TearDown() override {
        keb::offline::settings() = saved_;
        CacheTest::TearDown();
    }
    // Only upn and gid are filled in, the other fields stay zero, so the answer can rest on
    // nothing else in the record.
    int check(const char *upn, gid_t gid) {
        kebcache_userinfo ui{};
        ui.upn = const_cast<char *>(upn);
        ui.gid = gid;
        return libkebcache_check_host_access(&ui);
    }

    keb::offline::Settings saved_;
};

struct AccessCase {
    const char *name;
    const char *allow;  // nullptr: no file
    const char *deny;
    const char *upn;
    gid_t gid;
    int want;  // 0 admitted, 1 refused
};

TEST_F(AccessTest, AllowAndDenyLists) {
    // The two unixgroup denials show the precedence: alice is named herself in the allow list and
    // gets 0 despite the denied group, whereas bob.smith is let in by his realm only and the same
    // deny line gives 1.
    const AccessCase cases[] = {
        {"no lists admit everybody", nullptr, nullptr, "alice@keb.test", 10000, 0},
        {"comments only count as empty", "# nobody\n\n   # indented\n", nullptr, "alice@keb.test",
         1, 0},
        {"realm line in other case", "@KEB.TEST\n", nullptr, "alice@keb.test", 1, 0},
        {"realm line of another realm", "@other.test\n", nullptr, "alice@keb.test", 1, 1},
        {"deny names the user", "@keb.test\n", "ALICE@keb.test\n", "alice@keb.test", 1, 1},
        {"allowed user beats denied group", "alice@keb.test\n", "unixgroup\n", "alice@keb.test",
         10000, 0},
        {"allowed group by membership", "admins\n", nullptr, "carol@keb.test", 1, 0},
        {"allowed group by primary gid", "admins\n", nullptr, "dan@keb.test", 20000, 0},
        {"group not in the cache is skipped", "nosuchgroup\n", nullptr, "alice@keb.test", 1, 1},
        {"realm allowed but group denied", "@keb.test\n", "unixgroup\n", "bob.smith@keb.test", 1,
         1},
        {"empty allow, denied realm", nullptr, "  @keb.test\n", "alice@keb.test", 1, 1},
        {"empty allow, denied other user", nullptr, "bob.smith@keb.test\n", "alice@keb.test", 1, 0},
        {"only another user allowed", "bob.smith@keb.test\n", nullptr, "alice@keb.test", 1, 1},
        {"trailing blanks belong to the entry", "alice@keb.test \n", nullptr, "alice@keb.test", 1,
         1},
        {"a principal without realm is never listed", "alice\n", nullptr, "alice", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A list left by the previous case would decide this one. The result is ignored because
        // the file may well be absent.
        unlink((dir_ / "users.allow").c_str());
        unlink((dir_ / "users.deny").c_str());
        if (c.allow) dir_.write("users.allow", c.allow);
        if (c.deny) dir_.write("users.deny", c.deny);
        EXPECT_EQ(check(c.upn, c.gid), c.want);
    }
}

TEST_F(AccessTest, ListThatExistsButCannotBeReadRefuses) {
    // A directory in the list's place opens but cannot be read, even by root.
    ASSERT_EQ(mkdir((dir_ / "users.deny").c_str(), 0755), 0);
    // There is no allow list yet, which alone would admit alice, so the 1 can come only from the
    // deny list.
    EXPECT_EQ(check("alice@keb.test", 10000), 1);
    dir_.write("users.allow", "alice@keb.test\n");
    EXPECT_EQ(check("alice@keb.test", 10000), 0) << "an allowed user needs no deny list";
    EXPECT_EQ(libkebcache_check_host_access(nullptr), 1);
}

// The size of this process's address space, in bytes (0 when unknown).
size_t address_space() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives the figure in kB: "VmSize:    5000 kB" is read from offset 7, past the
    // label, and becomes 5000 * 1024 = 5120000.
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return size_t(std::strtoull(line.c_str() + 7, nullptr, 10)) * 1024;
    return 0;
}

// A list that cannot be read to its end for want of memory refuses, as an
// unreadable one does: taken as empty (or as ending early) it would admit
// everybody (or someone it denies further down).
TEST_F(AccessTest, ListThatCannotBeReadForLackOfMemoryRefuses) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs the address space this test limits";
#endif
    // A first line of 40 MiB (NULs: a sparse file), then the one user allowed.
    constexpr off_t kLine = off_t(40) << 20;
    const std::string allow = dir_ / "users.allow";
    // The leading newline ends the 40 MiB line, so bob.smith stands on a line of his own.
    const std::string rest = "\nbob.smith@keb.test\n";
    {
        keb::UniqueFd fd(open(allow.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(ftruncate(fd.get(), kLine), 0);
        ASSERT_EQ(pwrite(fd.get(), rest.data(), rest.size(), kLine), ssize_t(rest.size()));
    }
    // With enough memory the list is read to its end and refuses alice. This proves the file is
    // sound before memory is cut.
    ASSERT_EQ(check("alice@keb.test", 1), 1) << "alice is not on the list";

    const size_t used = address_space();
    ASSERT_GT(used, 0u);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Room for the lookups, not for the line.
        struct rlimit limit = {used + (16u << 20), used + (16u << 20)};
        // 99 keeps a failed setup apart from the two answers, 0 and 1.
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(99);
        _exit(check("alice@keb.test", 1));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A 0 here would mean that the unread list was taken as empty.
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(AccessTest, UidConflicts) {
    ASSERT_EQ(add_user(alice()), 0);
    struct Case {
        const char *upn, *pw_name, *uid;
        int want;
    } cases[] = {
        {"carol@keb.test", "carol", "999", 0},    // below the first conflicting uid
        {"carol@keb.test", "carol", "10001", 1},  // alice has it in the cache
        {"ALICE@keb.test", "alice", "10001", 0},  // that is alice herself
        {"carol@keb.test", "carol", "10002", 0},
        {"carol@keb.test", "carol", "65534", 1},   // a local account of another name
        {"carol@keb.test", "carol", "0", 1},       // never root
        {"carol@keb.test", "carol", "10002x", 1},  // not a number
        {"carol@keb.test", "carol", "4294967296", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uid);
        kebcache_userinfo ui{};
        ui.upn = const_cast<char *>(c.upn);
        ui.pw_name = const_cast<char *>(c.pw_name);
        ui.uid_str = const_cast<char *>(c.uid);
        // "10002x" becomes 10002 here, a uid that the case above accepts, so its refusal has to
        // come from uid_str.
        ui.uid = uid_t(std::strtoul(c.uid, nullptr, 10));
        EXPECT_EQ(libkebcache_check_uid_conflict(&ui), c.want);
    }
}

}  // namespace
