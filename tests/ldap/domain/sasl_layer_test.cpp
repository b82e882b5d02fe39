// The security-layer negotiation of the SASL/GSSAPI bind against a fake
// acceptor: a scripted LDAP peer that accepts the client's Kerberos context
// with keys from the test domain (FIXHOST's keytab, its entries renamed to
// ldap/<client host>, for which the test adds the SPN to FIXHOST$) and then
// offers the layers a case asks for, checks the client's answer and, once a
// layer is installed, speaks through it with tokens cut where the case says.

#include <stdlib.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <gtest/gtest.h>

#include <string>

#include "domain.h"
#include "keb/ldap.h"
#include "keb_internal/heimdal_owners.h"
#include "ldap_script_server.h"

using namespace keb::test;

namespace {

constexpr const char *kAcceptorKeytab = "/tmp/keb-fake-ldap.keytab";

Bytes from_gss(const keb::GssBuffer &b) {
    const auto *p = static_cast<const uint8_t *>(b.data());
    return Bytes(p, p + b.size());
}

gss_buffer_desc as_gss(const Bytes &b) {
    gss_buffer_desc d;
    d.length = b.size();
    d.value = const_cast<uint8_t *>(b.data());
    return d;
}

// The acceptor's side of one connection.
class FakeAcceptor {
public:
    explicit FakeAcceptor(Conn &c) : c_(c) {}
    ~FakeAcceptor() {
        OM_uint32 minor;
        if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    }

    // The credentials of the next bind request.
    Bytes read_bind() {
        Request r = c_.read_request();
        last_id_ = r.msgid;
        EXPECT_EQ(r.op, 0x60);
        auto parts = ber_split(r.op_content);
        if (parts.size() < 3 || parts[2].tag != 0xA3) {
            ADD_FAILURE() << "not a SASL bind";
            return {};
        }
        auto sasl = ber_split(parts[2].content);
        EXPECT_EQ(std::string(sasl[0].content.begin(), sasl[0].content.end()), "GSSAPI");
        return sasl.size() > 1 ? sasl[1].content : Bytes{};
    }
    void bind_response(int code, const Bytes *creds, const std::string &text = "") {
        c_.send(ldap_message(last_id_, ldap_result_op(0x61, code, "", text,
                                                      creds ? ber_tlv(0x87, *creds) : Bytes{})));
    }
    Bytes wrap(const Bytes &plain, bool seal) {
        OM_uint32 minor;
        gss_buffer_desc in = as_gss(plain);
        keb::GssBuffer out;
        int conf = 0;
        EXPECT_EQ(gss_wrap(&minor, ctx_, seal, GSS_C_QOP_DEFAULT, &in, &conf, out.get()),
                  GSS_S_COMPLETE);
        return from_gss(out);
    }
    Bytes unwrap(const Bytes &token, int *conf = nullptr) {
        OM_uint32 minor;
        gss_buffer_desc in = as_gss(token);
        keb::GssBuffer out;
        int c = 0;
        EXPECT_EQ(gss_unwrap(&minor, ctx_, &in, out.get(), &c, nullptr), GSS_S_COMPLETE);
        if (conf) *conf = c;
        return from_gss(out);
    }

    // The context exchange; true when it completed.
    bool accept_context() {
        Bytes token = read_bind();
        OM_uint32 minor;
        gss_buffer_desc in = as_gss(token);
        keb::GssBuffer out;
        OM_uint32 major = gss_accept_sec_context(&minor, &ctx_, GSS_C_NO_CREDENTIAL, &in,
                                                 GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
                                                 out.get(), nullptr, nullptr, nullptr);
        if (major != GSS_S_COMPLETE) {
            ADD_FAILURE() << "gss_accept_sec_context: major " << major << " minor " << minor;
            bind_response(LDAP_INVALID_CREDENTIALS, nullptr);
            return false;
        }
        Bytes rep = from_gss(out);
        bind_response(LDAP_SASL_BIND_IN_PROGRESS, &rep);
        EXPECT_TRUE(read_bind().empty());  // the client's empty token
        return true;
    }

    // Offers `offer` (before wrapping) and returns the client's unwrapped
    // answer; empty when the client gave up instead.
    Bytes negotiate(const Bytes &offer) {
        Bytes wrapped = wrap(offer, false);
        bind_response(LDAP_SASL_BIND_IN_PROGRESS, &wrapped);
        Request r;
        if (!c_.try_read_request(r)) return {};  // closed: the client gave up
        last_id_ = r.msgid;
        auto parts = ber_split(r.op_content);
        auto sasl = ber_split(parts.at(2).content);
        return unwrap(sasl.at(1).content);
    }

