// keb_log in file mode: line format, level words, the cut at the buffer
// size, the secure log file. (Syslog itself is not exercised: a test must
// not write to the host's log or console.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "keb/log.h"
#include "log_internal.h"
#include "temp_dir.h"

namespace {

using keb::test::TempDir;

// Runs f with standard error sent to a file; returns what was written.
template <typename F>
std::string capture_stderr(F &&f) {
    TempDir d;
    std::string path = d.file("err");
    // Descriptor 2 is duplicated first, because the dup2 below closes it. The copy is the one way
    // back to the real standard error.
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // Descriptor 2 now refers to the open file by itself, so the extra descriptor can go.
    close(fd);
    f();
    // Text still buffered in stdio has to go out while descriptor 2 points at the file. After the
    // next dup2 it would reach the real standard error and be lost to the caller.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return d.read("err");
}

// The log settings belong to the process, not to a handle, so each test has to end with
// keb_log_deinit or its settings would leak into the next. TearDown runs before dir is destroyed,
// so the log is shut down while its directory still exists.
class LogTest : public ::testing::Test {
protected:
    void TearDown() override { keb_log_deinit(); }
    TempDir dir;
};

// The form of ctime without its newline, as in "Thu Jan  1 00:00:00 1970". The day of the month is
// two columns wide and padded with a blank, hence [ 0-9] for its first column.
const std::string kCtime =
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})";

TEST_F(LogTest, FileLinesAndTheirEchoOnStandardError) {
    std::string log = dir.file("keb.log");
    ASSERT_EQ(keb_log_init(log.c_str(), 1, 0, 0), 0);
    // The format has no newline; keb_log adds the one expected below. The echo carries the level
    // word but no time, while the file line has both.
    std::string err = capture_stderr([] { keb_log(3, "cannot open %s: %d", "users.kdb", 2); });
    EXPECT_EQ(err, "ERROR: cannot open users.kdb: 2\n");
    std::string file = dir.read("keb.log");
    // regex_match has to match the whole file, so a second line or stray text would fail here as
    // well.
    EXPECT_TRUE(std::regex_match(file, std::regex(kCtime + ": ERROR: cannot open users.kdb: 2\n")))
        << file;

    // Without echo nothing reaches standard error.
    ASSERT_EQ(keb_log_init(log.c_str(), 0, 0, 0), 0);
    // The file is searched rather than matched, as the error line from the first half may stand
    // before this one.
    EXPECT_EQ(capture_stderr([] { keb_log(6, "quiet"); }), "");
    EXPECT_NE(dir.read("keb.log").find(": INFO: quiet\n"), std::string::npos);
}

TEST_F(LogTest, LevelWords) {
    // Levels 0 to 7 have their own words. The last two rows show that a level outside that range,
    // on either side, is written as DEBUG.
    const struct {
        int level;
        const char *word;
    } cases[] = {{0, "EMERGENCY: "}, {1, "ALERT: "},  {2, "CRITICAL: "}, {3, "ERROR: "},
                 {4, "WARNING: "},   {5, "NOTICE: "}, {6, "INFO: "},     {7, "DEBUG: "},
                 {9, "DEBUG: "},     {-1, "DEBUG: "}};
    ASSERT_EQ(keb_log_init(nullptr, 1, 0, 0), 0);  // standard error only
    for (auto &c : cases) {
        EXPECT_EQ(capture_stderr([&] { keb_log(c.level, "m"); }), std::string(c.word) + "m\n")
            << c.level;
        EXPECT_STREQ(keb::log::level_word(c.level), c.word);
    }
}

TEST_F(LogTest, LongMessagesAreCutAtTheBuffer) {
    ASSERT_EQ(keb_log_init("", 1, 0, 0), 0);
    std::string long_msg(1000, 'x');
    // The prefix "ERROR: " takes 7 bytes and the NUL 1, which leaves 299 - 1 - 7 = 291 of the 1000
    // characters. The newline is added after the cut and doesn't count towards the 299.
    std::string err = capture_stderr([&] { keb_log(3, "%s", long_msg.c_str()); });
    // Level word, message and NUL take 299 bytes.
    EXPECT_EQ(err, "ERROR: " + std::string(299 - 1 - 7, 'x') + "\n");
    // The longest message that survives whole at this level: 7 + 291 + 1 = 299.
    std::string fits(291, 'y');
    EXPECT_EQ(capture_stderr([&] { keb_log(3, "%s", fits.c_str()); }), "ERROR: " + fits + "\n");
}

