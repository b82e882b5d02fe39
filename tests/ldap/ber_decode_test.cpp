// The BER decoder: element readers, ber_scanf and its clean-up, malformed
// input.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ber_util.h"
#include "keb/ldap.h"

using namespace keb::test;

namespace {

// A constructed element around content, in the shortest length form.
std::string wrap(unsigned char tag, const std::string &content) {
    BerPtr b = der_element();
    std::string hdr(1, char(tag));
    size_t n = content.size();
    // Lengths up to 127 fit in one octet; longer ones get an octet that counts the length octets,
    // then the length itself.
    if (n < 0x80) {
        hdr.push_back(char(n));
    } else {
        std::string len;
        // Takes the low octet first and inserts each at the front, so the result is big-endian
        // without leading zeros: 300 (0x12C) gives 2C, then 01 2C, and the header goes on with 82
        // 01 2C.
        for (; n; n >>= 8) len.insert(len.begin(), char(n & 0xFF));
        hdr.push_back(char(0x80 | len.size()));
        hdr += len;
    }
    return hdr + content;
}

// Only the concatenated OCTET STRINGs, with no outer header; callers wrap them as a SEQUENCE
// (0x30) or SET (0x31). {"v1", "v2"} becomes 04 02 76 31 04 02 76 32.
std::string octets(const std::vector<std::string> &values) {
    std::string out;
    for (const auto &v : values) out += wrap(0x04, v);
    return out;
}

}  // namespace

// Each row is peeked and then skipped on the same reader, so both calls must agree on the tag. A
// refused header yields LBER_DEFAULT from both.
TEST(BerDecode, HeadersAndTheirLimits) {
    struct {
        const char *name;
        const char *hex;
        ber_tag_t tag;  // LBER_DEFAULT: refused
        ber_len_t len;
    } cases[] = {
        {"short form", "04 03 61 62 63", 0x04, 3},
        {"long form, one octet", "04 81 03 61 62 63", 0x04, 3},
        {"long form, four octets", "30 84 00 00 00 01 05", 0x30, 1},
        {"two-octet tag", "9F 22 01 78", 0x9F22, 1},
        {"four-octet tag", "9F 81 82 03 00", 0x9F818203, 0},
        {"five-octet tag", "9F 81 82 83 04 00", LBER_DEFAULT, 0},
        {"length field of five octets", "04 85 00 00 00 00 01 61", LBER_DEFAULT, 0},
        {"indefinite length", "30 80 04 00 00 00", LBER_DEFAULT, 0},
        {"length past the end", "04 05 61 62", LBER_DEFAULT, 0},
        {"huge length", "04 84 FF FF FF FF 61", LBER_DEFAULT, 0},
        {"no length octet", "04", LBER_DEFAULT, 0},
        {"length octets cut", "04 82 01", LBER_DEFAULT, 0},
        {"tag octets cut", "9F 81", LBER_DEFAULT, 0},
        {"nothing", "", LBER_DEFAULT, 0},
    };
    for (const auto &c : cases) {
        BerPtr b = reader(from_hex(c.hex));
        ASSERT_NE(b, nullptr);
        // 77 is a length no row expects, so a reader that left len unwritten would be noticed in
        // the accepted rows.
        ber_len_t len = 77;
        EXPECT_EQ(ber_peek_tag(b.get(), &len), c.tag) << c.name;
        EXPECT_EQ(b->ber_ptr, b->ber_buf) << c.name << ": a peek never moves";
        EXPECT_EQ(ber_skip_tag(b.get(), &len), c.tag) << c.name;
        if (c.tag != LBER_DEFAULT) {
            EXPECT_EQ(len, c.len) << c.name;
            // Each accepted row holds one element whose content runs to the end of the data, so
            // what is left after the header must be exactly the content.
            EXPECT_EQ(size_t(b->ber_end - b->ber_ptr), size_t(c.len)) << c.name;
        }
    }
}

