// DER codecs of the SPNEGO types: byte-exact tables against hand-assembled
// encodings, and the decoder's refusal of everything that reaches outside
// its token.
#include <asn1_err.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "spnego_private.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps just the hex digits, so the tables can be spaced freely. Digits are paired across spaces,
// and an odd last digit is dropped.
Bytes hex(const std::string &s) {
    Bytes out;
    std::string digits;
    for (char c : s)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Taking the left side by value lets a chain of additions append to the same temporary.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Encodes through the length_/encode_ pair as callers do, checking that the
// encoding ends at the last byte of the buffer and fills exactly length_.
template <typename T>
Bytes encode(int (*enc)(unsigned char *, size_t, const T *, size_t *), size_t (*len)(const T *),
             const T &v) {
    // The encoders write backwards from the last byte they are given. The full buffer size, three
    // bytes more than needed, is passed on purpose: an encoder that writes more than length_
    // promised then lands in the 0xEE bytes and is caught.
    const size_t n = len(&v);
    Bytes buf(n + 3, 0xEE);  // spare room in front must stay untouched
    size_t size = 0;
    EXPECT_EQ(0, enc(buf.data() + buf.size() - 1, buf.size(), &v, &size));
    EXPECT_EQ(size, n);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), Bytes(3, 0xEE));
    // If size is wrong, the clamp keeps the iterator inside the buffer, so the test reports a
    // mismatch instead of crashing.
    return Bytes(buf.end() - std::min(size, buf.size()), buf.end());
}

// Component lists that tests name, owned by the test.
struct Oid {
    std::vector<unsigned> c;
    // The result points into c, so the Oid has to outlive it, and it must not be passed to
    // free_MechType.
    MechType get() { return MechType{c.size(), c.data()}; }
};

const Bytes kKrb5 = hex("06 09 2A 86 48 86 F7 12 01 02 02");
const Bytes kAltKrb5 = hex("06 09 2A 86 48 82 F7 12 01 02 02");
const Bytes kSpnego = hex("06 06 2B 06 01 05 05 02");

TEST(SpnegoDer, MechTypeTable) {
    struct Case {
        std::vector<unsigned> oid;
        Bytes der;
    } cases[] = {
        {{1, 2, 840, 113554, 1, 2, 2}, kKrb5},
        {{1, 2, 840, 48018, 1, 2, 2}, kAltKrb5},
        {{1, 3, 6, 1, 5, 5, 2}, kSpnego},
        {{1, 3, 6, 1, 4, 1, 311, 2, 2, 10}, hex("06 0A 2B 06 01 04 01 82 37 02 02 0A")},
        {{1, 2, 840, 113554, 1, 2, 2, 3}, hex("06 0A 2A 86 48 86 F7 12 01 02 02 03")},
        {{2, 999, 3}, hex("06 03 88 37 03")},  // first subidentifier above 127
        {{0, 0}, hex("06 01 00")},
        {{1, 2, 4294967295u}, hex("06 06 2A 8F FF FF FF 7F")},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.oid));
        Oid o{c.oid};
        MechType m = o.get();
        EXPECT_EQ(encode(encode_MechType, length_MechType, m), c.der);

        MechType back{};
        size_t used = 0;
        ASSERT_EQ(0, decode_MechType(c.der.data(), c.der.size(), &back, &used));
        EXPECT_EQ(used, c.der.size());
        EXPECT_EQ(0, keb::keb_gss_mechtype_cmp(&back, &m));
        // Only the decoded value owns its components; m borrows those of o.
        free_MechType(&back);
    }
}

TEST(SpnegoDer, MechTypeRefusesWhatHasNoEncoding) {
    // One component is too few for the combined first octet, and 3 is no valid top component. 1.40
    // would combine to 80, which is how 2.0 is written, so the second component must stay below 40
    // under 0 and 1.
    Oid one{{1}}, badtop{{3, 1}}, badsecond{{1, 40}};
    for (Oid *o : {&one, &badtop, &badsecond}) {
        MechType m = o->get();
        uint8_t buf[16];
        size_t size = 0;
        EXPECT_EQ(ASN1_BAD_FORMAT, encode_MechType(buf + sizeof buf - 1, sizeof buf, &m, &size));
    }
}

