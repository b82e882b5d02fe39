// The socket path and the default cache directory are the system's fixed
// ones. Proved in a child process with a private mount namespace whose /var
// is an empty tmpfs, so the host's /var/state/keb is never touched; needs
// root (skipped otherwise).

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fake_kebcd.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"

namespace {

constexpr int kCannotIsolate = 77;

// Each check has its own exit code, so a failure names the step.
int run_in_private_var() {
    if (::unshare(CLONE_NEWNS) != 0) return kCannotIsolate;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kCannotIsolate;
    if (::mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0) return kCannotIsolate;

    kebcache_t *cache = nullptr;
    if (kebcache_init(&cache, nullptr, 2) != 0) return 1;
    // The misc table makes the default directory and its file there.
    if (kebcache_miscinfo_set(cache, "defaultRealm", "keb.test") != 0) return 2;
    struct stat st;
    if (::stat("/var/state/keb/kebcd/misc.kdb", &st) != 0) return 3;

    const char *const keys[] = {"userPrincipalName", "uidNumber", nullptr};
    if (kebdb_create("/var/state/keb/kebcd", "users.kdb", keys, 0644) != 0) return 4;
    kebcache_userinfo ui{};
    char upn[] = "alice@keb.test";
    ui.upn = upn;
    ui.pw_name = const_cast<char *>("alice");
    ui.uid = 10001;
    ui.gid = 10000;
    int existed;
    if (kebcache_user_add(cache, &ui, &existed) != 0) return 5;

    if (kebcache_is_daemon_running() != 0) return 6;
    int rc = 0;
    {
        keb::test::FakeKebcd kebcd("/var/state/keb/kebcd/.kebcd_ipc_sock");
        kebcd.answer(0);
        if (kebcache_is_daemon_running() != 1) rc = 7;
        kebcache_userinfo got;
        int timed_out = -1;
        if (!rc && kebcache_user_get_by_upn(cache, "alice@keb.test", 0x2, &got, &timed_out) != 0)
            rc = 8;
        if (!rc && (timed_out != 0 || got.uid != 10001)) rc = 9;
        kebcache_userinfo_free(&got);
        // The probe and the request, both on the fixed path.
        if (!rc && (kebcd.connections() != 2 || kebcd.requests().size() != 2)) rc = 10;
    }
    kebcache_deinit(cache);
    return rc;
}

TEST(FixedPaths, SocketAndDefaultCacheDirectoryAreTheSystemOnes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(run_in_private_var());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotIsolate) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
