/*
 * Checks the store of password verifiers for offline use, first through keb::authcache and then
 * through the public libkebcache calls. The fixture redirects the shared directory() to a
 * temporary path and puts it back afterwards. The inner calls take the current time as an
 * argument, so expiry is tested without waiting. A check gives 0 for a match and 1 for any
 * refusal, with errno telling some of the reasons apart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "authcache.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "offline.h"

namespace {

std::string make_tmpdir(const char *what) {
    // mkdtemp writes the final name over the six X characters, so t holds the real path
    // afterwards. An empty result means failure, which SetUp asserts against.
    std::string t = std::string("/tmp/keb-") + what + "-XXXXXX";
    if (!mkdtemp(t.data())) return "";
    return t;
}

// Runs f in a child process as an unprivileged user; returns its exit code.
template <typename F>
int as_nobody(F f) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to be changed first: once the root user id is given up, setgid would be
        // refused. Exit code 99 means the change failed and 98 that the child didn't exit
        // normally, both apart from the 0 and 1 the tests return.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        _exit(f());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

class AuthCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_tmpdir("authcache");
        ASSERT_FALSE(root_.empty());
        saved_ = keb::authcache::directory();
        // Neither of these two levels exists yet, so the first store has to create both.
        keb::authcache::directory() = root_ + "/state/authcache";
    }
    void TearDown() override {
        keb::authcache::directory() = saved_;
        std::system(("rm -rf " + root_).c_str());
    }
    std::string stored_value(const char *upn, const char *column) {
        kebdb_t *db = nullptr;
        if (kebdb_init(&db, keb::authcache::directory().c_str(), KEBDB_AUTHCACHE_FILE) != 0)
            return "<none>";
        const char *attrs[] = {column, nullptr};
        kebcache_dbvals vals = nullptr;
        std::string v = "<none>";
        // The value is copied into v before the scan is ended and the database closed.
        if (kebdb_get(db, "userPrincipalName", upn, attrs, &vals) == 0) v = vals[0];
        kebdb_get_end(db);
        kebdb_deinit(db);
        return v;
    }

    std::string root_, saved_;
    const char *upn_ = "alice@keb.test";
};

TEST_F(AuthCacheTest, StoreCreatesPrivateFilesAndVerifies) {
    time_t now = time(nullptr);
    ASSERT_EQ(keb::authcache::store(upn_, "Correct.Horse1", now), 0);
    struct stat st;
    ASSERT_EQ(stat(keb::authcache::directory().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((keb::authcache::directory() + "/authcache.kdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(keb::authcache::check(upn_, "Correct.Horse1", now), 0);
    EXPECT_EQ(keb::authcache::check(upn_, "Correct.Horse2", now), 1);
    // A wrong password, an empty one and an unknown user all give the same result.
    EXPECT_EQ(keb::authcache::check(upn_, "", now), 1);
    EXPECT_EQ(keb::authcache::check("bob@keb.test", "Correct.Horse1", now), 1);
}

TEST_F(AuthCacheTest, VerifierIsSaltedHashNotThePasswordOrItsDigest) {
    time_t now = time(nullptr);
    ASSERT_EQ(keb::authcache::store(upn_, "secret", now), 0);
    std::string first = stored_value(upn_, "sha1hash");
    // The column is named sha1hash, but what is stored begins with a dollar sign, as crypt-style
    // hashes do.
    EXPECT_EQ(first[0], '$');
    EXPECT_EQ(first.find("secret"), std::string::npos);
    ASSERT_EQ(keb::authcache::store(upn_, "secret", now), 0);
    EXPECT_NE(stored_value(upn_, "sha1hash"), first) << "the same password must get a new salt";
    // The time is stored as decimal seconds, exactly as passed to store.
    EXPECT_EQ(stored_value(upn_, "timestamp"), std::to_string((long long)now));
}

TEST_F(AuthCacheTest, ValidForThirtyDaysToTheSecond) {
    time_t now = time(nullptr);
    // 2592000 is 30 * 24 * 3600 seconds. An entry of exactly that age still counts; one second
    // more and it is refused.
    ASSERT_EQ(keb::authcache::store(upn_, "pw", now - 2592000), 0);
    EXPECT_EQ(keb::authcache::check(upn_, "pw", now), 0);
    ASSERT_EQ(keb::authcache::store(upn_, "pw", now - 2592001), 0);
    EXPECT_EQ(keb::authcache::check(upn_, "pw", now), 1);
}

TEST_F(AuthCacheTest, NullPasswordRemovesAndOldFormNeverMatches) {
    time_t now = time(nullptr);
    ASSERT_EQ(keb::authcache::store(upn_, "pw", now), 0);
    // A null password removes the user's entry, whereas an empty one is a value like any other for
    // check to refuse.
    ASSERT_EQ(keb::authcache::store(upn_, nullptr, now), 0);
    EXPECT_EQ(keb::authcache::check(upn_, "pw", now), 1);

    // An entry of the older unsalted form: the raw SHA-1 digest of "secret".
    kebdb_t *db = nullptr;
    ASSERT_EQ(kebdb_init(&db, keb::authcache::directory().c_str(), KEBDB_AUTHCACHE_FILE), 0);
    const char digest[] =
        "\xe5\xe9\xfa\x1b\xa3\x1e\xcd\x1a\xe8\x4f\x75\xca\xaa\x47\x4f\x3a\x66\x3f\x05\xf4";
    std::string ts = std::to_string((long long)now);
    const char *names[] = {"userPrincipalName", "sha1hash", "timestamp", nullptr};
    const char *values[] = {upn_, digest, ts.c_str(), nullptr};
    // The record is added through kebdb because store writes only the salted form. Its timestamp
    // is the current time, so the refusal below can't be put down to age.
    ASSERT_EQ(kebdb_add(db, names, values), 0);
    kebdb_deinit(db);
    EXPECT_EQ(keb::authcache::check(upn_, "secret", now), 1);
}

TEST_F(AuthCacheTest, MissingCacheIsEsrchAndClearOfNothingSucceeds) {
    // errno is cleared first, so the ESRCH seen afterwards must come from this call.
    errno = 0;
    EXPECT_EQ(keb::authcache::check(upn_, "pw", time(nullptr)), 1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(keb::authcache::clear(), 0);
    ASSERT_EQ(keb::authcache::store(upn_, "pw", time(nullptr)), 0);
    EXPECT_EQ(keb::authcache::clear(), 0);
    EXPECT_EQ(keb::authcache::check(upn_, "pw", time(nullptr)), 1);
}

TEST_F(AuthCacheTest, PublicFunctionsAreForRootOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to compare with an unprivileged caller";
    kebcache_userinfo ui{};
    ui.upn = const_cast<char *>(upn_);
    ASSERT_EQ(libkebcache_store_password(&ui, "pw"), 0);
    EXPECT_EQ(libkebcache_check_password(&ui, "pw"), 0);
    errno = 0;
    EXPECT_EQ(libkebcache_check_password(nullptr, "pw"), 1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(libkebcache_store_password(nullptr, "pw"), EINVAL);

    // The child inherits the redirected directory through fork, so it asks about the same cache as
    // the parent. Its errno is its own, which is why it is tested inside the lambda.
    EXPECT_EQ(as_nobody([&] {
                  errno = 0;
                  int r = libkebcache_check_password(&ui, "pw");
                  return r == 1 && errno == EPERM ? 0 : 1;
              }),
              0);
    // The refusals differ in form: store returns 1, while clear returns EPERM itself.
    EXPECT_EQ(as_nobody([&] { return libkebcache_store_password(&ui, "other") == 1 ? 0 : 1; }), 0);
    EXPECT_EQ(as_nobody([] { return libkebcache_clear_passwords() == EPERM ? 0 : 1; }), 0);
    // Nothing the unprivileged calls did changed the stored verifier.
    EXPECT_EQ(libkebcache_check_password(&ui, "pw"), 0);
    EXPECT_EQ(libkebcache_clear_passwords(), 0);
    EXPECT_EQ(libkebcache_check_password(&ui, "pw"), 1);
}

}  // namespace