TEST(SpnegoDer, MechTypeCompareNeedsEveryComponent) {
    Oid krb5{{1, 2, 840, 113554, 1, 2, 2}}, u2u{{1, 2, 840, 113554, 1, 2, 2, 3}},
        alt{{1, 2, 840, 48018, 1, 2, 2}};
    MechType a = krb5.get(), b = u2u.get(), c = alt.get();
    EXPECT_EQ(0, keb::keb_gss_mechtype_cmp(&a, &keb::G_kerberos_v5_oid));
    // Checked in both directions, since a loop bounded by the length of one argument alone would
    // miss the extra component in one of them.
    EXPECT_NE(0, keb::keb_gss_mechtype_cmp(&a, &b));  // a prefix is not equal
    EXPECT_NE(0, keb::keb_gss_mechtype_cmp(&b, &a));
    EXPECT_NE(0, keb::keb_gss_mechtype_cmp(&a, &c));
    EXPECT_EQ(0, keb::keb_gss_mechtype_cmp(&c, &keb::G_alt_kerberos_v5_oid));
}

TEST(SpnegoDer, MechTypeListAndCopy) {
    MechType v[] = {keb::G_kerberos_v5_oid, keb::G_alt_kerberos_v5_oid};
    MechTypeList list{2, v};
    // 0x16 is 22, the two identifiers of 11 bytes each.
    const Bytes der = hex("30 16") + kKrb5 + kAltKrb5;
    EXPECT_EQ(encode(encode_MechTypeList, length_MechTypeList, list), der);

    MechTypeList empty{0, nullptr};
    EXPECT_EQ(encode(encode_MechTypeList, length_MechTypeList, empty), hex("30 00"));

    MechTypeList back{}, copy{};
    ASSERT_EQ(0, decode_MechTypeList(der.data(), der.size(), &back, nullptr));
    ASSERT_EQ(0, copy_MechTypeList(&back, &copy));
    // The original is freed before the copy is used, so components shared between the two would
    // show up as a use after free under ASan.
    free_MechTypeList(&back);
    ASSERT_EQ(copy.len, 2u);
    EXPECT_EQ(0, keb::keb_gss_mechtype_cmp(&copy.val[1], &keb::G_alt_kerberos_v5_oid));
    EXPECT_EQ(encode(encode_MechTypeList, length_MechTypeList, copy), der);
    free_MechTypeList(&copy);
}

// The lowest flag is the highest bit of the octet: 0x01 becomes 0x80 and 0x02 becomes 0x40. 0x42
// maps to itself, because bits 1 and 6 trade places. Bit 7 is dropped, so 0xff encodes like 0x7f.
// Four flag octets are written even when they are zero, giving seven bytes with tag, length and
// unused-bits count.
TEST(SpnegoDer, ContextFlagsAreSevenBytesAndKeepTheLowSevenBits) {
    struct Case {
        unsigned bits;
        uint8_t octet;
    } cases[] = {{0x00, 0x00}, {0x01, 0x80}, {0x02, 0x40},
                 {0x42, 0x42}, {0x7f, 0xfe}, {0xff, 0xfe}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        const ContextFlags f = int2ContextFlags(c.bits);
        EXPECT_EQ(ContextFlags2int(f), c.bits & 0x7f);
        EXPECT_EQ(length_ContextFlags(&f), 7u);
        const Bytes der = {0x03, 0x05, 0x00, c.octet, 0x00, 0x00, 0x00};
        EXPECT_EQ(encode(encode_ContextFlags, length_ContextFlags, f), der);
        ContextFlags back{};
        ASSERT_EQ(0, decode_ContextFlags(der.data(), der.size(), &back, nullptr));
        EXPECT_EQ(ContextFlags2int(back), c.bits & 0x7f);
    }
    // Other peers send the minimal form: the flags are the first octet after
    // the unused-bits count, whatever the string's length.
    for (const Bytes &der : {hex("03 02 01 42"), hex("03 03 00 42 00"), hex("03 01 00")}) {
        ContextFlags back{};
        ASSERT_EQ(0, decode_ContextFlags(der.data(), der.size(), &back, nullptr));
        // "03 01 00" has the unused-bits count and no flag octet, and reads as no flags.
        EXPECT_EQ(ContextFlags2int(back), der.size() > 3 ? 0x42u : 0u);
    }
}

