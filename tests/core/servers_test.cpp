// The directory server list without a domain: the items of option 3, which
// servers fit a realm and port, and the failure when none answers.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "context.h"
#include "keb/keb.h"
#include "servers.h"

namespace {

// A plain copy of one server entry that can be compared and printed, so a whole list can be
// checked against literals in one EXPECT_EQ.
struct Entry {
    std::string host;
    int port;
    std::string realm;  // "-" for none
    bool operator==(const Entry &o) const {
        return host == o.host && port == o.port && realm == o.realm;
    }
};

// GoogleTest finds this operator when a comparison fails and prints entries as host:port@realm
// instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << e.host << ":" << e.port << "@" << e.realm;
}

// Keeps the order of the context's list, so the comparisons check the order of the items as well
// as their content.
std::vector<Entry> entries(keb_ctx_t *ctx) {
    std::vector<Entry> out;
    for (const auto &e : ctx->servers) out.push_back({e.host, e.port, e.realm ? *e.realm : "-"});
    return out;
}

// A context without Kerberos identity whose realm is EXAMPLE.ORG.
keb_ctx_t *context_in_realm(const char *principal) {
    keb_ctx_t *ctx = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a pointer.
    EXPECT_EQ(libkeb_alloc(&ctx, nullptr, 0, 0), 0);
    if (principal) {
        ctx->principal_text = principal;
        ctx->realm_offset = ctx->principal_text.find('@') + 1;
    }
    // The caller owns the context and ends it with libkeb_free.
    return ctx;
}

}  // namespace

TEST(ServerNames, ItemsBecomeEntries) {
    struct Case {
        const char *list;
        const char *port_option;  // nullptr: unset
        int rc;
        std::vector<Entry> want;  // also what stays after a refused item
    };
    std::vector<Case> cases = {
        {"dc1.example.org dc2.example.org:3268",
         nullptr,
         0,
         {{"dc1.example.org", 389, "EXAMPLE.ORG"}, {"dc2.example.org", 3268, "EXAMPLE.ORG"}}},
        {"dc1", "636", 0, {{"dc1", 636, "EXAMPLE.ORG"}}},
        {"LDAP://dc1.example.org:3268/ ldap://10.0.0.5/",
         nullptr,
         0,
         {{"dc1.example.org", 3268, "EXAMPLE.ORG"}, {"10.0.0.5", 389, "EXAMPLE.ORG"}}},
        {"  a   b  ", nullptr, 0, {{"a", 389, "EXAMPLE.ORG"}, {"b", 389, "EXAMPLE.ORG"}}},
        {"", nullptr, 0, {}},
        // Refused items: what came before them stays.
        {"good bad:38a", nullptr, EINVAL, {{"good", 389, "EXAMPLE.ORG"}}},
        {"bad:0", nullptr, EINVAL, {}},
        {"bad:65536", nullptr, EINVAL, {}},
        {":389", nullptr, EINVAL, {}},
        {"h;rm", nullptr, EINVAL, {}},
        {"ldap://", nullptr, EINVAL, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        // Each case gets a fresh context, so entries left by a refused list cannot show up in the
        // next case.
        keb_ctx_t *ctx = context_in_realm("user@EXAMPLE.ORG");
        if (c.port_option) {
            // An item without a port of its own takes this one: dc1 with the option at 636 becomes
            // dc1:636, while with the option unset it becomes dc1:389.
            ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_PORT, c.port_option), 0);
        }
        EXPECT_EQ(keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_NAMES, c.list), c.rc);
        // Checked after failures too: "good bad:38a" returns EINVAL and still leaves good:389 in
        // the list.
        EXPECT_EQ(entries(ctx), c.want);
        libkeb_free(ctx, 0);
    }
    // Without a context realm the entries serve every realm; NULL empties.
    keb_ctx_t *ctx = context_in_realm(nullptr);
    ASSERT_EQ(libkeb_ldap_set_server_names(ctx, "x"), 0);
    EXPECT_EQ(entries(ctx), (std::vector<Entry>{{"x", 389, "-"}}));
    ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_NAMES, nullptr), 0);
    EXPECT_TRUE(ctx->servers.empty());
    // Puts an entry back first, so that the reset has something to remove.
    ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_NAMES, "y"), 0);
    ASSERT_EQ(keb_opt_reset(ctx), 0);
    EXPECT_TRUE(ctx->servers.empty());
    libkeb_free(ctx, 0);
}

