// The BER encoder, byte for byte.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ber_util.h"
#include "keb/ldap.h"
#include "pdu.h"

using namespace keb::test;

namespace {

// Each test drives the encoder into an element from der_element or ber_alloc_t, then compares the
// buffer from its start to the cursor with octets written out by hand, or built by tlv when they
// are too long to write out. Results are checked as well as octets, because a format that fails
// part way keeps what it had already written. The letter tests run a table of these rows, one
// element per row, while the request tests compare finished messages from the PDU builders. The
// last tests cover the copies that ber_flatten and ber_bvdup allocate.
struct LetterCase {
    const char *name;
    std::function<int(BerElement *)> encode;
    const char *hex;
    // The result belongs to the last letter run, not to the whole format: "tss" writes 6 octets
    // but gives 3, the size of its second string's element. A closing bracket gives the size of
    // the whole element it closes.
    int rc;  // ber_printf's result
};

// Runs for the letter '!', which takes a function and its argument from the argument list. The
// argument must point to a live int. In "{!}" the expected 5 comes from the closing brace, not
// from the 3 returned here.
int write_int_callback(BerElement *ber, void *arg) {
    return ber_printf(ber, "i", *static_cast<int *>(arg));
}
// Writes nothing, so whatever octets its case expects were put there by the letters before it.
int failing_callback(BerElement *, void *) { return -1; }

// An independent DER element: one-octet tag, shortest length, content.
std::string tlv(unsigned char tag, const std::string &content) {
    std::string out(1, char(tag));
    size_t n = content.size();
    // Below 0x80 the length octet is the length itself; from 0x80 on, its top bit means that more
    // length octets follow.
    if (n < 0x80) {
        out.push_back(char(n));
    } else {
        std::string len;
        // Takes the lowest octet first and inserts it in front, so the highest ends up first: 1500
        // is 0x05DC, giving DC, then 05 DC. No leading zero can appear, because the loop stops
        // when n reaches 0.
        for (; n; n >>= 8) len.insert(len.begin(), char(n & 0xFF));
        // The low bits count the length octets, so 1500 is written as 82 05 DC.
        out.push_back(char(0x80 | len.size()));
        out += len;
    }
    return out + content;
}

}  // namespace

TEST(BerEncode, NestedElementsCloseInnermostFirst) {
    BerPtr b = der_element();
    // Three elements stay open when this call returns, so the open state has to live in the
    // element and not in the call. The 't' gives 0x68 to the second brace only.
    ASSERT_NE(ber_printf(b.get(), "{it{s{", 5, ber_tag_t(0x68), "cn=x"), -1);
    // Closes the empty sequence (30 00), then the 0x68 element, whose content is 6 octets of
    // string plus those 2, hence 68 08. 'N' writes nothing and leaves the open elements as they
    // are.
    ASSERT_NE(ber_printf(b.get(), "N}N}"), -1);
    EXPECT_EQ(ber_printf(b.get(), "N}"), 15);  // the message's octets
    EXPECT_EQ(encoded_hex(b.get()), "30 0D 02 01 05 68 08 04 04 63 6E 3D 78 30 00");
    // With the outermost element closed, no open element is left on record.
    EXPECT_EQ(b->ber_sos, nullptr);
}

