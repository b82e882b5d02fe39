// Product defaults, preloaded host lists and the PAC request, against Heimdal
// itself and a fake KDC on loopback.
#include "krb_fixture.h"  // first: Heimdal's ASN.1 codecs as C

#include <gtest/gtest.h>
#include <stdlib.h>

#include "keb/kebkrb5.h"

namespace {

using namespace keb;
using namespace keb::test;

// Asks Heimdal's public lookup, so the result shows what the library itself would contact. A
// failed lookup becomes an empty list.
std::vector<std::string> krbhst(krb5_context ctx, const char *realm) {
    std::vector<std::string> out;
    char *r = const_cast<char *>(realm);
    char **hosts = nullptr;
    if (krb5_get_krbhst(ctx, &r, &hosts) != 0) return out;
    for (char **p = hosts; *p; ++p) out.emplace_back(*p);
    krb5_free_krbhst(ctx, hosts);
    return out;
}

// The same through libkeb's named lookup. The list ends with a null pointer and is freed by
// Heimdal's own function, so libkeb has to build it in the form that function expects.
std::vector<std::string> names(krb5_context ctx, const char *realm, unsigned type) {
    std::vector<std::string> out;
    char **hosts = nullptr;
    if (keb_krb5_get_krbhst_names(ctx, realm, type, &hosts) != 0) return out;
    for (char **p = hosts; *p; ++p) out.emplace_back(*p);
    krb5_free_krbhst(ctx, hosts);
    return out;
}

// No DNS and no kerberos.<realm> guesses: unit tests stay off the network.
const char *kBaseConfig =
    "[libdefaults]\n"
    " default_realm = R.TEST\n"
    " dns_lookup_kdc = false\n"
    " dns_lookup_realm = false\n"
    " srv_lookup = false\n"
    " use_fallback = false\n"
    " kdc_timeout = 1\n";

TEST(KrbDefaults, DefaultKeytabNameFallsBackToTheProducts) {
    // The rows go up in precedence: the product's name when nothing is set, then the
    // configuration's name, then KRB5_KTNAME, which wins even when the configuration has one.
    struct Case {
        const char *config_line;
        const char *ktname_env;
        const char *expected;
    } cases[] = {
        {"", nullptr, "ANY:FILE:/etc/opt/keb/krb5.keytab"},
        {" default_keytab_name = /etc/opt/keb/host.keytab\n", nullptr, "/etc/opt/keb/host.keytab"},
        {" default_keytab_name = /etc/opt/keb/host.keytab\n", "FILE:/tmp/env.keytab",
         "FILE:/tmp/env.keytab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // The extra line lands in [libdefaults], because kBaseConfig opens that section and ends
        // inside it. Tests that need other settings append a new section header first.
        KrbConfig conf(std::string(kBaseConfig) + c.config_line);
        // The variable is removed when a row has none, so that neither the previous row nor the
        // caller's environment decides the result.
        if (c.ktname_env)
            setenv("KRB5_KTNAME", c.ktname_env, 1);
        else
            unsetenv("KRB5_KTNAME");
        KebContext ctx;
        char name[256];
        ASSERT_EQ(keb_krb5_kt_default_name(ctx, name, sizeof name), 0);
        EXPECT_STREQ(name, c.expected);
        // Heimdal 7.8 refuses a name with a krb4 part: ours must resolve.
        KrbKeytab kt(ctx);
        EXPECT_EQ(keb_krb5_kt_default(ctx, kt.out()), 0);
        // Five bytes are too few for any of the expected names. The call has to report that
        // instead of handing back a shortened name.
        EXPECT_EQ(keb_krb5_kt_default_name(ctx, name, 5), KRB5_CONFIG_NOTENUFSPACE);
    }
    // The environment belongs to the whole process, so a value left here would change the default
    // keytab for later tests.
    unsetenv("KRB5_KTNAME");
}

TEST(KrbDefaults, LibraryDefaultConfigurationIsKebConf) {
    // Every krb5_init_context of the process, the GSS-API mechanism's too,
    // reads keb.conf once libkeb is loaded (KRB5_CONFIG aside).
    keb_krb5_set_defaults();
    EXPECT_STREQ(krb5_config_file, KEB_KRB5_CONFIG_FILE);
    KrbConfig conf(kBaseConfig);
    KebContext ctx;
    // kBaseConfig sets no clock skew, so this is Heimdal's default of 300 seconds.
    EXPECT_EQ(krb5_get_max_time_skew(ctx), 300);
}

TEST(KrbDefaults, HostRealmsAreUpperCased) {
    // The mapping names the realm in lower case on purpose, so the upper case in the result can
    // only come from libkeb.
    KrbConfig conf(std::string(kBaseConfig) + "[domain_realm]\n .example.com = example.com\n");
    KebContext ctx;
    krb5_realm *realms = nullptr;
    ASSERT_EQ(keb_krb5_get_host_realm(ctx, "web1.example.com", &realms), 0);
    EXPECT_STREQ(realms[0], "EXAMPLE.COM");
    krb5_realm *copy = nullptr;
    // The source is a null-terminated list of string literals, which must not be written to. The
    // upper-cased names therefore have to go into a separate list, which the caller frees.
    krb5_realm lower[] = {const_cast<char *>("r.test"), nullptr};
    ASSERT_EQ(keb_krb5_copy_host_realm(ctx, lower, &copy), 0);
    EXPECT_STREQ(copy[0], "R.TEST");
    krb5_free_host_realm(ctx, copy);
    krb5_free_host_realm(ctx, realms);
}

class KrbHostList : public ::testing::Test {
protected:
    // The configuration has to be in place before a test body creates its contexts, which read it.
    // As a fixture member it is built first and outlives them. The second KDC has a port of its
    // own so that tests can see whether ports are kept.
    KrbConfig conf{std::string(kBaseConfig) +
                   "[realms]\n R.TEST = {\n  kdc = cfg1.r.test\n  kdc = cfg2.r.test:8888\n"
                   "  kpasswd_server = cfgpw.r.test\n }\n"};
};

TEST_F(KrbHostList, AddedHostsComeFirstInOrderForAnyCaseOfTheRealm) {
    KebContext ctx;
    ASSERT_EQ(keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, "R.TEST", "127.0.0.2", "udp", 88), 0);
    ASSERT_EQ(keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, "r.test", "127.0.0.3", "udp", 1088), 0);

