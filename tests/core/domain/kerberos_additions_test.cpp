// The Kerberos additions against the test domain's Samba AD DC: setting a
// password with the set-password protocol, the KDC's salt suggestion, and
// the order in which preloaded, configured and DNS hosts are used.
#include "krb_fixture.h"  // first: Heimdal's ASN.1 codecs as C

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "domain.h"
#include "keb/keb.h"
#include "keb/kebkrb5.h"
#include "keb_internal/clock.h"

namespace {

using namespace keb;
using namespace keb::test;

// Checks ticket, password-change and host-lookup calls by running them against a live domain
// controller. The helpers in the fixture create accounts, write a krb5 configuration and obtain a
// ticket; a test then makes the call under test and confirms the effect independently, through a
// separate kinit, a returned host list or an exported keytab. Contexts, principals and caches are
// local to each test, while accounts persist in the domain, so create_user resets them first. The
// list below asks for an encrypted timestamp and the PAC, and its closing KRB5_PADATA_NONE counts
// as an entry, hence the length 3 passed with it.
const krb5_preauthtype kPreauth[] = {KRB5_PADATA_ENC_TIMESTAMP, KRB5_PADATA_PA_PAC_REQUEST,
                                     KRB5_PADATA_NONE};

class KerberosDomainTest : public DomainTest {
protected:
    // An initial ticket for `who` stored in a fresh memory cache.
    krb5_error_code tgt(krb5_context ctx, const std::string &who, const std::string &password,
                        KrbCcache &cc) {
        // Static, so the number keeps rising across tests: the first ticket goes to
        // MEMORY:keb-domain-0, the next to MEMORY:keb-domain-1. Memory caches are found by name
        // throughout the process, and a reused name could reach an earlier test's cache.
        static int n = 0;
        KrbPrincipal p(ctx);
        krb5_error_code ret = krb5_parse_name(ctx, who.c_str(), p.out());
        if (ret) return ret;
        KrbInitOpt opt(ctx);
        if ((ret = krb5_get_init_creds_opt_alloc(ctx, opt.out()))) return ret;
        if ((ret = keb_krb5_get_init_creds_opt_set_preauth_list(ctx, opt.get(), kPreauth, 3)))
            return ret;
        // The exchange comes before the cache is resolved, so a refused password returns with cc
        // still unset and uses up no cache number.
        KrbCreds creds(ctx);
        ret = krb5_get_init_creds_password(ctx, creds.get(), p.get(), password.c_str(), nullptr,
                                           nullptr, 0, nullptr, opt.get());
        if (ret) return ret;
        std::string name = "MEMORY:keb-domain-" + std::to_string(n++);
        if ((ret = krb5_cc_resolve(ctx, name.c_str(), cc.out()))) return ret;
        // Initializing empties the cache and records its owner, so it has to come before the
        // credential is stored.
        if ((ret = krb5_cc_initialize(ctx, cc.get(), p.get()))) return ret;
        return krb5_cc_store_cred(ctx, cc.get(), creds.get());
    }