// The top bit of the first content octet is the sign. So 128 needs a leading 00, since 80 alone
// would read as -128, and -129 needs FF 7F, since 7F alone would read as 127.
TEST(BerEncode, IntegersTakeTheFewestOctetsThatKeepTheSign) {
    struct {
        ber_int_t value;
        const char *hex;
    } cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "00 80"},
        {255, "00 FF"},
        {256, "01 00"},
        {-1, "FF"},
        {-128, "80"},
        {-129, "FF 7F"},
        {0x7FFF, "7F FF"},
        {0x8000, "00 80 00"},
        {0x7FFFFFFF, "7F FF FF FF"},
        {INT32_MIN, "80 00 00 00"},
    };
    for (const auto &c : cases) {
        std::string content = norm_hex(c.hex);
        // The length octet and the expected result both come from the row's content: 128 has 2
        // octets, so the length is 02 and the result 4.
        size_t n = from_hex(c.hex).size();
        char len[4];
        snprintf(len, sizeof len, "%02zX", n);
        BerPtr i = der_element();
        EXPECT_EQ(ber_printf(i.get(), "i", c.value), int(n + 2)) << c.value;
        EXPECT_EQ(encoded_hex(i.get()), "02 " + std::string(len) + " " + content) << c.value;
        // An enumerated value has the same content rules as an integer; only the tag changes, from
        // 02 to 0A.
        BerPtr e = der_element();
        ASSERT_NE(ber_printf(e.get(), "e", c.value), -1);
        EXPECT_EQ(encoded_hex(e.get()), "0A " + std::string(len) + " " + content) << c.value;
    }
}

TEST(BerEncode, LengthForms) {
    // Primitive elements always take the shortest form.
    struct {
        size_t len;
        const char *header;
    } primitive[] = {
        {0, "04 00"},
        {127, "04 7F"},
        {128, "04 81 80"},
        {255, "04 81 FF"},
        {256, "04 82 01 00"},
        {65535, "04 82 FF FF"},
        {65536, "04 83 01 00 00"},
        {0x1000000, "04 84 01 00 00 00"},
    };
    // The rows sit on both sides of each change of form: 127 is the last one-octet length, 255 the
    // last with 81 and 65535 the last with 82.
    for (const auto &c : primitive) {
        std::string value(c.len, 'v');
        BerPtr b = der_element();
        ASSERT_NE(ber_printf(b.get(), "o", value.data(), ber_len_t(value.size())), -1);
        std::string header = norm_hex(c.header);
        // Only the header is compared as octets. The total size then covers the content, which
        // spares a hex dump of 16 MiB for the largest row.
        EXPECT_EQ(to_hex(encoded(b.get()).substr(0, from_hex(c.header).size())), header) << c.len;
        EXPECT_EQ(encoded(b.get()).size(), from_hex(c.header).size() + c.len);
    }

    // Constructed elements: shortest form with DER, else 0x84 and 4 octets.
    std::string content(197, 'x');  // 04 81 C5 and 197 octets: 200 content octets
    for (int options : {LBER_USE_DER, 0}) {
        BerPtr b(ber_alloc_t(options));
        ASSERT_NE(ber_printf(b.get(), "{o}", content.data(), ber_len_t(content.size())), -1);
        std::string out = encoded(b.get());
        // The option changes constructed elements only, so the string inside keeps its short 04 81
        // C5 either way. Its 3 header octets and 197 of content make the 200, or C8, of the outer
        // length.
        const char *want = options ? "30 81 C8 04 81 C5" : "30 84 00 00 00 C8 04 81 C5";
        EXPECT_EQ(to_hex(out.substr(0, from_hex(want).size())), norm_hex(want));
        EXPECT_EQ(out.size(), from_hex(want).size() + 197);
    }

    BerPtr der = der_element(), ber(ber_alloc_t(0));
    // The inner sequence takes 5 octets and the empty set 2, so the outer length is 7 and the
    // result 9.
    EXPECT_EQ(ber_printf(der.get(), "{{i}[]}", 1), 9);
    EXPECT_EQ(encoded_hex(der.get()), "30 07 30 03 02 01 01 31 00");
    // Each of the three constructed headers now takes 6 octets instead of 2, so the same format
    // gives 9 + 12 = 21.
    EXPECT_EQ(ber_printf(ber.get(), "{{i}[]}", 1), 21);
    EXPECT_EQ(encoded_hex(ber.get()),
              "30 84 00 00 00 0F 30 84 00 00 00 03 02 01 01 31 84 00 00 00 00");
}