    // Heimdal's own lookup: located hosts come as addresses, UDP and TCP.
    std::vector<std::string> hosts = krbhst(ctx, "r.test");
    // Each added host appears twice, for UDP and for TCP, so the first fills places 0 and 1 and
    // the second 2 and 3. The configuration knows only the upper-case realm, so no more than these
    // four are required here.
    ASSERT_GE(hosts.size(), 4u);
    EXPECT_EQ(hosts[0], "127.0.0.2");
    EXPECT_EQ(hosts[2], "127.0.0.3");  // Heimdal shows a located host without its port
    hosts = krbhst(ctx, "R.TEST");
    // With the realm as configured, the two configured KDCs follow the four added entries, which
    // makes six.
    ASSERT_EQ(hosts.size(), 6u);
    EXPECT_EQ(hosts[0], "127.0.0.2");
    EXPECT_EQ(hosts[4], "cfg1.r.test");
    EXPECT_EQ(hosts[5], "cfg2.r.test:8888");

    // The named form keeps names and protocols as added.
    ASSERT_EQ(keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, "R.TEST", "dc1.r.test", "TCP", 88), 0);
    // The default port is left out and others are shown, so 88 disappears while 1088 stays. UDP is
    // not marked, and TCP becomes a lower-case prefix although it was added in capitals.
    EXPECT_EQ(names(ctx, "R.TEST", KEB_KRBHST_KDC),
              (std::vector<std::string>{"127.0.0.2", "127.0.0.3:1088", "tcp/dc1.r.test",
                                        "cfg1.r.test", "cfg2.r.test:8888"}));
}

