// The KDC's salt suggestion (against a fake KDC on loopback) and
// string-to-key with an explicit salt.
#include "krb_fixture.h"  // first: Heimdal's ASN.1 codecs as C

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "keb/kebkrb5.h"
#include "krb5_additions.h"

namespace {

using namespace keb;
using namespace keb::test;

// DNS lookups are off so that the realm is reached only through the loopback port given here, and
// the short timeout keeps a test without an answer from hanging for long.
std::string config_for(uint16_t kdc_port) {
    return "[libdefaults]\n default_realm = R.TEST\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
           " use_fallback = false\n kdc_timeout = 1\n"
           "[realms]\n R.TEST = {\n  kdc = 127.0.0.1:" +
           std::to_string(kdc_port) + "\n }\n";
}

// The fake KDC uses this to tell the client's two requests apart: the first comes without an
// encrypted timestamp, the second with one.
bool has_padata(const Bytes &req, int type) {
    for (const auto &p : as_req_padata(req))
        if (p.first == type) return true;
    return false;
}

// The optional keeps a reply without any e-data apart from one whose e-data is present but yields
// no salt.
struct SaltCase {
    const char *name;
    std::optional<Bytes> failed_e_data;  // e-data of KDC_ERR_PREAUTH_FAILED
    const char *expected;                // nullptr: no salt
};

// The last salt in the failure reply wins, whatever its element type: S2 over S1 within one list,
// and B over A although B stands in the older ETYPE-INFO. The rows expecting null show that the
// salt "R.TESTalice", announced earlier with PREAUTH_REQUIRED, is not used as a fallback.
TEST(SaltSuggestion, LastAnnouncedSaltIsReturnedWithThePreauthFailure) {
    const auto aes = ETYPE_AES256_CTS_HMAC_SHA1_96;
    SaltCase cases[] = {
        {"etype-info",
         method_data({{KRB5_PADATA_ETYPE_INFO, etype_info({{aes, "S1"}, {aes, "S2"}})}}), "S2"},
        // Samba sends only ETYPE-INFO2 when the request lists AES types.
        {"etype-info2",
         method_data({{KRB5_PADATA_ETYPE_INFO2, etype_info2({{aes, "S1"}, {aes, "S2"}})}}), "S2"},
        {"both",
         method_data({{KRB5_PADATA_ETYPE_INFO2, etype_info2({{aes, "A"}})},
                      {KRB5_PADATA_ETYPE_INFO, etype_info({{aes, "B"}})}}),
         "B"},
        {"undecodable element skipped",
         method_data({{KRB5_PADATA_ETYPE_INFO2, Bytes{0x30, 0x80, 0x01}},
                      {KRB5_PADATA_ETYPE_INFO, etype_info({{aes, "C"}})}}),
         "C"},
        {"no salt in the entries", method_data({{KRB5_PADATA_PA_PAC_REQUEST, Bytes{0x30, 0x00}}}),
         nullptr},
        {"e-data not METHOD-DATA", Bytes{0x04, 0x01, 0x00}, nullptr},
        {"no e-data", std::nullopt, nullptr},
    };
    for (const SaltCase &c : cases) {
        SCOPED_TRACE(c.name);
        FakeUdpServer kdc([&c](const Bytes &req, size_t) {
            KebContext k;
            // The second request is refused whatever the timestamp was encrypted with, so the key
            // in the keytab never has to be right.
            if (has_padata(req, KRB5_PADATA_ENC_TIMESTAMP))
                return std::vector<Bytes>{kdc_error(k, KRB5KDC_ERR_PREAUTH_FAILED,
                                                    c.failed_e_data ? &*c.failed_e_data : nullptr)};
            // The first answer has to name both an encryption type with its salt and the timestamp
            // method, so that the client tries again with a timestamp and reaches the failure
            // under test.
            Bytes required =
                method_data({{KRB5_PADATA_ETYPE_INFO2,
                              etype_info2({{ETYPE_AES256_CTS_HMAC_SHA1_96, "R.TESTalice"}})},
                             {KRB5_PADATA_ENC_TIMESTAMP, Bytes{}}});
            return std::vector<Bytes>{kdc_error(k, KRB5KDC_ERR_PREAUTH_REQUIRED, &required)};
        });
        // The order matters: the server must exist before its port can go into the configuration,
        // and the configuration must be in place before the context that reads it is created.
        KrbConfig conf(config_for(kdc.port()));
        KebContext ctx;
        KrbPrincipal alice(ctx);
        ASSERT_EQ(krb5_parse_name(ctx, "alice@R.TEST", alice.out()), 0);
        KrbKeytab kt(ctx);
        ASSERT_EQ(krb5_kt_resolve(ctx, "MEMORY:salt-suggestion", kt.out()), 0);
        krb5_keytab_entry entry{};
        entry.principal = alice.get();
        entry.vno = 1;
        // The client needs some AES256 key to encrypt its timestamp; any password would do.
        ASSERT_EQ(krb5_string_to_key(ctx, ETYPE_AES256_CTS_HMAC_SHA1_96, "old", alice.get(),
                                     &entry.keyblock),
                  0);
        ASSERT_EQ(krb5_kt_add_entry(ctx, kt.get(), &entry), 0);
        // The keytab holds its own copy of the key. Only the key is freed here, because the
        // principal is borrowed from alice, which releases it itself.
        krb5_free_keyblock_contents(ctx, &entry.keyblock);

        KrbInitOpt opt(ctx);
        ASSERT_EQ(krb5_get_init_creds_opt_alloc(ctx, opt.out()), 0);
        // The closing KRB5_PADATA_NONE is counted in the length of 3 passed below.
        const krb5_preauthtype list[] = {KRB5_PADATA_ENC_TIMESTAMP, KRB5_PADATA_PA_PAC_REQUEST,
                                         KRB5_PADATA_NONE};
        ASSERT_EQ(keb_krb5_get_init_creds_opt_set_preauth_list(ctx, opt.get(), list, 3), 0);
        // An impossible non-null pointer makes the rows without a salt prove that the function
        // stores null itself.
        char *salt = reinterpret_cast<char *>(1);
        KrbCreds creds(ctx);
        // Finding a salt does not turn the failure into success: the KDC's error is returned and
        // the salt is handed over beside it.
        EXPECT_EQ(keb_krb5_get_init_creds_keytab_suggest_pw_salt(
                      ctx, creds.get(), alice.get(), kt.get(), 0, nullptr, opt.get(), &salt),
                  KRB5KDC_ERR_PREAUTH_FAILED);
        if (c.expected) {
            ASSERT_NE(salt, nullptr);
            EXPECT_STREQ(salt, c.expected);
        } else {
            EXPECT_EQ(salt, nullptr);
        }
        // The salt belongs to the caller; for the rows without one this frees null, which does
        // nothing.
        free(salt);
    }
}

// No KDC is configured, as keys are derived locally. Each encryption type is compared with what
// Kerberos computes itself, first for the default salt and then for a different one.
TEST(SaltedKeys, ExplicitSaltGivesTheKeysOfThatSalt) {
    KrbConfig conf("[libdefaults]\n default_realm = R.TEST\n");
    KebContext ctx;
    KrbPrincipal alice(ctx);
    ASSERT_EQ(krb5_parse_name(ctx, "alice@R.TEST", alice.out()), 0);
    const char *pw = "Secret.Pw1";
    for (krb5_enctype e :
         {ETYPE_AES256_CTS_HMAC_SHA1_96, ETYPE_AES128_CTS_HMAC_SHA1_96, ETYPE_ARCFOUR_HMAC_MD5}) {
        SCOPED_TRACE(e);
        // The principal's default salt, given as a string, gives its own keys.
        KrbKeyblock expected(ctx), got(ctx), other(ctx), via_data(ctx);
        ASSERT_EQ(krb5_string_to_key(ctx, e, pw, alice.get(), expected.get()), 0);
        ASSERT_EQ(keb_krb5_string_to_key_use_pwsalt(ctx, e, pw, "R.TESTalice", got.get()), 0);
        ASSERT_EQ(got->keytype, expected->keytype);
        // Equal lengths have to be established first, or the memcmp below could read past the end
        // of the shorter key.
        ASSERT_EQ(got->keyvalue.length, expected->keyvalue.length);
        EXPECT_EQ(memcmp(got->keyvalue.data, expected->keyvalue.data, got->keyvalue.length), 0);

        // Another salt (a computer account's, say) gives other AES keys.
        krb5_data pwd{strlen(pw), const_cast<char *>(pw)};
        ASSERT_EQ(keb_krb5_string_to_key_data_use_pwsalt(ctx, e, pwd, "R.TESThostweb1.r.test",
                                                         other.get()),
                  0);
        krb5_salt s{KRB5_PW_SALT,
                    {strlen("R.TESThostweb1.r.test"), const_cast<char *>("R.TESThostweb1.r.test")}};
        // Kerberos' own function for explicit salts supplies the reference, so the key is shown to
        // be the right one for this salt and not merely a different one.
        ASSERT_EQ(krb5_string_to_key_data_salt(ctx, e, pwd, s, via_data.get()), 0);
        EXPECT_EQ(memcmp(other->keyvalue.data, via_data->keyvalue.data, other->keyvalue.length), 0);
        bool differs =
            memcmp(other->keyvalue.data, expected->keyvalue.data, other->keyvalue.length) != 0;
        // Both directions are checked: the AES keys must differ between the two salts, and the RC4
        // keys must be identical.
        EXPECT_EQ(differs, e != ETYPE_ARCFOUR_HMAC_MD5);  // RC4 keys take no salt
    }
}

}  // namespace