    // Reads one request through the layer: frames until a whole message,
    // each token at most max_token octets.
    Request read_wrapped_request(size_t max_token, size_t *frames) {
        Bytes plain;
        Request r;
        *frames = 0;
        for (;;) {
            Bytes token = c_.read_frame();
            if (token.empty()) return r;
            ++*frames;
            EXPECT_LE(token.size(), max_token);
            int conf = 0;
            Bytes p = unwrap(token, &conf);
            EXPECT_EQ(conf, 1);  // the client seals with layer 7
            plain.insert(plain.end(), p.begin(), p.end());
            if (parse_request(plain, r)) return r;
        }
    }
    void send_tokens(const std::vector<Bytes> &plain_pieces) {
        for (const auto &p : plain_pieces) {
            Bytes token = wrap(p, true);
            Bytes frame = {uint8_t(token.size() >> 24), uint8_t(token.size() >> 16),
                           uint8_t(token.size() >> 8), uint8_t(token.size())};
            c_.send(cat({frame, token}));
        }
    }

    int32_t last_id() const { return last_id_; }

private:
    Conn &c_;
    gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
    int32_t last_id_ = 0;
};

class SaslLayer : public DomainTest {
protected:
    static void SetUpTestSuite() {
        const Domain &d = Domain::get();
        if (!d.available()) return;
        // The client asks for ldap/<client host>: give FIXHOST$ that SPN, so
        // that the KDC seals the ticket with FIXHOST's keys, and name the
        // keytab's entries after it.
        CommandResult r =
            d.samba_tool("spn add " + shell_quote("ldap/" + d.client_host) + " 'FIXHOST$'");
        setup_error_ = r.status == 0 ? "" : "spn add: " + r.err;
        std::string copy = "cp " + shell_quote(d.fixture("fixhost.keytab")) + " " + kAcceptorKeytab;
        std::string rename = "ktutil -k " + std::string(kAcceptorKeytab) + " rename " +
                             shell_quote("host/fixhost." + d.dns_domain + "@" + d.realm) + " " +
                             shell_quote("ldap/" + d.client_host + "@" + d.realm);
        r = run_command(copy + " && " + rename);
        if (r.status != 0) setup_error_ += " keytab: " + r.err;
        gsskrb5_register_acceptor_identity(kAcceptorKeytab);
        ccache_ = "FILE:/tmp/keb-sasl-layer.cc";
        r = d.kinit(std::string(kAlice.sam) + "@" + d.realm, kAlice.password, ccache_);
        if (r.status != 0) setup_error_ += " kinit: " + r.err;
    }
    void SetUp() override {
        DomainTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(setup_error_, "");
        setenv("KRB5CCNAME", ccache_.c_str(), 1);
    }
    LDAP *client(const ScriptServer &srv) {
        return ldap_init(domain().client_host.c_str(), srv.port());
    }
    static std::string setup_error_, ccache_;
};
std::string SaslLayer::setup_error_, SaslLayer::ccache_;

}  // namespace

// Only "no layer" offered: the answer carries it with our maximum, and the
// connection stays plain.
TEST_F(SaslLayer, OfferOfNoLayer) {
    Bytes answer;
    bool plain_search = false;
    ScriptServer srv(
        [&](Conn &c) {
            FakeAcceptor a(c);
            if (!a.accept_context()) return;
            answer = a.negotiate({0x01, 0x00, 0x00, 0x00});
            a.bind_response(0, nullptr);
            Request r = c.read_request();
            plain_search = r.op == 0x63;
            c.send(ldap_message(r.msgid, ldap_result_op(0x65, 0)));
            c.wait_closed(10000);
        },
        1, domain().client_ip.c_str());
    UniqueLdap ld(client(srv));
    struct timeval tv = {30, 0};
    ASSERT_EQ(ldap_gsssasl_bind_s(ld.get(), GSS_C_NO_CREDENTIAL, &tv), 0) << ld->ld_error;
    EXPECT_EQ(answer, (Bytes{0x01, 0x0F, 0xFF, 0xFF}));
    EXPECT_EQ(ld->ld_sec_layer, LDAP_SEC_LAYER_NONE);
    int id;
    ASSERT_EQ(
        ldap_search_ext(ld.get(), "", 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &id),
        0);
    LDAPMessage *m;
    EXPECT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(m);
    EXPECT_TRUE(plain_search);
}