// negResult n, supportedMech Kerberos 5, responseToken "AB".
Bytes targ_der(uint8_t n, bool with_mic) {
    Bytes body = hex("A0 03 0A 01") + Bytes{n} + hex("A1 0B") + kKrb5 + hex("A2 04 04 02 41 42");
    if (with_mic) body = body + hex("A3 02 04 00");
    // One length octet is enough: the fields take 5, 13 and 6 bytes, 24 in total, or 28 with the
    // MIC.
    return Bytes{0x30, uint8_t(body.size())} + body;
}

TEST(SpnegoDer, NegTokenTargTable) {
    uint8_t ab[] = {'A', 'B'};
    // Presence depends on the pointer to this struct, not on its contents: a zero-length MIC is
    // sent as A3 02 04 00, a null pointer leaves the field out.
    heim_octet_string empty_mic{0, nullptr};
    for (NegResult r : {KEB_NEG_ACCEPT_COMPLETED, KEB_NEG_ACCEPT_INCOMPLETE, KEB_NEG_REQUEST_MIC}) {
        for (bool mic : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "negResult " << r << " mic " << mic);
            NegTokenTarg t{r, keb::G_kerberos_v5_oid, {2, ab}, mic ? &empty_mic : nullptr};
            const Bytes der = targ_der(uint8_t(r), mic);
            EXPECT_EQ(encode(encode_NegTokenTarg, length_NegTokenTarg, t), der);

            NegTokenTarg back{}, copy{};
            size_t used = 0;
            ASSERT_EQ(0, decode_NegTokenTarg(der.data(), der.size(), &back, &used));
            EXPECT_EQ(used, der.size());
            EXPECT_EQ(back.negResult, r);
            EXPECT_EQ(back.mechListMIC != nullptr, mic);
            ASSERT_EQ(0, copy_NegTokenTarg(&back, &copy));
            // Freed before the copy is encoded, to prove that the copy stands on its own.
            free_NegTokenTarg(&back);
            EXPECT_EQ(encode(encode_NegTokenTarg, length_NegTokenTarg, copy), der);
            free_NegTokenTarg(&copy);
        }
    }
    // On the wire the acceptor sends it as the negTokenResp choice, [1].
    NegTokenTarg t1{KEB_NEG_ACCEPT_COMPLETED, keb::G_kerberos_v5_oid, {2, ab}, nullptr};
    unsigned char *wire = nullptr;
    size_t wire_len = 0;
    ASSERT_EQ(0, keb::encode_reply_token(&t1, &wire, &wire_len));
    // 0x1A is 26, the 24 bytes of fields plus the SEQUENCE header.
    const Bytes want = hex("A1 1A") + targ_der(0, false);
    EXPECT_EQ(Bytes(wire, wire + wire_len), want);
    NegTokenTarg back{};
    size_t used = 0;
    ASSERT_EQ(0, keb::decode_reply_token(wire, wire_len, &back, &used));
    EXPECT_EQ(used, wire_len);
    EXPECT_EQ(back.responseToken.length, 2u);
    free_NegTokenTarg(&back);
    std::free(wire);
    // The same token without its A1 wrapper is refused by the reply decoder, although
    // decode_NegTokenTarg accepts it.
    const Bytes bare = targ_der(0, false);
    EXPECT_EQ(ASN1_BAD_ID, keb::decode_reply_token(bare.data(), bare.size(), &back, nullptr));

    // An empty responseToken is still sent, as an empty OCTET STRING.
    NegTokenTarg t{KEB_NEG_REQUEST_MIC, keb::G_kerberos_v5_oid, {0, nullptr}, nullptr};
    EXPECT_EQ(encode(encode_NegTokenTarg, length_NegTokenTarg, t),
              hex("30 16 A0 03 0A 01 03 A1 0B") + kKrb5 + hex("A2 02 04 00"));
}

TEST(SpnegoDer, NegResultEncodings) {
    for (NegResult r : {KEB_NEG_ACCEPT_COMPLETED, KEB_NEG_ACCEPT_INCOMPLETE, KEB_NEG_REJECT,
                        KEB_NEG_REQUEST_MIC}) {
        const Bytes der = {0x0A, 0x01, uint8_t(r)};
        EXPECT_EQ(encode(encode_NegResult, length_NegResult, r), der);
        NegResult back{};
        ASSERT_EQ(0, decode_NegResult(der.data(), der.size(), &back, nullptr));
        EXPECT_EQ(back, r);
    }
    // Refused are a value just past the range, FF, an enumeration without contents, and one spread
    // over five octets even though it amounts to 1.
    for (const Bytes &der :
         {hex("0A 01 04"), hex("0A 01 FF"), hex("0A 00"), hex("0A 05 00 00 00 00 01")}) {
        NegResult back{};
        EXPECT_NE(0, decode_NegResult(der.data(), der.size(), &back, nullptr));
    }
}

