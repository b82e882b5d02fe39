// The search filter compiler.

#include <gtest/gtest.h>

#include <string>

#include "ber_util.h"
#include "keb/ldap.h"

using namespace keb::test;

namespace {

// The compiled Filter in hex, or "refused".
std::string compile(const std::string &filter) {
    // The element is new for each call, so one filter's octets never run into the next one's.
    BerPtr b = der_element();
    int rc = libldap_filter_put(b.get(), filter.c_str());
    // Only -1 counts as a refusal. Any other nonzero code comes back as "code N", which matches
    // neither "refused" nor a hex string, so an unexpected failure can't pass for an expected one.
    if (rc == -1) return "refused";
    if (rc != 0) return "code " + std::to_string(rc);
    return encoded_hex(b.get());
}

}  // namespace

// Hex is compared whole, so tags and lengths are checked as well as values. In (cn=abc) the length
// 09 is 4 octets for the attribute (04 02 63 6E) plus 5 for the value (04 03 61 62 63). Spaces
// matter by position: "(cn=abc )" keeps the 20 inside its value, while the one after "(cn=a) "
// leaves no trace.
TEST(Filter, CompilesEachKindOfItem) {
    struct {
        const char *filter;
        const char *hex;
    } cases[] = {
        {"(cn=abc)", "A3 09 04 02 63 6E 04 03 61 62 63"},
        {"cn=abc", "A3 09 04 02 63 6E 04 03 61 62 63"},
        {"(objectclass=*)", "87 0B 6F 62 6A 65 63 74 63 6C 61 73 73"},
        {"(&(a=1)(!(b=2)))", "A0 12 A3 06 04 01 61 04 01 31 A2 08 A3 06 04 01 62 04 01 32"},
        {"(|(a=1)(b=2))", "A1 10 A3 06 04 01 61 04 01 31 A3 06 04 01 62 04 01 32"},
        {"( & (a=1) )", "A0 08 A3 06 04 01 61 04 01 31"},
        {"(&\t(a=1)\n(b=2))", "A0 10 A3 06 04 01 61 04 01 31 A3 06 04 01 62 04 01 32"},
        {"(&)", "A0 00"},
        {"(cn=a*b*c)", "A4 0F 04 02 63 6E 30 09 80 01 61 81 01 62 82 01 63"},
        {"(cn=*x*)", "A4 09 04 02 63 6E 30 03 81 01 78"},
        {"(cn=ab*)", "A4 0A 04 02 63 6E 30 04 80 02 61 62"},
        {"(cn=*ab)", "A4 0A 04 02 63 6E 30 04 82 02 61 62"},
        {"(cn=a**b)", "A4 0E 04 02 63 6E 30 08 80 01 61 81 00 82 01 62"},
        {"(cn>=5)", "A5 07 04 02 63 6E 04 01 35"},
        {"(cn<=5)", "A6 07 04 02 63 6E 04 01 35"},
        {"(cn~=x)", "A8 07 04 02 63 6E 04 01 78"},
        {"(cn=)", "A3 06 04 02 63 6E 04 00"},
        {"(cn:dn:2.5.13.5:=x)",
         "A9 14 81 08 32 2E 35 2E 31 33 2E 35 82 02 63 6E 83 01 78 84 01 FF"},
        {"(cn:=x)", "A9 07 82 02 63 6E 83 01 78"},
        {"(cn:dn:=x)", "A9 0A 82 02 63 6E 83 01 78 84 01 FF"},
        {"(:2.5.13.5:=x)", "A9 0D 81 08 32 2E 35 2E 31 33 2E 35 83 01 78"},
        {"(:dn:caseExactMatch:=x)",
         "A9 16 81 0E 63 61 73 65 45 78 61 63 74 4D 61 74 63 68 83 01 78 84 01 FF"},
        {"(userAccountControl:1.2.840.113556.1.4.803:=2)",
         "A9 2F 81 16 31 2E 32 2E 38 34 30 2E 31 31 33 35 35 36 2E 31 2E 34 2E 38 30 33 82 12 75"
         " 73 65 72 41 63 63 6F 75 6E 74 43 6F 6E 74 72 6F 6C 83 01 32"},
        {"(1.2.3=x)", "A3 0A 04 05 31 2E 32 2E 33 04 01 78"},
        {"(cn;lang-en=x)", "A3 0F 04 0A 63 6E 3B 6C 61 6E 67 2D 65 6E 04 01 78"},
        {"(cn=abc )", "A3 0A 04 02 63 6E 04 04 61 62 63 20"},
        {"(cn=a) ", "A3 07 04 02 63 6E 04 01 61"},
    };
    for (const auto &c : cases) EXPECT_EQ(compile(c.filter), norm_hex(c.hex)) << c.filter;
}