TEST_F(KrbHostList, ListsBelongToTheirContextAndType) {
    // Two contexts under one configuration: a host added to the first must not show up in the
    // second, nor under another type in the first.
    KebContext a, b;
    ASSERT_EQ(keb_krb5_krbhst_add(a, KEB_KRBHST_CHANGEPW, "R.TEST", "pw1.r.test", "udp", 464), 0);
    EXPECT_EQ(names(a, "R.TEST", KEB_KRBHST_CHANGEPW),
              (std::vector<std::string>{"pw1.r.test", "cfgpw.r.test"}));
    EXPECT_EQ(names(a, "R.TEST", KEB_KRBHST_KDC),
              (std::vector<std::string>{"cfg1.r.test", "cfg2.r.test:8888"}));
    EXPECT_EQ(names(b, "R.TEST", KEB_KRBHST_CHANGEPW), (std::vector<std::string>{"cfgpw.r.test"}));
    // Clearing drops only the added hosts. The configured password server is still listed
    // afterwards.
    keb_krb5_krbhst_clear(a);
    EXPECT_EQ(names(a, "R.TEST", KEB_KRBHST_CHANGEPW), (std::vector<std::string>{"cfgpw.r.test"}));
    char **none = nullptr;
    // The realm has neither added nor configured hosts, and kBaseConfig turns DNS and guessed
    // names off, so nothing is found. The output pointer must still be null after the failure.
    EXPECT_EQ(keb_krb5_get_krbhst_names(a, "OTHER.TEST", KEB_KRBHST_KDC, &none), KRB5_KDC_UNREACH);
    EXPECT_EQ(none, nullptr);
}

TEST_F(KrbHostList, GssMechanismContextSeesTheDesignatedContextsHosts) {
    KebContext ours, other;
    ASSERT_EQ(keb_krb5_krbhst_add(ours, KEB_KRBHST_KDC, "R.TEST", "127.0.0.7", "udp", 88), 0);
    // A context libkeb did not make stands for the mechanism's own.
    krb5_context foreign = nullptr;
    ASSERT_EQ(krb5_init_context(&foreign), 0);
    UniqueKrbContext owner(foreign);
    // Shows the state before the designation. The foreign context already exists by then, so the
    // later change proves that the hosts are looked up at each query and not fixed when the
    // context is made.
    EXPECT_EQ(krbhst(foreign, "R.TEST").front(), "cfg1.r.test");
    ASSERT_EQ(keb_gssapi_krb5_init_context(ours), 0);
    EXPECT_EQ(krbhst(foreign, "R.TEST").front(), "127.0.0.7");
    // A context made by libkeb keeps to its own list even while another one is designated.
    EXPECT_EQ(krbhst(other, "R.TEST").front(), "cfg1.r.test");
    // Passing null withdraws the designation. It reaches beyond the designated context, so it must
    // not outlast ours, which is destroyed at the end of this test.
    ASSERT_EQ(keb_gssapi_krb5_init_context(nullptr), 0);
    EXPECT_EQ(krbhst(foreign, "R.TEST").front(), "cfg1.r.test");
}

TEST_F(KrbHostList, RefusesBadEntries) {
    KebContext ctx;
    // Each row has one bad field. A wrong type gives ENOTTY and a message with the number, other
    // bad values give EINVAL. Ports 0 and 65536 lie just outside the valid range of 1 to 65535.
    struct Case {
        unsigned type;
        const char *realm, *host, *proto;
        unsigned port;
        krb5_error_code code;
        const char *message;
    } cases[] = {
        {5, "R.TEST", "h", "udp", 88, ENOTTY, "unknown krbhst type (5)"},
        {0, "R.TEST", "h", "udp", 88, ENOTTY, "unknown krbhst type (0)"},
        {1, "", "h", "udp", 88, EINVAL, nullptr},
        {1, "R.TEST", "", "udp", 88, EINVAL, nullptr},
        {1, "R.TEST", "h", "sctp", 88, EINVAL, nullptr},
        {1, "R.TEST", "h", "udp", 0, EINVAL, nullptr},
        {1, "R.TEST", "h", "udp", 65536, EINVAL, nullptr},
        {1, "R.TEST", "h x", "udp", 88, EINVAL, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.host + " " + c.proto);
        krb5_error_code ret = keb_krb5_krbhst_add(ctx, c.type, c.realm, c.host, c.proto, c.port);
        EXPECT_EQ(ret, c.code);
        // A null message in a row means that its text is not checked.
        if (c.message) {
            EXPECT_EQ(krb_message(ctx, ret), c.message);
        }
    }
    // All rows used the same context, so this single check shows that no refused entry was kept.
    EXPECT_EQ(names(ctx, "R.TEST", KEB_KRBHST_KDC),
              (std::vector<std::string>{"cfg1.r.test", "cfg2.r.test:8888"}));
}

