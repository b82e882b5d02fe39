// Base64 of tokens that travel as text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "spnego_private.h"

namespace {

std::string encode(const std::string &in) {
    char *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(0, keb::b64encode(in.data(), in.size(), &out, &n));
    // For empty input out stays null, and std::string must not be built from a null pointer.
    std::string s(out ? out : "", n);
    std::free(out);
    return s;
}

std::string decode(const std::string &in) {
    unsigned char *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(0, keb::b64decode(in.data(), in.size(), &out, &n));
    std::string s(reinterpret_cast<char *>(out), out ? n : 0);
    std::free(out);
    return s;
}

// The lengths 0 to 6 cover every remainder modulo 3, and so zero, one and two padding characters.
TEST(SpnegoBase64, Rfc4648Vectors) {
    const struct {
        const char *plain, *text;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        EXPECT_EQ(encode(c.plain), c.text);
        EXPECT_EQ(decode(c.text), c.plain);
    }
}

// Skipping "=" joins what surrounds it: "Zg==Zg==" is read as "ZgZg", one full group of the bytes
// 66 06 60, and not as two separate "f".
TEST(SpnegoBase64, DecodeSkipsPaddingAndLineBreaksAndDropsALoneLastCharacter) {
    const struct {
        const char *text, *plain;
    } cases[] = {
        {"Zm9vYg", "foob"},  // no final padding
        {"Zm9vYmE", "fooba"},
        {"Zm9v\r\nYmFy\n", "foobar"},  // line breaks as in folded headers
        {" Zm 9v YmFy ", "foobar"},
        {"Zm9vY", "foo"},  // a single last character carries no byte
        {"====", ""},
        {"Zg==Zg==", "f\x06`"},  // "=" is skipped, not an end
    };
    for (const auto &c : cases) EXPECT_EQ(decode(c.text), c.plain) << c.text;
}

TEST(SpnegoBase64, EveryByteValueRoundTripsAndTheCallersBufferIsReused) {
    // Starts with a zero byte, so a codec that stopped at a terminator would fail on each prefix.
    std::string all;
    for (int i = 0; i < 256; ++i) all += char(i);
    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(254), size_t(256)}) {
        const std::string in = all.substr(0, n);
        const std::string text = encode(in);
        EXPECT_EQ(text.size() % 4, 0u);
        // Each started group of three bytes takes four characters: 256 bytes make 86 groups and
        // 344 characters.
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(decode(text), in);
    }
    // The output pointer is reallocated, not overwritten: a malloc'd buffer
    // the caller passes in is not leaked (ASan checks).
    char *out = static_cast<char *>(std::malloc(1));
    size_t n = 0;
    ASSERT_EQ(0, keb::b64encode(all.data(), all.size(), &out, &n));
    EXPECT_EQ(std::string(out, 4), "AAEC");
    unsigned char *bin = static_cast<unsigned char *>(std::malloc(1));
    // n goes in by value as the text length and by address for the result, so one variable serves
    // both.
    ASSERT_EQ(0, keb::b64decode(out, n, &bin, &n));
    EXPECT_EQ(n, 256u);
    EXPECT_EQ(0, std::memcmp(bin, all.data(), 256));
    std::free(out);
    std::free(bin);
}

TEST(SpnegoBase64, EmptyInputLeavesTheBufferAlone) {
    char *out = nullptr;
    // The starting value of 99 shows whether the call really stores a zero length. The input "x"
    // with length 0 shows that the length counts, not the contents.
    size_t n = 99;
    ASSERT_EQ(0, keb::b64encode("x", 0, &out, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, nullptr);
    unsigned char *bin = nullptr;
    n = 99;
    ASSERT_EQ(0, keb::b64decode("", 0, &bin, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(bin, nullptr);
}

}  // namespace
