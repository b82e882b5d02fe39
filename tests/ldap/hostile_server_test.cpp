// A hostile or broken directory server against the response reader: only a
// response's operation tag reaches ldap_result, the responses queued for
// another request are bounded, and a sealed connection takes no token that
// is only signed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "keb/ldap.h"
#include "krb_fixture.h"
#include "ldap_private.h"
#include "ldap_script_server.h"
#include "temp_dir.h"

using namespace keb::test;

namespace {

int send_search(LDAP *ld) {
    int id = 0;
    EXPECT_EQ(ldap_search_ext(ld, "dc=keb,dc=test", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &id),
              LDAP_SUCCESS);
    return id;
}

}  // namespace

// ldap_result's value is the response's tag: a tag that is no response
// (0 would read as a time-out, 51 as "busy", others as a failure or a
// request) is a decoding error, and no message is handed out.
TEST(HostileServer, OnlyResponseTagsReachTheCaller) {
    struct Case {
        const char *what;
        Bytes op;
    } cases[] = {
        {"tag 0", {0x00, 0x00}},
        {"tag 51", {0x33, 0x00}},
        {"a search request", {0x63, 0x00}},
        {"an unbind request", {0x42, 0x00}},
        {"a context tag", {0xA0, 0x00}},
        {"a long-form tag", {0x7F, 0x8F, 0xFF, 0xFF, 0x7F, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptServer srv([&](Conn &conn) {
            Request r = conn.read_request();
            conn.send(ldap_message(r.msgid, c.op));
            conn.wait_closed(5000);
        });
        UniqueLdap ld(loopback_handle(srv));
        int id = send_search(ld.get());
        struct timeval tv = {5, 0};
        LDAPMessage *m = nullptr;
        EXPECT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), -1);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR);
    }
}

