// keb_gss_spnego_accept without a domain: argument checks, the tokens it
// refuses before the GSS-API sees them, and the replies to tokens that the
// Kerberos mechanism cannot accept. The round trip with real tickets is in
// tests/core/domain.
#include <asn1_err.h>
#include <gtest/gtest.h>
#include <krb5.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "krb_fixture.h"
#include "keb/kebspnego.h"
#include "spnego_private.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps body in a DER element with a one-byte tag. A body below 128 bytes gets one length octet; a
// longer one gets a count octet and then the length, so 200 bytes give 81 C8 and 300 bytes give 82
// 01 2C. Nested calls build a token from the inside out, because a length can be written once its
// contents are known.
Bytes tlv(uint8_t tag, const Bytes &body) {
    Bytes out{tag};
    const size_t n = body.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        Bytes len;
        // Inserting at the front makes the length big-endian: 300 is 0x12C, so 2C goes in first
        // and 01 lands before it. Here n is at least 0x80, so len gets at least one octet.
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), uint8_t(v));
        out.push_back(uint8_t(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Joins the parts in order and adds no header of its own; tag and length come from the tlv call
// around it.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// These constants are complete OBJECT IDENTIFIER elements, tag and length included, so they go
// into cat without another tlv.
const Bytes kKrb5 = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
// Differs from kKrb5 in a single byte, 82 for 86, which turns the component 113554 into 48018.
const Bytes kAltKrb5 = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x82, 0xF7, 0x12, 0x01, 0x02, 0x02};
// The bytes of kKrb5 with one more component, 3, and the length raised to 0x0A. A comparison that
// stopped at the shorter identifier would take it for Kerberos 5.
const Bytes kKrb5U2U = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02, 0x03};
const Bytes kNtlm = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
const Bytes kSpnego = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};

// A Kerberos-framed mechanism token whose AP-REQ is nonsense.
const Bytes kBadApReq = tlv(0x60, cat({kKrb5, {0x01, 0x00}, tlv(0x6E, Bytes(16, 0x42))}));

// The parts of an initial token that tests vary. The defaults give a token that passes the first
// read, so a case names just the field it changes. For the two optionals, nullopt leaves the field
// out of the encoding, while an empty value writes the field with empty contents; the tests rely
// on that difference.
struct Init {
    std::optional<std::vector<Bytes>> mechs = std::vector<Bytes>{kKrb5};
    std::optional<Bytes> mech_token = kBadApReq;
    Bytes this_mech = kSpnego;
};

// Builds 60 { thisMech, A0 { SEQUENCE { A0 mechTypes, A2 mechToken } } }. The list goes before the
// token because the decoder refuses fields out of tag order. With both optionals unset the
// SEQUENCE is empty but still present.
Bytes initial_token(const Init &i) {
    Bytes body;
    if (i.mechs) {
        Bytes list;
        for (const Bytes &m : *i.mechs) list = cat({list, m});
        body = tlv(0xA0, tlv(0x30, list));
    }
    if (i.mech_token) body = cat({body, tlv(0xA2, tlv(0x04, *i.mech_token))});
    return tlv(0x60, cat({i.this_mech, tlv(0xA0, tlv(0x30, body))}));
}

std::string base64(const Bytes &b) {
    char *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(0, keb::b64encode(b.data(), b.size(), &out, &n));
    // The encoder leaves out null for empty input, and std::string must not be built from a null
    // pointer.
    std::string s(out ? out : "", n);
    std::free(out);
    return s;
}

// Runs the reading stage alone, without a context or credentials. Encoding 0 means raw DER and 1
// means base64 text. The token is freed after a refusal too, so t starts zeroed.
OM_uint32 read_token(int encoding, const std::string &in) {
    keb::InitialContextToken t{};
    const OM_uint32 major = keb::spnego_read_initial_token(encoding, in.data(), in.size(), &t);
    keb::free_InitialContextToken(&t);
    return major;
}