    void create_user(const std::string &name, const std::string &password) {
        // The result is ignored because the account may not exist yet. Deleting first means a
        // repeated run starts again from the given password instead of one an earlier run set.
        domain().samba_tool("user delete " + name);
        auto r = domain().samba_tool("user create " + name + " " + shell_quote(password));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // realm_block is pasted directly before the closing brace, so it must be empty or consist of
    // whole lines ending in a newline. The short kdc_timeout limits how long a dead host can hold
    // up a test.
    std::string config(const std::string &realm_block, bool dns) {
        return "[libdefaults]\n default_realm = " + domain().realm +
               "\n dns_lookup_kdc = " + (dns ? "true" : "false") +
               "\n dns_lookup_realm = false\n use_fallback = false\n kdc_timeout = 2\n" +
               "[realms]\n " + domain().realm + " = {\n" + realm_block + " }\n";
    }
};

TEST_F(KerberosDomainTest, AdministratorSetsAUsersPassword) {
    const auto &d = domain();
    create_user("setpwuser", "Initial-Pass.1");
    KebContext ctx;
    KrbCcache admin(ctx);
    ASSERT_EQ(tgt(ctx, d.admin_user + "@" + d.realm, d.admin_password, admin), 0);
    KrbPrincipal target(ctx);
    ASSERT_EQ(krb5_parse_name(ctx, ("setpwuser@" + d.realm).c_str(), target.out()), 0);

    // Starts at -1 so that a call which never fills it in cannot pass for the server's success
    // code 0.
    int code = -1;
    KrbData code_text, text;
    int64_t start = monotonic_ms();
    // Two results come back: the return value tells whether the exchange worked, and code holds
    // the server's verdict on the password.
    ASSERT_EQ(keb_krb5_set_password(ctx, admin.get(), "Changed-Pass.2", target.get(), &code,
                                    code_text.get(), text.get()),
              0)
        << krb_message(ctx, 0);
    // The duration is only printed; no limit is enforced.
    std::printf("[ timing ] one password set: %lld ms\n", (long long)(monotonic_ms() - start));
    EXPECT_EQ(code, 0) << std::string(static_cast<const char *>(text.data()), text.size());

    // Both directions are needed: the new password must work and the old one must stop working.
    EXPECT_EQ(d.kinit("setpwuser@" + d.realm, "Changed-Pass.2", "MEMORY:new").status, 0);
    EXPECT_NE(d.kinit("setpwuser@" + d.realm, "Initial-Pass.1", "MEMORY:old").status, 0);
    // krb5_cc_destroy frees the handle as well as the contents, so ownership is released first;
    // otherwise the owner would close the handle a second time.
    krb5_cc_destroy(ctx, admin.release());
}

TEST_F(KerberosDomainTest, PolicyViolationIsASoftErrorWithTheServersText) {
    const auto &d = domain();
    create_user("setpwweak", "Initial-Pass.1");
    KebContext ctx;
    KrbCcache admin(ctx);
    ASSERT_EQ(tgt(ctx, d.admin_user + "@" + d.realm, d.admin_password, admin), 0);
    KrbPrincipal target(ctx);
    ASSERT_EQ(krb5_parse_name(ctx, ("setpwweak@" + d.realm).c_str(), target.out()), 0);
    int code = -1;
    KrbData code_text, text;
    // Still returns 0 for a refused password, because the server did answer; the refusal appears
    // in code alone.
    ASSERT_EQ(keb_krb5_set_password(ctx, admin.get(), "a", target.get(), &code, code_text.get(),
                                    text.get()),
              0);
    EXPECT_EQ(code, KEB_KPASSWD_SOFTERROR);
    EXPECT_EQ(libkeb_setpw_result_to_keb_err_code(code), EFAULT);
    EXPECT_GT(text.size(), 0u);  // the server says what the policy wants
    // The initial password still works, so the refusal left the account unchanged.
    EXPECT_EQ(d.kinit("setpwweak@" + d.realm, "Initial-Pass.1", "MEMORY:weak").status, 0);
    krb5_cc_destroy(ctx, admin.release());
}

TEST_F(KerberosDomainTest, NoReachablePasswordServerIsUnreachable) {
    const auto &d = domain();
    // Port 9 of the DC: nothing listens there, the DC refuses at once.
    KrbConfig conf(
        config("  kdc = " + d.dc_ip + "\n  kpasswd_server = " + d.dc_ip + ":9\n", false));
    // Created after conf, since a krb5 context reads its configuration when it is initialized.
    KebContext ctx;
    KrbCcache admin(ctx);
    // Must succeed: the KDC entry is good, which pins the later failure on the password server.
    ASSERT_EQ(tgt(ctx, d.admin_user + "@" + d.realm, d.admin_password, admin), 0);
    KrbPrincipal target(ctx);
    // The shared account alice can be the target because the request reaches no server and her
    // password stays as it is.
    ASSERT_EQ(krb5_parse_name(ctx, ("alice@" + d.realm).c_str(), target.out()), 0);
    int code = -1;
    krb5_error_code ret = keb_krb5_set_password(ctx, admin.get(), "Never-Set.3", target.get(),
                                                &code, nullptr, nullptr);
    EXPECT_EQ(ret, KRB5_KDC_UNREACH);
    EXPECT_EQ(krb5_err_code_to_keb_err_code(ret), ENETUNREACH);
    EXPECT_EQ(krb_message(ctx, ret), "unable to reach any changepw server  in realm " + d.realm);
    krb5_cc_destroy(ctx, admin.release());
}

TEST_F(KerberosDomainTest, PreloadedKdcListWithADeadFirstHostReachesTheDc) {
    const auto &d = domain();
    uint16_t dead = closed_udp_port();
    // The configuration's only KDC is dead too: only the preloaded DC answers.
    KrbConfig conf(config("  kdc = 127.0.0.1:" + std::to_string(dead) + "\n", false));
    KebContext ctx;
    ASSERT_EQ(keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, d.realm.c_str(), "127.0.0.1", "udp", dead),
              0);
    ASSERT_EQ(
        keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, d.realm.c_str(), d.dc_host.c_str(), "udp", 88), 0);
    KrbCcache cc(ctx);
    EXPECT_EQ(tgt(ctx, std::string(kAlice.sam) + "@" + d.realm, kAlice.password, cc), 0);
    // A failed tgt is only an EXPECT, so control can arrive here with no cache resolved.
    if (cc) krb5_cc_destroy(ctx, cc.release());
}

