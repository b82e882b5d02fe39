/*
 * Runs the merge and unmerge calls on small passwd, shadow and group files in a temporary
 * directory and compares the text they leave. The fixture writes the files and redirects the
 * shared acct::paths(); the tests fill the cache tables with add_user and add_group, call the
 * library, then read the files back. A line with KEB in its second field counts as merged and may
 * be replaced or removed, while unmarked lines must survive. Inode numbers show whether a file was
 * replaced at all.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "acctfile.h"
#include "cache_fixture.h"

namespace {

// Reads the bytes as they are, NULs included. A file that can't be opened gives an empty string.
std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Two equal results show that no new file was put in the old one's place, which comparing contents
// can't tell. If stat fails, the zeroed struct makes the result 0.
ino_t inode(const std::string &p) {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_ino;
}

class MergeTest : public keb::test::CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        dir_.write("passwd", kPasswd);
        dir_.write("shadow", kShadow);
        dir_.write("group", kGroup);
        // An uncommon mode, so that the unmerge test can tell a kept mode from a default one.
        ASSERT_EQ(chmod((dir_ / "shadow").c_str(), 0640), 0);
        auto &p = keb::acct::paths();
        p.shadow = dir_ / "shadow";
        p.group = dir_ / "group";
        p.lock = dir_ / ".pwd.lock";
    }
    void TearDown() override {
        // paths() is shared by the whole process; without this reset, later tests would go on
        // using files of this test's directory.
        keb::acct::paths() = keb::acct::Paths{};
        CacheTest::TearDown();
    }
    std::string passwd() const { return slurp(dir_ / "passwd"); }
    std::string shadow() const { return slurp(dir_ / "shadow"); }
    std::string group() const { return slurp(dir_ / "group"); }

    // One marked line, "stale", stands among kinds of line that must be kept: a comment, a blank
    // line, a local account and a netgroup entry.
    static constexpr const char *kPasswd =
        "root:x:0:0:root:/root:/bin/bash\n"
        "# local accounts\n"
        "stale:KEB:10009:10000:gone:/home/stale:/bin/sh\n"
        "bob:x:1000:1000:Bob:/home/bob:/bin/bash\n"
        "\n"
        "+@netgroup::::::\n";
    // Here the mark stands in the password field of dave, who has no line in kPasswd. The test
    // that needs his passwd line appends it.
    static constexpr const char *kShadow =
        "root:*:19000:0:99999:7:::\n"
        "# comment stays\n"
        "\n"
        "bob:$y$j9T$abc:19000:0:99999:7:::\n"
        "dave:KEB:19000::::::\n";
    static constexpr const char *kGroup =
        "root:x:0:\n"
        "staff:x:50:bob\n"
        "oldgroup:KEB:20000:alice\n";
    // What a merge makes of alice(): the name without its realm, then the mark in the password
    // field.
    static constexpr const char *kAliceLine =
        "alice:KEB:10001:10000:Alice Liddell:/home/alice:/bin/bash\n";
};

TEST_F(MergeTest, MergeUsersReplacesMarkedLinesAndKeepsTheRestInOrder) {
    ASSERT_EQ(add_user(alice()), 0);
    // The empty fifth value is the gecos field, which comes out as "::" in the expected line.
    User carol{"carol@keb.test", "carol",   "10002",    "10000", "",
               "/home/carol",    "/bin/sh", "CN=carol", "5"};
    ASSERT_EQ(add_user(carol), 0);
    ASSERT_EQ(libkebcache_merge_users(cache_), 0);
    std::string out = passwd();
    // The kept lines must open the file in their old order, the stale line cut from between them.
    // Merged accounts come after them.
    EXPECT_EQ(
        out.rfind(
            "root:x:0:0:root:/root:/bin/bash\n# local accounts\nbob:x:1000:1000:Bob:/home/bob:/bin/bash\n"
            "\n+@netgroup::::::\n",
            0),
        0u)
        << out;
    // Alice and carol are looked for separately, so the test doesn't depend on the order in which
    // the table yields them.
    EXPECT_NE(out.find(kAliceLine), std::string::npos) << out;
    EXPECT_NE(out.find("carol:KEB:10002:10000::/home/carol:/bin/sh\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("stale"), std::string::npos);
}

// With no users in the table a full merge still removes marked lines, so accounts deleted from the
// cache vanish from the file.
TEST_F(MergeTest, MergeWithEmptyTableLeavesOnlyUnmarkedLines) {
    ASSERT_EQ(libkebcache_merge_users(cache_), 0);
    EXPECT_EQ(
        passwd(),
        "root:x:0:0:root:/root:/bin/bash\n# local accounts\nbob:x:1000:1000:Bob:/home/bob:/bin/bash\n\n"
        "+@netgroup::::::\n");
}

TEST_F(MergeTest, RecordsThatWouldInjectFieldsOrShadowLocalAccountsAreSkipped) {
    ASSERT_EQ(add_user(alice()), 0);
    const User bad[] = {
        {"evil1@keb.test", "evil1", "10003", "10000", "x\nroot::0:0::/root:/bin/bash", "/home/e",
         "/bin/sh", "CN=e1", "1"},
        {"evil2@keb.test", "ev:il2", "10004", "10000", "", "/home/e", "/bin/sh", "CN=e2", "1"},
        {"evil3@keb.test", "evil3", "10005", "10000", "", "/home/e:/bin/sh", "/bin/sh", "CN=e3",
         "1"},
        {"evil4@keb.test", "+", "10006", "10000", "", "/home/e", "/bin/sh", "CN=e4", "1"},
        {"bob@keb.test", "bob", "10007", "10000", "", "/home/bob2", "/bin/sh", "CN=bob", "1"},
        // glibc strips the blanks: uid 10008 would show as "evil5".
        {"evil5@keb.test", " evil5", "10008", "10000", "", "/home/e", "/bin/sh", "CN=e5", "1"},
        {"evil6@keb.test", "evil6\t", "10009", "10000", "", "/home/e", "/bin/sh", "CN=e6", "1"},
        // Invisible to glibc, so appended again at every merge.
        {"evil7@keb.test", "#evil7", "10010", "10000", "", "/home/e", "/bin/sh", "CN=e7", "1"},
        {"evil8@keb.test", "evil\x1b[2J8", "10011", "10000", "", "/home/e", "/bin/sh", "CN=e8",
         "1"},
    };
    // The table accepts all of these records. It is the merge that filters them, and it still
    // returns 0 and writes alice.
    for (const auto &u : bad) ASSERT_EQ(add_user(u), 0) << u.upn;
    ASSERT_EQ(libkebcache_merge_users(cache_), 0);
    std::string out = passwd();
    EXPECT_NE(out.find(kAliceLine), std::string::npos);
    // One search covers the names containing "evil". The names "ev:il2", "+" and "bob" need the
    // searches of their own below.
    EXPECT_EQ(out.find("evil"), std::string::npos) << out;
    EXPECT_EQ(out.find("ev:il"), std::string::npos) << out;
    EXPECT_EQ(out.find("root::0"), std::string::npos) << out;
    // The mark is part of the pattern because the legitimate netgroup line also begins with a plus
    // sign.
    EXPECT_EQ(out.find("\n+:KEB"), std::string::npos) << out;
    EXPECT_EQ(out.find("bob:KEB"), std::string::npos) << out;
}

// Lines that are not ours are copied byte for byte, whatever they hold.
TEST_F(MergeTest, UnmarkedLinesAreCopiedByteForByte) {
    // The length 38 is given because the text holds a NUL, at which a plain C string would end.
    // The other lines add a tab, a carriage return and 9000 characters without a break.
    const std::string odd = std::string("odd:x:1001:1001:a\0b:/home/odd:/bin/sh\n", 38) +
                            "tab\t:x:1002:1002::/:/bin/sh\r\n" + std::string(9000, 'l') + "\n";
    // The stale line gives the merge something to remove, so the odd lines pass through a real
    // rewrite.
    dir_.write("passwd", odd + "stale:KEB:10009:10000::/:/bin/sh\n");
    ASSERT_EQ(libkebcache_merge_users(cache_), 0);
    EXPECT_EQ(passwd(), odd);
}

TEST_F(MergeTest, MergeOneUserReplacesInPlaceOrAppends) {
    kebcache_userinfo ui{};
    ASSERT_EQ(add_user(alice()), 0);
    ASSERT_EQ(
        kebcache_user_get_by_upn(cache_, "alice@keb.test", KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr),
        0);
    ASSERT_EQ(libkebcache_merge_user(cache_, &ui), 0);
    std::string once = passwd();
    // The new line goes to the end, and "stale" stays: merging one user leaves other users' marked
    // lines alone, unlike the full merge.
    EXPECT_EQ(once, std::string(kPasswd) + kAliceLine);

    // Same user again, with a new shell: replaced where it stands.
    dir_.write("passwd", std::string("alice:KEB:1:1:old:/old:/bin/old\n") + kPasswd);
    // The old line has uid 1 and gid 1, so it is the name together with the mark that selects it
    // for replacement.
    ASSERT_EQ(libkebcache_merge_user(cache_, &ui), 0);
    EXPECT_EQ(passwd(), std::string(kAliceLine) + kPasswd);

    // A local account of the same name is never shadowed.
    kebcache_userinfo bob = ui;
    // The copy shares its strings with ui and the replaced name is a literal, so only ui is freed
    // at the end.
    bob.pw_name = const_cast<char *>("bob");
    ino_t before = inode(dir_ / "passwd");
    EXPECT_EQ(libkebcache_merge_user(cache_, &bob), EEXIST);
    EXPECT_EQ(inode(dir_ / "passwd"), before);

    kebcache_userinfo evil = ui;
    evil.shell = const_cast<char *>("/bin/sh\nroot::0:0::/:/bin/sh");
    EXPECT_EQ(libkebcache_merge_user(cache_, &evil), EINVAL);
    EXPECT_EQ(inode(dir_ / "passwd"), before);

    // What the caller fills in itself is checked as a table record would be.
    const struct {
        const char *name;
        uid_t uid;
        gid_t gid;
    } refused[] = {
        {"alice", 0, 10000},         {"alice", 10001, 0},         {"alice", uid_t(-1), 10000},
        {"alice", 10001, gid_t(-1)}, {" alice", 10001, 10000},    {"alice ", 10001, 10000},
        {"#alice", 10001, 10000},    {"al\x7fice", 10001, 10000}, {"\talice", 10001, 10000},
    };
    // Each row breaks one rule: id 0, id -1, a blank at either end of the name, a leading "#", or
    // a control character. Each must be refused before passwd is replaced, which the inode
    // confirms.
    for (const auto &r : refused) {
        kebcache_userinfo u = ui;
        u.pw_name = const_cast<char *>(r.name);
        u.uid = r.uid;
        u.gid = r.gid;
        EXPECT_EQ(libkebcache_merge_user(cache_, &u), EINVAL)
            << r.name << " " << r.uid << ":" << r.gid;
        EXPECT_EQ(inode(dir_ / "passwd"), before);
    }
    EXPECT_EQ(libkebcache_merge_user(nullptr, &ui), EINVAL);
    kebcache_userinfo_free(&ui);
}

TEST_F(MergeTest, UnmergeUserRemovesPasswdAndShadowLines) {
    // Dave's passwd line has "x" in the password field; only his shadow line carries the mark.
    // Unmerging him by name must still remove both.
    dir_.write("passwd",
               std::string(kPasswd) + kAliceLine + "dave:x:10010:10000::/home/dave:/bin/sh\n");
    ASSERT_EQ(libkebcache_unmerge_user(cache_, "dave"), 0);
    EXPECT_EQ(passwd(), std::string(kPasswd) + kAliceLine);
    EXPECT_EQ(shadow(),
              "root:*:19000:0:99999:7:::\n# comment stays\n\nbob:$y$j9T$abc:19000:0:99999:7:::\n");
    struct stat st {};
    ASSERT_EQ(stat((dir_ / "shadow").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the shadow file keeps its mode";

    // A null name means every merged user: stale and alice go, bob and the comment stay.
    ASSERT_EQ(libkebcache_unmerge_user(cache_, nullptr), 0);
    std::string out = passwd();
    EXPECT_EQ(out.find("KEB"), std::string::npos) << out;
    EXPECT_NE(out.find("bob:x:1000"), std::string::npos);
    EXPECT_NE(out.find("# local accounts"), std::string::npos);
}

TEST_F(MergeTest, UnmergeThatRemovesNothingLeavesFilesUntouched) {
    ino_t pw = inode(dir_ / "passwd"), sh = inode(dir_ / "shadow"), gr = inode(dir_ / "group");
    ASSERT_EQ(libkebcache_unmerge_user(cache_, "nobody-here"), 0);
    EXPECT_EQ(inode(dir_ / "passwd"), pw);
    EXPECT_EQ(inode(dir_ / "shadow"), sh);
    // The fixture's group file holds a marked line that would be removed, so it is replaced by one
    // without, and the inode is taken again afterwards.
    dir_.write("group", "root:x:0:\n");
    gr = inode(dir_ / "group");
    ASSERT_EQ(libkebcache_unmerge_groups(cache_), 0);
    EXPECT_EQ(inode(dir_ / "group"), gr);
}

TEST_F(MergeTest, MissingShadowFailsAndChangesNothing) {
    ASSERT_EQ(unlink((dir_ / "shadow").c_str()), 0);
    EXPECT_EQ(libkebcache_unmerge_user(cache_, nullptr), ENOENT);
    // passwd still holds the stale line, which this unmerge would have removed. The shadow file
    // must therefore be opened before passwd is replaced.
    EXPECT_EQ(passwd(), kPasswd);
}

TEST_F(MergeTest, MergeGroupsCutsRealmsAndRefusesUnsafeNames) {
    ASSERT_EQ(add_group("unixgroup@keb.test", "10000", {"alice@keb.test", "bob.smith@keb.test"}),
              0);
    ASSERT_EQ(add_group("bad,group@keb.test", "10001", {"alice@keb.test"}), 0);
    // One unusable member name drops the whole group, not just that member.
    ASSERT_EQ(add_group("badmember@keb.test", "10002", {"x:y@keb.test"}), 0);
    ASSERT_EQ(add_group("staff@keb.test", "10003", {"alice@keb.test"}), 0);
    ASSERT_EQ(libkebcache_merge_groups(cache_, KEBCACHE_FLAG_CACHE_ONLY), 0);
    // The realm is cut from the group and from its members. "oldgroup" goes as it isn't in the
    // table, and the local "staff" wins over the cached group of that name.
    EXPECT_EQ(group(), "root:x:0:\nstaff:x:50:bob\nunixgroup:KEB:10000:alice,bob.smith\n");
    ASSERT_EQ(libkebcache_unmerge_groups(cache_), 0);
    EXPECT_EQ(group(), "root:x:0:\nstaff:x:50:bob\n");
}

}  // namespace