// Copies by range, so zero bytes inside the DER do not end the string.
std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The first entry of the list decides: NTLM followed by Kerberos 5 is refused although Kerberos 5
// is on offer. These refusals are about a well-formed token, hence GSS_S_BAD_MECH and not
// GSS_S_DEFECTIVE_TOKEN. The default case completes with a nonsense AP-REQ inside, because this
// stage does not look into the mechToken.
TEST(SpnegoInitialToken, OnlyKerberos5AsTheFirstMechanismPasses) {
    const struct {
        const char *name;
        Init init;
        OM_uint32 want;
    } cases[] = {
        {"Kerberos 5", {}, GSS_S_COMPLETE},
        {"Microsoft's Kerberos 5", {.mechs = std::vector<Bytes>{kAltKrb5, kNtlm}}, GSS_S_COMPLETE},
        {"NTLM first, Kerberos 5 later",
         {.mechs = std::vector<Bytes>{kNtlm, kKrb5}},
         GSS_S_BAD_MECH},
        {"Kerberos 5 user-to-user", {.mechs = std::vector<Bytes>{kKrb5U2U, kKrb5}}, GSS_S_BAD_MECH},
        {"empty mechanism list", {.mechs = std::vector<Bytes>{}}, GSS_S_BAD_MECH},
        {"no mechanism list", {.mechs = std::nullopt}, GSS_S_BAD_MECH},
        {"not SPNEGO", {.this_mech = kKrb5}, GSS_S_BAD_MECH},
    };
    for (const auto &c : cases) {
        const Bytes der = initial_token(c.init);
        EXPECT_EQ(read_token(0, str(der)), c.want) << c.name;
        EXPECT_EQ(read_token(1, base64(der)), c.want) << c.name << " (text)";
    }
}

// A token of exactly `total` bytes, padded out in its mechToken.
Bytes token_of_size(size_t total) {
    // The headers make the token longer than its padding, so the search starts too high and
    // shrinks by one byte until the size fits. Some totals cannot be met: growing the padding from
    // 127 to 128 bytes also lengthens its length field, so the token size jumps past a value. The
    // result is then empty, which the size test asserts against.
    for (size_t pad = total; pad > 0; --pad) {
        Bytes t = initial_token({.mech_token = Bytes(pad, 0x33)});
        if (t.size() == total) return t;
    }
    return {};
}