// Contents are big-endian two's complement, so 128 needs a leading zero octet (00 80) while 80
// alone is -128. The ENUMERATED row (0A) passes too, because the tag is returned to the caller and
// not checked. Empty content reads as 0; five octets are refused.
TEST(BerDecode, Integers) {
    struct {
        const char *hex;
        ber_int_t value;
        bool ok;
    } cases[] = {
        {"02 01 00", 0, true},
        {"02 01 7F", 127, true},
        {"02 02 00 80", 128, true},
        {"02 01 80", -128, true},
        {"02 01 FF", -1, true},
        {"02 02 FF 7F", -129, true},
        {"02 04 7F FF FF FF", 0x7FFFFFFF, true},
        {"02 04 80 00 00 00", INT32_MIN, true},
        {"0A 01 02", 2, true},
        {"02 00", 0, true},
        {"02 05 00 80 00 00 00", 0, false},
    };
    for (const auto &c : cases) {
        BerPtr b = reader(from_hex(c.hex));
        ber_int_t v = 12345;
        ber_tag_t tag = ber_get_int(b.get(), &v);
        EXPECT_EQ(tag != LBER_DEFAULT, c.ok) << c.hex;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.hex;
        }
    }
}

TEST(BerDecode, ElementReaders) {
    ber_int_t v = -1;
    // Five elements: BOOLEAN true, BOOLEAN false, a BOOLEAN without content, a NULL, and a NULL
    // with one content octet.
    BerPtr b = reader(from_hex("01 01 01 01 01 00 01 00 05 00 05 01 00"));
    EXPECT_EQ(ber_get_boolean(b.get(), &v), LBER_BOOLEAN);
    EXPECT_EQ(v, 1);  // any nonzero octet is true
    EXPECT_EQ(ber_get_boolean(b.get(), &v), LBER_BOOLEAN);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(ber_get_boolean(b.get(), &v), LBER_DEFAULT);  // no content octet
    EXPECT_EQ(b->ber_ptr - b->ber_buf, 6);                  // a failed read stays put
    // The failed read left the empty BOOLEAN in place; it has to be skipped before the NULL can be
    // read.
    ASSERT_NE(ber_scanf(b.get(), "x"), LBER_DEFAULT);
    EXPECT_EQ(ber_get_null(b.get()), LBER_NULL);
    EXPECT_EQ(ber_get_null(b.get()), LBER_DEFAULT);  // NULL with content

    b = reader(from_hex("04 03 61 62 63 04 03 61 62 63"));
    char buf[4];
    // size goes in as the room in buf and comes back as the content length. Four octets just hold
    // "abc" and its NUL.
    ber_len_t size = sizeof buf;
    EXPECT_EQ(ber_get_stringb(b.get(), buf, &size), LBER_OCTETSTRING);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(size, 3u);
    size = 3;  // no room for the NUL
    EXPECT_EQ(ber_get_stringb(b.get(), buf, &size), LBER_DEFAULT);

    // An empty OCTET STRING, a string under context tag 0x84 with a NUL inside, and three BIT
    // STRINGs: three bits, no bits, and one that claims unused bits it does not have.
    b = reader(from_hex("04 00 84 02 00 7A 03 02 05 A0 03 01 00 03 01 03"));
    struct berval *bv = nullptr;
    EXPECT_EQ(ber_get_stringal(b.get(), &bv), LBER_OCTETSTRING);
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(bv->bv_len, 0u);
    ASSERT_NE(bv->bv_val, nullptr);  // an empty value that is present
    ber_bvfree(bv);
    char *s = nullptr;
    EXPECT_EQ(ber_get_stringa(b.get(), &s), 0x84u);
    ASSERT_NE(s, nullptr);
    // The content is 00 7A, so a string comparison would stop at once; comparing three octets
    // covers the embedded NUL, the 'z' and the added terminator.
    EXPECT_EQ(std::memcmp(s, "\0z", 3), 0);
    free(s);
    char *bits = nullptr;
    ber_len_t nbits = 0;
    EXPECT_EQ(ber_get_bitstringa(b.get(), &bits, &nbits), LBER_BITSTRING);
    // The first content octet, 05, counts the unused bits of the last octet: 8 - 5 = 3.
    EXPECT_EQ(nbits, 3u);
    EXPECT_EQ(uint8_t(bits[0]), 0xA0);
    free(bits);
    EXPECT_EQ(ber_get_bitstringa(b.get(), &bits, &nbits), LBER_BITSTRING);
    EXPECT_EQ(nbits, 0u);
    free(bits);
    EXPECT_EQ(ber_get_bitstringa(b.get(), &bits, &nbits), LBER_DEFAULT);  // unused bits, no octet
    // The failed call overwrites what the previous one left in bits, so no stale pointer stays
    // behind.
    EXPECT_EQ(bits, nullptr);

    b = reader(from_hex("61 62 63 64"));
    char out[8];
    // ber_read copies raw octets with no regard to elements: three of the four, then the one that
    // is left although eight were asked for, then 0 at the end.
    EXPECT_EQ(ber_read(b.get(), out, 3), 3);
    EXPECT_EQ(ber_read(b.get(), out, 8), 1);
    EXPECT_EQ(ber_read(b.get(), out, 8), 0);
}