// A NegTokenInit of mechTypes {Kerberos 5}, reqFlags mutual and mechToken.
const Bytes kInitBody =
    hex("A0 0D 30 0B") + kKrb5 + hex("A1 07 03 05 00 40 00 00 00 A2 05 04 03 01 02 03");
// 0x1F is 31: the fields take 15, 9 and 7 bytes. In kInitial, 0x2B is 43: 8 for the identifier, 2
// for the A0 header and 33 for kInit. The tests below alter these lengths one at a time, so a
// change to the body means recounting them.
const Bytes kInit = hex("30 1F") + kInitBody;
const Bytes kInitial = hex("60 2B") + kSpnego + hex("A0 21") + kInit;

TEST(SpnegoDer, NegTokenInitTable) {
    MechType mech = keb::G_kerberos_v5_oid;
    MechTypeList list{1, &mech};
    ContextFlags flags = int2ContextFlags(0x02);
    uint8_t tok[] = {1, 2, 3};
    heim_octet_string token{3, tok};
    NegTokenInit t{&list, &flags, &token, nullptr};
    EXPECT_EQ(encode(encode_NegTokenInit, length_NegTokenInit, t), kInit);

    // The four fields are pointers, and null means absent, so an empty struct still encodes as an
    // empty SEQUENCE.
    NegTokenInit none{};
    EXPECT_EQ(encode(encode_NegTokenInit, length_NegTokenInit, none), hex("30 00"));

    NegTokenInit back{}, copy{};
    ASSERT_EQ(0, decode_NegTokenInit(kInit.data(), kInit.size(), &back, nullptr));
    ASSERT_NE(back.mechTypes, nullptr);
    ASSERT_NE(back.reqFlags, nullptr);
    ASSERT_NE(back.mechToken, nullptr);
    EXPECT_EQ(back.mechListMIC, nullptr);
    EXPECT_EQ(ContextFlags2int(*back.reqFlags), 0x02u);
    ASSERT_EQ(0, copy_NegTokenInit(&back, &copy));
    // The copy must survive the release of the value it was made from.
    free_NegTokenInit(&back);
    EXPECT_EQ(encode(encode_NegTokenInit, length_NegTokenInit, copy), kInit);
    free_NegTokenInit(&copy);
}