TEST(SpnegoInitialToken, SizeLimitsAndTrailingBytes) {
    // The limit is inclusive: a token of exactly kSpnegoMaxToken bytes passes and one byte more is
    // refused, as DER and as text.
    const Bytes at_limit = token_of_size(keb::kSpnegoMaxToken);
    const Bytes over = token_of_size(keb::kSpnegoMaxToken + 1);
    ASSERT_FALSE(at_limit.empty());
    ASSERT_FALSE(over.empty());
    EXPECT_EQ(read_token(0, str(at_limit)), GSS_S_COMPLETE);
    EXPECT_EQ(read_token(0, str(over)), GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(read_token(1, base64(at_limit)), GSS_S_COMPLETE);
    EXPECT_EQ(read_token(1, base64(over)), GSS_S_DEFECTIVE_TOKEN);
    // Text longer than its limit is refused before it is decoded, even when
    // most of it is line breaks.
    EXPECT_EQ(
        read_token(1, base64(initial_token({})) + std::string(keb::kSpnegoMaxTokenText, '\n')),
        GSS_S_DEFECTIVE_TOKEN);
    // Folded text is fine.
    std::string folded;
    const std::string text = base64(initial_token({}));
    // A CR, LF and space follow each run of up to 16 characters, including the last, so the
    // decoder has to skip them between groups and at the end.
    for (size_t i = 0; i < text.size(); i += 16) folded += text.substr(i, 16) + "\r\n ";
    EXPECT_EQ(read_token(1, folded), GSS_S_COMPLETE);

    // The outer length still describes the token without the added byte, so the reader has to
    // notice that input is left over after a good decode.
    Bytes trailing = initial_token({});
    trailing.push_back(0x00);
    EXPECT_EQ(read_token(0, str(trailing)), GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(read_token(0, ""), GSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(read_token(1, "%%%%"), GSS_S_DEFECTIVE_TOKEN);
    keb::InitialContextToken t{};
    // The length of 10 is plausible, so the refusal has to come from the null pointer, before
    // anything is read through it.
    EXPECT_EQ(keb::spnego_read_initial_token(0, nullptr, 10, &t), GSS_S_DEFECTIVE_TOKEN);
}

// A service context with a keytab of its own (a random key for its
// principal), so that acquiring acceptor credentials works without a KDC.
class SpnegoAccept : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty optional records that the variable was not set, so that TearDown can unset it
        // again instead of setting it to an empty string.
        if (const char *old = getenv("KRB5CCNAME")) saved_ccname_ = old;
        // config_ and dir_ are members and therefore already constructed here, before the Kerberos
        // context is initialised and the keytab path is resolved.
        krb5_context kc = nullptr;
        ASSERT_EQ(0, krb5_init_context(&kc));
        ctx_.adopt_krb(kc);
        ASSERT_EQ(
            0, krb5_parse_name(ctx_.krb, "HTTP/web.test.realm@TEST.REALM", ctx_.principal.out()));
        ASSERT_EQ(0, krb5_kt_resolve(ctx_.krb, ("FILE:" + dir_.file("http.keytab")).c_str(),
                                     ctx_.keytab.out()));
        // The entry borrows the principal that ctx_ owns. That is why the cleanup below frees just
        // the key contents; krb5_kt_free_entry would free the principal as well.
        krb5_keytab_entry entry{};
        entry.principal = ctx_.principal;
        entry.vno = 1;
        // The key is random and is not kept in the fixture, so a test that needs to seal a ticket
        // reads it back from the keytab.
        ASSERT_EQ(0, krb5_generate_random_keyblock(ctx_.krb, ETYPE_AES256_CTS_HMAC_SHA1_96,
                                                   &entry.keyblock));
        ASSERT_EQ(0, krb5_kt_add_entry(ctx_.krb, ctx_.keytab, &entry));
        krb5_free_keyblock_contents(ctx_.krb, &entry.keyblock);
        // Must spell the same principal as the one parsed above: the Heimdal test imports this
        // text as the initiator's target name, while the keytab entry uses the parsed form.
        ctx_.principal_text = "HTTP/web.test.realm@TEST.REALM";
        ctx_.kind = KEB_IDENTITY_SERVICE;
    }
    // Runs after a failed ASSERT too, so tests may leave a reply in out_ or a context in gss_ctx_
    // and return early.
    void TearDown() override {
        OM_uint32 minor = 0;
        if (gss_ctx_ != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &gss_ctx_, GSS_C_NO_BUFFER);
        std::free(out_);
        if (saved_ccname_)
            setenv("KRB5CCNAME", saved_ccname_->c_str(), 1);
        else
            unsetenv("KRB5CCNAME");
    }

    // Drops the previous reply first, so a null out_ afterwards shows that this call produced
    // none. gss_ctx_ is not reset: a test that loops has to leave it empty or delete it between
    // calls.
    OM_uint32 accept(int encoding, const std::string &in) {
        std::free(out_);
        out_ = nullptr;
        out_len_ = 0;
        return keb_gss_spnego_accept(&ctx_, &gss_ctx_, &flags_, encoding, in.data(), in.size(),
                                     &out_, &out_len_, nullptr);
    }

    // The reply in *out_, decoded (from text when encoding is 1).
    NegTokenTarg reply(int encoding) {
        // Call this only once out_ is known to be non-null. It parses a copy and leaves out_
        // intact for further use; the caller releases the result with free_NegTokenTarg.
        Bytes der(out_, out_ + out_len_);
        if (encoding == 1) {
            // The decoder accepts text without its final padding, so missing padding in the reply
            // would go unnoticed without this check.
            EXPECT_EQ(out_len_ % 4, 0u);
            der = from_base64(out_, out_len_);
        }
        // An empty reply yields 0 here, which fails the comparison instead of reading past the
        // vector.
        EXPECT_EQ(der.empty() ? 0 : der[0], 0xA1);  // the negTokenResp choice
        NegTokenTarg t{};
        size_t used = 0;
        EXPECT_EQ(0, keb::decode_reply_token(der.data(), der.size(), &t, &used));
        // The reply must be one element with nothing after it.
        EXPECT_EQ(used, der.size());
        return t;
    }

    static Bytes from_base64(const char *text, size_t n) {
        unsigned char *bin = nullptr;
        size_t len = 0;
        EXPECT_EQ(0, keb::b64decode(text, n, &bin, &len));
        Bytes b(bin, bin + len);
        std::free(bin);
        return b;
    }

    // Declaration order matters: members are destroyed in reverse, so ctx_ with its keytab and
    // Kerberos context goes before the directory and the configuration it was set up from.
    keb::test::KrbConfig config_{"[libdefaults]\n\tdefault_realm = TEST.REALM\n"};
    keb::test::TempDir dir_;
    std::optional<std::string> saved_ccname_;
    keb_ctx ctx_;
    gss_ctx_id_t gss_ctx_ = GSS_C_NO_CONTEXT;
    OM_uint32 flags_ = 0;
    char *out_ = nullptr;
    size_t out_len_ = 0;
};

TEST_F(SpnegoAccept, ArgumentChecks) {
    // A token that passes the read, so that the argument under test is what causes each refusal.
    const Bytes der = initial_token({});
    const char *in = reinterpret_cast<const char *>(der.data());
    keb_ctx dead;
    // The object is otherwise properly constructed, so the failure rests on the magic value.
    dead.magic = 0;
    EXPECT_EQ(GSS_S_FAILURE, keb_gss_spnego_accept(nullptr, &gss_ctx_, nullptr, 0, in, der.size(),
                                                   &out_, &out_len_, nullptr));
    EXPECT_EQ(GSS_S_FAILURE, keb_gss_spnego_accept(&dead, &gss_ctx_, nullptr, 0, in, der.size(),
                                                   &out_, &out_len_, nullptr));
    EXPECT_EQ(GSS_S_NO_CONTEXT, keb_gss_spnego_accept(&ctx_, nullptr, nullptr, 0, in, der.size(),
                                                      &out_, &out_len_, nullptr));
    EXPECT_EQ(GSS_S_DEFECTIVE_TOKEN,
              keb_gss_spnego_accept(&ctx_, &gss_ctx_, nullptr, 0, in, der.size(), nullptr,
                                    &out_len_, nullptr));
    EXPECT_EQ(GSS_S_DEFECTIVE_TOKEN, keb_gss_spnego_accept(&ctx_, &gss_ctx_, nullptr, 0, in,
                                                           der.size(), &out_, nullptr, nullptr));
    EXPECT_EQ(out_, nullptr);
    // Starting a negotiation on this service context has to fail and leave both the output and the
    // context handle untouched.
    EXPECT_EQ(GSS_S_FAILURE, keb_gss_spnego_initiate(&ctx_, &gss_ctx_, &flags_, 0, in, der.size(),
                                                     &out_, &out_len_));
    EXPECT_EQ(out_, nullptr);
    EXPECT_EQ(gss_ctx_, GSS_C_NO_CONTEXT);
}

// These tokens fail while being read, so no reply is built and no context is created. A bare
// Kerberos token is defective because 01 00 stands where the A0 element must be; the "not SPNEGO"
// token has the whole structure and merely a wrong identifier, which makes it GSS_S_BAD_MECH.
TEST_F(SpnegoAccept, RefusedTokensGetNoReply) {
    Bytes truncated = initial_token({});
    // Cutting the token in half leaves its outer length pointing beyond the data.
    truncated.resize(truncated.size() / 2);
    const struct {
        const char *name;
        Bytes der;
        OM_uint32 want;
    } cases[] = {
        {"truncated", truncated, GSS_S_DEFECTIVE_TOKEN},
        {"oversized", token_of_size(keb::kSpnegoMaxToken + 1), GSS_S_DEFECTIVE_TOKEN},
        {"NTLM first", initial_token({.mechs = std::vector<Bytes>{kNtlm, kKrb5}}), GSS_S_BAD_MECH},
        {"bare Kerberos token", kBadApReq, GSS_S_DEFECTIVE_TOKEN},
        {"not SPNEGO", initial_token({.this_mech = kKrb5}), GSS_S_BAD_MECH},
    };
    for (const auto &c : cases) {
        for (int encoding : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << c.name << " encoding " << encoding);
            EXPECT_EQ(accept(encoding, encoding == 1 ? base64(c.der) : str(c.der)), c.want);
            EXPECT_EQ(out_, nullptr);
            EXPECT_EQ(gss_ctx_, GSS_C_NO_CONTEXT);
        }
    }
}

