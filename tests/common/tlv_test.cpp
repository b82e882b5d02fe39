/*
 * Feeds fixed octet strings to the TLV header reader and the byte reader, and compares verdicts,
 * decoded fields and reader position. One table of headers carries an expected verdict per rule
 * set. One test reads each row whole under each rule set, and another cuts the rows with a sound
 * header at every shorter length. The remaining tests cover the size requested while a header
 * arrives, a first octet handed over separately, and fixed-width and base-128 integers. A refused
 * read must leave the reader where it was, so several checks look at the offset after a failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keb_internal/bytes.h"

namespace {

using keb::Tlv;
using keb::TlvHeader;
using keb::TlvRules;

// Verdicts are compared as text so that a failure prints words instead of enum numbers. A value
// outside the enumerators falls out of the switch and gives "?".
const char *name(Tlv t) {
    switch (t) {
    case Tlv::ok:
        return "ok";
    case Tlv::truncated:
        return "truncated";
    case Tlv::long_tag:
        return "long_tag";
    case Tlv::long_length:
        return "long_length";
    case Tlv::indefinite:
        return "indefinite";
    case Tlv::not_minimal:
        return "not_minimal";
    case Tlv::past_end:
        return "past_end";
    }
    return "?";
}

// Pads with filler so the content check passes: {0x04, 0x7F} with n = 127 becomes 129 octets,
// exactly header plus declared content.
std::vector<uint8_t> with_content(std::vector<uint8_t> header, size_t n) {
    header.resize(header.size() + n, 0x5A);
    return header;
}

// One header, read under each set of rules. For every rule set whose
// verdict is ok the expected tag, length and header size apply.
struct Case {
    const char *what;
    std::vector<uint8_t> octets;
    Tlv ldap, token, der;
    // The identifier octets packed big-endian, class and form bits included, not the bare tag
    // number: 0x9F 0x20 gives 0x9F20. Five identifier octets need 40 bits, hence the 64-bit type.
    uint64_t tag;
    uint32_t length;
    // Identifier plus length octets without the content, so also the offset expected after a
    // successful read: 0x30 0x82 0x01 0x00 is 1 + 3 = 4. Rows refused under every rule set hold
    // zeros here that are never compared.
    size_t size;
    bool indefinite;
};

const std::vector<Case> &cases() {
    // Rows sit on both sides of each limit. Length 127 still fits the short form, while 128 needs
    // 0x81 0x80. Five identifier octets pass for token and der but are long_tag for ldap, and six
    // are refused by all three. Padded lengths and tag numbers are refused by der alone.
    static const std::vector<Case> c = {
        {"short form", {0x04, 0x03, 'a', 'b', 'c'}, Tlv::ok, Tlv::ok, Tlv::ok, 0x04, 3, 2, false},
        {"empty content", {0x05, 0x00}, Tlv::ok, Tlv::ok, Tlv::ok, 0x05, 0, 2, false},
        {"short form at its edge", with_content({0x04, 0x7F}, 127), Tlv::ok, Tlv::ok, Tlv::ok, 0x04,
         127, 2, false},
        {"long form, one octet", with_content({0x04, 0x81, 0x80}, 128), Tlv::ok, Tlv::ok, Tlv::ok,
         0x04, 128, 3, false},
        {"long form, two octets", with_content({0x30, 0x82, 0x01, 0x00}, 256), Tlv::ok, Tlv::ok,
         Tlv::ok, 0x30, 256, 4, false},
        {"long form for a short length",
         {0x04, 0x81, 0x05, 1, 2, 3, 4, 5},
         Tlv::ok,
         Tlv::ok,
         Tlv::not_minimal,
         0x04,
         5,
         3,
         false},
        {"four length octets, padded",
         {0x30, 0x84, 0, 0, 0, 2, 1, 2},
         Tlv::ok,
         Tlv::ok,
         Tlv::not_minimal,
         0x30,
         2,
         6,
         false},
        {"leading zero length octet", with_content({0x04, 0x82, 0x00, 0x80}, 128), Tlv::ok, Tlv::ok,
         Tlv::not_minimal, 0x04, 128, 4, false},
        {"five length octets",
         {0x04, 0x85, 0, 0, 0, 0, 1, 0},
         Tlv::long_length,
         Tlv::long_length,
         Tlv::long_length,
         0,
         0,
         0,
         false},
        {"reserved length octet 0xFF",
         {0x04, 0xFF},
         Tlv::long_length,
         Tlv::long_length,
         Tlv::long_length,
         0,
         0,
         0,
         false},
        {"indefinite, constructed",
         {0x30, 0x80, 0x05, 0x00, 0x00, 0x00},
         Tlv::indefinite,
         Tlv::ok,
         Tlv::indefinite,
         0x30,
         0,
         2,
         true},
        {"indefinite, primitive",
         {0x04, 0x80, 0x00, 0x00},
         Tlv::indefinite,
         Tlv::indefinite,
         Tlv::indefinite,
         0,
         0,
         0,
         false},
        {"two identifier octets",
         {0x9F, 0x20, 0x01, 0x00},
         Tlv::ok,
         Tlv::ok,
         Tlv::ok,
         0x9F20,
         1,
         3,
         false},
        {"four identifier octets",
         {0x7F, 0x81, 0x80, 0x01, 0x00},
         Tlv::ok,
         Tlv::ok,
         Tlv::ok,
         0x7F818001,
         0,
         5,
         false},
        {"five identifier octets",
         {0x7F, 0x81, 0x80, 0x80, 0x01, 0x00},
         Tlv::long_tag,
         Tlv::ok,
         Tlv::ok,
         0x7F81808001,
         0,
         6,
         false},
        {"six identifier octets",
         {0x7F, 0x81, 0x80, 0x80, 0x80, 0x01, 0x00},
         Tlv::long_tag,
         Tlv::long_tag,
         Tlv::long_tag,
         0,
         0,
         0,
         false},
        {"high form for a low number",
         {0x9F, 0x05, 0x00},
         Tlv::ok,
         Tlv::ok,
         Tlv::not_minimal,
         0x9F05,
         0,
         3,
         false},
        {"padded tag number",
         {0x9F, 0x80, 0x21, 0x00},
         Tlv::ok,
         Tlv::ok,
         Tlv::not_minimal,
         0x9F8021,
         0,
         4,
         false},
        {"largest length",
         {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
         Tlv::past_end,
         Tlv::past_end,
         Tlv::past_end,
         0x04,
         0xFFFFFFFF,
         6,
         false},
        {"content one past the end",
         {0x04, 0x03, 'a', 'b'},
         Tlv::past_end,
         Tlv::past_end,
         Tlv::past_end,
         0x04,
         3,
         2,
         false},
    };
    return c;
}

struct RuleSet {
    const char *name;
    const TlvRules &rules;
    // Selects the column of Case that holds this rule set's verdict: with &Case::der,
    // c.*rs.verdict reads c.der. A new rule set needs a column in Case, a value in each row and an
    // entry in kRuleSets.
    Tlv Case::*verdict;
};
const RuleSet kRuleSets[] = {
    {"ldap", keb::kLdapBer, &Case::ldap},
    {"token", keb::kTokenBer, &Case::token},
    {"der", keb::kDer, &Case::der},
};

TEST(TlvReader, TableOfHeadersUnderEachRuleSet) {
    for (const Case &c : cases()) {
        for (const RuleSet &rs : kRuleSets) {
            SCOPED_TRACE(std::string(c.what) + " / " + rs.name);
            const Tlv want = c.*rs.verdict;
            // A new reader for each combination, because a successful read advances it.
            keb::ByteReader r(c.octets.data(), c.octets.size());
            TlvHeader h;
            const Tlv got = keb::read_tlv(r, rs.rules, h);
            EXPECT_STREQ(name(want), name(got));
            if (got != Tlv::ok) {
                EXPECT_EQ(r.offset(), 0u) << "a refused header moves the reader";
                // Other refusals have no fields to compare. A past_end row goes on to a second
                // read with the same reader, which works only because the refusal left it at
                // offset 0.
                if (want != Tlv::past_end) continue;
                // The header itself is sound: without the content check it reads.
                ASSERT_EQ(Tlv::ok, keb::read_tlv_header(r, rs.rules, h));
            }
            EXPECT_EQ(h.tag, c.tag);
            EXPECT_EQ(h.length, c.length);
            EXPECT_EQ(h.size, c.size);
            EXPECT_EQ(h.indefinite, c.indefinite);
            // Just the leading octet, even when the tag spans several: 0x9F for tag 0x9F20.
            EXPECT_EQ(h.first, c.octets[0]);
            // The reader stops at the first content octet; the content is checked for presence but
            // not consumed.
            EXPECT_EQ(r.offset(), c.size);
        }
    }
}

// Every prefix of a sound header is truncated, never refused or misread, and
// says how many octets the header takes at least: never fewer than there
// are plus one, never more than the whole header.
TEST(TlvReader, TruncatedAtEachOctet) {
    for (const Case &c : cases()) {
        for (const RuleSet &rs : kRuleSets) {
            // Rows refused for any other reason have no sound header to cut short under this rule
            // set.
            if (c.*rs.verdict != Tlv::ok && c.*rs.verdict != Tlv::past_end) continue;
            for (size_t n = 0; n < c.size; ++n) {
                SCOPED_TRACE(std::string(c.what) + " / " + rs.name + ", " + std::to_string(n) +
                             " octets");
                keb::ByteReader r(c.octets.data(), n);
                TlvHeader h;
                EXPECT_STREQ("truncated", name(keb::read_tlv_header(r, rs.rules, h)));
                // Asking for no more than is already there would leave a receiver waiting without
                // progress; asking for more than the header would make it wait for content that
                // may be absent.
                EXPECT_GT(h.size, n);
                EXPECT_LE(h.size, std::max<size_t>(c.size, 2));
                EXPECT_EQ(r.offset(), 0u);
                // The header check has to come before the content check: a cut header is truncated
                // here, not past_end.
                keb::ByteReader r2(c.octets.data(), n);
                EXPECT_STREQ("truncated", name(keb::read_tlv(r2, rs.rules, h)));
            }
        }
    }
}

// A receiver reads exactly the octets the reader asks for, in as few reads
// as the header allows: one for the identifier and first length octet, one
// for the long form's length octets.
TEST(TlvReader, SizeAskedForWhileAHeaderArrives) {
    const uint8_t h[] = {0x30, 0x84, 0x00, 0x01, 0x00, 0x00};
    // Indexed by the octets present. With none or one, the length octet is still unknown, so 2 is
    // requested; once 0x84 is seen, four length octets follow and the total is 1 + 1 + 4 = 6.
    const size_t want[] = {2, 2, 6, 6, 6, 6};
    for (size_t n = 0; n < sizeof h; ++n) {
        keb::ByteReader r(h, n);
        TlvHeader t;
        ASSERT_EQ(Tlv::truncated, keb::read_tlv_header(r, keb::kLdapBer, t)) << n;
        EXPECT_EQ(t.size, want[n]) << n;
    }
    // No content follows, yet the header alone reads as ok; read_tlv would also require the 65536
    // content octets.
    keb::ByteReader r(h, sizeof h);
    TlvHeader t;
    ASSERT_EQ(Tlv::ok, keb::read_tlv_header(r, keb::kLdapBer, t));
    EXPECT_EQ(t.size, 6u);
    EXPECT_EQ(t.length, 0x10000u);
}

// The LDAP decoder takes the first identifier octet from where it keeps it.
TEST(TlvReader, FirstOctetGivenApart) {
    const uint8_t rest[] = {0x02, 'h', 'i'};
    keb::ByteReader r(rest, sizeof rest);
    TlvHeader h;
    ASSERT_EQ(Tlv::ok, keb::read_tlv_after(0x04, r, keb::kLdapBer, h));
    EXPECT_EQ(h.tag, 0x04u);
    EXPECT_EQ(h.length, 2u);
    // The size counts the octet passed separately, although the reader itself moved by only one
    // and still holds 'h' and 'i'.
    EXPECT_EQ(h.size, 2u);
    EXPECT_EQ(r.remaining(), 2u);

    // The low five bits of 0xBF are all set, so more identifier octets follow: 0x81 has its high
    // bit set and continues, 0x01 ends the tag. No length octet is needed, since only the tag is
    // read.
    const uint8_t tag_rest[] = {0x81, 0x01};
    keb::ByteReader t(tag_rest, sizeof tag_rest);
    ASSERT_EQ(Tlv::ok, keb::read_tag_after(0xBF, t, keb::kLdapBer, h));
    EXPECT_EQ(h.tag, 0xBF8101u);
    EXPECT_EQ(h.size, 3u);
    EXPECT_TRUE(t.empty());
}

TEST(ByteReader, BigEndianNumbersOfAnyWidth) {
    const uint8_t d[] = {0x80, 0x01, 0xFF, 0x7F};
    struct {
        size_t k;
        // The first k octets of d as a two's complement number: for k = 2, 0x8001 is 32769 - 65536
        // = -32767.
        int32_t value;
    } const signed_cases[] = {
        {0, 0}, {1, -128}, {2, -32767}, {3, -8388097}, {4, int32_t(0x8001FF7Fu)}};
    for (const auto &c : signed_cases) {
        keb::ByteReader r(d, sizeof d);
        // Starts at 1 so that a zero-width read is seen to store 0.
        int32_t v = 1;
        ASSERT_TRUE(r.get_be_signed(v, c.k)) << c.k;
        EXPECT_EQ(v, c.value) << c.k;
        EXPECT_EQ(r.offset(), c.k);
    }
    int32_t v = 0;
    keb::ByteReader five(d, sizeof d);
    EXPECT_FALSE(five.get_be_signed(v, 5));
    const uint8_t positive[] = {0x7F, 0xFF};
    ASSERT_TRUE(keb::ByteReader(positive, 2).get_be_signed(v, 2));
    EXPECT_EQ(v, 0x7FFF);

    keb::ByteReader r(d, sizeof d);
    uint32_t w = 0;
    ASSERT_TRUE(r.get_be24(w));
    EXPECT_EQ(w, 0x8001FFu);
    // One octet is left after the first three, and the failed read must not consume it.
    EXPECT_FALSE(r.get_be24(w));
    EXPECT_EQ(r.remaining(), 1u);
    uint16_t s = 0;
    EXPECT_FALSE(keb::ByteReader(d, sizeof d).get_be(s, 3));  // wider than the result
}

TEST(ByteReader, Base128Numbers) {
    struct {
        std::vector<uint8_t> octets;
        bool ok;
        uint64_t value;
        // Octets consumed, 0 after a failure. Each octet adds seven bits and a set high bit means
        // another follows: 0x86 0x48 is 6 * 128 + 72 = 840, leaving the 0x01 behind it unread.
        size_t used;
    } const cases[] = {
        {{0x06}, true, 6, 1},
        {{0x86, 0x48, 0x01}, true, 840, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, (uint64_t(1) << 56) - 1, 8},
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, uint64_t(1) << 56, 9},
        {{0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0, 0},  // 2^57
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, false, 0, 0},
        {{0x81}, false, 0, 0},  // runs past the end
        {{}, false, 0, 0},
    };
    for (const auto &c : cases) {
        keb::ByteReader r(c.octets.data(), c.octets.size());
        uint64_t v = 0;
        EXPECT_EQ(r.get_base128(v), c.ok) << c.octets.size();
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
        EXPECT_EQ(r.offset(), c.used);
    }
}

}  // namespace