// A backslash may precede two hex digits or the special character itself, so \2a and \* must both
// give the single octet 2A. The table holds only the value, and the loop builds the equality
// filter around it.
TEST(Filter, BothEscapeStyles) {
    struct {
        const char *filter;
        const char *value_hex;  // the equality value
    } cases[] = {
        {"(cn=\\2a)", "2A"},        {"(cn=\\2A)", "2A"},
        {"(cn=\\*)", "2A"},         {"(cn=a\\29b)", "61 29 62"},
        {"(cn=a\\)b)", "61 29 62"}, {"(cn=\\28\\29)", "28 29"},
        {"(cn=\\(\\))", "28 29"},   {"(cn=\\5c)", "5C"},
        {"(cn=\\\\)", "5C"},        {"(cn=a\\\\)", "61 5C"},
        {"(cn=\\00)", "00"},        {"(cn=J\\c3\\b6rg)", "4A C3 B6 72 67"},
        {"cn=\\2a", "2A"},
    };
    for (const auto &c : cases) {
        std::string value = from_hex(c.value_hex);
        // The length is 4 octets for the type "cn", 2 for the value's header and then the value:
        // 61 29 62 gives 6 + 3 = 9. One length octet is enough only while the sum stays below 128,
        // so keep the values in the table short. The literal is split before "cn" because \x would
        // take the "c" as a further hex digit.
        std::string want = to_hex(std::string("\xA3") + char(6 + value.size()) +
                                  "\x04\x02"
                                  "cn" +
                                  char(0x04) + char(value.size()) + value);
        EXPECT_EQ(compile(c.filter), want) << c.filter;
    }
    // In a substrings filter the escaped "*" is a value octet, not a wildcard.
    EXPECT_EQ(compile("(cn=a\\2a*)"), norm_hex("A4 0A 04 02 63 6E 30 04 80 02 61 2A"));
    // The outer stars are wildcards and the escaped one lies between them, so the result is one
    // middle piece (81) holding 2A.
    EXPECT_EQ(compile("(cn=*\\**)"), norm_hex("A4 09 04 02 63 6E 30 03 81 01 2A"));
}

// Each text breaks a single rule of the grammar, such as a bad escape, a broken OID, an unbalanced
// parenthesis or text after a complete filter. The whole input must be one filter, so a valid
// beginning doesn't save it.
TEST(Filter, RefusesWhatIsNotOneValidFilter) {
    const char *refused[] = {
        "(cn=\\2)",
        "(cn=a\\)",
        "(cn=\\zz)",
        "(cn<5)",
        "(cn=a",
        "(!(a=b)(c=d))",
        "(!(a=b) )",
        "(!)",
        "(1..2=x)",
        "(1.2.=x)",
        "(cn;=x)",
        "(-cn=x)",
        "(=x)",
        "(cn)",
        "(cn=a(b)",
        "(cn=a)b)",
        "(&(a=b)c=d)",
        "(cn=a))",
        ")",
        "",
        "   ",
        "(:=x)",
        "(cn:foo bar:=x)",
        "(cn:1.2..3:=x)",
        "(cn:xx:2.5:=x)",
        "(cn:dn::=x)",
        "((cn=a))",
        "(cn=a)(sn=b)",
        "(cn=a) (sn=b)",
        "(cn=a)sn=b",
        "(&(cn=a)(sn=b))(x=y)",
    };
    for (const char *f : refused) EXPECT_EQ(compile(f), "refused") << f;
    // Each call below has just one null argument, so neither refusal can be put down to the other.
    BerPtr b = der_element();
    EXPECT_EQ(libldap_filter_put(b.get(), nullptr), -1);
    EXPECT_EQ(libldap_filter_put(nullptr, "(cn=a)"), -1);
}

TEST(Filter, NestingIsBounded) {
    // Builds depth negations around one item: nested(2) is "(!(!(cn=x)))".
    auto nested = [](int depth) {
        std::string f;
        for (int i = 0; i < depth; ++i) f += "(!";
        f += "(cn=x)";
        for (int i = 0; i < depth; ++i) f += ")";
        return f;
    };
    // The limit is tested from both sides: exactly LDAP_FILTER_MAX_DEPTH negations compile, with
    // the outermost tag A2 in front, and one more is refused.
    std::string deepest = compile(nested(LDAP_FILTER_MAX_DEPTH));
    EXPECT_NE(deepest, "refused");
    EXPECT_EQ(deepest.substr(0, 3), "A2 ");
    EXPECT_EQ(compile(nested(LDAP_FILTER_MAX_DEPTH + 1)), "refused");
    // Far deeper text is refused without descending into it.
    EXPECT_EQ(compile(nested(200000)), "refused");
    std::string parens(200000, '(');
    EXPECT_EQ(compile(parens + "cn=x" + std::string(200000, ')')), "refused");
    // Wide is fine.
    std::string wide = "(|";
    // All 5000 items are siblings one level down, so they must not count towards the depth limit.
    for (int i = 0; i < 5000; ++i) wide += "(member=CN=u" + std::to_string(i) + ")";
    EXPECT_EQ(compile(wide + ")").substr(0, 2), "A1");
}