TEST_F(KerberosDomainTest, HostOrderIsAddedThenConfiguredThenDns) {
    const auto &d = domain();
    std::vector<std::string> got;
    // Clears got before asking, so a failed lookup leaves an empty list and not the names from the
    // previous block.
    auto names = [&](krb5_context ctx) {
        got.clear();
        char **hosts = nullptr;
        if (keb_krb5_get_krbhst_names(ctx, d.realm.c_str(), KEB_KRBHST_KDC, &hosts) != 0) return;
        for (char **p = hosts; *p; ++p) got.emplace_back(*p);
        krb5_free_krbhst(ctx, hosts);
    };
    {
        KrbConfig conf(config("  kdc = configured." + d.dns_domain + "\n", true));
        KebContext ctx;
        ASSERT_EQ(
            keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, d.realm.c_str(), "added.example", "tcp", 88),
            0);
        names(ctx);
        // The exact match also shows that a configured KDC keeps DNS out of the list, although
        // dns_lookup_kdc is on. A host added as tcp carries the prefix "tcp/"; one added as udp,
        // as below, is listed bare.
        EXPECT_EQ(got,
                  (std::vector<std::string>{"tcp/added.example", "configured." + d.dns_domain}));
    }
    {
        // No KDC in the configuration: DNS SRV records come after the added.
        KrbConfig conf(config("", true));
        KebContext ctx;
        ASSERT_EQ(
            keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, d.realm.c_str(), "added.example", "udp", 88),
            0);
        names(ctx);
        // Guards the index below and requires at least one host besides the added one.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0], "added.example");
        bool dc_from_dns = false;
        // Starts after the added host and accepts the DC at any later position, matching by
        // substring because an entry may hold more than the bare name.
        for (size_t i = 1; i < got.size(); ++i)
            dc_from_dns = dc_from_dns || got[i].find(d.dc_host) != std::string::npos;
        EXPECT_TRUE(dc_from_dns) << got.size();
    }
}