// A client that sends no optimistic Kerberos token (or an empty one) must
// not reach gss_accept_sec_context with GSS_C_NO_BUFFER: it gets a refusal
// it can read.
TEST_F(SpnegoAccept, NoMechanismTokenIsAnsweredWithARefusal) {
    // The first value leaves the A2 field out; the second writes it as A2 02 04 00.
    for (const std::optional<Bytes> &mech_token :
         {std::optional<Bytes>{}, std::optional<Bytes>{Bytes{}}}) {
        for (int encoding : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "mechToken " << (mech_token ? "empty" : "absent")
                                              << " encoding " << encoding);
            const Bytes der = initial_token({.mech_token = mech_token});
            // The status is an error and yet a reply is present, so a caller has to look at the
            // output as well as the status. The ASSERT on out_ below guards reply(), which reads
            // through it.
            ASSERT_EQ(accept(encoding, encoding == 1 ? base64(der) : str(der)),
                      GSS_S_DEFECTIVE_TOKEN);
            ASSERT_NE(out_, nullptr);
            NegTokenTarg t = reply(encoding);
            EXPECT_EQ(t.negResult, KEB_NEG_REQUEST_MIC);
            EXPECT_EQ(0, keb::keb_gss_mechtype_cmp(&t.supportedMech, &keb::G_kerberos_v5_oid));
            EXPECT_EQ(t.responseToken.length, 0u);
            EXPECT_EQ(t.mechListMIC, nullptr);
            free_NegTokenTarg(&t);
            EXPECT_EQ(gss_ctx_, GSS_C_NO_CONTEXT);
        }
    }
}