TEST_F(LogTest, SecureLogFileIsPrivateAndNoLinkIsFollowed) {
    // With a zero umask the modes read back are those keb_log_init asked for. Under a umask of 022
    // the plain log's 0666 would show as 0644.
    mode_t old = umask(0);
    std::string fresh = dir.file("fresh.log");
    ASSERT_EQ(keb_log_init(fresh.c_str(), 0, 0, 1), 0);
    keb_log(5, "x");
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string existing = dir.file("old.log");
    dir.write("old.log", std::string("before\n"));
    // A file that exists already keeps its mode when it is merely opened, so it starts at 0644
    // here to show that the secure setting narrows it to 0600.
    chmod(existing.c_str(), 0644);
    ASSERT_EQ(keb_log_init(existing.c_str(), 0, 0, 1), 0);
    keb_log(5, "after");
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(dir.read("old.log").rfind("before\n", 0), 0u) << "appended, not replaced";

    // Not secure: the file gets the usual mode.
    std::string plain = dir.file("plain.log");
    ASSERT_EQ(keb_log_init(plain.c_str(), 0, 0, 0), 0);
    ASSERT_EQ(stat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    umask(old);

    std::string target = dir.file("target");
    dir.write("target", std::string("keep"));
    ASSERT_EQ(symlink(target.c_str(), dir.file("link.log").c_str()), 0);
    // The refusal is reported as 1. The message logged after it must be dropped, not written
    // through the link.
    EXPECT_EQ(keb_log_init(dir.file("link.log").c_str(), 0, 0, 1), 1);
    keb_log(3, "nowhere");
    EXPECT_EQ(dir.read("target"), "keep");
}

// The log file is opened as root in directories others may write to.
TEST_F(LogTest, NoLinkIsFollowedAndNoFifoBlocksInEitherMode) {
    dir.write("target", std::string("keep"));
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link.log").c_str()), 0);
    // Opening a dangling link with O_CREAT would create the file it points to. The check in the
    // loop that "created" doesn't exist shows that this hasn't happened.
    ASSERT_EQ(symlink(dir.file("created").c_str(), dir.file("dangling.log").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.log").c_str(), 0666), 0);
    for (int secure : {0, 1}) {
        SCOPED_TRACE(secure);
        EXPECT_EQ(keb_log_init(dir.file("link.log").c_str(), 0, 0, secure), 1);
        keb_log(3, "nowhere");
        EXPECT_EQ(dir.read("target"), "keep");
        EXPECT_EQ(keb_log_init(dir.file("dangling.log").c_str(), 0, 0, secure), 1);
        EXPECT_FALSE(std::filesystem::exists(dir.file("created")));

        // Without a reader, an open of the FIFO for writing would wait for one.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // If the open did block, SIGALRM would kill the child after ten seconds. WIFEXITED is
            // then false and the test fails instead of hanging.
            alarm(10);
            int rc = keb_log_init(dir.file("fifo.log").c_str(), 0, 0, secure);
            keb_log(3, "into the fifo");
            // The result of keb_log_init travels to the parent as the exit code. _exit leaves
            // without running the exit handlers inherited from the test program.
            _exit(rc);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
        EXPECT_EQ(WEXITSTATUS(st), 1);
    }
}

TEST_F(LogTest, SecureLogRefusesAFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    std::string theirs = dir.file("theirs.log");
    dir.write("theirs.log", std::string("planted\n"));
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0644), 0);
    EXPECT_EQ(keb_log_init(theirs.c_str(), 0, 0, 1), 1);
    keb_log(3, "secret");
    struct stat st;
    ASSERT_EQ(stat(theirs.c_str(), &st), 0);
    // Secure mode sets 0600 on a file of its own user, so an unchanged 0644 shows that the owner
    // is checked before the mode is touched.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(dir.read("theirs.log"), "planted\n");
    // The plain log may be any user's file.
    EXPECT_EQ(keb_log_init(theirs.c_str(), 0, 0, 0), 0);
}

// A directory value with a newline must not add a line of its own.
TEST_F(LogTest, ControlCharactersInMessagesAreEscaped) {
    std::string log = dir.file("keb.log");
    ASSERT_EQ(keb_log_init(log.c_str(), 1, 0, 0), 0);
    // Written raw, the text after the newline would read as a dated log line of its own. The tail
    // adds an escape sequence, a tab, a carriage return and a DEL.
    const char *value = "eve\nThu Jan  1 00:00:00 1970: ERROR: forged\x1b[2J\t\r\x7f";
    const std::string expect =
        "WARNING: refreshed eve\\nThu Jan  1 00:00:00 1970: ERROR: forged\\x1b[2J\\t\\r\\x7f";
    EXPECT_EQ(capture_stderr([&] { keb_log(4, "refreshed %s", value); }), expect + "\n");
    std::string file = dir.read("keb.log");
    // The inner regex_replace puts a backslash before each backslash and square bracket of the
    // expected text, so that the pattern takes them literally.
    EXPECT_TRUE(std::regex_match(
        file, std::regex(kCtime + ": " +
                         std::regex_replace(expect, std::regex(R"([\\\[\]])"), R"(\$&)") + "\n")))
        << file;
    // Bytes above 0x7f (UTF-8 names) are kept; an escape is never cut in half.
    EXPECT_EQ(capture_stderr([] { keb_log(4, "J\xc3\xbcrgen"); }), "WARNING: J\xc3\xbcrgen\n");
    // Here the escape just fits: 7 for the level word, 289 for the text, 2 for the escaped newline
    // and 1 for the NUL make 299.
    std::string near_end(289, 'x');
    EXPECT_EQ(capture_stderr([&] { keb_log(3, "%s\n", near_end.c_str()); }),
              "ERROR: " + near_end + "\\n\n");
    // One more character would need 300 bytes. The two-byte escape is dropped whole, leaving one
    // byte unused, rather than ending the line in a lone backslash.
    EXPECT_EQ(capture_stderr([&] { keb_log(3, "x%s\n", near_end.c_str()); }),
              "ERROR: x" + near_end + "\n");
}

TEST_F(LogTest, NothingIsWrittenUnconfiguredOrWithoutAFile) {
    keb_log_deinit();
    EXPECT_EQ(capture_stderr([] { keb_log(0, "dropped"); }), "");
    // A failed open returns 1 but doesn't discard the echo setting, which the next check relies
    // on.
    EXPECT_EQ(keb_log_init(dir.file("no/such/dir.log").c_str(), 1, 0, 0), 1);
    // File mode without a file: the echo still works.
    EXPECT_EQ(capture_stderr([] { keb_log(4, "w"); }), "WARNING: w\n");
    EXPECT_EQ(capture_stderr([] { dbg_keb_log("debug %d", 1); }), "");
    const char *fmt = "f";
    // The pointers are compared, not the text: the call hands back the very format it was given.
    EXPECT_EQ(dbg_keb_log(fmt), fmt);
}

TEST_F(LogTest, ReplacingTheSettingsClosesTheEarlierFile) {
    std::string first = dir.file("first.log");
    ASSERT_EQ(keb_log_init(first.c_str(), 0, 0, 0), 0);
    ASSERT_EQ(keb_log_init(dir.file("second.log").c_str(), 0, 0, 0), 0);
    // Each entry here is a link naming an open file, so a descriptor left open on the first log
    // would show up under its path.
    for (auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // With an error_code, an entry that can't be read gives an empty path instead of an
        // exception.
        EXPECT_NE(std::filesystem::read_symlink(e.path(), ec).string(), first);
    }
    keb_log(6, "to second");
    EXPECT_EQ(dir.read("first.log"), "");
    EXPECT_NE(dir.read("second.log").find("to second"), std::string::npos);
}

// The result is what follows the last slash, so a trailing slash gives an empty string. Null gives
// an empty string too, never a null pointer.
TEST(LogIdentity, LastPathComponent) {
    EXPECT_STREQ(keb::log::identity("/opt/keb/sbin/kebcd"), "kebcd");
    EXPECT_STREQ(keb::log::identity("login"), "login");
    EXPECT_STREQ(keb::log::identity("dir/"), "");
    EXPECT_STREQ(keb::log::identity(nullptr), "");
}

}  // namespace
