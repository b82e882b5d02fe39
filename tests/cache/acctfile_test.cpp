/*
 * Tests the rewriting of passwd-style account files and the helpers that judge their lines and
 * fields. A rewrite reads the old file through in(), writes the new one to a temporary file
 * through out(), and finish() puts that in the target's place. Dropping the object without
 * finish() must leave the target as it was. The fixture counts directory entries to show that no
 * temporary file stays behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "acctfile.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string &p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class RewriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a string literal, because mkdtemp writes the final name into it.
        char tmpl[] = "/tmp/keb-acct-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        target_ = dir_ + "/passwd";
        std::ofstream(target_) << "root:x:0:0:root:/root:/bin/bash\n";
        // Set after the stream is closed and independent of the umask, so a rewrite that fell back
        // to a default such as 0644 would show.
        ASSERT_EQ(chmod(target_.c_str(), 0640), 0);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // Names starting with a dot are left out, which drops "." and "..". A temporary file is still
    // counted, since its name starts with the target's.
    size_t entries() const {
        size_t n = 0;
        UniqueDirList(dir_, n);
        return n;
    }
    // Adds to n without resetting it, so the caller must start from zero.
    static void UniqueDirList(const std::string &d, size_t &n) {
        keb::UniqueDir dir(opendir(d.c_str()));
        while (auto *e = readdir(dir.get()))
            if (e->d_name[0] != '.') ++n;
    }

    std::string dir_, target_;
};

TEST_F(RewriteTest, FinishReplacesTargetKeepingModeAndLeavesNoTemporary) {
    keb::acct::Rewrite rw;
    ASSERT_EQ(rw.start(target_), 0);
    // The temporary lies beside the target, hence on the same filesystem, which rename() requires.
    EXPECT_EQ(rw.temp_path().rfind(target_ + "-", 0), 0u);
    std::string line;
    ASSERT_TRUE(keb::acct::read_line(rw.in(), line));
    fprintf(rw.out(), "%s\nnew:KEB:1000:100::/home/new:/bin/sh\n", line.c_str());
    struct stat before;
    ASSERT_EQ(stat(target_.c_str(), &before), 0);
    ASSERT_EQ(rw.finish(), 0);
    struct stat after;
    ASSERT_EQ(stat(target_.c_str(), &after), 0);
    // A new inode shows that the file was replaced and not written in place, so a reader that has
    // the old one open keeps a whole file.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(slurp(target_),
              "root:x:0:0:root:/root:/bin/bash\nnew:KEB:1000:100::/home/new:/bin/sh\n");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(RewriteTest, DroppedRewriteRemovesTemporaryAndKeepsTarget) {
    {
        // The inner scope ends the object's life before the checks, so its destructor does the
        // cleaning up.
        keb::acct::Rewrite rw;
        ASSERT_EQ(rw.start(target_), 0);
        fputs("garbage\n", rw.out());
    }
    EXPECT_EQ(slurp(target_), "root:x:0:0:root:/root:/bin/bash\n");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(RewriteTest, FailedRenameRemovesTemporaryAndLeavesTargetWhole) {
    keb::acct::Rewrite rw;
    ASSERT_EQ(rw.start(target_), 0);
    fputs("replacement\n", rw.out());
    // Put a non-empty directory where the target was: rename onto it fails.
    std::string saved = dir_ + "/saved";
    ASSERT_EQ(rename(target_.c_str(), saved.c_str()), 0);
    ASSERT_EQ(mkdir(target_.c_str(), 0755), 0);
    std::ofstream(target_ + "/x") << "x";
    EXPECT_NE(rw.finish(), 0);
    EXPECT_EQ(access(rw.temp_path().c_str(), F_OK), -1);
    EXPECT_EQ(entries(), 2u);  // saved and the directory, no temporary file
    EXPECT_EQ(slurp(target_ + "/x"), "x");
}

TEST_F(RewriteTest, MissingTargetFailsWithItsError) {
    keb::acct::Rewrite rw;
    EXPECT_EQ(rw.start(dir_ + "/nonexistent"), ENOENT);
    // finish() after a failed start() reports EINVAL and has nothing to put in place.
    EXPECT_EQ(rw.finish(), EINVAL);
}

struct LineCase {
    const char *line;
    bool candidate;
    bool marked;
};

TEST(AccountLines, CandidateAndMarkedLines) {
    // The field is compared whole and in exact case: KEBX and keb make a candidate line, but not a
    // marked one.
    const LineCase cases[] = {
        {"", false, false},
        {"# alice:KEB:1:1::/:/bin/sh", false, false},
        {"alice", false, false},
        {"alice::1:1::/:/bin/sh", false, false},  // empty password field
        {"alice:KEB", false, false},              // the field must end at a ':'
        {"alice:KEB:1:1::/:/bin/sh", true, true},
        {"alice:KEBX:1:1::/:/bin/sh", true, false},
        {"alice:keb:1:1::/:/bin/sh", true, false},
        {"alice:x:1:1::/:/bin/sh", true, false},
        {"+::::::", false, false},
        {"+alice:KEB:", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(keb::acct::is_candidate(c.line), c.candidate);
        EXPECT_EQ(keb::acct::password_field_is(c.line, "KEB"), c.marked);
    }
}

TEST(AccountLines, ValuesThatWouldAddFieldsOrLinesAreRefused) {
    EXPECT_TRUE(keb::acct::safe_user_name("alice"));
    EXPECT_TRUE(keb::acct::safe_user_name("o'brien.x"));
    EXPECT_TRUE(keb::acct::safe_field(""));
    EXPECT_TRUE(keb::acct::safe_field("Alice Example, Room 4"));
    // The second value shows the danger: written into passwd it would end alice's line and add a
    // root entry with an empty password.
    for (const char *bad :
         {"al:ice", "alice\nroot::0:0::/:/bin/sh", "alice\r", "", "+", "+@netgroup", "-bob",
          " deploy", "deploy ", "\tdeploy", "deploy\v", "#deploy", "de\x01ploy", "de\x7fploy", " "})
        EXPECT_FALSE(keb::acct::safe_user_name(bad)) << bad;
    EXPECT_FALSE(keb::acct::safe_field("/home/x:/bin/sh"));
    EXPECT_FALSE(keb::acct::safe_field(nullptr));
    EXPECT_TRUE(keb::acct::safe_user_name("a,b"));
    // A comma separates the members in a group line, so the group check is stricter than the user
    // check.
    EXPECT_FALSE(keb::acct::safe_group_name("a,b"));
    EXPECT_TRUE(keb::acct::safe_group_name("unix group"));
    EXPECT_TRUE(keb::acct::safe_user_name("de#ploy"));
    EXPECT_TRUE(keb::acct::safe_user_name("j\xc3\xbcrgen"))
        << "bytes above 0x7f are not control characters";
    EXPECT_FALSE(keb::acct::safe_group_name(" staff"));
}

// Fields count from 0. An empty result is ambiguous by itself: field 3 of "a:b:c" is absent and
// field 1 of "a::c" is there but empty, and only the flag tells them apart.
TEST(AccountLines, FieldsByNumber) {
    bool has = false;
    EXPECT_EQ(keb::acct::field("a:b:c", 0), "a");
    EXPECT_EQ(keb::acct::field("a:b:c", 2, &has), "c");
    EXPECT_TRUE(has);
    EXPECT_EQ(keb::acct::field("a:b:c", 3, &has), "");
    EXPECT_FALSE(has);
    EXPECT_EQ(keb::acct::field("a::c", 1, &has), "");
    EXPECT_TRUE(has);
}

}  // namespace
