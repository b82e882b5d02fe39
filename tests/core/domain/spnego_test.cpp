// The SPNEGO acceptor with real tickets of the test domain: Heimdal's GSS-API
// SPNEGO initiator, holding alice's ticket-granting ticket, talks to
// keb_gss_spnego_accept on a service context holding the keytab of the
// fixture computer FIXHOST; our reply must complete the
// initiator's context, and the acceptor's context must name alice.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "context.h"
#include "domain.h"
#include "keb/kebspnego.h"
#include "spnego_private.h"
#include "temp_dir.h"

namespace keb::test {
namespace {

using Bytes = std::vector<uint8_t>;

class SpnegoDomainTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        if (IsSkipped()) return;
        const Domain &d = domain();
        service_ = "host/fixhost." + d.dns_domain;

        // The service's keytab where the context looks for it. An acceptor
        // needs no ticket of its own, so the context is made without
        // authenticating (Samba refuses an initial ticket for a service
        // name anyway).
        std::filesystem::copy_file(d.fixture("fixhost.keytab"),
                                   "/etc/opt/keb/host.fixhost." + d.dns_domain + ".keytab",
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(0, libkeb_alloc(&ctx_, service_.c_str(), 0, 1));
        ASSERT_NE(libkeb_ctx_keytab(ctx_), nullptr);

        // The context pointed KRB5CCNAME at the service's memory cache; the
        // initiator's default cache is alice's.
        const std::string ccache = "FILE:" + tmp_ / "alice.cc";
        const CommandResult r = d.kinit(kAlice.sam, kAlice.password, ccache);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        setenv("KRB5CCNAME", ccache.c_str(), 1);

        OM_uint32 minor = 0;
        const std::string target = service_ + "@" + d.realm;
        gss_buffer_desc name = {target.size(), const_cast<char *>(target.data())};
        ASSERT_EQ(GSS_S_COMPLETE,
                  gss_import_name(&minor, &name, GSS_KRB5_NT_PRINCIPAL_NAME, &target_));
    }

    void TearDown() override {
        OM_uint32 minor = 0;
        reset_contexts();
        if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
        if (ctx_) keb_deinit(ctx_, 1);
        unsetenv("KRB5CCNAME");
    }

    void reset_contexts() {
        OM_uint32 minor = 0;
        for (gss_ctx_id_t *c : {&initiator_, &acceptor_})
            if (*c != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, c, GSS_C_NO_BUFFER);
    }

    // One step of Heimdal's SPNEGO initiator; input empty for the first.
    OM_uint32 initiate(OM_uint32 req_flags, const Bytes &input, Bytes &output) {
        OM_uint32 minor = 0;
        gss_buffer_desc in = {input.size(), const_cast<uint8_t *>(input.data())};
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        const OM_uint32 major = gss_init_sec_context(
            &minor, GSS_C_NO_CREDENTIAL, &initiator_, target_, GSS_SPNEGO_MECHANISM, req_flags, 0,
            GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out,
            nullptr, nullptr);
        output.assign(static_cast<uint8_t *>(out.value),
                      static_cast<uint8_t *>(out.value) + out.length);
        gss_release_buffer(&minor, &out);
        return major;
    }

    // keb_gss_spnego_accept on token (sent as text when encoding is 1);
    // reply gets the reply as DER, empty when there is none.
    OM_uint32 accept(int encoding, const Bytes &token, Bytes &reply) {
        std::string in(token.begin(), token.end());
        if (encoding == 1) {
            char *text = nullptr;
            size_t n = 0;
            EXPECT_EQ(0, b64encode(token.data(), token.size(), &text, &n));
            in.assign(text, n);
            std::free(text);
        }
        char *out = nullptr;
        size_t out_len = 0;
        OM_uint32 flags = 0;
        const OM_uint32 major = keb_gss_spnego_accept(ctx_, &acceptor_, &flags, encoding, in.data(),
                                                      in.size(), &out, &out_len, nullptr);
        reply.clear();
        if (out && encoding == 1) {
            EXPECT_EQ(out_len % 4, 0u);
            unsigned char *bin = nullptr;
            size_t n = 0;
            EXPECT_EQ(0, b64decode(out, out_len, &bin, &n));
            reply.assign(bin, bin + n);
            std::free(bin);
        } else if (out) {
            reply.assign(out, out + out_len);
        }
        std::free(out);
        return major;
    }