TEST(BerDecode, MembersOfAConstructedElement) {
    // A SEQUENCE of three members, the last an empty SEQUENCE, with an INTEGER behind it that must
    // not be taken for a member.
    std::string seq = wrap(0x30, from_hex("02 01 01 04 01 61 30 00")) + from_hex("02 01 09");
    BerPtr b = reader(seq);
    ber_len_t len;
    char *last;
    std::vector<ber_tag_t> tags;
    // ber_first_element enters the SEQUENCE and sets last to the end of its content;
    // ber_next_element stops there. Both only peek at the member.
    for (ber_tag_t t = ber_first_element(b.get(), &len, &last); t != LBER_DEFAULT;
         t = ber_next_element(b.get(), &len, last)) {
        tags.push_back(t);
        // The body has to consume the member, or the next call would report the same one again.
        ASSERT_NE(ber_scanf(b.get(), "x"), LBER_DEFAULT);
    }
    EXPECT_EQ(tags, (std::vector<ber_tag_t>{0x02, 0x04, 0x30}));
    ber_int_t after = 0;
    EXPECT_NE(ber_scanf(b.get(), "i", &after), LBER_DEFAULT);  // the element after the SEQUENCE
    EXPECT_EQ(after, 9);

    b = reader(from_hex("30 00 02 01 01"));
    EXPECT_EQ(ber_first_element(b.get(), &len, &last), LBER_DEFAULT);  // empty
    // Only the header was consumed, so last coincides with the read position and the INTEGER
    // behind it stays unread.
    EXPECT_EQ(last, b->ber_ptr);
}

namespace {

// For the "!" letter. An undo call comes when ber_scanf cleans up after a later failure; an
// integer stored in the caller's variable needs no release.
int read_int_callback(BerElement *ber, void *arg, int undo) {
    if (undo) return 0;
    return ber_get_int(ber, static_cast<ber_int_t *>(arg)) == LBER_DEFAULT ? -1 : 0;
}

// The element type for the "M" letter, which is told the struct's size and the offset of its
// berval. The leading int makes that offset nonzero, so a reader that ignored it would fail.
struct Record {
    int other;
    struct berval bv;
};

}  // namespace

