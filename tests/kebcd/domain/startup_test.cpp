// kebcd's start-up checks, each in a sandbox of its own: the exact ERROR
// lines, exit statuses, the pid file of a running daemon left alone, the
// state directory and links planted where the pid file goes.
#include <sys/stat.h>

#include "kebcd_fixture.h"

namespace keb::test {
namespace {

class KebcdStartup : public KebcdTest {};

// -t 0: no clock synchronisation, so the worker comes at once.
constexpr const char *kQuick = "-t 0";

TEST_F(KebcdStartup, RefusesAUserOtherThanRoot) {
    auto s = sandbox();
    auto r = kebcd(*s, kQuick, "setpriv --reuid=daemon --regid=daemon --clear-groups");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "ERROR: kebcd must be started by the superuser\n");
    EXPECT_FALSE(std::filesystem::exists(s->path(kPidFile)));
}

TEST_F(KebcdStartup, ASecondStartVersionAndUsageLeaveTheRunningDaemonAlone) {
    auto s = sandbox();
    auto first = kebcd(*s, kQuick);
    ASSERT_EQ(first.status, 0) << first.err;
    pid_t supervisor = pid_in_file(*s);
    ASSERT_GT(supervisor, 0);
    EXPECT_TRUE(s->alive(supervisor));
    std::string pid_text = read(s->path(kPidFile));
    EXPECT_EQ(pid_text, std::to_string(supervisor));  // "%i", no newline

    auto again = kebcd(*s, kQuick);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, std::string("ERROR: according to ") + kPidFile +
                             " kebcd appears to be running already\n");
    auto version = kebcd(*s, "-v");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kebcd from KEB 2.1.1\n");
    auto usage = kebcd(*s, "-h");
    EXPECT_EQ(usage.status, 1);
    EXPECT_NE(usage.err.find("-t timesync-interval"), std::string::npos) << usage.err;
    auto bad = kebcd(*s, "-c 12x");
    EXPECT_EQ(bad.status, 1);

    EXPECT_EQ(read(s->path(kPidFile)), pid_text);
    EXPECT_TRUE(s->alive(supervisor));
    EXPECT_EQ(count(6, "kebcd parent process exiting"), 0) << dump_log();
}

TEST_F(KebcdStartup, AStalePidFileIsOverwrittenWithTheSupervisorsId) {
    auto s = sandbox();
    ASSERT_EQ(
        s->run(std::string("mkdir -p ") + kStateDir + " && printf '30000\\n' > " + kPidFile).status,
        0);
    ASSERT_FALSE(s->alive(30000));
    auto r = kebcd(*s, kQuick);
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = pid_in_file(*s);
    EXPECT_NE(supervisor, 30000);
    EXPECT_TRUE(s->alive(supervisor));
    // The process named is the one that stays: the worker's parent.
    EXPECT_GT(worker_of(*s, supervisor), 0);
    EXPECT_TRUE(wait_logged(
        5, "defaulting into disconnected mode until timesync and network resolving is complete."))
        << dump_log();
    EXPECT_TRUE(wait_logged(
        6, "The kebcd time-sync interval is set to 0. kebcd will not syncronize time."));
}

TEST_F(KebcdStartup, TheStateDirectoryIsReModedAndAFileInItsPlaceStopsTheStart) {
    {
        auto s = sandbox();
        ASSERT_EQ(s->run(std::string("mkdir -m 0700 ") + kStateDir).status, 0);
        auto r = kebcd(*s, kQuick);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(s->path(kStateDir).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    {
        auto s = sandbox();
        ASSERT_EQ(s->run(std::string("echo x > ") + kStateDir).status, 0);
        auto r = kebcd(*s, kQuick);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("ERROR: Could not create state directories in ") + kStateDir +
                             ". Check syslog for details.\n");
        EXPECT_TRUE(wait_logged(
            2, std::string("kebcd state dir: ") + kStateDir + " exists but is not a directory"))
            << dump_log();
        EXPECT_EQ(read(s->path(kStateDir)), "x\n");
    }
}

// The state directory belongs to the daemon's user once the worker has run:
// what that user plants at the pid file's path is never followed or chowned.
TEST_F(KebcdStartup, ALinkPlantedAsThePidFileIsNotFollowed) {
    const struct {
        const char *name;
        const char *plant;  // shell, run inside; /var/state/keb/victim exists
        const char *why;
    } cases[] = {
        {"symbolic link", "ln -s /var/state/keb/victim .kebcd.pid",
         "Too many levels of symbolic links"},
        {"dangling symbolic link", "ln -s /var/state/keb/made-by-kebcd .kebcd.pid",
         "Too many levels of symbolic links"},
        {"hard link", "ln /var/state/keb/victim .kebcd.pid", "the file has other links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        catcher().clear();
        auto s = sandbox();
        ASSERT_EQ(
            s->run(std::string("printf 'root:secret\\n' > /var/state/keb/victim && chmod 0600 "
                               "/var/state/keb/victim && mkdir -p ") +
                   kStateDir + " && cd " + kStateDir + " && " + c.plant)
                .status,
            0);
        auto r = kebcd(*s, kQuick);
        EXPECT_EQ(r.status, 0) << r.err;  // the start goes on
        EXPECT_TRUE(wait_logged(
            3, std::string("could not create pidfile ") + kPidFile + ", err = " + c.why))
            << dump_log();
        EXPECT_EQ(read(s->path("/var/state/keb/victim")), "root:secret\n");
        struct stat st;
        ASSERT_EQ(stat(s->path("/var/state/keb/victim").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(s->path("/var/state/keb/made-by-kebcd")));
    }
}

}  // namespace
}  // namespace keb::test