// Tokens the Kerberos mechanism refuses: the accept's failure comes back
// with a reply of negResult 3 that still names Kerberos 5, also when the
// client offered Microsoft's identifier. Tokens of other mechanisms hidden
// behind a Kerberos 5 mechanism list are refused too.
TEST_F(SpnegoAccept, MechanismRefusalsAreAnsweredWithNegResult3) {
    const Bytes ntlm_negotiate = {'N', 'T', 'L', 'M', 'S',  'S',  'P',  0,
                                  1,   0,   0,   0,   0x07, 0x82, 0x08, 0xA2};
    // The outer list is the default Kerberos 5 one, so the reader lets the token through and the
    // mismatch is met only when the inner bytes reach the mechanism.
    const Bytes nested_spnego =
        initial_token({.mech_token = tlv(0x60, cat({kNtlm, ntlm_negotiate}))});
    const struct {
        const char *name;
        Init init;
    } cases[] = {
        {"nonsense AP-REQ", {}},
        {"nonsense AP-REQ, Microsoft's identifier", {.mechs = std::vector<Bytes>{kAltKrb5}}},
        {"NTLMSSP message", {.mech_token = ntlm_negotiate}},
        {"nested SPNEGO", {.mech_token = nested_spnego}},
        {"raw bytes", {.mech_token = Bytes(64, 0xFF)}},
    };
    for (const auto &c : cases) {
        for (int encoding : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << c.name << " encoding " << encoding);
            const Bytes der = initial_token(c.init);
            const OM_uint32 major = accept(encoding, encoding == 1 ? base64(der) : str(der));
            // Any error status will do: which one comes back depends on how the mechanism rejects
            // the particular bytes.
            EXPECT_TRUE(GSS_ERROR(major)) << std::hex << major;
            ASSERT_NE(out_, nullptr);
            NegTokenTarg t = reply(encoding);
            EXPECT_EQ(t.negResult, KEB_NEG_REQUEST_MIC);
            EXPECT_EQ(0, keb::keb_gss_mechtype_cmp(&t.supportedMech, &keb::G_kerberos_v5_oid));
            free_NegTokenTarg(&t);
            OM_uint32 minor = 0;
            // A failed accept may leave a partial context. The accept helper would pass it on to
            // the next call, so it is deleted here.
            if (gss_ctx_ != GSS_C_NO_CONTEXT)
                gss_delete_sec_context(&minor, &gss_ctx_, GSS_C_NO_BUFFER);
        }
    }
}