TEST(BerEncode, EveryFormatLetter) {
    static char text_a[] = "a", text_bc[] = "bc";
    // These are static so that the lambdas below can use them without capturing anything. The
    // lists carry no count, so the final null entry is what ends them.
    static char *texts[] = {text_a, text_bc, nullptr};
    static struct berval bv_a = {1, text_a}, bv_bc = {2, text_bc}, empty = {0, nullptr};
    static struct berval *bvs[] = {&bv_a, &bv_bc, nullptr};
    // 'V' takes an array of pointers and 'W' an array of structs, so this list ends with an entry
    // whose value is null instead of a null pointer.
    static struct berval array[] = {bv_a, bv_bc, {0, nullptr}};
    static int seven = 7;
    // Tags, lengths and null pointers are cast because a variable argument list does no conversion
    // to the type that the letter reads. For 'B' and 'X' the length counts bits, and the first
    // content octet counts the unused ones: 3 bits fill one octet with 5 to spare, giving 03 02 05
    // A0, while 16 bits leave none.
    const LetterCase cases[] = {
        {"b true", [](BerElement *b) { return ber_printf(b, "b", 7); }, "01 01 FF", 3},
        {"b false", [](BerElement *b) { return ber_printf(b, "b", 0); }, "01 01 00", 3},
        {"tb", [](BerElement *b) { return ber_printf(b, "tb", ber_tag_t(0x84), 1); }, "84 01 FF",
         3},
        {"i", [](BerElement *b) { return ber_printf(b, "i", 1000); }, "02 02 03 E8", 4},
        {"ti", [](BerElement *b) { return ber_printf(b, "ti", ber_tag_t(0x80), 1); }, "80 01 01",
         3},
        {"e", [](BerElement *b) { return ber_printf(b, "e", 10); }, "0A 01 0A", 3},
        {"n", [](BerElement *b) { return ber_printf(b, "n"); }, "05 00", 2},
        {"tn", [](BerElement *b) { return ber_printf(b, "tn", ber_tag_t(0x85)); }, "85 00", 2},
        {"N", [](BerElement *b) { return ber_printf(b, "N"); }, "", 0},
        {"o with a NUL inside",
         [](BerElement *b) { return ber_printf(b, "o", "ab\0c", ber_len_t(4)); },
         "04 04 61 62 00 63", 6},
        {"o empty", [](BerElement *b) { return ber_printf(b, "o", nullptr, ber_len_t(0)); },
         "04 00", 2},
        {"s", [](BerElement *b) { return ber_printf(b, "s", "cn"); }, "04 02 63 6E", 4},
        {"ts", [](BerElement *b) { return ber_printf(b, "ts", ber_tag_t(0x87), "cn"); },
         "87 02 63 6E", 4},
        {"ts two-octet tag",
         [](BerElement *b) { return ber_printf(b, "ts", ber_tag_t(0x9F22), "x"); }, "9F 22 01 78",
         4},
        {"ts four-octet tag",
         [](BerElement *b) { return ber_printf(b, "ts", ber_tag_t(0x9F818203), "x"); },
         "9F 81 82 03 01 78", 6},
        {"O", [](BerElement *b) { return ber_printf(b, "O", &bv_bc); }, "04 02 62 63", 4},
        {"O empty", [](BerElement *b) { return ber_printf(b, "O", &empty); }, "04 00", 2},
        {"O NULL writes nothing",
         [](BerElement *b) { return ber_printf(b, "O", static_cast<struct berval *>(nullptr)); },
         "", 0},
        {"B 3 bits", [](BerElement *b) { return ber_printf(b, "B", "\xA0", ber_len_t(3)); },
         "03 02 05 A0", 4},
        {"X 16 bits", [](BerElement *b) { return ber_printf(b, "X", "\x12\x34", ber_len_t(16)); },
         "03 03 00 12 34", 5},
        {"B no bits", [](BerElement *b) { return ber_printf(b, "B", "", ber_len_t(0)); },
         "03 01 00", 3},
        {"v", [](BerElement *b) { return ber_printf(b, "v", texts); }, "04 01 61 04 02 62 63", 4},
        {"v NULL", [](BerElement *b) { return ber_printf(b, "v", static_cast<char **>(nullptr)); },
         "", 0},
        {"V", [](BerElement *b) { return ber_printf(b, "V", bvs); }, "04 01 61 04 02 62 63", 4},
        {"V NULL",
         [](BerElement *b) { return ber_printf(b, "V", static_cast<struct berval **>(nullptr)); },
         "", 0},
        {"W", [](BerElement *b) { return ber_printf(b, "W", array); }, "04 01 61 04 02 62 63", 4},
        {"W NULL",
         [](BerElement *b) { return ber_printf(b, "W", static_cast<struct berval *>(nullptr)); },
         "", 0},
        {"{}", [](BerElement *b) { return ber_printf(b, "{}"); }, "30 00", 2},
        {"[]", [](BerElement *b) { return ber_printf(b, "[]"); }, "31 00", 2},
        {"t[] and t{}",
         [](BerElement *b) { return ber_printf(b, "t[t{]}", ber_tag_t(0xA1), ber_tag_t(0x63)); },
         "A1 02 63 00", 4},
        {"[v] and {V}", [](BerElement *b) { return ber_printf(b, "[v]{V}", texts, bvs); },
         "31 07 04 01 61 04 02 62 63 30 07 04 01 61 04 02 62 63", 9},
        {"!",
         [](BerElement *b) { return ber_printf(b, "{!}", write_int_callback, (void *)&seven); },
         "30 03 02 01 07", 5},
        {"! failing stops",
         [](BerElement *b) {
             // The callback's -1 ends the format at once: the 1 before it stays in the buffer and
             // the 2 after it is not written.
             return ber_printf(b, "i!i", 1, failing_callback, (void *)nullptr, 2);
         },
         "02 01 01", -1},
        {"a tag applies to one letter only",
         [](BerElement *b) { return ber_printf(b, "tss", ber_tag_t(0x80), "a", "b"); },
         "80 01 61 04 01 62", 3},
        {"unknown letter stops", [](BerElement *b) { return ber_printf(b, "iqi", 1, 2); },
         "02 01 01", -1},
        {"closing with nothing open fails", [](BerElement *b) { return ber_printf(b, "}"); }, "",
         -1},
        {"empty format", [](BerElement *b) { return ber_printf(b, ""); }, "", 0},
    };
    for (const auto &c : cases) {
        BerPtr b = der_element();
        EXPECT_EQ(c.encode(b.get()), c.rc) << c.name;
        EXPECT_EQ(encoded_hex(b.get()), norm_hex(c.hex)) << c.name;
        // A tag given by 't' must not outlive its letter, or the next call on the element would
        // use it. This holds after the failing rows too.
        EXPECT_EQ(b->ber_tag, LBER_DEFAULT) << c.name;
    }
}