// ------------------------------------------------------- against a fake KDC

const Bytes kPacRequestTrue = {0x30, 0x05, 0xA0, 0x03, 0x01, 0x01, 0xFF};

class FakeKdcTest : public ::testing::Test {
protected:
    // A KDC that knows nobody: each request gets KDC_ERR_C_PRINCIPAL_UNKNOWN.
    static FakeUdpServer::Handler refusing() {
        // The handler makes a context of its own for each reply and captures nothing from the
        // test. The error it sends ends the exchange, so the KDC needs no keys or accounts.
        return [](const Bytes &, size_t) {
            KebContext c;
            return std::vector<Bytes>{kdc_error(c, KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN, nullptr)};
        };
    }

    // Runs one initial request for a fixed principal. The length counts the closing
    // KRB5_PADATA_NONE, so a list of two types is passed as 3. The options come from
    // krb5_get_init_creds_opt_alloc because others cannot carry the PAC request.
    krb5_error_code get_tgt(krb5_context ctx, const krb5_preauthtype *list, int len) {
        KrbPrincipal alice(ctx);
        EXPECT_EQ(krb5_parse_name(ctx, "alice@R.TEST", alice.out()), 0);
        KrbInitOpt opt(ctx);
        EXPECT_EQ(krb5_get_init_creds_opt_alloc(ctx, opt.out()), 0);
        krb5_error_code ret =
            keb_krb5_get_init_creds_opt_set_preauth_list(ctx, opt.get(), list, len);
        // A refused list ends the attempt before any request is made, and the caller sees the
        // refusal rather than a KDC's answer.
        if (ret) return ret;
        KrbCreds creds(ctx);
        return krb5_get_init_creds_password(ctx, creds.get(), alice.get(), "pw", nullptr, nullptr,
                                            0, nullptr, opt.get());
    }
};

TEST_F(FakeKdcTest, InitialRequestCarriesThePacRequest) {
    FakeUdpServer kdc(refusing());
    // The configured KDC is a closed port, so an answer can only come from the one added to the
    // context below.
    KrbConfig conf(std::string(kBaseConfig) + "[realms]\n R.TEST = {\n  kdc = 127.0.0.1:" +
                   std::to_string(closed_udp_port()) + "\n }\n");
    KebContext ctx;
    ASSERT_EQ(keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, "R.TEST", "127.0.0.1", "udp", kdc.port()),
              0);
    const krb5_preauthtype list[] = {KRB5_PADATA_ENC_TIMESTAMP, KRB5_PADATA_PA_PAC_REQUEST,
                                     KRB5_PADATA_NONE};
    EXPECT_EQ(get_tgt(ctx, list, 3), KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN);
    // This check is fatal because the first arrival is read right after it.
    ASSERT_GE(kdc.count(), 1u);
    auto padata = as_req_padata(kdc.arrivals()[0].bytes);
    // Without the flag the loop would pass when the request carries no PAC element at all, since
    // the comparison inside would not run.
    bool found = false;
    for (const auto &[type, value] : padata)
        if (type == KRB5_PADATA_PA_PAC_REQUEST) {
            found = true;
            EXPECT_EQ(value, kPacRequestTrue);
        }
    EXPECT_TRUE(found);
}