TEST(BerScanf, EveryLetter) {
    // The members stand in the order of the format's letters. "t" and "l" only peek at the INTEGER
    // that "i" then reads, while "T" consumes the header A3 02, so that "m" reads the empty string
    // inside it.
    std::string msg = wrap(0x30, from_hex("02 01 05 0A 01 02 01 01 FF 05 00") + wrap(0x04, "text") +
                                     wrap(0x04, "buf") + wrap(0x04, "oct") + wrap(0x87, "Oct") +
                                     from_hex("03 02 04 F0") + wrap(0x04, "skipped") +
                                     from_hex("A3 02 04 00") + wrap(0x31, octets({"v1", "v2"})) +
                                     wrap(0x31, octets({"V1"})) + wrap(0x30, octets({"W1", "W2"})) +
                                     wrap(0x31, octets({"M1", "M2", "M3"})) + from_hex("02 01 2A"));
    BerPtr b = reader(msg);
    ber_tag_t t = 0, T = 0;
    // bufsize and count work both ways: room in buf and size of a Record on the way in, length of
    // the string and number of records on the way out.
    ber_len_t l = 0, bufsize = 16, bits = 0, count = sizeof(Record);
    ber_int_t i = 0, e = 0, flag = 0, cb = 0;
    char *text = nullptr, *bitbytes = nullptr, buf[16];
    // m starts with length 9, so the zero length expected below must have been written by the
    // call.
    struct berval o = {0, nullptr}, *O = nullptr, m = {9, nullptr}, **V = nullptr, *W = nullptr;
    char **v = nullptr;
    void *M = nullptr;
    ber_tag_t rc =
        ber_scanf(b.get(), "{tliebnasoOBxTm{v}[V]{W}[M]!}", &t, &l, &i, &e, &flag, &text, buf,
                  &bufsize, &o, &O, &bitbytes, &bits, &T, &m, &v, &V, &W, &M, &count,
                  ber_len_t(offsetof(Record, bv)), read_int_callback, (void *)&cb);
    EXPECT_EQ(rc, 0u);  // the callback's result
    EXPECT_EQ(t, LBER_INTEGER);
    EXPECT_EQ(l, 1u);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(e, 2);
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(text, "text");
    EXPECT_STREQ(buf, "buf");
    EXPECT_EQ(bufsize, 3u);
    EXPECT_EQ(std::string(o.bv_val, o.bv_len), "oct");
    ASSERT_NE(O, nullptr);
    // "O" takes the value whatever its tag; this one is encoded under 0x87.
    EXPECT_EQ(std::string(O->bv_val, O->bv_len), "Oct");
    EXPECT_EQ(bits, 4u);
    EXPECT_EQ(uint8_t(bitbytes[0]), 0xF0);
    EXPECT_EQ(T, 0xA3u);
    EXPECT_EQ(m.bv_len, 0u);
    EXPECT_TRUE(m.bv_val > b->ber_buf && m.bv_val < b->ber_end);  // in place
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v[0], "v1");
    EXPECT_STREQ(v[1], "v2");
    EXPECT_EQ(v[2], nullptr);
    ASSERT_NE(V, nullptr);
    EXPECT_EQ(std::string(V[0]->bv_val, V[0]->bv_len), "V1");
    EXPECT_EQ(V[1], nullptr);
    ASSERT_NE(W, nullptr);
    EXPECT_STREQ(W[0].bv_val, "W1");
    EXPECT_STREQ(W[1].bv_val, "W2");
    // "W" gives one array of bervals, not of pointers, so a null bv_val marks its end.
    EXPECT_EQ(W[2].bv_val, nullptr);
    ASSERT_NE(M, nullptr);
    EXPECT_EQ(count, 3u);
    auto *rec = static_cast<Record *>(M);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(std::string(rec[k].bv.bv_val, rec[k].bv.bv_len), "M" + std::to_string(k + 1));
        // The terminator is written into the message itself, over the tag of the element that
        // follows the value.
        EXPECT_EQ(rec[k].bv.bv_val[2], '\0');
        EXPECT_TRUE(rec[k].bv.bv_val > b->ber_buf && rec[k].bv.bv_val < b->ber_end);
    }
    EXPECT_EQ(rec[3].bv.bv_val, nullptr);
    EXPECT_EQ(cb, 42);  // the INTEGER after the in-place values, its tag saved

    // The copies belong to the caller. m and the values in M point into b's buffer and are not
    // freed; of M only the array is.
    free(text);
    free(o.bv_val);
    ber_bvfree(O);
    free(bitbytes);
    ber_memvfree(reinterpret_cast<void **>(v));
    ber_bvecfree(V);
    for (struct berval *p = W; p->bv_val; ++p) free(p->bv_val);
    free(W);
    free(M);

    EXPECT_EQ(ber_scanf(b.get(), "q"), LBER_DEFAULT);
    EXPECT_EQ(ber_scanf(nullptr, "i", &i), LBER_DEFAULT);
}

TEST(BerScanf, InPlaceValuesKeepTheFollowingTagsReadable) {
    // Each NUL after an in-place value lands on the next element's tag.
    std::string msg =
        wrap(0x30, wrap(0x04, "ab") + wrap(0x04, "c") + from_hex("02 01 07") + wrap(0x04, "end"));
    BerPtr b = reader(msg);
    struct berval x, y, z;
    ber_tag_t tag = 0;
    ber_int_t n = 0;
    // The NUL after "ab" overwrites the 04 of "c", and the NUL after "c" the 02 of the INTEGER.
    // "t" must therefore report the saved tag, not the octet in the buffer.
    ASSERT_NE(ber_scanf(b.get(), "{mmti", &x, &y, &tag, &n), LBER_DEFAULT);
    EXPECT_STREQ(x.bv_val, "ab");
    EXPECT_STREQ(y.bv_val, "c");
    EXPECT_EQ(tag, LBER_INTEGER);
    EXPECT_EQ(n, 7);
    // The last value ends at the end of the data: our own copy has a spare
    // octet for its NUL.
    ASSERT_NE(ber_scanf(b.get(), "m", &z), LBER_DEFAULT);
    EXPECT_STREQ(z.bv_val, "end");

    // Over borrowed bytes nothing past the data is written (ASan watches
    // the exact-size allocation).
    std::unique_ptr<char[]> exact(new char[msg.size()]);
    std::memcpy(exact.get(), msg.data(), msg.size());
    struct berval bv = {ber_len_t(msg.size()), exact.get()};
    // nc reads straight from exact's bytes, which must outlive it.
    BerElement *nc = ber_init_no_copy(&bv);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->ber_len, msg.size());
    ASSERT_NE(ber_scanf(nc, "{mmtim", &x, &y, &tag, &n, &z), LBER_DEFAULT);
    // Compared by length, since the borrowed buffer has no octet for a NUL after the last value.
    EXPECT_EQ(std::string(z.bv_val, z.bv_len), "end");
    EXPECT_EQ(n, 7);
    struct berval flat;
    EXPECT_EQ(ber_flatten_no_copy(nc, &flat), 0);
    // Flattening returns the borrowed buffer in its full length, even though everything has been
    // read.
    EXPECT_EQ(flat.bv_val, exact.get());
    EXPECT_EQ(flat.bv_len, msg.size());
    // The 0 keeps ber_free away from the buffer, which exact still owns.
    ber_free(nc, 0);
}

