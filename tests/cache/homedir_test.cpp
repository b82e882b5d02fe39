/*
 * Checks keb::home::create against real directories under a fresh tree in /tmp. The fixture builds
 * a small skeleton and points keb::home::skeleton_dir() at it; the tests add entries to that
 * skeleton before they call create, then read back type, mode and owner with lstat. The results
 * seen are 0 for a home made, EEXIST for a path already taken, EIO for a skeleton copied in part
 * and 1 for a refused path. Handing files to another user needs root, so without it the tests are
 * skipped.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "homedir.h"

namespace {

// Differs from the group id and from root's 0, so swapped ids and a missed change of owner both
// show up.
constexpr uid_t kUser = 54321;
constexpr gid_t kGroup = 54322;

class HomeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "creating homes for other users needs root";
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/keb-home-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        skel_ = root_ + "/skel";
        ASSERT_EQ(mkdir(skel_.c_str(), 0755), 0);
        std::ofstream(skel_ + "/.profile") << "PATH=/bin\n";
        // Set by chmod, since the mode of a file made by ofstream depends on the umask.
        ASSERT_EQ(chmod((skel_ + "/.profile").c_str(), 0644), 0);
        ASSERT_EQ(mkdir((skel_ + "/.config").c_str(), 0750), 0);
        std::ofstream(skel_ + "/.config/app") << "x\n";
        saved_skel_ = keb::home::skeleton_dir();
        // The skeleton setting is a bare pointer into skel_, so skel_ must not be changed while a
        // test runs. Tests that need a longer path build it in a string of their own.
        keb::home::skeleton_dir() = skel_.c_str();
    }
    void TearDown() override {
        // root_ is still empty when the test was skipped or mkdtemp failed. In that case no
        // skeleton was saved to put back and there is no tree to remove.
        if (!root_.empty()) {
            keb::home::skeleton_dir() = saved_skel_;
            std::system(("rm -rf " + root_).c_str());
        }
    }

    // Uses lstat, so a symbolic link is reported as itself and not as the file it names.
    static struct stat lst(const std::string &p) {
        struct stat st {};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st;
    }

    std::string root_, skel_;
    const char *saved_skel_ = nullptr;
};

TEST_F(HomeDirTest, CreatesPrivateHomeOwnedByUserWithSkeleton) {
    // Neither "home" nor "deep" exists yet, so create has to make the parents too. The parent
    // checked below gets 0755, while the home itself is private with 0700.
    std::string home = root_ + "/home/deep/alice";
    ASSERT_EQ(keb::home::create(home.c_str(), kUser, kGroup), 0);
    struct stat st = lst(home);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(lst(root_ + "/home").st_mode & 07777, 0755u);
    st = lst(home + "/.profile");
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, kUser);
    st = lst(home + "/.config");
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, kUser);
    // This file lies one level down, so its group shows that ownership is set throughout the
    // copied tree and not just at its top.
    EXPECT_EQ(lst(home + "/.config/app").st_gid, kGroup);
}

TEST_F(HomeDirTest, ExistingHomeIsLeftAlone) {
    std::string home = root_ + "/bob";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    EXPECT_EQ(keb::home::create(home.c_str(), kUser, kGroup), EEXIST);
    struct stat st = lst(home);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(HomeDirTest, LinksAreNotFollowed) {
    // A link in the skeleton is copied as a link: the file it names is
    // neither copied nor handed to the user.
    std::string secret = root_ + "/secret";
    std::ofstream(secret) << "root only\n";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(symlink(secret.c_str(), (skel_ + "/link").c_str()), 0);
    std::string home = root_ + "/carol";
    ASSERT_EQ(keb::home::create(home.c_str(), kUser, kGroup), 0);
    struct stat st = lst(home + "/link");
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, kUser);
    // A change of owner that followed the copied link would have given this file to the user.
    EXPECT_EQ(lst(secret).st_uid, 0u);

    // A home path that is a link (to a directory someone else chose) counts
    // as existing and nothing is created through it.
    std::string elsewhere = root_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    std::string planted = root_ + "/dave";
    ASSERT_EQ(symlink(elsewhere.c_str(), planted.c_str()), 0);
    EXPECT_EQ(keb::home::create(planted.c_str(), kUser, kGroup), EEXIST);
    EXPECT_EQ(lst(elsewhere).st_uid, 0u);
    EXPECT_EQ(access((elsewhere + "/.profile").c_str(), F_OK), -1);
}

// What of a skeleton reaches the user: set-id and sticky bits never, FIFOs
// and sockets not at all (nor does one hang the copy), links of any length
// as links.
TEST_F(HomeDirTest, SkeletonEntriesAreHandedOverWithoutPrivilege) {
    std::ofstream(skel_ + "/tool") << "#!/bin/sh\n";
    // 06755 is set-user-id (04000) and set-group-id (02000) on top of 0755, and 0755 is what must
    // arrive. Likewise 01777 below loses its sticky bit and becomes 0777.
    ASSERT_EQ(chmod((skel_ + "/tool").c_str(), 06755), 0);
    ASSERT_EQ(mkdir((skel_ + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(chmod((skel_ + "/shared").c_str(), 01777), 0);
    // Opening a FIFO for reading blocks until a writer comes, so a copy that treated it as a file
    // would never return.
    ASSERT_EQ(mkfifo((skel_ + "/fifo").c_str(), 0644), 0);
    const std::string long_target(300, 'x');
    ASSERT_EQ(symlink(long_target.c_str(), (skel_ + "/.config/long").c_str()), 0);

    std::string home = root_ + "/erin";
    ASSERT_EQ(keb::home::create(home.c_str(), kUser, kGroup), 0);
    struct Expected {
        const char *name;
        mode_t mode;
    } const cases[] = {{"/tool", 0755}, {"/shared", 0777}, {"/.profile", 0644}, {"/.config", 0750}};
    for (const Expected &c : cases) {
        struct stat st = lst(home + c.name);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
        EXPECT_EQ(st.st_uid, kUser) << c.name;
        EXPECT_EQ(st.st_gid, kGroup) << c.name;
    }
    EXPECT_EQ(access((home + "/fifo").c_str(), F_OK), -1);
    struct stat st = lst(home + "/.config/long");
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_uid, kUser);
    char target[512] = {};
    // readlink adds no NUL. The zeroed array and the byte held back from the size end the string.
    ASSERT_EQ(readlink((home + "/.config/long").c_str(), target, sizeof target - 1),
              ssize_t(long_target.size()));
    EXPECT_EQ(std::string(target), long_target);
}

// A skeleton that cannot be copied whole (here one too deep to walk) gives
// EIO; the home is still made, with what could be copied, and handed over.
TEST_F(HomeDirTest, SkeletonThatCannotBeCopiedWholeIsReported) {
    std::string deep = skel_;
    for (int i = 0; i < 300; ++i) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << i;
    }
    std::string home = root_ + "/frank";
    EXPECT_EQ(keb::home::create(home.c_str(), kUser, kGroup), EIO);
    struct stat st = lst(home);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(lst(home + "/.profile").st_uid, kUser);
    // The upper levels of the deep chain were copied and handed over before the copy gave up
    // further down.
    EXPECT_EQ(lst(home + "/d/d").st_uid, kUser);
}

TEST_F(HomeDirTest, RelativeOrDotDotPathsAreRefused) {
    // A ".." is refused as the last component as well as in the middle, and an empty path counts
    // as relative.
    for (const char *bad : {"home/alice", "", "/tmp/../etc/x", "/home/alice/.."}) {
        EXPECT_EQ(keb::home::create(bad, kUser, kGroup), 1) << bad;
    }
    EXPECT_EQ(keb::home::create(nullptr, kUser, kGroup), 1);
}

}  // namespace