TEST(BerEncode, RefusesMissingArguments) {
    EXPECT_EQ(ber_printf(nullptr, "i", 1), -1);
    BerPtr b = der_element();
    EXPECT_EQ(ber_printf(b.get(), nullptr), -1);
    EXPECT_EQ(ber_put_string(b.get(), nullptr, LBER_DEFAULT), -1);
    // A null pointer is refused here because the length is 3; with length 0 it is accepted and
    // writes 04 00, as the letter table shows.
    EXPECT_EQ(ber_put_ostring(b.get(), nullptr, 3, LBER_DEFAULT), -1);
    // Closes the innermost open element, and none is open.
    EXPECT_EQ(ber_put_seqorset(b.get()), -1);
    // The refused calls share this element, so one check at the end shows that none of them left
    // an octet behind.
    EXPECT_EQ(encoded(b.get()), "");
}

TEST(BerEncode, BufferGrowsByAtLeastAThousandOctets) {
    BerPtr b = der_element();
    EXPECT_EQ(ber_write(b.get(), "x", 1, 0), 1);
    // One octet is needed, yet the smallest growth of 1000 applies.
    EXPECT_EQ(b->ber_end - b->ber_buf, 1000);
    std::string big(3000, 'y');
    EXPECT_EQ(ber_write(b.get(), big.data(), ber_len_t(big.size()), 0), 3000);
    // 3001 octets are in use, and the buffer grew from 1000 by the 3000 asked for, which is more
    // than the minimum step.
    EXPECT_EQ(b->ber_end - b->ber_buf, 4000);
    EXPECT_EQ(encoded(b.get()), "x" + big);
}

