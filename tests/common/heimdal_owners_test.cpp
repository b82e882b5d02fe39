// The owners must free exactly once across moves, out() reuse and reset();
// the sanitizer build turns any double free or leak here into a failure.
#include "keb_internal/heimdal_owners.h"

#include <gtest/gtest.h>

namespace {

using namespace keb;

TEST(HeimdalOwners, PrincipalOutMoveAndRelease) {
    krb5_context raw = nullptr;
    ASSERT_EQ(krb5_init_context(&raw), 0);
    UniqueKrbContext ctx(raw);

    KrbPrincipal p(ctx.get());
    ASSERT_EQ(krb5_parse_name(ctx.get(), "alice@KEB.TEST", p.out()), 0);
    // Refilling through out() frees the first principal.
    ASSERT_EQ(krb5_parse_name(ctx.get(), "bob@KEB.TEST", p.out()), 0);

    KrbPrincipal q(std::move(p));
    EXPECT_FALSE(p);
    ASSERT_TRUE(q);
    char *text = nullptr;
    ASSERT_EQ(krb5_unparse_name(ctx.get(), q.get(), &text), 0);
    EXPECT_STREQ(text, "bob@KEB.TEST");
    krb5_xfree(text);

    KrbPrincipal r(ctx.get());
    r = std::move(q);
    krb5_principal kept = r.release();
    EXPECT_FALSE(r);
    krb5_free_principal(ctx.get(), kept);

    KrbData d;
    ASSERT_EQ(krb5_data_copy(d.get(), "secret", 6), 0);
    EXPECT_EQ(d.size(), 6u);
    d.clear();
    EXPECT_EQ(d.size(), 0u);

    EXPECT_NE(krb_error_text(ctx.get(), KRB5_KDC_UNREACH), "");
}

TEST(HeimdalOwners, GssNameAndBuffer) {
    OM_uint32 minor;
    gss_buffer_desc in{9, const_cast<char *>("host@dc1z")};
    GssName name;
    ASSERT_EQ(gss_import_name(&minor, &in, GSS_C_NT_HOSTBASED_SERVICE, name.out()), GSS_S_COMPLETE);
    GssBuffer shown;
    shown.set_secret();
    ASSERT_EQ(gss_display_name(&minor, name.get(), shown.get(), nullptr), GSS_S_COMPLETE);
    EXPECT_EQ(std::string(static_cast<const char *>(shown.data()), shown.size()), "host@dc1z");
    GssName other(name.release());
    EXPECT_FALSE(name);
    EXPECT_TRUE(other);
}

}  // namespace