TEST_F(FakeKdcTest, UnsupportedPreauthTypeFailsBeforeAnythingIsSent) {
    FakeUdpServer kdc(refusing());
    // Here the configured KDC is a live server, so a request sent in spite of the refusal would be
    // counted.
    KrbConfig conf(std::string(kBaseConfig) + "[realms]\n R.TEST = {\n  kdc = 127.0.0.1:" +
                   std::to_string(kdc.port()) + "\n }\n");
    KebContext ctx;
    const krb5_preauthtype list[] = {KRB5_PADATA_ENC_TIMESTAMP, KRB5_PADATA_ETYPE_INFO,
                                     KRB5_PADATA_NONE};
    krb5_error_code ret = get_tgt(ctx, list, 3);
    EXPECT_EQ(ret, KRB5_PREAUTH_BAD_TYPE);
    // The message gives the number of the refused type, and KRB5_PADATA_ETYPE_INFO is 11. The
    // valid type ahead of it in the list does not save the call.
    EXPECT_EQ(krb_message(ctx, ret), "pre-auth type 11 not supported");
    EXPECT_EQ(kdc.count(), 0u);

    // Options made without krb5_get_init_creds_opt_alloc cannot carry the PAC
    // request; Heimdal says so rather than silently dropping it.
    krb5_get_init_creds_opt plain;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    krb5_get_init_creds_opt_init(&plain);
#pragma GCC diagnostic pop
    // This list has no closing KRB5_PADATA_NONE, so the length of 1 alone says where it ends.
    const krb5_preauthtype pac[] = {KRB5_PADATA_PA_PAC_REQUEST};
    EXPECT_EQ(keb_krb5_get_init_creds_opt_set_preauth_list(ctx, &plain, pac, 1), EINVAL);
}

TEST_F(FakeKdcTest, PreloadedKdcsAreAskedInOrderBeforeTheConfigurations) {
    // (A KDC that stays silent is left out: Heimdal 7.8 leaks the request it
    // keeps for one when another answers.)
    FakeUdpServer added(refusing());
    FakeUdpServer configured(refusing());
    KrbConfig conf(std::string(kBaseConfig) + "[realms]\n R.TEST = {\n  kdc = 127.0.0.1:" +
                   std::to_string(configured.port()) + "\n }\n");
    KebContext ctx;
    // The first added KDC is a closed port and the second one answers, so the client has to move
    // on within the added hosts before it may turn to the configured one.
    ASSERT_EQ(
        keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, "R.TEST", "127.0.0.1", "udp", closed_udp_port()),
        0);
    ASSERT_EQ(keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, "R.TEST", "127.0.0.1", "udp", added.port()),
              0);
    const krb5_preauthtype list[] = {KRB5_PADATA_ENC_TIMESTAMP, KRB5_PADATA_PA_PAC_REQUEST,
                                     KRB5_PADATA_NONE};
    EXPECT_EQ(get_tgt(ctx, list, 3), KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN);
    // At least one, because the client may send its request more than once. The zero for the
    // configured server is exact: it must not be asked while an added KDC answers.
    EXPECT_GE(added.count(), 1u);
    EXPECT_EQ(configured.count(), 0u);
}

TEST_F(FakeKdcTest, DeadPreloadedKdcsFallBackToTheConfigurations) {
    FakeUdpServer configured(refusing());
    KrbConfig conf(std::string(kBaseConfig) + "[realms]\n R.TEST = {\n  kdc = 127.0.0.1:" +
                   std::to_string(configured.port()) + "\n }\n");
    KebContext ctx;
    // The only added KDC is a closed port, so the answer can come from nowhere but the configured
    // server. Added hosts go ahead of the configuration and do not replace it.
    ASSERT_EQ(
        keb_krb5_krbhst_add(ctx, KEB_KRBHST_KDC, "R.TEST", "127.0.0.1", "udp", closed_udp_port()),
        0);
    const krb5_preauthtype list[] = {KRB5_PADATA_ENC_TIMESTAMP, KRB5_PADATA_PA_PAC_REQUEST,
                                     KRB5_PADATA_NONE};
    EXPECT_EQ(get_tgt(ctx, list, 3), KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN);
    EXPECT_GE(configured.count(), 1u);
}

}  // namespace