TEST(BerEncode, OpenElementsSurviveTheBufferMoving) {
    // Each value forces the buffer to grow (and usually move) while three
    // elements are open; their content must land where it was reserved.
    std::vector<std::string> values = {std::string(1500, 'a'), std::string(70000, 'b'),
                                       std::string(300, 'c')};
    BerPtr b = der_element();
    ASSERT_NE(ber_printf(b.get(), "{i{{", 1), -1);
    for (const auto &v : values)
        ASSERT_NE(ber_printf(b.get(), "o", v.data(), ber_len_t(v.size())), -1);
    // The integer goes into the outermost element after its child is closed, so that element must
    // still be open and in the right place after the buffer has moved.
    ASSERT_NE(ber_printf(b.get(), "}}i}", 2), -1);

    std::string want_values;
    for (const auto &v : values) want_values += tlv(0x04, v);
    // Built from the inside out, since each length depends on the finished content. The innermost
    // content is 1504 + 70005 + 304 = 71813 octets, so each of the three sequences needs a length
    // of 83 and three more octets.
    std::string want =
        tlv(0x30, from_hex("02 01 01") + tlv(0x30, tlv(0x30, want_values)) + from_hex("02 01 02"));
    EXPECT_EQ(encoded(b.get()), want);
}

TEST(BerEncode, WholeRequests) {
    auto value = [](const char *hex) { return from_hex(hex); };
    auto paged_1000 = [](BerElement *b) {
        // The control's value is a BER encoding carried inside an octet string, so it is finished
        // in an element of its own first. 1000 and an empty string give 30 06 02 02 03 E8 04 00,
        // the 8 octets behind 04 08 in the expected message.
        BerPtr v = der_element();
        if (ber_printf(v.get(), "{io}", 1000, "", ber_len_t(0)) == -1) return -1;
        std::string bytes = encoded(v.get());
        // This only points into bytes, which must stay alive and unchanged until the ber_printf
        // below has copied it.
        struct berval bv = {ber_len_t(bytes.size()), bytes.data()};
        return ber_printf(b, "t{{sON}N}", ber_tag_t(0xA0), LDAP_CONTROL_PAGEDRESULTS, &bv) == -1
                   ? -1
                   : 0;
    };
    Search search;
    search.base = "DC=keb";
    search.filter = [](BerElement *b) {
        // The comparison turns the octet count into 0 for success and 1 for failure. Tag 0x87 with
        // just an attribute name is LDAP's test for presence.
        return ber_printf(b, "ts", ber_tag_t(0x87), "objectClass") == -1;
    };
    search.attrs = {"cn", "sn"};
    search.controls = paged_1000;
    // The base and attribute list are left as they are, and come out as 04 00 and a closing 30 00.
    // The limits show as 02 02 03 E8 for 1000 and 02 01 1E for 30.
    Search all;
    all.filter = search.filter;
    all.scope = 0;
    all.sizelimit = 1000;
    all.timelimit = 30;
    all.attrsonly = 1;

    struct {
        const char *name;
        std::string pdu;
        const char *hex;
    } cases[] = {
        {"add", add_pdu(4, "cn=x", {{"objectClass", {"top", "person"}}, {"cn", {"x"}}}),
         "30 36 02 01 04 68 31 04 04 63 6E 3D 78 30 29 30 1C 04 0B 6F 62 6A 65 63 74 43 6C 61 73 73"
         " 31 0D 04 03 74 6F 70 04 06 70 65 72 73 6F 6E 30 09 04 02 63 6E 31 03 04 01 78"},
        {"modify",
         modify_pdu(8, "cn=g", {{0, {"member", {"cn=a", "cn=b"}}}, {2, {"description", {"x"}}}}),
         "30 43 02 01 08 66 3E 04 04 63 6E 3D 67 30 36 30 1B 0A 01 00 30 16 04 06 6D 65 6D 62 65 72"
         " 31 0C 04 04 63 6E 3D 61 04 04 63 6E 3D 62 30 17 0A 01 02 30 12 04 0B 64 65 73 63 72 69"
         " 70 74 69 6F 6E 31 03 04 01 78"},
        {"modify deleting all values", modify_pdu(9, "cn=g", {{1, {"member", {}}}}),
         "30 1E 02 01 09 66 19 04 04 63 6E 3D 67 30 11 30 0F 0A 01 01 30 0A 04 06 6D 65 6D 62 65 72"
         " 31 00"},
        {"delete", delete_pdu(2, "cn=x"), "30 09 02 01 02 4A 04 63 6E 3D 78"},
        {"search with paged results", search_pdu(7, search),
         "30 59 02 01 07 63 2E 04 06 44 43 3D 6B 65 62 0A 01 02 0A 01 00 02 01 00 02 01 00 01 01 00"
         " 87 0B 6F 62 6A 65 63 74 43 6C 61 73 73 30 08 04 02 63 6E 04 02 73 6E A0 24 30 22 04 16"
         " 31 2E 32 2E 38 34 30 2E 31 31 33 35 35 36 2E 31 2E 34 2E 33 31 39 04 08 30 06 02 02 03"
         " E8 04 00"},
        {"search with limits, all attributes", search_pdu(3, all),
         "30 26 02 01 03 63 21 04 00 0A 01 00 0A 01 00 02 02 03 E8 02 01 1E 01 01 FF 87 0B 6F 62 6A"
         " 65 63 74 43 6C 61 73 73 30 00"},
        {"SASL bind", bind_pdu(1, "", "GSSAPI", value("01 02 03")),
         "30 19 02 01 01 60 14 02 01 03 04 00 A3 0D 04 06 47 53 53 41 50 49 04 03 01 02 03"},
    };
    for (const auto &c : cases) EXPECT_EQ(to_hex(c.pdu), norm_hex(c.hex)) << c.name;
}

