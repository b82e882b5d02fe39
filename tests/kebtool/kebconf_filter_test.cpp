// The keb.conf editor's copy filters as input/expected-output tables, and the
// checks of what may go into the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kebconf.h"

namespace kebtool {
namespace {

// Passes whole configuration texts to filter_realm and filter_section and compares the returned
// text byte for byte, then tries valid_word, valid_value and valid_server on lists of accepted and
// refused strings. The filters take and return strings, so no file is read or written. Each table
// row holds an input, the edit and the full expected result, which means that indentation, blank
// lines and key order are all part of what is checked. The macros are string literals because the
// rows join them to their neighbours at compile time.
#define ETYPES "aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96 arcfour-hmac-md5"
// The order of these lines is the order in which the filter adds missing keys. Each key is added
// on its own: the ExtraRealmWithoutDomainRealm row already has ticket_lifetime, so only the other
// five lines appear there.
#define LIBDEFAULTS_KEYS                                \
    " ticket_lifetime = 24000\n"                        \
    " default_keytab_name = /etc/opt/keb/host.keytab\n" \
    " default_etypes = " ETYPES                         \
    "\n"                                                \
    " default_etypes_des = " ETYPES                     \
    "\n"                                                \
    " default_tkt_enctypes = " ETYPES                   \
    "\n"                                                \
    " default_tgs_enctypes = " ETYPES "\n"

// Becomes the host of each RealmEdit and shows up as a [domain_realm] line only when the edit is
// for the default realm.
constexpr const char *kHost = "kebclient.keb.test";

// The file the test domain's client starts with.
constexpr const char *kHarnessConf =
    "[libdefaults]\n"
    "    default_realm = OLD.TEST\n"
    "    dns_lookup_kdc = true\n"
    "[realms]\n"
    "    KEB.TEST = {\n"
    "        kdc = old.keb.test:88\n"
    "        admin_server = old.keb.test\n"
    "    }\n"
    "    OTHER.TEST = {\n"
    "        kdc = o.other.test:88\n"
    "    }\n"
    "[domain_realm]\n"
    "    .keb.test = KEB.TEST\n"
    "    kebclient.keb.test = OLD.TEST\n";

struct RealmCase {
    // Also used as the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest demands.
    const char *name;
    // An empty string stands for a file that does not exist yet.
    const char *input;
    const char *realm;  // upper case
    // True writes default_realm and maps the host to the realm. False writes neither, yet a
    // missing [domain_realm] header is still added, with nothing under it.
    bool is_default;
    // An empty list removes the realm's block if there is one, and adds no [realms] section where
    // the input has none.
    std::vector<std::string> servers;
    const char *expected;
};

class RealmFilter : public ::testing::TestWithParam<RealmCase> {};

TEST_P(RealmFilter, Rewrites) {
    const RealmCase &c = GetParam();
    RealmEdit edit{c.realm, c.is_default, c.servers, kHost};
    EXPECT_EQ(filter_realm(c.input, edit), c.expected);
}

// Two placements recur in the expected texts. In a section that exists, default_realm goes
// straight under the header, while missing keys and the host mapping go in at the end. Sections
// the input lacks are appended after a blank line in the order [libdefaults], [realms],
// [domain_realm]. When a realm block exists, its whole body is replaced, so the old admin_server
// line goes along with kdc, but its header and closing brace keep their own indentation.
INSTANTIATE_TEST_SUITE_P(
    KebConf, RealmFilter,
    ::testing::Values(
        RealmCase{"MissingFileWithServers",
                  "",
                  "KEB.TEST",
                  true,
                  {"dc1.keb.test", "10.0.0.2"},
                  "\n[libdefaults]\n default_realm = KEB.TEST\n" LIBDEFAULTS_KEYS
                  "\n[realms]\n KEB.TEST = {\n"
                  "  kdc = dc1.keb.test:88 10.0.0.2:88\n"
                  "  kpasswd_server = dc1.keb.test:464 10.0.0.2:464\n }\n"
                  "\n[domain_realm]\n kebclient.keb.test = KEB.TEST\n"},
        RealmCase{"MissingFileWithoutServers",
                  "",
                  "KEB.TEST",
                  true,
                  {},
                  "\n[libdefaults]\n default_realm = KEB.TEST\n" LIBDEFAULTS_KEYS
                  "\n[domain_realm]\n kebclient.keb.test = KEB.TEST\n"},
        RealmCase{
            "ExistingRealmBlockGetsTheNewServers",
            kHarnessConf,
            "KEB.TEST",
            true,
            {"dc1.keb.test"},
            "[libdefaults]\n default_realm = KEB.TEST\n    dns_lookup_kdc = true\n" LIBDEFAULTS_KEYS
            "[realms]\n    KEB.TEST = {\n"
            "  kdc = dc1.keb.test:88\n  kpasswd_server = dc1.keb.test:464\n    }\n"
            "    OTHER.TEST = {\n        kdc = o.other.test:88\n    }\n"
            "[domain_realm]\n    .keb.test = KEB.TEST\n kebclient.keb.test = KEB.TEST\n"},
        RealmCase{
            "NoServersRemovesTheBlockWhole",
            kHarnessConf,
            "KEB.TEST",
            true,
            {},
            "[libdefaults]\n default_realm = KEB.TEST\n    dns_lookup_kdc = true\n" LIBDEFAULTS_KEYS
            "[realms]\n"
            "    OTHER.TEST = {\n        kdc = o.other.test:88\n    }\n"
            "[domain_realm]\n    .keb.test = KEB.TEST\n kebclient.keb.test = KEB.TEST\n"},
        // The block header matches in any case and keeps its own text.
        RealmCase{"MixedCaseHeaderMatches",
                  "[realms]\n  Keb.Test = {\n   kdc = a:88\n  }\n",
                  "KEB.TEST",
                  false,
                  {"b"},
                  "[realms]\n  Keb.Test = {\n  kdc = b:88\n  kpasswd_server = b:464\n  }\n"
                  "\n[libdefaults]\n" LIBDEFAULTS_KEYS "\n[domain_realm]\n"},
        // An extra realm leaves default_realm and the host mapping alone.
        RealmCase{"ExtraRealmWithoutDomainRealm",
                  "[libdefaults]\n default_realm = KEB.TEST\n ticket_lifetime = 600\n",
                  "SUB.TEST",
                  false,
                  {"dc.sub.test"},
                  "[libdefaults]\n default_realm = KEB.TEST\n ticket_lifetime = 600\n"
                  " default_keytab_name = /etc/opt/keb/host.keytab\n"
                  " default_etypes = " ETYPES "\n default_etypes_des = " ETYPES "\n"
                  " default_tkt_enctypes = " ETYPES "\n default_tgs_enctypes = " ETYPES "\n"
                  "\n[realms]\n SUB.TEST = {\n  kdc = dc.sub.test:88\n"
                  "  kpasswd_server = dc.sub.test:464\n }\n\n[domain_realm]\n"},
        // Keys go in before the blank and comment lines that lead to the next
        // header; other sections pass through.
        RealmCase{"AddedLinesStandBeforeTheNextHeader",
                  "# keb.conf\n[libdefaults]\n dns_lookup_kdc = true\n\n# realms follow\n"
                  "[realms]\n\n[kebcd]\n update-interval = 60\n",
                  "KEB.TEST",
                  true,
                  {"dc1"},
                  "# keb.conf\n[libdefaults]\n default_realm = KEB.TEST\n dns_lookup_kdc = true\n"
                  "\n# realms follow\n" LIBDEFAULTS_KEYS
                  "[realms]\n\n KEB.TEST = {\n  kdc = dc1:88\n  kpasswd_server = dc1:464\n }\n"
                  "[kebcd]\n update-interval = 60\n\n[domain_realm]\n"
                  " kebclient.keb.test = KEB.TEST\n"},
        // A block left open at the end of the file is closed.
        RealmCase{"OpenBlockAtEndOfFile",
                  "[realms]\n KEB.TEST = {\n  kdc = old:88",
                  "KEB.TEST",
                  false,
                  {"dc1"},
                  "[realms]\n KEB.TEST = {\n  kdc = dc1:88\n  kpasswd_server = dc1:464\n }\n"
                  "\n[libdefaults]\n" LIBDEFAULTS_KEYS "\n[domain_realm]\n"},
        // A server with a port of its own keeps it for the KDC only.
        RealmCase{"ServerWithPort",
                  "[realms]\n",
                  "KEB.TEST",
                  false,
                  {"dc1:750", "dc2"},
                  "[realms]\n KEB.TEST = {\n  kdc = dc1:750 dc2:88\n"
                  "  kpasswd_server = dc1:464 dc2:464\n }\n"
                  "\n[libdefaults]\n" LIBDEFAULTS_KEYS "\n[domain_realm]\n"},
        // Keys the section has already are kept as they are.
        RealmCase{"ExistingKeysStay",
                  "[libdefaults]\n default_etypes = des-cbc-crc\n ticket_lifetime = 1\n"
                  " default_keytab_name = /k\n default_etypes_des = x\n"
                  " default_tkt_enctypes = y\n default_tgs_enctypes = z\n",
                  "KEB.TEST",
                  true,
                  {},
                  "[libdefaults]\n default_realm = KEB.TEST\n default_etypes = des-cbc-crc\n"
                  " ticket_lifetime = 1\n default_keytab_name = /k\n default_etypes_des = x\n"
                  " default_tkt_enctypes = y\n default_tgs_enctypes = z\n"
                  "\n[domain_realm]\n kebclient.keb.test = KEB.TEST\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RealmFilter, TwoExtraRealmsInARow) {
    // The first edit's result is the second one's input, so the second must leave the block just
    // written as it is.
    std::string once = filter_realm(kHarnessConf, RealmEdit{"KEB.TEST", false, {"dc9"}, kHost});
    std::string twice = filter_realm(once, RealmEdit{"NEW.TEST", false, {"n1"}, kHost});
    // The indentation tells the two cases apart: KEB.TEST had a block and keeps its four spaces,
    // while NEW.TEST below is written anew with one.
    EXPECT_NE(twice.find("    KEB.TEST = {\n  kdc = dc9:88\n  kpasswd_server = dc9:464\n    }\n"),
              std::string::npos)
        << twice;
    EXPECT_NE(twice.find(" NEW.TEST = {\n  kdc = n1:88\n  kpasswd_server = n1:464\n }\n"),
              std::string::npos)
        << twice;
    // The old name stood in both kdc and admin_server, so this fails if either line survives.
    EXPECT_EQ(twice.find("old.keb.test"), std::string::npos) << twice;
    // default_realm stays the old one: extra realms never touch it.
    EXPECT_NE(twice.find("    default_realm = OLD.TEST\n"), std::string::npos) << twice;
    // Running the same edit again changes nothing more.
    EXPECT_EQ(filter_realm(twice, RealmEdit{"NEW.TEST", false, {"n1"}, kHost}), twice);
}

struct SectionCase {
    const char *name;
    const char *input;
    const char *section;
    // Compared with case: a line for Update-Interval is not touched by an edit of update-interval.
    const char *key;
    const char *value;  // nullptr: remove
    const char *expected;
};

class SectionFilter : public ::testing::TestWithParam<SectionCase> {};

TEST_P(SectionFilter, Rewrites) {
    const SectionCase &c = GetParam();
    // The value is passed on as it is, so a null pointer reaches the filter and asks for removal.
    EXPECT_EQ(filter_section(c.input, c.section, c.key, c.value), c.expected);
}

// Holds the key with and without spaces around the equals sign, once in another case, and once in
// a second section. An edit of update-interval in [kebcd] must hit the lines with 5 and 7 and
// leave those with 8 and 9.
constexpr const char *kSections =
    "[kebcd]\n"
    " update-interval = 5\n"
    " timesync-interval = 1\n"
    " update-interval=7\n"
    " Update-Interval = 8\n"
    "[login]\n"
    " update-interval = 9\n";

// Setting a key drops its old lines and writes one new line right under the header: with 60, the
// lines for 5 and 7 go and timesync-interval moves below the new one. If the section stands twice,
// the first gets the line and the second only loses its own. A missing section is appended between
// blank lines when a key is set, but a removal must not create it.
INSTANTIATE_TEST_SUITE_P(
    KebConf, SectionFilter,
    ::testing::Values(
        SectionCase{"SetGoesFirstAndDropsOldLines", kSections, "kebcd", "update-interval", "60",
                    "[kebcd]\n update-interval = 60\n timesync-interval = 1\n"
                    " Update-Interval = 8\n[login]\n update-interval = 9\n"},
        SectionCase{"RemoveDropsEveryLineOfTheKeyInTheSection", kSections, "kebcd",
                    "update-interval", nullptr,
                    "[kebcd]\n timesync-interval = 1\n Update-Interval = 8\n"
                    "[login]\n update-interval = 9\n"},
        SectionCase{"SetInMissingSectionAppendsIt", "[libdefaults]\n a = 1\n", "kebcd",
                    "update-interval", "60",
                    "[libdefaults]\n a = 1\n\n[kebcd]\n update-interval = 60\n\n"},
        SectionCase{"SetOnMissingFile", "", "libdefaults", "computer_name_override", "WS1",
                    "\n[libdefaults]\n computer_name_override = WS1\n\n"},
        SectionCase{"RemoveFromMissingSectionChangesNothing", "[libdefaults]\n a = 1\n", "kebcd",
                    "update-interval", nullptr, "[libdefaults]\n a = 1\n"},
        // Only a header of exactly the name opens the section.
        SectionCase{"HeaderNamesExactly", "[ kebcd ]\n k = 1\n[kebcd] x\n k = 2\n[Kebcd]\n k = 3\n",
                    "kebcd", "k", nullptr,
                    "[ kebcd ]\n k = 1\n[kebcd] x\n k = 2\n[Kebcd]\n k = 3\n"},
        SectionCase{"SectionTwiceGetsTheKeyOnce", "[kebcd]\n k = 1\n[login]\n[kebcd]\n k = 2\n",
                    "kebcd", "k", "3", "[kebcd]\n k = 3\n[login]\n[kebcd]\n"},
        SectionCase{"CommentsAndBlankLinesStay", "[kebcd]\n# k = 1\n\n k = 2\n", "kebcd", "k",
                    nullptr, "[kebcd]\n# k = 1\n\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KebConfChecks, Words) {
    // A dollar sign and bytes outside ASCII, here the UTF-8 form of ü, are allowed in a word.
    for (const char *good : {"KEB.TEST", "keb.test", "computer_name_override", "update-interval",
                             "WS-01$", "münchen.example"})
        EXPECT_TRUE(valid_word(good)) << good;
    // Besides the empty string, these hold white space, control characters including DEL, or a
    // character with a meaning in the file's syntax. A line break let through would start a new
    // line in the configuration.
    for (const char *bad : {"", "two words", "tab\there", "line\nbreak", "a{", "a}", "[a", "a]",
                            "a=b", "a#b", "bell\a", "del\x7f"})
        EXPECT_FALSE(valid_word(bad)) << bad;
    // Each character is allowed by itself, so only the length can refuse this word; 256 is already
    // too long.
    EXPECT_FALSE(valid_word(std::string(256, 'a')));
}

TEST(KebConfChecks, Values) {
    // Unlike a word, a value may have spaces inside, as a list of encryption types does.
    for (const char *good :
         {"60", "/etc/opt/keb/host.keytab", "aes256-cts-hmac-sha1-96 rc4-hmac", "true"})
        EXPECT_TRUE(valid_value(good)) << good;
    // Spaces at either end are refused although inner ones pass, and so are the comment sign,
    // braces, brackets and the equals sign.
    for (const char *bad :
         {"", " lead", "trail ", "new\nline", "tab\tin", "x # y", "{", "a=b", "[x]"})
        EXPECT_FALSE(valid_value(bad)) << bad;
}

TEST(KebConfChecks, Servers) {
    // A server is a host name or a dotted IPv4 address, with an optional port up to 65535.
    for (const char *good : {"dc1", "dc1.keb.test", "DC-2.Keb.Test", "192.0.2.10", "192.0.2.10:88",
                             "dc1.keb.test:65535", "x1"})
        EXPECT_TRUE(valid_server(good)) << good;
    // The port has to be plain digits from 1 to 65535, so a sign, a zero or an empty port fails.
    // Names made only of numbers must be a full IPv4 address: 192.0.2 and 1.2.3.4.5 do not pass as
    // host names. IPv6 is refused with or without brackets.
    for (const char *bad :
         {"",          "dc1 dc2",     "dc1;reboot", "-dc1",      "dc1-",      "dc1..test",
          ".dc1",      "dc_1.test",   "dc1:",       "dc1:0",     "dc1:65536", "dc1:+88",
          "dc1:88:89", "192.0.2.256", "192.0.2",    "1.2.3.4.5", "[::1]",     "::1",
          "dc1=x",     "dc1}",        "dc1#"})
        EXPECT_FALSE(valid_server(bad)) << bad;
    // A DNS label may have at most 63 characters, and this one has 64.
    EXPECT_FALSE(valid_server(std::string(64, 'a') + ".test"));
}

}  // namespace
}  // namespace kebtool