TEST(BerScanf, CollectingEmptyAndHugeElements) {
    BerPtr b = reader(from_hex("30 00 31 00"));
    // The outputs start as non-null markers, so null afterwards shows that an empty element was
    // written as "no array".
    char **v = reinterpret_cast<char **>(0x1);
    struct berval **V = reinterpret_cast<struct berval **>(0x1);
    EXPECT_NE(ber_scanf(b.get(), "vV", &v, &V), LBER_DEFAULT);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(V, nullptr);

    // Hundreds of thousands of values in one attribute: collected without
    // one stack frame per value.
    const size_t count = 300000;
    std::string members;
    // Eight octets is the longest member: two of header and six digits, as in 299999.
    members.reserve(count * 8);
    for (size_t k = 0; k < count; ++k) members += wrap(0x04, std::to_string(k));
    b = reader(wrap(0x31, members));
    ASSERT_NE(ber_scanf(b.get(), "V", &V), LBER_DEFAULT);
    size_t n = 0;
    while (V[n]) ++n;
    EXPECT_EQ(n, count);
    EXPECT_EQ(std::string(V[count - 1]->bv_val), std::to_string(count - 1));
    ber_bvecfree(V);
}

TEST(BerScanf, FailureFreesEverythingHandedOut) {
    // A result without its error message: the matched DN copied by the
    // first "a" is freed again.
    BerPtr b = reader(wrap(0x65, from_hex("0A 01 00") + wrap(0x04, "dc=x")));
    ber_int_t code = -1;
    char *matched = reinterpret_cast<char *>(0x1), *text = reinterpret_cast<char *>(0x1);
    // The second "a" finds no data left. text held a marker, so it must be nulled as well, not
    // only the string already copied.
    EXPECT_EQ(ber_scanf(b.get(), "{iaa", &code, &matched, &text), LBER_DEFAULT);
    EXPECT_EQ(matched, nullptr);
    EXPECT_EQ(text, nullptr);

    // Every allocating letter, then a NULL that is not one.
    std::string msg = wrap(0x30, wrap(0x04, "a") + wrap(0x04, "o") + wrap(0x04, "O") +
                                     from_hex("03 02 00 FF") + wrap(0x31, octets({"v1", "v2"})) +
                                     wrap(0x31, octets({"V1"})) + wrap(0x31, octets({"W1"})) +
                                     wrap(0x31, octets({"M1"})) + from_hex("02 01 00"));
    b = reader(msg);
    char *a = nullptr, *bits = nullptr, **v = nullptr;
    struct berval o, *O = nullptr, **V = nullptr, *W = nullptr;
    void *M = nullptr;
    ber_len_t nbits = 0, count = sizeof(Record);
    int undone = 0;
    // Counts only the undo calls. It reads nothing from the element, so the "a" after "!" still
    // starts at the first member.
    auto undo_cb = [](BerElement *, void *arg, int undo) {
        if (undo) ++*static_cast<int *>(arg);
        return 0;
    };
    // The final "n" meets the INTEGER 02 01 00 and fails once all the other letters have
    // succeeded. The unary plus turns the lambda into a function pointer, which can go through the
    // variable arguments.
    EXPECT_EQ(ber_scanf(b.get(), "{!aoOBvVWMn", +undo_cb, (void *)&undone, &a, &o, &O, &bits,
                        &nbits, &v, &V, &W, &M, &count, ber_len_t(offsetof(Record, bv))),
              LBER_DEFAULT);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(o.bv_val, nullptr);
    EXPECT_EQ(o.bv_len, 0u);
    EXPECT_EQ(O, nullptr);
    EXPECT_EQ(bits, nullptr);
    EXPECT_EQ(nbits, 0u);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(V, nullptr);
    EXPECT_EQ(W, nullptr);
    EXPECT_EQ(M, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(undone, 1);  // (leaks would show in the sanitizer build)

    // A member that does not decode: nothing of the array is left.
    b = reader(wrap(0x31, octets({"ok", "ok"}) + from_hex("04 05 61")));
    v = reinterpret_cast<char **>(0x1);
    EXPECT_EQ(ber_scanf(b.get(), "v", &v), LBER_DEFAULT);
    EXPECT_EQ(v, nullptr);
}

TEST(BerScanf, TruncationAtEveryOffsetFails) {
    // A search entry; every shorter prefix must fail to decode, both as it
    // is and with the outer length rewritten to fit (so that the cut lands
    // inside an inner element).
    std::string entry = wrap(
        0x30,
        from_hex("02 01 02") +
            wrap(0x64, wrap(0x04, "CN=alice,DC=keb,DC=test") +
                           wrap(0x30, wrap(0x30, wrap(0x04, "cn") + wrap(0x31, octets({"alice"}))) +
                                          wrap(0x30, wrap(0x04, "member") +
                                                         wrap(0x31, octets({"a", "b"}))))));
    // True only if the whole entry decodes and nothing is left over.
    auto decode_all = [](const std::string &bytes) {
        BerPtr b = reader(bytes);
        ber_int_t id;
        char *dn = nullptr;
        // Enters the message, reads its id, enters the 0x64 element and copies the DN, which
        // leaves the attribute list next. On failure ber_scanf has freed the DN itself, so
        // returning here leaks nothing.
        if (ber_scanf(b.get(), "{i{a", &id, &dn) == LBER_DEFAULT) return false;
        free(dn);
        ber_len_t len;
        char *last;
        bool ok = true;
        // Attributes until the end of the attribute list.
        for (ber_tag_t t = ber_first_element(b.get(), &len, &last); ok && t != LBER_DEFAULT;
             t = ber_next_element(b.get(), &len, last)) {
            char *name = nullptr;
            struct berval **vals = nullptr;
            ok = ber_scanf(b.get(), "{a[V]}", &name, &vals) != LBER_DEFAULT;
            free(name);
            ber_bvecfree(vals);
        }
        // LBER_DEFAULT ends the loop both at the end of the list and at a member that cannot be
        // read; the position tells the two apart.
        return ok && b->ber_ptr == b->ber_end;
    };
    ASSERT_TRUE(decode_all(entry));
    for (size_t cut = 0; cut < entry.size(); ++cut) {
        std::string prefix = entry.substr(0, cut);
        EXPECT_FALSE(decode_all(prefix)) << "cut at " << cut;
        // The refit replaces the entry's two header octets (30 41, for 65 octets of content), so
        // it needs a cut behind them.
        if (cut > 2) {
            std::string refit = from_hex("30 84") + std::string(4, '\0') + prefix.substr(2);
            // The new header takes six octets: the tag, 84 and four length octets. A cut at 40
            // leaves n = 38, written as 00 00 00 26, most significant octet first.
            size_t n = refit.size() - 6;
            for (int k = 0; k < 4; ++k) refit[2 + k] = char(n >> (8 * (3 - k)));
            EXPECT_FALSE(decode_all(refit)) << "refitted cut at " << cut;
        }
    }
}

TEST(BerScanf, ReadsWhatTheEncoderWrote) {
    BerPtr b = der_element();
    ASSERT_NE(ber_printf(b.get(), "{is}", 42, "v"), -1);
    // Turns the element from writing to reading, so that ber_scanf starts at the first octet
    // ber_printf wrote.
    ber_reset_internal(b.get(), 1);
    ber_int_t n = 0;
    char *s = nullptr;
    EXPECT_NE(ber_scanf(b.get(), "{ia}", &n, &s), LBER_DEFAULT);
    EXPECT_EQ(n, 42);
    EXPECT_STREQ(s, "v");
    free(s);
    EXPECT_EQ(b->ber_ptr, b->ber_end);
    // No saved tag remains once the last element has been consumed.
    EXPECT_EQ(b->ber_tag, LBER_DEFAULT);
}
