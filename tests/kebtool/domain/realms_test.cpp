// kebtool realms against the throwaway domain's DNS and directory, and its
// realms-cache words over the cache table.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "domain.h"
#include "kebcd_state.h"
#include "keb/kebcache.h"

namespace fs = std::filesystem;
using keb::test::CommandResult;
using keb::test::lines_of;
using keb::test::run_command;

namespace {

// Runs the kebtool binary through the shell and checks its realms words against two sources: live
// SRV lookups made by the domain fixture, and cache rows that the tests put in themselves. The
// fixture calls fresh_kebcd_state() before it opens its cache handle, and add() writes through
// that handle before a command is run. Results are read from the exit status, the two output
// streams and, for tokeb, the resulting keb.conf. Input comes from /dev/null, so a command that
// reads it gets end of input at once.
CommandResult kebtool(const std::string &words) {
    return run_command(std::string(KEB_KEBTOOL_PATH) + " " + words + " </dev/null", {},
                       std::chrono::seconds(60));
}

class Realms : public keb::test::DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // A skip in the base SetUp() returns from that function only, so it has to be asked for
        // again here.
        if (IsSkipped()) return;
        ASSERT_TRUE(keb::test::fresh_kebcd_state());
        ASSERT_EQ(0, kebcache_init(&cache_, nullptr, 1));
    }
    void TearDown() override {
        // TearDown() also runs after a skip or a failed assertion in SetUp(), when the handle may
        // still be null.
        if (cache_) kebcache_deinit(cache_);
    }
    void add(const char *realm, const char *service, const char *host, const char *protocol,
             int port) {
        kebcache_realminfo ri{};
        ri.realm = const_cast<char *>(realm);
        ri.service = const_cast<char *>(service);
        ri.hostname = const_cast<char *>(host);
        ri.protocol = const_cast<char *>(protocol);
        ri.port = port;
        // A failed ASSERT leaves add() only; the calling test is marked failed but goes on.
        ASSERT_EQ(0, kebcache_realminfo_add(cache_, &ri));
    }
    kebcache_t *cache_ = nullptr;
};

TEST_F(Realms, FindSrvsEqualsTheDnsAnswers) {
    // A named realm needs no credentials.
    CommandResult r = kebtool("realms find srvs keb.test");
    ASSERT_EQ(0, r.status) << r.err;
    std::set<std::string> expected;
    // For example, kerberos and udp ask for _kerberos._udp.keb.test, and a target dc1.keb.test on
    // port 88 becomes "keb.test/kerberos: udp/dc1.keb.test:88".
    for (auto [service, proto] :
         {std::pair{"ldap", "tcp"}, {"gc", "tcp"}, {"kerberos", "udp"}, {"kpasswd", "udp"}})
        for (const auto &srv :
             domain().srv_lookup(std::string("_") + service + "._" + proto + ".keb.test"))
            expected.insert(std::string("keb.test/") + service + ": " + proto + "/" + srv.target +
                            ":" + std::to_string(srv.port));
    // Two empty sets would compare equal, so a lookup without answers has to fail here.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, lines_of(r.out));
}

TEST_F(Realms, CacheWords) {
    CommandResult r = kebtool("realms cache list");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    r = kebtool("realms cache tokeb");
    EXPECT_EQ(ENOENT, r.status);

    r = kebtool("realms cache update-realm keb.test");
    ASSERT_EQ(0, r.status) << r.err;
    r = kebtool("realms cache list KEB.TEST");  // the realm compared without case
    EXPECT_NE(std::string::npos, r.out.find("keb.test/kerberos: udp/dc1.keb.test:88\n")) << r.out;
    r = kebtool("realms cache flush");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", kebtool("realms cache list").out);

    for (const char *words : {"realms", "realms cache", "realms cache update extra",
                              "realms cache update-realm", "realms find", "realms a b c d"}) {
        r = kebtool(words);
        EXPECT_EQ(1, r.status) << words;
        // rfind with position 0 can match only at the start, so the usage text must come first on
        // standard error.
        EXPECT_EQ(0u, r.err.rfind("Usage: kebtool realms", 0)) << words << r.err;
    }
}

TEST_F(Realms, TokebWritesEachRealmsKdcsOnce) {
    add("other.test", "kerberos", "kdc1.other.test", "udp", 88);
    add("OTHER.TEST", "kerberos", "KDC1.OTHER.TEST", "udp", 88);
    add("other.test", "kerberos", "kdc2.other.test", "udp", 88);
    add("gconly.test", "ldap", "dc.gconly.test", "tcp", 389);
    add("bad.test", "kerberos", "bad host;rm", "udp", 88);
    CommandResult r = kebtool("realms cache tokeb");
    EXPECT_EQ(0, r.status) << r.err;
    std::ifstream in("/etc/opt/keb/keb.conf");
    std::stringstream conf;
    conf << in.rdbuf();
    // One KDC line with both hosts (the table's order), the upper-case
    // duplicate folded into the first.
    std::string text = conf.str();
    size_t block = text.find(" OTHER.TEST = {\n  kdc = ");
    ASSERT_NE(std::string::npos, block) << text;
    // The header " OTHER.TEST = {" and its newline take 16 characters, so the search from block +
    // 16 finds the end of the kdc line, not of the header.
    std::string kdc_line = text.substr(block, text.find('\n', block + 16) - block);
    EXPECT_TRUE(kdc_line.find("kdc1.other.test:88 kdc2.other.test:88") != std::string::npos ||
                kdc_line.find("kdc2.other.test:88 kdc1.other.test:88") != std::string::npos)
        << kdc_line;
    EXPECT_EQ(std::string::npos, text.find("KDC1.OTHER.TEST"));
    EXPECT_EQ(std::string::npos, conf.str().find("GCONLY.TEST"));
    // A host word that is no host name never reaches root's configuration.
    EXPECT_EQ(std::string::npos, conf.str().find("bad host"));
}

}  // namespace
