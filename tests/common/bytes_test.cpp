/*
 * Checks the bounds and byte order of the reader and the two writers on small fixed arrays. A read
 * that does not fit returns false and leaves the offset alone, so a test can go on with the same
 * reader after a refusal. The writers are checked by comparing whole buffers, which also shows the
 * bytes that must stay untouched.
 */
#include <gtest/gtest.h>

#include "keb_internal/bytes.h"

namespace {

TEST(ByteReader, RefusesToReadPastTheEndAndDoesNotMove) {
    const uint8_t data[] = {0x01, 0x02, 0x03};
    keb::ByteReader r(data, sizeof data);
    uint32_t w = 0;
    EXPECT_FALSE(r.get_be32(w));
    EXPECT_EQ(r.offset(), 0u);
    uint16_t h = 0;
    ASSERT_TRUE(r.get_be16(h));
    EXPECT_EQ(h, 0x0102);
    keb::ByteReader sub;
    // Two of the three bytes are consumed, so a sub-reader of 2 is refused, while one of 1 takes
    // the last byte and leaves the parent empty.
    EXPECT_FALSE(r.get_sub(2, sub));
    ASSERT_TRUE(r.get_sub(1, sub));
    EXPECT_TRUE(r.empty());
    uint8_t b = 0;
    ASSERT_TRUE(sub.get_u8(b));
    EXPECT_EQ(b, 0x03);
    EXPECT_FALSE(sub.get_u8(b));
}

TEST(ByteWriter, BigEndianWordsAndPatching) {
    keb::ByteWriter w;
    w.put_be32(0);
    w.put_be16(0xABCD);
    w.put_le32(0x01020304);
    w.patch_be32(0, 0x11223344);
    const std::vector<uint8_t> want = {0x11, 0x22, 0x33, 0x44, 0xAB, 0xCD, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(w.bytes(), want);
}

TEST(BackWriter, FillsFromTheEndAndRefusesToPassTheStart) {
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    keb::BackWriter w(buf, sizeof buf);
    const uint8_t content[] = {0x0A, 0x0B};
    ASSERT_TRUE(w.put_bytes(content, sizeof content));
    ASSERT_TRUE(w.put_u8(0x02));
    EXPECT_FALSE(w.put_bytes(content, sizeof content));  // one byte left
    EXPECT_EQ(w.size(), 3u);
    const uint8_t want[] = {0xEE, 0x02, 0x0A, 0x0B};
    EXPECT_EQ(0, std::memcmp(buf, want, sizeof want));

    // Without a buffer the writer just counts: 2 + 1 bytes give size 3, as in the real pass above.
    keb::BackWriter counter;
    ASSERT_TRUE(counter.put_bytes(content, sizeof content));
    ASSERT_TRUE(counter.put_u8(0x02));
    EXPECT_EQ(counter.size(), 3u);
}

}  // namespace

namespace {

TEST(ByteReader, NulTerminatedStrings) {
    const char data[] = {'a', 'b', 0, 0, 'c'};
    keb::ByteReader r(data, sizeof data);
    std::string_view s;
    ASSERT_TRUE(r.get_cstr(s));
    EXPECT_EQ(s, "ab");
    ASSERT_TRUE(r.get_cstr(s));
    EXPECT_EQ(s, "");
    // "c" has no NUL before the end: refused, and the reader stays put.
    EXPECT_FALSE(r.get_cstr(s));
    EXPECT_EQ(r.offset(), 4u);
    keb::ByteReader empty;
    EXPECT_FALSE(empty.get_cstr(s));
}

}  // namespace