// A server that answers another request in progress without end gets a
// bounded queue: past it the connection is dropped with what it held.
TEST(HostileServer, QueueForAnotherRequestIsBounded) {
    ScriptServer srv([&](Conn &conn) {
        Request a = conn.read_request();
        Request b = conn.read_request();
        Bytes one = ldap_message(b.msgid, ldap_entry_op("cn=flood", {}));
        Bytes batch;
        for (int i = 0; i < 1000; ++i) batch.insert(batch.end(), one.begin(), one.end());
        for (int i = 0; i < 3 * LDAP_MAX_QUEUED_RESPONSES / 1000 && !conn.wait_closed(0); ++i)
            conn.send(batch);
        conn.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int a = send_search(ld.get());
    send_search(ld.get());
    struct timeval tv = {10, 0};
    LDAPMessage *m = nullptr;
    EXPECT_EQ(ldap_result(ld.get(), a, 0, &tv, &m), -1);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(ld->ld_errno, LDAP_SERVER_DOWN);
    EXPECT_EQ(ld->ld_sock.fd, -1);
    EXPECT_EQ(ld->ld_recv_first, nullptr);
    EXPECT_EQ(ld->ld_recv_count, 0u);
}

// Two Kerberos GSS-API contexts made on this host (a ticket forged with the
// service's key, no KDC): the client's is the handle's, the server's wraps
// what the server sends.
class SealedLayer : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char *v = getenv("KRB5CCNAME")) old_ccname_ = v;
        ASSERT_EQ(krb5_init_context(&kc_), 0);
        ASSERT_EQ(krb5_parse_name(kc_, "ldap/dc.test.realm@TEST.REALM", &service_), 0);
        std::string kt = "FILE:" + dir_.file("ldap.keytab");
        krb5_keytab keytab = nullptr;
        ASSERT_EQ(krb5_kt_resolve(kc_, kt.c_str(), &keytab), 0);
        krb5_keytab_entry entry{};
        entry.principal = service_;
        entry.vno = 1;
        ASSERT_EQ(
            krb5_generate_random_keyblock(kc_, ETYPE_AES256_CTS_HMAC_SHA1_96, &entry.keyblock), 0);
        ASSERT_EQ(krb5_kt_add_entry(kc_, keytab, &entry), 0);
        krb5_principal client = nullptr;
        ASSERT_EQ(krb5_parse_name(kc_, "alice@TEST.REALM", &client), 0);
        ASSERT_EQ(krb5_cc_new_unique(kc_, "MEMORY", nullptr, &cc_), 0);
        forge_ticket(kc_, cc_, client, service_, entry.keyblock);
        krb5_free_principal(kc_, client);
        krb5_free_keyblock_contents(kc_, &entry.keyblock);
        krb5_kt_close(kc_, keytab);
        char *ccname = nullptr;
        ASSERT_EQ(krb5_cc_get_full_name(kc_, cc_, &ccname), 0);
        setenv("KRB5CCNAME", ccname, 1);
        krb5_xfree(ccname);
        ASSERT_EQ(gsskrb5_register_acceptor_identity(dir_.file("ldap.keytab").c_str()), 0u);

        OM_uint32 minor = 0;
        gss_name_t target = GSS_C_NO_NAME;
        std::string name = "ldap/dc.test.realm@TEST.REALM";
        gss_buffer_desc nb = {name.size(), name.data()};
        ASSERT_EQ(gss_import_name(&minor, &nb, GSS_KRB5_NT_PRINCIPAL_NAME, &target),
                  GSS_S_COMPLETE);
        gss_buffer_desc token = GSS_C_EMPTY_BUFFER, reply = GSS_C_EMPTY_BUFFER;
        OM_uint32 major =
            gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &client_, target, GSS_KRB5_MECHANISM,
                                 GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                 GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
        gss_release_name(&minor, &target);
        ASSERT_EQ(major, GSS_S_COMPLETE) << std::hex << major << " " << minor;
        major = gss_accept_sec_context(&minor, &server_, GSS_C_NO_CREDENTIAL, &token,
                                       GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &reply, nullptr,
                                       nullptr, nullptr);
        gss_release_buffer(&minor, &token);
        gss_release_buffer(&minor, &reply);
        ASSERT_EQ(major, GSS_S_COMPLETE) << std::hex << major << " " << minor;

        ld_.reset(ldap_init(nullptr, 389));
        ld_->ld_pending = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        ld_->ld_pending[0] = 7;
        ld_->ld_pending_count = ld_->ld_pending_cap = 1;
    }
    void TearDown() override {
        OM_uint32 minor = 0;
        if (ld_.get()) ld_->ld_gss_ctx = GSS_C_NO_CONTEXT;  // ours to delete
        ld_.reset();
        if (client_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &client_, GSS_C_NO_BUFFER);
        if (server_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &server_, GSS_C_NO_BUFFER);
        if (cc_) krb5_cc_destroy(kc_, cc_);
        if (service_) krb5_free_principal(kc_, service_);
        if (kc_) krb5_free_context(kc_);
        if (old_ccname_.empty())
            unsetenv("KRB5CCNAME");
        else
            setenv("KRB5CCNAME", old_ccname_.c_str(), 1);
    }
    // The server's wrap of a whole LDAP message, fed to the handle as one
    // received frame.
    int receive(const Bytes &message, int conf, int *found) {
        OM_uint32 minor = 0;
        gss_buffer_desc in = {message.size(), const_cast<uint8_t *>(message.data())},
                        out = GSS_C_EMPTY_BUFFER;
        int conf_state = 0;
        EXPECT_EQ(gss_wrap(&minor, server_, conf, GSS_C_QOP_DEFAULT, &in, &conf_state, &out),
                  GSS_S_COMPLETE);
        EXPECT_EQ(conf_state, conf);
        LDAPMessage *m = libldap_message_create(0, 1);
        EXPECT_EQ(ldapbuffer_init(&m->lm_buf, out.length), 0);
        memcpy(m->lm_buf.start, out.value, out.length);
        gss_release_buffer(&minor, &out);
        return libldap_message_add_wrapped_to_recvlist(ld_.get(), m, 7, found);
    }

    TempDir dir_;
    std::string old_ccname_;
    krb5_context kc_ = nullptr;
    krb5_principal service_ = nullptr;
    krb5_ccache cc_ = nullptr;
    gss_ctx_id_t client_ = GSS_C_NO_CONTEXT, server_ = GSS_C_NO_CONTEXT;
    UniqueLdap ld_;
};

// Once sealing was agreed a token that is only signed is refused (no
// downgrade); without sealing a signed token is what integrity means.
TEST_F(SealedLayer, SignedOnlyTokenIsRefusedOnceSealingWasAgreed) {
    struct Case {
        unsigned char layer;
        int conf;
        int code;
    } cases[] = {
        {LDAP_SEC_LAYER_INTEGRITY | LDAP_SEC_LAYER_CONFIDENTIALITY, 1, LDAP_SUCCESS},
        {LDAP_SEC_LAYER_INTEGRITY | LDAP_SEC_LAYER_CONFIDENTIALITY, 0, LDAP_DECODING_ERROR},
        {LDAP_SEC_LAYER_CONFIDENTIALITY, 0, LDAP_DECODING_ERROR},
        {LDAP_SEC_LAYER_INTEGRITY, 0, LDAP_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "layer " << int(c.layer) << " conf " << c.conf);
        ld_->ld_gss_ctx = client_;
        ld_->ld_sec_layer = c.layer;
        int found = 0;
        EXPECT_EQ(receive(ldap_message(7, ldap_entry_op("cn=x", {})), c.conf, &found), c.code);
        EXPECT_EQ(found, c.code == LDAP_SUCCESS ? 1 : 0);
        libldap_forget_msgid(ld_.get(), 7);
        ld_->ld_pending[0] = 7;
        ld_->ld_pending_count = 1;
    }
}
