// The merge against the real fixed paths, in a private mount namespace whose
// /etc is a copy: the system's own getpwnam and getgrnam must see what was
// merged, and stop seeing it after the unmerge.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cache_fixture.h"

namespace {

class SystemMergeTest : public keb::test::CacheTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        CacheTest::SetUp();
        keb::acct::paths() = keb::acct::Paths{};  // the real, fixed paths
    }
};

// Each failed step sets one bit of the child's exit code.
int merge_and_look(kebcache_t *cache, const std::string &etc_copy) {
    if (unshare(CLONE_NEWNS) != 0) return 0x80;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 0x80;
    if (std::system(("cp -a /etc " + etc_copy).c_str()) != 0) return 0x80;
    if (mount(etc_copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return 0x80;
    std::ofstream("/etc/passwd", std::ios::app) << "dave:x:10010:10000::/home/dave:/bin/sh\n";
    std::ofstream("/etc/shadow", std::ios::app) << "dave:KEB:19000::::::\n";

    int bad = 0;
    if (libkebcache_merge_users(cache) != 0) bad |= 0x01;
    if (libkebcache_merge_groups(cache, KEBCACHE_FLAG_CACHE_ONLY) != 0) bad |= 0x01;
    struct passwd *pw = getpwnam("alice");
    if (!pw || pw->pw_uid != 10001 || std::string(pw->pw_dir) != "/home/alice") bad |= 0x02;
    struct group *gr = getgrnam("unixgroup");
    if (!gr || gr->gr_gid != 10000 || !gr->gr_mem[0] || std::string(gr->gr_mem[0]) != "alice")
        bad |= 0x04;
    if (!getpwnam("root")) bad |= 0x08;

    if (libkebcache_unmerge_user(cache, nullptr) != 0) bad |= 0x10;
    if (libkebcache_unmerge_groups(cache) != 0) bad |= 0x10;
    if (getpwnam("alice") || getpwnam("dave") || getgrnam("unixgroup")) bad |= 0x20;
    std::ifstream shadow("/etc/shadow");
    std::string all((std::istreambuf_iterator<char>(shadow)), {});
    if (all.find("dave:") != std::string::npos || all.find("root:") == std::string::npos)
        bad |= 0x40;
    return bad;
}

TEST_F(SystemMergeTest, SystemLookupsSeeMergedAccountsUntilUnmerged) {
    ASSERT_EQ(add_user(alice()), 0);
    ASSERT_EQ(add_group("unixgroup@keb.test", "10000", {"alice@keb.test"}), 0);
    std::string etc_copy = dir_ / "etc";
    pid_t pid = fork();
    if (pid == 0) _exit(merge_and_look(cache_, etc_copy));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed steps (bits): " << WEXITSTATUS(status);
}

}  // namespace
