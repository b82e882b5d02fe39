// The pid file and the state directory on paths of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "supervisor.h"
#include "temp_dir.h"

namespace {

using keb::test::TempDir;

// Tests the pid file, the state directory and the timesync schedule through their return values
// and what they leave on disk, with real files in a temporary directory per test or case. The
// schedule is given its times as arguments, so no test waits for a clock. The helper here forks a
// child that exits at once and reaps it before its id is used: an unreaped child would stay as a
// zombie, which kill with signal 0 still finds.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(PidFile, OnlyAWholePositiveIdOfALiveProcessSaysRunning) {
    TempDir dir;
    std::string self = std::to_string(getpid());
    // Several cases hold the live id of this process with something added. A lenient parse such as
    // atoi skips the blank and stops at the "x" or the newline, so it would find a running process
    // in each of them.
    const struct {
        const char *name;
        std::string content;
        int running;
    } cases[] = {
        {"own id", self, 1},
        {"own id and newline", self + "\n", 1},
        {"a process that is gone", std::to_string(dead_pid()), 0},
        {"0 (kill would probe our group)", "0", 0},
        {"-1 (kill would probe every process)", "-1", 0},
        {"empty", "", 0},
        {"trailing garbage", self + "x", 0},
        {"leading blank", " " + self, 0},
        {"two lines", self + "\n1\n", 0},
        {"too large for pid_t", "99999999999", 0},
        {"longer than any pid file", std::string(40, '1'), 0},
    };
    for (const auto &c : cases) {
        dir.write("pid", c.content);
        EXPECT_EQ(isdaemonrunning(dir.file("pid").c_str()), c.running) << c.name;
    }
    EXPECT_EQ(isdaemonrunning(dir.file("missing").c_str()), 0);
    EXPECT_EQ(isdaemonrunning(nullptr), 0);
    // Planted things: a link naming a file with a live id is not followed; a
    // fifo does not hold the check.
    dir.write("live", self);
    ASSERT_EQ(symlink(dir.file("live").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(isdaemonrunning(dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Opening a fifo to read blocks while it has no writer, so a blocking open would hang the test
    // here, not fail it.
    EXPECT_EQ(isdaemonrunning(dir.file("fifo").c_str()), 0);
    EXPECT_EQ(isdaemonrunning(dir.path().c_str()), 0);
    EXPECT_EQ(process_exists_pid(getpid()), 1);
    EXPECT_EQ(process_exists_pid(-1), 0);
    EXPECT_EQ(process_exists_pid(0), 0);
}

TEST(PidFile, WritesTheIdOverAStaleFileAndRefusesWhatWasPlanted) {
    TempDir dir;
    std::string path = dir.file(".kebcd.pid");
    dir.write(".kebcd.pid", "123456789\n");
    EXPECT_TRUE(write_pid_file(path.c_str(), 42, ""));
    // The stale text is longer than the new one: without truncation the file would read
    // "423456789" and a newline.
    EXPECT_EQ(dir.read(".kebcd.pid"), "42");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The lambdas capture nothing, which lets them convert to plain function pointers; each gets
    // the directory and the pid file's path.
    const struct {
        const char *name;
        void (*plant)(const TempDir &, const std::string &);
    } planted[] = {
        {"symbolic link to a file",
         [](const TempDir &d, const std::string &p) {
             (void)!symlink(d.file("target").c_str(), p.c_str());
         }},
        {"dangling symbolic link",
         [](const TempDir &d, const std::string &p) {
             (void)!symlink(d.file("new-target").c_str(), p.c_str());
         }},
        {"hard link",
         [](const TempDir &d, const std::string &p) {
             (void)!link(d.file("target").c_str(), p.c_str());
         }},
        {"fifo", [](const TempDir &, const std::string &p) { (void)!mkfifo(p.c_str(), 0600); }},
        {"directory", [](const TempDir &, const std::string &p) { (void)!mkdir(p.c_str(), 0700); }},
    };
    for (const auto &c : planted) {
        // A fresh directory per case, as planting needs the pid file's path to be free.
        TempDir d;
        d.write("target", "root:secret:1::::::\n");
        std::string p = d.file(".kebcd.pid");
        c.plant(d, p);
        struct stat before, after;
        ASSERT_EQ(stat(d.file("target").c_str(), &before), 0);
        // A user is named so that a change of owner through a link would show in the target's ids
        // below.
        EXPECT_FALSE(write_pid_file(p.c_str(), 42, "daemon")) << c.name;
        EXPECT_EQ(d.read("target"), "root:secret:1::::::\n") << c.name;
        ASSERT_EQ(stat(d.file("target").c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
        EXPECT_EQ(after.st_gid, before.st_gid) << c.name;
        // Opening the dangling link with O_CREAT would have made this file.
        EXPECT_NE(access(d.file("new-target").c_str(), F_OK), 0) << c.name;
    }
}

TEST(PidFile, IsGivenToTheRunAsUser) {
    if (geteuid() != 0) GTEST_SKIP() << "chown needs root";
    struct passwd *pw = getpwnam("daemon");
    if (!pw) GTEST_SKIP() << "no user daemon";
    TempDir dir;
    std::string path = dir.file("pid");
    EXPECT_TRUE(write_pid_file(path.c_str(), 7, "daemon"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // pw points to static storage that a later getpwnam may overwrite, so its ids are compared
    // before the unknown user is tried.
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_gid, pw->pw_gid);
    // An unknown user is logged; the file is still written (and root's).
    EXPECT_TRUE(write_pid_file(dir.file("pid2").c_str(), 8, "no-such-user-keb"));
    EXPECT_EQ(dir.read("pid2"), "8");
}

TEST(StateDirectory, IsMadeOrReModedAndAFileInItsPlaceIsRefused) {
    TempDir dir;
    std::string made = dir.file("a/b/kebcd");
    // This umask would cut 0755 down to 0700 in a plain mkdir, so the mode checked below must have
    // been set in spite of it. The parents a and b do not exist yet either.
    mode_t old = umask(077);
    EXPECT_EQ(create_state_directory(made.c_str(), 0755), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    ASSERT_EQ(chmod(made.c_str(), 0700), 0);
    EXPECT_EQ(create_state_directory(made.c_str(), 0755), 0);
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    dir.write("plain", "x");
    EXPECT_EQ(create_state_directory(dir.file("plain").c_str(), 0755), 1);
    // Here the parent is a plain file, so nothing can be made below it.
    EXPECT_EQ(create_state_directory(dir.file("plain/below").c_str(), 0755), 1);
}

TEST(TimesyncSchedule, RunsAtOnceThenEveryIntervalOnTheMonotonicClock) {
    TimesyncSchedule s(12);
    EXPECT_TRUE(s.on());
    EXPECT_TRUE(s.due(5000));
    s.ran(5000);
    EXPECT_FALSE(s.due(5000 + 60000));  // a pass cut short by a signal changes nothing
    // 12 hours are 43200000 ms, so after the run at 5000 the next is due at exactly 43205000 and
    // not at 43204999.
    EXPECT_FALSE(s.due(5000 + 12 * 3600000LL - 1));
    EXPECT_TRUE(s.due(5000 + 12 * 3600000LL));
    s.turn_off();
    // Once turned off, even the largest possible time is not due.
    EXPECT_FALSE(s.due(INT64_MAX));

    // Hours beyond what 32 bits of seconds hold do not wrap to "due".
    TimesyncSchedule big(INT_MAX);
    // INT_MAX hours times 3600 wraps to -3600 in 32 bits, which would put the next run before the
    // last one.
    big.ran(1000);
    EXPECT_FALSE(big.due(1000 + 365LL * 24 * 3600000));
    EXPECT_TRUE(big.due(1000 + int64_t(INT_MAX) * 3600000));

    // Zero and negative intervals mean off, so not even the first run, which is otherwise due at
    // once, takes place.
    for (int off : {0, -1, INT_MIN}) {
        TimesyncSchedule t(off);
        EXPECT_FALSE(t.on()) << off;
        EXPECT_FALSE(t.due(0)) << off;
    }
}

}  // namespace