// Heimdal's own SPNEGO initiator, holding a ticket for the service sealed
// with the keytab's key (forged: no KDC needed), completes its context with
// our reply, and the acceptor's context names the client.
TEST_F(SpnegoAccept, HeimdalInitiatorCompletesWithTheReply) {
    // Version 0 asks for any key version; this fetches the random key that SetUp stored.
    krb5_keytab_entry entry{};
    ASSERT_EQ(0, krb5_kt_get_entry(ctx_.krb, ctx_.keytab, ctx_.principal, 0,
                                   ETYPE_AES256_CTS_HMAC_SHA1_96, &entry));
    krb5_principal client = nullptr;
    ASSERT_EQ(0, krb5_parse_name(ctx_.krb, "alice@TEST.REALM", &client));
    krb5_ccache cc = nullptr;
    ASSERT_EQ(0, krb5_cc_new_unique(ctx_.krb, "MEMORY", nullptr, &cc));
    keb::test::forge_ticket(ctx_.krb, cc, client, ctx_.principal, entry.keyblock);
    // This entry came from the keytab lookup and owns its principal, unlike the one in SetUp, so
    // the whole entry is freed.
    krb5_kt_free_entry(ctx_.krb, &entry);
    krb5_free_principal(ctx_.krb, client);
    // Heimdal's SPNEGO initiator takes no imported Kerberos credential: it
    // finds the ticket through the default cache.
    char *ccname = nullptr;
    ASSERT_EQ(0, krb5_cc_get_full_name(ctx_.krb, cc, &ccname));
    // setenv copies the string, so ccname can be freed at once. TearDown restores the former
    // value.
    setenv("KRB5CCNAME", ccname, 1);
    krb5_xfree(ccname);

    OM_uint32 minor = 0;
    gss_name_t target = GSS_C_NO_NAME;
    gss_buffer_desc name = {ctx_.principal_text.size(), ctx_.principal_text.data()};
    ASSERT_EQ(GSS_S_COMPLETE, gss_import_name(&minor, &name, GSS_KRB5_NT_PRINCIPAL_NAME, &target));

    const struct {
        const char *name;
        OM_uint32 req_flags;
        int encoding;
    } cases[] = {
        {"mutual, DER", GSS_C_MUTUAL_FLAG, 0},
        {"mutual, base64", GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, 1},
        {"no mutual authentication", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gss_ctx_id_t initiator = GSS_C_NO_CONTEXT;
        gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
        // The SPNEGO initiator waits for the acceptor's answer even without mutual authentication,
        // so the first call asks to continue in all three cases.
        ASSERT_EQ(
            GSS_S_CONTINUE_NEEDED,
            gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &initiator, target,
                                 GSS_SPNEGO_MECHANISM, c.req_flags, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                 GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr));
        const Bytes der(static_cast<uint8_t *>(token.value),
                        static_cast<uint8_t *>(token.value) + token.length);
        gss_release_buffer(&minor, &token);
        ASSERT_EQ(accept(c.encoding, c.encoding == 1 ? base64(der) : str(der)), GSS_S_COMPLETE);

        NegTokenTarg t = reply(c.encoding);
        EXPECT_EQ(t.negResult, KEB_NEG_ACCEPT_COMPLETED);
        EXPECT_EQ(0, keb::keb_gss_mechtype_cmp(&t.supportedMech, &keb::G_kerberos_v5_oid));
        // Without the mutual flag there is no AP-REP to carry, and the field is expected to be
        // empty.
        EXPECT_EQ(t.responseToken.length != 0,
                  (c.req_flags & GSS_C_MUTUAL_FLAG) != 0);  // the AP-REP
        EXPECT_EQ(t.mechListMIC, nullptr);
        free_NegTokenTarg(&t);

        // The initiator takes DER, so a text reply is decoded again before it is handed over.
        Bytes wire(out_, out_ + out_len_);
        if (c.encoding == 1) wire = from_base64(out_, out_len_);
        gss_buffer_desc in = {wire.size(), wire.data()}, last = GSS_C_EMPTY_BUFFER;
        // Continues with the handle, target and flags of the first call. Completion with an empty
        // output token shows that no further message is due.
        EXPECT_EQ(GSS_S_COMPLETE, gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &initiator,
                                                       target, GSS_SPNEGO_MECHANISM, c.req_flags, 0,
                                                       GSS_C_NO_CHANNEL_BINDINGS, &in, nullptr,
                                                       &last, nullptr, nullptr));
        EXPECT_EQ(last.length, 0u);
        gss_release_buffer(&minor, &last);
        gss_delete_sec_context(&minor, &initiator, GSS_C_NO_BUFFER);

        gss_name_t src = GSS_C_NO_NAME;
        ASSERT_EQ(GSS_S_COMPLETE, gss_inquire_context(&minor, gss_ctx_, &src, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr));
        gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
        ASSERT_EQ(GSS_S_COMPLETE, gss_display_name(&minor, src, &shown, nullptr));
        EXPECT_EQ(std::string(static_cast<char *>(shown.value), shown.length), "alice@TEST.REALM");
        gss_release_buffer(&minor, &shown);
        gss_release_name(&minor, &src);
        // Also resets gss_ctx_ to GSS_C_NO_CONTEXT, so the next case starts a new negotiation.
        gss_delete_sec_context(&minor, &gss_ctx_, GSS_C_NO_BUFFER);
    }
    gss_release_name(&minor, &target);
    krb5_cc_destroy(ctx_.krb, cc);
}

TEST_F(SpnegoAccept, TextReplyReusesTheCallersBuffer) {
    // The call below bypasses the accept helper, which would free this buffer first. Three bytes
    // cannot hold the reply, so the buffer has to grow. Leaving out the mechToken gets a reply
    // without needing a ticket.
    out_ = static_cast<char *>(std::malloc(3));  // realloc'd, not leaked (ASan checks)
    const std::string in = base64(initial_token({.mech_token = std::nullopt}));
    EXPECT_EQ(keb_gss_spnego_accept(&ctx_, &gss_ctx_, &flags_, 1, in.data(), in.size(), &out_,
                                    &out_len_, nullptr),
              GSS_S_DEFECTIVE_TOKEN);
    NegTokenTarg t = reply(1);
    EXPECT_EQ(t.negResult, KEB_NEG_REQUEST_MIC);
    free_NegTokenTarg(&t);
}

}  // namespace