TEST(SpnegoDer, InitialContextTokenDefiniteIndefiniteAndLong) {
    const Bytes mech_token(200, 0x5A);
    // Lengths from 128 up take the 81 form. 200 token bytes are C8; their header makes 203, CB;
    // that field's header makes 206, and the 15 bytes of mechTypes bring the sequence to 221, DD.
    const Bytes long_init =
        hex("30 81 DD A0 0D 30 0B") + kKrb5 + hex("A2 81 CB 04 81 C8") + mech_token;
    // A length of 80 is indefinite and ends at 00 00, one pair for each open element. The deepest
    // row opens three outer elements and nine in the extension, which takes the 24 zero bytes at
    // its end. Elements after the known fields are skipped, but still have to be well-formed.
    struct Case {
        const char *name;
        Bytes der;
        size_t token_len;
    } cases[] = {
        {"definite", kInitial, 3},
        {"indefinite at every level",
         hex("60 80") + kSpnego + hex("A0 80 30 80 A0 80 30 80") + kKrb5 +
             hex("00 00 00 00 A1 07 03 05 00 40 00 00 00 A2 05 04 03 01 02 03 00 00 00 00 00 00"),
         3},
        {"long lengths", hex("60 81 EB") + kSpnego + hex("A0 81 E0") + long_init, 200},
        {"extension element skipped",
         hex("60 31") + kSpnego + hex("A0 27 30 25") + kInitBody + hex("A4 04 30 80 00 00"), 3},
        {"extension with a five-octet tag",
         hex("60 31") + kSpnego + hex("A0 27 30 25") + kInitBody + hex("BF 81 81 81 01 00"), 3},
        {"extension nested as deep as followed",
         hex("60 80") + kSpnego + hex("A0 80 30 80") + kInitBody +
             hex("A4 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80") + Bytes(24, 0x00),
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        keb::InitialContextToken t{};
        size_t used = 0;
        ASSERT_EQ(0, keb::decode_InitialContextToken(c.der.data(), c.der.size(), &t, &used));
        // The count must include the closing 00 00 pairs and the skipped extension, or a caller
        // would take them for trailing data.
        EXPECT_EQ(used, c.der.size());
        EXPECT_EQ(0, keb::keb_gss_mechtype_cmp(&t.thisMech, &keb::G_spnego_oid));
        ASSERT_NE(t.negTokenInit.mechTypes, nullptr);
        ASSERT_EQ(t.negTokenInit.mechTypes->len, 1u);
        EXPECT_EQ(0, keb::keb_gss_mechtype_cmp(&t.negTokenInit.mechTypes->val[0],
                                               &keb::G_kerberos_v5_oid));
        ASSERT_NE(t.negTokenInit.mechToken, nullptr);
        EXPECT_EQ(t.negTokenInit.mechToken->length, c.token_len);
        keb::free_InitialContextToken(&t);
    }
}

TEST(SpnegoDer, EveryTruncationIsRefused) {
    // Covers the empty input too. Cuts after mechTypes come when the list is already decoded, and
    // it has to be gone again after the refusal.
    for (size_t n = 0; n < kInitial.size(); ++n) {
        keb::InitialContextToken t{};
        EXPECT_EQ(ASN1_BAD_FORMAT, keb::decode_InitialContextToken(kInitial.data(), n, &t, nullptr))
            << n;
        EXPECT_EQ(t.negTokenInit.mechTypes, nullptr);
    }
}

// Lengths and structures that reach outside their value. The decoder is run
// on a copy that ends exactly at the bytes given, so ASan sees any read past.
TEST(SpnegoDer, MalformedTokensAreRefused) {
    // Most rows change one detail of the valid token and recount the other lengths, so that the
    // named defect causes the refusal. The limits are met one step beyond what the table above
    // accepts: ten nested elements in an extension instead of nine, and a tag number in five
    // octets instead of four. The component 90 80 80 80 00 is 2 to the power of 32, one more than
    // the largest that fits.
    struct Case {
        const char *name;
        Bytes der;
    } cases[] = {
        {"outer length beyond the data", hex("60 2C") + kSpnego + hex("A0 21") + kInit},
        {"inner length beyond its parent", hex("60 2B") + kSpnego + hex("A0 22") + kInit},
        {"sequence longer than its explicit tag",
         hex("60 2B") + kSpnego + hex("A0 21 30 20") + kInitBody},
        {"five length octets", hex("60 85 00 00 00 00 2B") + kSpnego + hex("A0 21") + kInit},
        {"length octets missing", hex("60 82 00")},
        {"indefinite primitive", hex("60 80 06 80 2B 06 01 05 05 02 00 00")},
        {"indefinite without end-of-contents", hex("60 80") + kSpnego + hex("A0 80") + kInit},
        {"end-of-contents with a length",
         hex("60 80") + kSpnego + hex("A0 21") + kInit + hex("00 01")},
        {"wrong outer tag", hex("61 2B") + kSpnego + hex("A0 21") + kInit},
        {"NegTokenResp instead of NegTokenInit", hex("60 2B") + kSpnego + hex("A1 21") + kInit},
        {"data after the NegTokenInit",
         hex("60 2D") + kSpnego + hex("A0 23") + kInit + hex("05 00")},
        {"empty identifier", hex("60 0A 06 00 A0 06 30 04 A0 02 30 00")},
        {"identifier ends mid-subidentifier", hex("60 0B 06 01 86 A0 06 30 04 A0 02 30 00")},
        {"subidentifier padded with 0x80", hex("60 0C 06 02 80 01 A0 06 30 04 A0 02 30 00")},
        {"component above 32 bits", hex("60 10 06 06 2A 90 80 80 80 00 A0 06 30 04 A0 02 30 00")},
        {"fields out of order", hex("60 2B") + kSpnego +
                                    hex("A0 21 30 1F A2 05 04 03 01 02 03 A0 0D 30 0B") + kKrb5 +
                                    hex("A1 07 03 05 00 40 00 00 00")},
        {"field twice", hex("60 16") + kSpnego + hex("A0 0C 30 0A A2 03 04 01 01 A2 03 04 01 01")},
        {"explicit tag with two values",
         hex("60 14") + kSpnego + hex("A0 0A 30 08 A2 06 04 01 01 04 01 01")},
        {"constructed octet string", hex("60 12") + kSpnego + hex("A0 08 30 06 A2 04 24 02 04 00")},
        {"end-of-contents as an extension",
         hex("60 12") + kSpnego + hex("A0 08 30 06 A2 02 04 00 00 00")},
        {"extension nested too deep",
         hex("60 80") + kSpnego +
             hex("A0 80 30 80 A4 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80") +
             Bytes(26, 0x00)},
        {"extension one level deeper than followed",
         hex("60 80") + kSpnego + hex("A0 80 30 80") + kInitBody +
             hex("A4 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80") + Bytes(26, 0x00)},
        {"five-octet tag number",
         hex("60 14") + kSpnego + hex("A0 0A 30 08 BF 81 81 81 81 01 00 00")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An allocation of exactly the token's size; a vector may have spare capacity that would
        // hide a read past the end.
        auto *copy = static_cast<unsigned char *>(std::malloc(c.der.size()));
        std::memcpy(copy, c.der.data(), c.der.size());
        keb::InitialContextToken t{};
        EXPECT_EQ(ASN1_BAD_FORMAT,
                  keb::decode_InitialContextToken(copy, c.der.size(), &t, nullptr));
        // The token is not freed here, so the decoder has to release what it had decoded and clear
        // the pointers itself. With fields out of order, for instance, thisMech and mechToken come
        // before the point of failure.
        EXPECT_EQ(t.thisMech.components, nullptr);
        EXPECT_EQ(t.negTokenInit.mechTypes, nullptr);
        EXPECT_EQ(t.negTokenInit.mechToken, nullptr);
        std::free(copy);
    }
}

TEST(SpnegoDer, NegTokenTargNeedsItsFirstThreeFields) {
    const Bytes full = targ_der(0, false);
    // The sequence lengths are reduced to match, for example 24 less the 5 bytes of negResult is
    // 19, or 0x13. The DER stays well-formed, which is why the error is a missing field and not a
    // bad format.
    const Bytes cases[] = {
        hex("30 13 A1 0B") + kKrb5 + hex("A2 04 04 02 41 42"),  // no negResult
        hex("30 0B A0 03 0A 01 00 A2 04 04 02 41 42"),          // no supportedMech
        hex("30 12 A0 03 0A 01 00 A1 0B") + kKrb5,              // no responseToken
    };
    for (const Bytes &der : cases) {
        NegTokenTarg t{};
        EXPECT_EQ(ASN1_MISSING_FIELD, decode_NegTokenTarg(der.data(), der.size(), &t, nullptr));
        // In the row without responseToken the identifier has been decoded by the time the gap is
        // noticed, so it must have been released.
        EXPECT_EQ(t.supportedMech.components, nullptr);
    }
    NegTokenTarg t{};
    // The same token with its three fields decodes without a mechListMIC, which shows that field
    // to be optional.
    ASSERT_EQ(0, decode_NegTokenTarg(full.data(), full.size(), &t, nullptr));
    free_NegTokenTarg(&t);
}

TEST(SpnegoDer, EncoderRefusesEveryBufferTooSmall) {
    MechType mech = keb::G_kerberos_v5_oid;
    MechTypeList list{1, &mech};
    ContextFlags flags = int2ContextFlags(0x02);
    uint8_t tok[] = {1, 2, 3};
    heim_octet_string token{3, tok};
    NegTokenInit t{&list, &flags, &token, nullptr};
    // Runs from no room at all to 32 bytes, one short of the 33 that are needed, so the overflow
    // is met at each point of the backward encoding.
    for (size_t cap = 0; cap < kInit.size(); ++cap) {
        Bytes buf(cap + 1, 0xEE);  // the byte in front is a guard
        size_t size = 0;
        // buf holds cap usable bytes after the guard, so buf.data() + cap is the last of them.
        // With cap 0 it points at the guard itself, which must not be written.
        EXPECT_EQ(ASN1_OVERFLOW, encode_NegTokenInit(buf.data() + cap, cap, &t, &size)) << cap;
        EXPECT_EQ(buf[0], 0xEE);
    }
}

}  // namespace