// Keys derived from the password with the salt the KDC suggests are the keys
// Samba stores (its exported keytabs are fixtures).
TEST_F(KerberosDomainTest, SuggestedSaltGivesTheKeysSambaStores) {
    const auto &d = domain();
    struct Case {
        std::string principal, password, keytab;
    } cases[] = {
        {std::string(kAlice.sam) + "@" + d.realm, kAlice.password, "alice.keytab"},
        // A computer's salt is not its principal's default salt.
        {std::string(kFixHostSam) + "@" + d.realm, kFixHostPassword, "fixhost.keytab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.principal);
        KebContext ctx;
        KrbPrincipal who(ctx);
        ASSERT_EQ(krb5_parse_name(ctx, c.principal.c_str(), who.out()), 0);
        // A keytab with the right password but a wrong salt: the KDC refuses
        // the pre-authentication and says which salt it wants.
        KrbKeytab wrong(ctx);
        ASSERT_EQ(krb5_kt_resolve(ctx, ("MEMORY:wrong-salt-" + c.keytab).c_str(), wrong.out()), 0);
        krb5_keytab_entry entry{};
        // Borrowed from who, which still owns it. That is why only the key is freed after the
        // entry is added: freeing the whole entry would release the principal twice.
        entry.principal = who.get();
        entry.vno = 1;
        ASSERT_EQ(
            keb_krb5_string_to_key_use_pwsalt(ctx, ETYPE_AES256_CTS_HMAC_SHA1_96,
                                              c.password.c_str(), "NOT.THE.SALT", &entry.keyblock),
            0);
        ASSERT_EQ(krb5_kt_add_entry(ctx, wrong.get(), &entry), 0);
        krb5_free_keyblock_contents(ctx, &entry.keyblock);
        KrbInitOpt opt(ctx);
        ASSERT_EQ(krb5_get_init_creds_opt_alloc(ctx, opt.out()), 0);
        ASSERT_EQ(keb_krb5_get_init_creds_opt_set_preauth_list(ctx, opt.get(), kPreauth, 3), 0);
        char *salt = nullptr;
        // The call is expected to fail and still deliver a salt, so both the error and the output
        // are checked. No credentials are wanted, hence the null first argument.
        EXPECT_EQ(keb_krb5_get_init_creds_keytab_suggest_pw_salt(
                      ctx, nullptr, who.get(), wrong.get(), 0, nullptr, opt.get(), &salt),
                  KRB5KDC_ERR_PREAUTH_FAILED);
        ASSERT_NE(salt, nullptr);
        // Copied and freed at once, so an assertion that leaves the test further down cannot leak
        // it.
        std::string suggested = salt;
        free(salt);

        KrbKeytab samba(ctx);
        ASSERT_EQ(krb5_kt_resolve(ctx, ("FILE:" + d.fixture(c.keytab)).c_str(), samba.out()), 0);
        // One suggested salt has to serve both key types, though the wrong keytab held only an
        // AES-256 key.
        for (krb5_enctype e : {ETYPE_AES256_CTS_HMAC_SHA1_96, ETYPE_AES128_CTS_HMAC_SHA1_96}) {
            SCOPED_TRACE(e);
            krb5_keytab_entry stored{};
            // Version 0 asks for the highest key version stored, so the test does not depend on
            // the fixture's version number.
            ASSERT_EQ(krb5_kt_get_entry(ctx, samba.get(), who.get(), 0, e, &stored), 0);
            KrbKeyblock derived(ctx);
            ASSERT_EQ(keb_krb5_string_to_key_use_pwsalt(ctx, e, c.password.c_str(),
                                                        suggested.c_str(), derived.get()),
                      0);
            // Equal lengths are asserted first because memcmp reads that many bytes from both
            // keys.
            ASSERT_EQ(derived->keyvalue.length, stored.keyblock.keyvalue.length);
            EXPECT_EQ(memcmp(derived->keyvalue.data, stored.keyblock.keyvalue.data,
                             derived->keyvalue.length),
                      0)
                << "salt " << suggested;
            // Unlike entry above, stored owns its principal and key, so the whole entry is freed.
            krb5_kt_free_entry(ctx, &stored);
        }
    }
}

}  // namespace
