// Generated passwords: length, alphabet and the complexity walk, with a
// scripted random source so that every row of the walk is pinned down.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "accounts.h"
#include "keb/keb.h"

namespace {

// Hands out the scripted values in order; the test checks they were all
// used and none more was asked for.
class Script {
public:
    explicit Script(std::vector<uint32_t> v) : values_(std::move(v)) {}
    keb::RandomSource source() {
        return [this]() -> uint32_t {
            if (next_ >= values_.size()) {
                ADD_FAILURE() << "more random values drawn than scripted";
                return 0;
            }
            return values_[next_++];
        };
    }
    size_t used() const { return next_; }
    size_t size() const { return values_.size(); }

private:
    std::vector<uint32_t> values_;
    size_t next_ = 0;
};

bool complex(const std::string &pw) {
    bool u = false, l = false, d = false;
    for (unsigned char c : pw) {
        u |= std::isupper(c) != 0;
        l |= std::islower(c) != 0;
        d |= std::isdigit(c) != 0;
    }
    return u && l && d;
}

TEST(ComplexityWalk, EachRowOfTheTable) {
    struct Case {
        const char *in;
        std::vector<uint32_t> random;
        const char *out;
    } cases[] = {
        // lower-case, L > 1 and U = 0: upper-cased; then L > 1, U > 0, D = 0: a digit
        {"abcdefgh", {3}, "A4cdefgh"},
        // upper-case, U > 1 and L = 0: lower-cased; then U > 1, L > 0, D = 0: a digit
        {"ABCDEFGH", {0}, "a1CDEFGH"},
        // digit, D > 1 and U = 0: an upper-case letter; then U > 0, L = 0: a lower-case one
        {"12345678", {0, 27}, "Ab345678"},
        // punctuation: upper-case letter, then lower-case letter, then digit
        {"!!!!", {1, 26, 9}, "Ba0!"},
        // lower-case, L > 1, U > 0, D = 0 (the only upper-case letter stays)
        {"aaB", {4}, "5aB"},
        // upper-case, U > 1, L > 0, D = 0
        {"AAb", {5}, "6Ab"},
        // digit, D > 1, U > 0, L = 0: a letter made lower-case (index 30 is 'E')
        {"1A2", {30}, "eA2"},
        // the only lower-case letter matches no row and stays
        {"a!!", {2, 6}, "aC7"},
        // the walk ends without a digit: what it made stays
        {"ab", {}, "Ab"},
        // complete already: nothing drawn, nothing changed
        {"aB3!!", {}, "aB3!!"},
        // random indices wrap at the alphabet's length
        {"!!!", {52 + 2, 52 * 3 + 28, 10 * 7 + 1}, "Cc2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        Script script(c.random);
        std::string buf(c.in);
        keb::fix_pw_for_complexity(buf.data(), unsigned(buf.size() + 1), script.source());
        EXPECT_EQ(buf, c.out);
        EXPECT_EQ(script.used(), script.size());
    }
}

TEST(ComplexityWalk, OnlyTheFirstSizeMinusOneCharactersAreTouched) {
    char buf[] = "abcd!!";
    Script script({3});
    keb::fix_pw_for_complexity(buf, 5, script.source());  // "abcd" of "abcd!!"
    EXPECT_STREQ(buf, "A4cd!!");
}

TEST(RandomPassword, IndicesModuloTheAlphabetThenTheWalk) {
    // Eight draws of index 0 ('a'), then the walk's one digit draw.
    Script script({0, 91, 182, 0, 0, 0, 0, 91 * 5, 7});
    char buf[9];
    std::memset(buf, 'x', sizeof buf);
    keb::random_password(buf, sizeof buf, false, script.source());
    EXPECT_STREQ(buf, "A8aaaaaa");
    EXPECT_EQ(script.used(), script.size());

    // The alphanumeric alphabet has 62 characters: index 61 is '0'.
    Script alnum({61, 61 + 62, 25, 26});
    char four[5];
    keb::random_password(four, sizeof four, true, alnum.source());
    EXPECT_STREQ(four, "00zA");
}

TEST(RandomPassword, LibraryPasswordsAreFullLengthFromTheAlphabetAndComplex) {
    const std::string full = keb::kPasswordAlphabetFull;
    ASSERT_EQ(full.size(), 91u);
    EXPECT_EQ(full.find_first_of(" '\"\\"), std::string::npos);
    struct Case {
        unsigned size;
        int alnum;
    } cases[] = {{33, 0}, {15, 0}, {9, 1}};
    for (const Case &c : cases) {
        for (int i = 0; i < 200; ++i) {
            char buf[64];
            std::memset(buf, 'x', sizeof buf);
            libkeb_random_password(buf, c.size, c.alnum);
            std::string pw(buf);
            ASSERT_EQ(pw.size(), c.size - 1);
            const std::string alphabet = c.alnum ? keb::kPasswordAlphabetAlnum : full;
            ASSERT_EQ(pw.find_first_not_of(alphabet), std::string::npos) << pw;
            ASSERT_TRUE(complex(pw)) << pw;
        }
    }
    char one[1] = {'x'};
    libkeb_random_password(one, 1, 0);
    EXPECT_EQ(one[0], '\0');
}

}  // namespace