TEST(ServerNames, HostStrings) {
    // The function takes a bare host. The scheme, port and slash that a list item may carry are
    // refused here, as a:1 and a/b below show.
    for (const char *ok : {"dc1", "dc1.example.org", "192.0.2.10", "a-b.c"})
        EXPECT_TRUE(keb::valid_server_host(ok)) << ok;
    for (const char *bad : {"", "a b", "a:1", "a,b", "a/b", "[::1]", "a\nb", "-x;y"})
        EXPECT_FALSE(keb::valid_server_host(bad)) << bad;
    EXPECT_FALSE(keb::valid_server_host(std::string(256, 'a')));
}

// The table fixes these rules: the port must match; an entry without a realm fits whatever realm
// is asked for; an entry with one fits that realm. On port 3268 an entry of the context's own
// realm also fits another realm (own_gc for OTHER.ORG), but an entry of a foreign realm does not
// (other_gc for THIRD.ORG).
TEST(ServerList, WhichEntriesFit) {
    keb_ctx_t *ctx = context_in_realm("user@EXAMPLE.ORG");
    keb_ldap_server_info any, own, own_gc, other, other_gc;
    any.port = 389;
    own.port = 389;
    own.realm = "example.org";  // compared without case
    own_gc.port = 3268;
    own_gc.realm = "EXAMPLE.ORG";
    other.port = 389;
    other.realm = "OTHER.ORG";
    other_gc.port = 3268;
    other_gc.realm = "OTHER.ORG";
    struct Case {
        const keb_ldap_server_info *e;
        const char *realm;
        int port;
        bool fits;
    } cases[] = {
        {&any, "EXAMPLE.ORG", 389, true},     {&any, "ANY.ORG", 389, true},
        {&any, "EXAMPLE.ORG", 3268, false},   {&own, "EXAMPLE.ORG", 389, true},
        {&own, "OTHER.ORG", 389, false},      {&own_gc, "OTHER.ORG", 3268, true},
        {&own_gc, "EXAMPLE.ORG", 389, false}, {&other, "other.org", 389, true},
        {&other, "EXAMPLE.ORG", 389, false},  {&other_gc, "THIRD.ORG", 3268, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keb::server_fits(ctx, *c.e, c.realm, c.port), c.fits)
            << (c.e->realm ? *c.e->realm : "-") << ":" << c.e->port << " for " << c.realm << ":"
            << c.port;
    libkeb_free(ctx, 0);
}

// No server that answers: EPIPE with the list's own message, and no
// connection kept.
TEST(ServerList, NothingReachable) {
    // Points the default credential cache at process memory, so that tickets of the user who runs
    // the test play no part.
    setenv("KRB5CCNAME", "MEMORY:servers-test", 1);
    keb_ctx_t *ctx = context_in_realm("user@EXAMPLE.ORG");
    // Port 1 on the loopback interface: nothing listens there.
    ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_NAMES, "127.0.0.1:1 127.0.0.1:1"), 0);
    // The option has to equal the port of the entries. With another value no entry would fit and
    // no connection would be tried, which is the separate case at the end.
    ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_PORT, "1"), 0);
    // A junk value that is never dereferenced. It shows that the call itself sets the pointer to
    // null when it fails.
    LDAP *ld = reinterpret_cast<LDAP *>(1);
    EXPECT_EQ(libkeb_ldap_get_bound_ld(ctx, nullptr, &ld), EPIPE);
    EXPECT_EQ(ld, nullptr);
    EXPECT_STREQ(keb_error_string(ctx), "LDAP server in specified realm not found");
    EXPECT_EQ(libkeb_error_kind(ctx), KEB_ERROR_LDAP);
    for (const auto &e : ctx->servers) EXPECT_EQ(e.bound, nullptr);
    // A port that no entry has: nothing fits.
    ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_PORT, "2"), 0);
    EXPECT_EQ(libkeb_ldap_get_bound_ld(ctx, nullptr, &ld), EPIPE);
    libkeb_free(ctx, 0);
    // The environment belongs to the whole process, so the variable must not stay set for later
    // tests.
    unsetenv("KRB5CCNAME");
}
