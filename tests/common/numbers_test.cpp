/*
 * Drives the two text-to-number parsers through tables of accepted and refused strings. The output
 * variable starts at 77 in each round, so a refused string must return false and also leave the
 * caller's value as it was.
 */
#include <gtest/gtest.h>

#include "keb_internal/numbers.h"

namespace {

// Leading zeros stay decimal: "0100" is 100, not octal 64. The accepted range is 1 to 4294967294,
// with the refused neighbours 0 and 4294967295 tested on either side.
TEST(ParseId, AcceptsOnlyWholeDecimalIdsInRange) {
    const struct {
        const char *text;
        bool ok;
        uid_t value;
    } cases[] = {
        {"1", true, 1},
        {"10001", true, 10001},
        {"0100", true, 100},
        {"4294967294", true, 4294967294u},  // beyond 16 bits: the full uid_t
        {"0", false, 0},                    // root
        {"4294967295", false, 0},           // (uid_t)-1: "no change" to setuid
        {"4294967296", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5 ", false, 0},
        {"12x", false, 0},
        {"abc", false, 0},
        {nullptr, false, 0},
    };
    for (const auto &c : cases) {
        uid_t v = 77;
        EXPECT_EQ(keb::parse_id(c.text, v), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(v, c.ok ? c.value : uid_t(77)) << (c.text ? c.text : "(null)");
    }
}

// Zero and one leading minus are accepted here, unlike in parse_id. The limits are those of a
// 32-bit int: 2147483647 passes and one more is refused.
TEST(ParseSignedDecimal, AcceptsOneMinusAndDigitsThatFit) {
    const struct {
        const char *text;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},
        {"-1", true, -1},
        {"600", true, 600},
        {"010", true, 10},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-", false, 0},
        {"--1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"12x", false, 0},
        {"0x10", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    for (const auto &c : cases) {
        int v = 77;
        EXPECT_EQ(keb::parse_signed_decimal(c.text, v), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(v, c.ok ? c.value : 77) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