// Every layer offered with a small maximum: the client answers with all
// three and our maximum, seals, cuts its requests into tokens within the
// server's maximum, and reads responses cut anywhere between tokens.
TEST_F(SaslLayer, OfferOfAllLayersWithASmallMaximum) {
    Bytes answer;
    size_t frames = 0, search_frames = 0;
    std::string got_value;
    ScriptServer srv(
        [&](Conn &c) {
            FakeAcceptor a(c);
            if (!a.accept_context()) return;
            answer = a.negotiate({0x07, 0x00, 0x04, 0x00});  // maximum 1024
            a.bind_response(0, nullptr);
            Request r = a.read_wrapped_request(1024, &frames);
            EXPECT_EQ(r.op, 0x66);
            got_value = std::string(r.bytes.begin(), r.bytes.end());
            Bytes reply = ldap_message(r.msgid, ldap_result_op(0x67, 0), 4);
            a.send_tokens({reply});
            Request s = a.read_wrapped_request(1024, &search_frames);
            Bytes e = ldap_message(s.msgid, ldap_entry_op("cn=" + std::string(3000, 'e'), {}), 2);
            Bytes d = ldap_message(s.msgid, ldap_result_op(0x65, 0));
            Bytes all = cat({e, d});
            // A message across two tokens, a header cut in two, two in one.
            a.send_tokens({Bytes(all.begin(), all.begin() + 1000),
                           Bytes(all.begin() + 1000, all.begin() + long(e.size()) + 1),
                           Bytes(all.begin() + long(e.size()) + 1, all.end())});
            c.wait_closed(10000);
        },
        1, domain().client_ip.c_str());
    UniqueLdap ld(client(srv));
    struct timeval tv = {30, 0};
    ASSERT_EQ(ldap_gsssasl_bind_s(ld.get(), GSS_C_NO_CREDENTIAL, &tv), 0) << ld->ld_error;
    EXPECT_EQ(answer, (Bytes{0x07, 0x0F, 0xFF, 0xFF}));
    unsigned char layer = 0;
    int maxbuf = 0;
    ldap_get_option(ld.get(), LDAP_OPT_SECURITY_LAYER, &layer);
    ldap_get_option(ld.get(), LDAP_OPT_SERVER_MAXBUF, &maxbuf);
    EXPECT_EQ(layer, 0x07);
    EXPECT_EQ(maxbuf, 1024);

    std::string value(5000, 'v');
    char desc[] = "description";
    char *vals[] = {value.data(), nullptr};
    LDAPMod mod = {LDAP_MOD_REPLACE, desc, {vals}};
    LDAPMod *mods[] = {&mod, nullptr};
    int id;
    ASSERT_EQ(ldap_modify_ext(ld.get(), "cn=x", mods, nullptr, nullptr, &id), 0);
    LDAPMessage *m;
    ASSERT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_MODIFY);
    ldap_msgfree(m);
    EXPECT_GE(frames, 5u);
    EXPECT_NE(got_value.find(value), std::string::npos);

    ASSERT_EQ(
        ldap_search_ext(ld.get(), "", 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &id),
        0);
    ASSERT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_SEARCH_ENTRY);
    char *dn = ldap_get_dn(ld.get(), m);
    EXPECT_EQ(std::string(dn ? dn : ""), "cn=" + std::string(3000, 'e'));
    free(dn);
    ldap_msgfree(m);
    ASSERT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(m);
}

// Offers the client cannot take, and a refusal of the last bind: 49, and
// the handle is left unbound with nothing of the context behind.
TEST_F(SaslLayer, RefusedNegotiations) {
    struct Case {
        const char *name;
        Bytes offer;
        bool server_refuses;
    } cases[] = {
        {"token shorter than four octets", {0x07, 0x00}, false},
        {"no layer that we know", {0x08, 0x00, 0x10, 0x00}, false},
        {"the server refuses the answer", {0x07, 0x00, 0x10, 0x00}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv(
            [&](Conn &conn) {
                FakeAcceptor a(conn);
                if (!a.accept_context()) return;
                Bytes answer = a.negotiate(c.offer);
                if (c.server_refuses) {
                    EXPECT_EQ(answer.size(), 4u);
                    a.bind_response(LDAP_INVALID_CREDENTIALS, nullptr, "layer refused");
                } else {
                    EXPECT_TRUE(answer.empty());
                }
                conn.wait_closed(10000);
            },
            1, domain().client_ip.c_str());
        UniqueLdap ld(client(srv));
        struct timeval tv = {30, 0};
        EXPECT_EQ(ldap_gsssasl_bind_s(ld.get(), GSS_C_NO_CREDENTIAL, &tv),
                  LDAP_INVALID_CREDENTIALS);
        EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_INVALID_CREDENTIALS);
        if (c.server_refuses) {
            EXPECT_STREQ(ld->ld_error, "layer refused");
        }
        EXPECT_EQ(ld->ld_gss_ctx, GSS_C_NO_CONTEXT);
        EXPECT_EQ(ld->ld_sec_layer, LDAP_SEC_LAYER_NONE);
        ld.reset();  // closes the connection: the script ends
    }
}

// The service name is that of the host connected to, past one that refused.
TEST_F(SaslLayer, ServiceNameIsTheConnectedHost) {
    ScriptServer srv(
        [&](Conn &c) {
            FakeAcceptor a(c);
            if (!a.accept_context()) return;
            a.negotiate({0x01, 0x00, 0x00, 0x00});
            a.bind_response(0, nullptr);
            c.wait_closed(10000);
        },
        1, domain().client_ip.c_str());
    // 127.0.0.1 refuses at this port; ldap@127.0.0.1 has no key anywhere.
    std::string hosts = "127.0.0.1 " + domain().client_host;
    UniqueLdap ld(ldap_init(hosts.c_str(), srv.port()));
    struct timeval tv = {30, 0};
    EXPECT_EQ(ldap_gsssasl_bind_s(ld.get(), GSS_C_NO_CREDENTIAL, &tv), 0) << ld->ld_error;
    EXPECT_EQ(std::string(ld->ld_host), domain().client_host);
}