TEST(BerMemory, FlattenCopiesWhatWasWritten) {
    BerPtr b = der_element();
    ASSERT_NE(ber_printf(b.get(), "{s}", "abc"), -1);
    struct berval *flat = nullptr;
    ASSERT_EQ(ber_flatten(b.get(), &flat), 0);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(to_hex(flat->bv_val, flat->bv_len), "30 05 04 03 61 62 63");
    // The copy has storage of its own, so it and the element are freed separately.
    EXPECT_NE(flat->bv_val, b->ber_buf);
    // One octet past the counted length holds a NUL, which bv_len leaves out.
    EXPECT_EQ(flat->bv_val[flat->bv_len], '\0');
    ber_bvfree(flat);

    ASSERT_EQ(ber_flatten(nullptr, &flat), 0);  // NULL element: an empty value
    EXPECT_EQ(flat->bv_len, 0u);
    EXPECT_EQ(flat->bv_val, nullptr);
    ber_bvfree(flat);
    // With nowhere to put the result the call fails, although the element itself is valid.
    EXPECT_EQ(ber_flatten(b.get(), nullptr), -1);
}

TEST(BerMemory, DupAndResetForReading) {
    struct berval src = {3, const_cast<char *>("xyz")};
    struct berval *dup = ber_bvdup(&src);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(std::string(dup->bv_val, dup->bv_len), "xyz");
    EXPECT_EQ(dup->bv_val[3], '\0');
    ber_bvfree(dup);
    // An empty value still gives a struct to free, with a null bv_val. Only a null source, tried
    // last, gives a null result.
    struct berval none = {0, nullptr};
    dup = ber_bvdup(&none);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->bv_val, nullptr);
    ber_bvfree(dup);
    EXPECT_EQ(ber_bvdup(nullptr), nullptr);
}
