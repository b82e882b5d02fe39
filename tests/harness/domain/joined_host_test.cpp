// The shared test machinery for programs: the joined host (computer object,
// host keytab and cache settings made through libkeb) and the syslog
// catcher.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "domain.h"
#include "joined_host.h"
#include "keb/kebcache.h"
#include "keb/log.h"
#include "syslog_catcher.h"

namespace keb::test {
namespace {

// Joins the client to the test domain through JoinedHost, then checks what the join left: a host
// keytab that authenticates, and a cache that knows the realm and the computer container. Two
// further tests make no join of their own: one reads back the keb.conf that write_keb_conf makes,
// the other logs one line and looks for it in SyslogCatcher. The catcher has to exist before that
// line is logged.
class JoinedHostTest : public DomainTest {};

TEST_F(JoinedHostTest, TheHostAuthenticatesWithItsKeytabAndTheCacheKnowsTheDomain) {
    ASSERT_EQ(JoinedHost::join(), "");
    struct stat st;
    ASSERT_EQ(stat(KEB_HOST_KEYTAB, &st), 0);
    // The daemon's own identity: the computer account from the host keytab.
    keb_ctx_t *ctx = nullptr;
    char *err = nullptr;
    // The name given is only the "host/" prefix, but the principal compared below is the computer
    // account with its realm.
    ASSERT_EQ(keb_init(&ctx, "host/", nullptr, 0, KEB_FLAG_MEMORY_CCACHE, &err), 0)
        << (err ? err : "");
    EXPECT_EQ(std::string(libkeb_ctx_principal_name(ctx)),
              JoinedHost::account() + "@" + domain().realm);
    keb_deinit(ctx, 1);
    auto r = domain().kinit_keytab(JoinedHost::account() + "@" + domain().realm, KEB_HOST_KEYTAB,
                                   "FILE:/tmp/joined-host.cc");
    EXPECT_EQ(r.status, 0) << r.err;

    kebcache_t *cache = nullptr;
    ASSERT_EQ(kebcache_init(&cache, JoinedHost::kStateDir, 5), 0);
    char *value = nullptr;
    ASSERT_EQ(kebcache_miscinfo_get(cache, KEBCACHE_MISC_DEFAULT_REALM, &value), 0);
    EXPECT_STREQ(value, "keb.test");
    free(value);
    ASSERT_EQ(kebcache_miscinfo_get(cache, KEBCACHE_MISC_COMPUTER_CONTAINER, &value), 0);
    EXPECT_EQ(std::string(value), "CN=Computers," + domain().base_dn);
    free(value);
    kebcache_realminfo ri{};
    EXPECT_EQ(kebcache_realminfo_get(cache, &ri), 0);
    kebcache_realminfo_get_end(cache);
    kebcache_deinit(cache);
    // A second join is the first one's result; no second object is made.
    EXPECT_EQ(JoinedHost::join(), "");
}

TEST_F(JoinedHostTest, KebConfKeepsTheHarnessSettingsBelowTheAddedSection) {
    ASSERT_EQ(JoinedHost::write_keb_conf("[kebcd]\n\tupdate-interval = 5\n"), "");
    std::string text;
    {
        FILE *f = fopen(JoinedHost::kKebConf, "r");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    // A search that starts at position 0 and goes backwards can match only at the very beginning,
    // so a result of 0 means the file still opens with the original text.
    EXPECT_EQ(text.rfind(JoinedHost::original_keb_conf(), 0), 0u);
    EXPECT_NE(text.find("update-interval = 5"), std::string::npos);
    ASSERT_EQ(JoinedHost::write_keb_conf(""), "");
}

TEST_F(JoinedHostTest, SyslogCatcherSeesMessagesWithTheirLevels) {
    SyslogCatcher catcher;
    ASSERT_TRUE(catcher.ok()) << catcher.error();
    keb_log_init("/var/log/catchertest", 0, 1, 0);
    keb_log(3, "catcher probe %d", 42);
    keb_log_deinit();
    // Syslog delivery is asynchronous, so the wait comes first; without it lines() could be read
    // before the message is there.
    ASSERT_TRUE(catcher.wait_for("catcher probe 42"));
    for (const auto &l : catcher.lines())
        if (l.find("catcher probe 42") != std::string::npos) {
            EXPECT_EQ(SyslogCatcher::level_of(l), 3);
            // The tag in the line is the last component of the path given to keb_log_init:
            // /var/log/catchertest becomes catchertest, followed by a bracket.
            EXPECT_NE(l.find("catchertest["), std::string::npos) << l;
        }
    // Devices the programs need are still there.
    struct stat st;
    EXPECT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace
}  // namespace keb::test
