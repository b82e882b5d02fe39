// The core's server list, object DNs and salt reading when memory runs out:
// each call fails with ENOMEM (recorded in the context) or copes, leaves no
// server entry half made, and frees what it made or decoded on the way.
#include "krb_fixture.h"  // first: Heimdal's ASN.1 codecs as C

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "context.h"
#include "failure_table.h"
#include "keb/keb.h"
#include "keb_internal/keb_owners.h"
#include "krb5_additions.h"

using keb::test::alloc::Case;
using keb::test::alloc::Probe;

namespace {

// A context without identity whose realm reads as KEB.TEST, as the DN and
// server-list functions use it. Made before the call is armed.
keb::KebCtxPtr realm_context() {
    keb_ctx_t *raw = nullptr;
    EXPECT_EQ(libkeb_alloc(&raw, nullptr, 0, 0), 0);
    keb::KebCtxPtr ctx(raw);
    if (ctx) {
        ctx->principal_text = "alice@KEB.TEST";
        ctx->realm_offset = ctx->principal_text.find('@') + 1;
    }
    return ctx;
}

void expect_recorded_nomem(keb_ctx_t *ctx) {
    keb_error_info info{};
    ASSERT_EQ(libkeb_error_info(ctx, &info), 0);
    EXPECT_EQ(info.kind, KEB_ERROR_INTERNAL);
    EXPECT_EQ(info.internal_code, ENOMEM);
}

// Host names longer than a string's inline buffer, so that copying each
// one allocates.
void server_names_case(Probe &p) {
    keb::KebCtxPtr ctx = realm_context();
    ASSERT_TRUE(ctx);
    int rc = p([&] {
        return libkeb_ldap_set_server_names(
            ctx.get(),
            "first-controller.keb.test second-controller.keb.test:3268 ldap://third-controller.keb.test:636/");
    });
    if (p.succeeded(rc, 0, ENOMEM)) {
        ASSERT_EQ(ctx->servers.size(), 3u);
        EXPECT_EQ(ctx->servers.front().host, "first-controller.keb.test");
        EXPECT_EQ(ctx->servers.back().host, "third-controller.keb.test");
        EXPECT_EQ(ctx->servers.back().port, 636);
    } else {
        expect_recorded_nomem(ctx.get());
    }
    // Whatever came in is whole: no entry without its host to connect to.
    for (const auto &e : ctx->servers) EXPECT_FALSE(e.host.empty());
}

// The default containers are built from the context realm before the DN.
struct DnCall {
    const char *name;
    int (*call)(keb_ctx_t *ctx, char **dn);
    const char *want;
};

const DnCall kDnCalls[] = {
    {"libkeb_group_to_dn",
     [](keb_ctx_t *c, char **dn) { return libkeb_group_to_dn(c, "Domain Users", nullptr, dn); },
     "CN=Domain Users,CN=Users,DC=KEB,DC=TEST"},
    {"libkeb_nismap_to_dn",
     [](keb_ctx_t *c, char **dn) { return libkeb_nismap_to_dn(c, "auto.home", nullptr, dn); },
     "CN=auto.home,CN=Computers,DC=KEB,DC=TEST"},
    {"libkeb_hostname_to_dn",
     [](keb_ctx_t *c, char **dn) { return libkeb_hostname_to_dn(c, "ws1", nullptr, dn); },
     "CN=WS1,CN=Computers,DC=KEB,DC=TEST"},
};

void dn_case(Probe &p, const DnCall &c) {
    keb::KebCtxPtr ctx = realm_context();
    ASSERT_TRUE(ctx);
    char *dn = nullptr;
    int rc = p([&] { return c.call(ctx.get(), &dn); });
    keb::UniqueMalloc<char> owned(dn);
    if (p.succeeded(rc, 0, ENOMEM)) {
        EXPECT_STREQ(dn, c.want);
    } else {
        EXPECT_EQ(dn, nullptr) << "a failed call hands back nothing";
    }
}

// A KDC's salt announcements in both forms: the decoded records are freed
// however the reading ends.
void salts_case(Probe &p) {
    using keb::test::etype_info;
    using keb::test::etype_info2;
    const auto aes = ETYPE_AES256_CTS_HMAC_SHA1_96;
    const keb::test::Bytes md = keb::test::method_data(
        {{KRB5_PADATA_ETYPE_INFO2,
          etype_info2({{aes, "KEB.TESTfirst-long-salt"}, {aes, "KEB.TESTsecond-long-salt"}})},
         {KRB5_PADATA_ETYPE_INFO, etype_info({{aes, "KEB.TESTthird-long-salt"}})}});
    std::vector<std::string> salts;
    int rc = p([&] {
        return keb::guard([&] {
            salts = keb::salts_from_method_data(md.data(), md.size());
            return 0;
        });
    });
    p.succeeded(rc, 0, ENOMEM);
    // A decoder that ran out of memory reads as no announcement: only the
    // undisturbed reading is checked for its salts.
    if (!p.reached()) {
        EXPECT_EQ(salts,
                  (std::vector<std::string>{"KEB.TESTfirst-long-salt", "KEB.TESTsecond-long-salt",
                                            "KEB.TESTthird-long-salt"}));
    }
}

// A cache that holds another principal's tickets does not authenticate
// the context's identity: the refusal's text is made as it is recorded.
void cred_check_case(Probe &p) {
    keb::KebCtxPtr ctx = realm_context();
    ASSERT_TRUE(ctx);
    krb5_context kc = ctx->krb;
    ASSERT_EQ(krb5_parse_name(kc, "alice@KEB.TEST", ctx->principal.out()), 0);
    keb::KrbPrincipal bob(kc);
    ASSERT_EQ(krb5_parse_name(kc, "bob@KEB.TEST", bob.out()), 0);
    ASSERT_EQ(krb5_cc_resolve(kc, "MEMORY:keb-alloc-cred-check", ctx->ccache.out()), 0);
    ASSERT_EQ(krb5_cc_initialize(kc, ctx->ccache, bob.get()), 0);
    int rc = p([&] { return libkeb_cred_check(ctx.get()); });
    if (!p.succeeded(rc, ENOENT, ENOMEM)) return;
    keb_error_info info{};
    ASSERT_EQ(libkeb_error_info(ctx.get(), &info), 0);
    EXPECT_EQ(info.kind, KEB_ERROR_KRB5);
}

std::vector<Case> cases() {
    std::vector<Case> v = {{"libkeb_ldap_set_server_names", server_names_case},
                           {"salts_from_method_data", salts_case},
                           {"libkeb_cred_check", cred_check_case}};
    for (const DnCall &c : kDnCalls) v.push_back({c.name, [&c](Probe &p) { dn_case(p, c); }});
    return v;
}

class ContextOutOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(ContextOutOfMemory, EveryFailingAllocationIsReported) {
    keb::test::alloc::run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calls, ContextOutOfMemory, ::testing::ValuesIn(cases()),
                         keb::test::alloc::case_name);

}  // namespace
