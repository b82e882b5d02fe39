// The throwaway test domain as a domain test sees it.
//
// Domain tests (tests/<sub>/domain/*_test.cpp) run under
// tests/support/domain/run-suite, which starts a Samba AD DC of their own and
// runs the test binary as root in a client network and mount namespace (see
// tests/support/domain/README.md for what is private there and which objects
// the domain holds). This header reads what run-suite exports, names the
// fixture objects and offers small helpers around the reference tools.
//
//   class UserTest : public keb::test::DomainTest {};
//   TEST_F(UserTest, Kinit) {
//       const auto &d = domain();
//       auto r = d.kinit(keb::test::kAlice.upn, keb::test::kAlice.password, ccache);
//       ASSERT_EQ(r.status, 0) << r.err;
//   }
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace keb::test {

// --- fixture objects of the template (kept in step with fixtures.py) ------

struct FixtureUser {
    const char *cn;   // RDN value, unescaped
    const char *sam;  // sAMAccountName
    const char *upn;  // userPrincipalName
    const char *password;
    uid_t uid;  // 0: the user has no Unix attributes
    gid_t gid;
    const char *home;   // unixHomeDirectory, "" without Unix attributes
    const char *shell;  // loginShell
    const char *dn;     // as the directory returns it
};

inline constexpr FixtureUser kAlice{
    "alice",        "alice",     "alice@keb.test",
    "Alice-Pass.1", 10001,       10000,
    "/home/alice",  "/bin/bash", "CN=alice,CN=Users,DC=keb,DC=test"};
// UPN prefix differs from the account name.
inline constexpr FixtureUser kBsmith{
    "bsmith",       "bsmith",  "bob.smith@keb.test",
    "Bob-Pass.1",   10002,     10000,
    "/home/bsmith", "/bin/sh", "CN=bsmith,CN=Users,DC=keb,DC=test"};
// A directory user without uidNumber, gidNumber, home or shell.
inline constexpr FixtureUser kCarol{"carol",
                                    "carol",
                                    "carol@keb.test",
                                    "Carol-Pass.1",
                                    0,
                                    0,
                                    "",
                                    "",
                                    "CN=carol,CN=Users,DC=keb,DC=test"};
// Names that need escaping: ", ( )" in the CN.
inline constexpr FixtureUser kJaneDoe{
    "Doe, Jane (QA)", "jdoe",    "jane.doe@keb.test",
    "Jane-Pass.1",    10003,     10000,
    "/home/jdoe",     "/bin/sh", "CN=Doe\\, Jane (QA),CN=Users,DC=keb,DC=test"};
// "*" in the CN; kStarDecoy matches the unescaped filter (cn=star*user) too.
inline constexpr FixtureUser kStarUser{
    "star*user",      "staruser", "staruser@keb.test",
    "Star-Pass.1",    10004,      10000,
    "/home/staruser", "/bin/sh",  "CN=star*user,CN=Users,DC=keb,DC=test"};
inline constexpr FixtureUser kStarDecoy{
    "starXuser",       "starxuser", "starxuser@keb.test",
    "StarX-Pass.1",    10005,       10000,
    "/home/starxuser", "/bin/sh",   "CN=starXuser,CN=Users,DC=keb,DC=test"};
// "\" and "+" in the CN.
inline constexpr FixtureUser kBackslash{
    "back\\slash+plus", "backslash", "backslash@keb.test",
    "Back-Pass.1",      10006,       10000,
    "/home/backslash",  "/bin/sh",   "CN=back\\\\slash\\+plus,CN=Users,DC=keb,DC=test"};

struct FixtureGroup {
    const char *cn;
    const char *sam;
    gid_t gid;  // 0: no gidNumber
    const char *dn;
};

// RFC 2307 group of alice and bsmith.
inline constexpr FixtureGroup kUnixGroup{"unixgroup", "unixgroup", 10000,
                                         "CN=unixgroup,CN=Users,DC=keb,DC=test"};
inline constexpr FixtureGroup kEmptyGroup{"emptygroup", "emptygroup", 10001,
                                          "CN=emptygroup,CN=Users,DC=keb,DC=test"};
// Member alice, no gidNumber.
inline constexpr FixtureGroup kNoGidGroup{"nogidgroup", "nogidgroup", 0,
                                          "CN=nogidgroup,CN=Users,DC=keb,DC=test"};
// Members kJaneDoe, kStarUser, kBackslash.
inline constexpr FixtureGroup kEscapeGroup{"R+D, Sales* (EU)", "rd-sales", 10010,
                                           "CN=R\\+D\\, Sales* (EU),CN=Users,DC=keb,DC=test"};

// pageuserNNNN (0001..2500) in OU=Paging: uidNumber 20000 + N, gidNumber
// 10000, home /home/pageuserNNNN, shell /bin/sh, UPN pageuserNNNN@keb.test,
// no password (disabled accounts).
inline constexpr int kPageUsers = 2500;
inline constexpr uid_t kPageUserUidBase = 20000;
inline constexpr const char *kPagingOu = "OU=Paging,DC=keb,DC=test";

// Computer FIXHOST (sAMAccountName FIXHOST$, dNSHostName fixhost.keb.test);
// its keytab, fixture file "fixhost.keytab", holds FIXHOST$@KEB.TEST and
// host/fixhost.keb.test@KEB.TEST (AES256, AES128, RC4). "alice.keytab" holds
// alice@KEB.TEST.
inline constexpr const char *kFixHostSam = "FIXHOST$";
inline constexpr const char *kFixHostPassword = "FixHost-Pass.1";
inline constexpr const char *kFixHostDn = "CN=FIXHOST,CN=Computers,DC=keb,DC=test";

// --- running commands ---------------------------------------------------

struct CommandResult {
    int status = -1;         // exit status, 128 + N for signal N, -1 not started
    bool timed_out = false;  // killed after the time-out
    std::string out;         // standard output
    std::string err;         // standard error
};

// Runs `/bin/sh -c command`, writes `input` to its standard input, and
// captures both outputs. A command still running after `timeout` is killed
// with SIGKILL (its whole process group). Never throws for a failing command.
CommandResult run_command(const std::string &command, std::string_view input = {},
                          std::chrono::seconds timeout = std::chrono::seconds(120));

// `value` quoted for /bin/sh: 'it'\''s'.
std::string shell_quote(std::string_view value);

// One answer of an SRV lookup.
struct SrvRecord {
    std::string target;  // without the trailing dot
    unsigned port = 0;
    unsigned priority = 0;
    unsigned weight = 0;
};

// One entry of ldapsearch's LDIF output: the DN and each attribute's values
// in order (attribute names as the server sent them).
struct LdifEntry {
    std::string dn;
    std::vector<std::pair<std::string, std::string>> attrs;

    // Every value of `name` (compared without case).
    std::vector<std::string> values(std::string_view name) const;
    // The first value of `name`, "" when there is none.
    std::string value(std::string_view name) const;
};

// Parses LDIF as ldapsearch -LLL prints it: folded lines, base64 values
// ("attr:: ...") decoded, comments skipped.
std::vector<LdifEntry> parse_ldif(std::string_view text);

// --- the domain ---------------------------------------------------------

class Domain {
public:
    // The process's view of the domain, read once from the environment.
    static const Domain &get();

    // False when the binary was not started by run-suite (the variables are
    // missing); tests then skip (DomainTest does it).
    bool available() const { return available_; }

    std::string realm;           // KEB_TEST_REALM: KEB.TEST
    std::string dns_domain;      // KEB_TEST_DOMAIN: keb.test
    std::string base_dn;         // KEB_TEST_BASE_DN: DC=keb,DC=test
    std::string dc_host;         // KEB_TEST_DC_HOST: dc1.keb.test
    std::string dc_ip;           // KEB_TEST_DC_IP
    std::string client_host;     // KEB_TEST_CLIENT_HOST: kebclient.keb.test
    std::string client_ip;       // KEB_TEST_CLIENT_IP
    std::string admin_user;      // KEB_TEST_ADMIN_USER: Administrator
    std::string admin_password;  // KEB_TEST_ADMIN_PASSWORD
    std::string fixtures;        // KEB_TEST_FIXTURES: directory of fixture files
    std::string samba;           // KEB_TEST_SAMBA: prefix running a command in the DC's namespace
    std::string krb5_config;     // KRB5_CONFIG for the reference tools
    std::string sam_ldb;         // KEB_TEST_DC_SAM_LDB: the DC's sam.ldb (ldb tools via in_dc)

    // The DC's network namespace (a file for setns or nsenter --net=), for
    // a test's own server on the DC's address.
    std::string dc_netns() const;

    // Path of a fixture file: fixture("fixhost.keytab").
    std::string fixture(std::string_view name) const;

    // Runs a shell command line inside the DC's network namespace with the
    // DC's smb.conf: in_dc("samba-tool user list").
    CommandResult in_dc(const std::string &command) const;
    // samba-tool with the given argument string (already quoted where needed),
    // inside the DC's namespace.
    CommandResult samba_tool(const std::string &args) const;

    // Applies LDIF change records to the DC's database directly (ldbmodify
    // on sam.ldb inside the DC's namespace, through Samba's module stack as
    // the DC itself), for changes that LDAP would refuse. `controls` is
    // ldbmodify's --controls value, e.g. "relax:0"; empty for none.
    CommandResult ldbmodify(std::string_view ldif, std::string_view controls = {}) const;

    // Heimdal kinit of `principal` with `password` into `ccache` (a ccache
    // name such as "FILE:/tmp/x"); the password goes through a pipe, never
    // the command line.
    CommandResult kinit(std::string_view principal, std::string_view password,
                        std::string_view ccache) const;
    // Heimdal kinit from a keytab.
    CommandResult kinit_keytab(std::string_view principal, std::string_view keytab,
                               std::string_view ccache) const;

    // ldapsearch -Y GSSAPI against the DC with the tickets of `ccache`;
    // `args` follow the connection options (base, scope, filter, attributes,
    // already quoted).
    CommandResult ldapsearch_gssapi(std::string_view ccache, const std::string &args) const;

    // SRV records of `name` (e.g. "_ldap._tcp.keb.test") through the
    // system resolver, in answer order; empty when the name has none.
    std::vector<SrvRecord> srv_lookup(const std::string &name) const;

private:
    Domain();
    bool available_ = false;
};

// Base of domain test fixtures: skips every test when not run by run-suite.
class DomainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Domain::get().available())
            GTEST_SKIP() << "not run by tests/support/domain/run-suite (no KEB_TEST_REALM)";
    }
    static const Domain &domain() { return Domain::get(); }
};

}  // namespace keb::test

// For plain TEST()s: skips the test when not run by run-suite.
#define KEB_REQUIRE_DOMAIN()                                                                 \
    do {                                                                                     \
        if (!::keb::test::Domain::get().available())                                         \
            GTEST_SKIP() << "not run by tests/support/domain/run-suite (no KEB_TEST_REALM)"; \
    } while (0)