    static NegTokenTarg decode_reply(const Bytes &reply) {
        NegTokenTarg t{};
        size_t used = 0;
        EXPECT_EQ(0, decode_reply_token(reply.data(), reply.size(), &t, &used));
        EXPECT_EQ(used, reply.size());
        return t;
    }

    TempDir tmp_;
    std::string service_;
    keb_ctx_t *ctx_ = nullptr;
    gss_name_t target_ = GSS_C_NO_NAME;
    gss_ctx_id_t initiator_ = GSS_C_NO_CONTEXT;
    gss_ctx_id_t acceptor_ = GSS_C_NO_CONTEXT;
};

TEST_F(SpnegoDomainTest, HeimdalInitiatorCompletesWithOurReplyAndTheClientIsAlice) {
    const struct {
        const char *name;
        OM_uint32 req_flags;
        int encoding;
    } cases[] = {
        {"mutual, DER", GSS_C_MUTUAL_FLAG, 0},
        {"mutual, base64", GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, 1},
        {"no mutual authentication, base64", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_contexts();
        Bytes token, reply, last;
        ASSERT_EQ(GSS_S_CONTINUE_NEEDED, initiate(c.req_flags, {}, token));
        ASSERT_EQ(GSS_S_COMPLETE, accept(c.encoding, token, reply));

        NegTokenTarg t = decode_reply(reply);
        EXPECT_EQ(t.negResult, KEB_NEG_ACCEPT_COMPLETED);
        EXPECT_EQ(0, keb_gss_mechtype_cmp(&t.supportedMech, &G_kerberos_v5_oid));
        // With mutual authentication the responseToken carries the AP-REP.
        EXPECT_EQ(t.responseToken.length != 0, (c.req_flags & GSS_C_MUTUAL_FLAG) != 0);
        free_NegTokenTarg(&t);

        EXPECT_EQ(GSS_S_COMPLETE, initiate(c.req_flags, reply, last));
        EXPECT_TRUE(last.empty());

        OM_uint32 minor = 0;
        gss_name_t client = GSS_C_NO_NAME;
        ASSERT_EQ(GSS_S_COMPLETE, gss_inquire_context(&minor, acceptor_, &client, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr));
        gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
        ASSERT_EQ(GSS_S_COMPLETE, gss_display_name(&minor, client, &shown, nullptr));
        EXPECT_EQ(std::string(static_cast<char *>(shown.value), shown.length),
                  "alice@" + domain().realm);
        gss_release_buffer(&minor, &shown);
        gss_release_name(&minor, &client);
    }
}

// The service's key in the keytab is not the one the KDC sealed the ticket
// with: the mechanism refuses it, the client gets a reply with negResult 3,
// and its initiator does not complete on that reply.
TEST_F(SpnegoDomainTest, TicketTheKeytabCannotOpenIsRefusedWithNegResult3) {
    krb5_context kc = libkeb_ctx_krb5_context(ctx_);
    krb5_keytab wrong = nullptr;
    ASSERT_EQ(0, krb5_kt_resolve(kc, ("FILE:" + tmp_ / "wrong.keytab").c_str(), &wrong));
    krb5_keytab_entry entry{};
    entry.principal = libkeb_ctx_principal(ctx_);
    entry.vno = 2;  // FIXHOST's key version: the key is found, and fails
    ASSERT_EQ(0, krb5_generate_random_keyblock(kc, ETYPE_AES256_CTS_HMAC_SHA1_96, &entry.keyblock));
    ASSERT_EQ(0, krb5_kt_add_entry(kc, wrong, &entry));
    krb5_free_keyblock_contents(kc, &entry.keyblock);
    ctx_->keytab.reset(wrong);

    Bytes token, reply, last;
    ASSERT_EQ(GSS_S_CONTINUE_NEEDED, initiate(GSS_C_MUTUAL_FLAG, {}, token));
    const OM_uint32 major = accept(0, token, reply);
    EXPECT_TRUE(GSS_ERROR(major)) << std::hex << major;
    ASSERT_FALSE(reply.empty());
    NegTokenTarg t = decode_reply(reply);
    EXPECT_EQ(t.negResult, KEB_NEG_REQUEST_MIC);
    EXPECT_EQ(0, keb_gss_mechtype_cmp(&t.supportedMech, &G_kerberos_v5_oid));
    free_NegTokenTarg(&t);
    EXPECT_NE(GSS_S_COMPLETE, initiate(GSS_C_MUTUAL_FLAG, reply, last));
}

}  // namespace
}  // namespace keb::test
