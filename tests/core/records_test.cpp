// The directory records the account operations send, and the filters that
// find accounts: attribute order and values, full Unix ids, and escaping of
// every name.
#include <gtest/gtest.h>
#include <pwd.h>

#include <string>
#include <utility>
#include <vector>

#include "accounts.h"

namespace {

using keb::ModList;
using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Copies the LDAP array into plain ordered vectors, so that one comparison covers the names, the
// values and the order of both.
Attrs attrs_of(ModList &mods) {
    Attrs out;
    LDAPMod **array = mods.get();
    size_t i = 0;
    // The array ends with a null pointer. The index outlives the loop so that the number of
    // entries found can be compared with what size() claims.
    for (; array[i]; ++i) {
        // Exact equality also rules out the LDAP_MOD_BVALUES flag, with which the entry would hold
        // berval pointers instead of the null-terminated strings read below.
        EXPECT_EQ(array[i]->mod_op, LDAP_MOD_ADD) << array[i]->mod_type;
        std::vector<std::string> vals;
        for (char **v = array[i]->mod_values; *v; ++v) vals.emplace_back(*v);
        out.emplace_back(array[i]->mod_type, vals);
    }
    EXPECT_EQ(i, mods.size());
    return out;
}

TEST(AccountRecords, UserWithAndWithoutAPasswdEntry) {
    ModList plain;
    // Without a passwd entry no Unix attributes are sent, and name and displayName fall back to
    // the CN, the part before the @.
    keb::user_add_mods("jdoe@a.b", nullptr, plain);
    EXPECT_EQ(attrs_of(plain),
              (Attrs{{"cn", {"jdoe"}},
                     {"objectClass", {"top", "person", "organizationalPerson", "user"}},
                     {"sAMAccountName", {"jdoe"}},
                     {"userAccountControl", {"514"}},
                     {"userPrincipalName", {"jdoe@a.b"}},
                     {"name", {"jdoe"}},
                     {"displayName", {"jdoe"}}}));

    // Ids above 16 bits stay whole; an empty gecos gives the user CN.
    char empty[] = "", home[] = "/home/jdoe", shell[] = "/bin/sh", name[] = "jdoe", pw[] = "x";
    // The empty braces zero the fields that are not set below. The text fields are plain char
    // pointers, which is why the values above are arrays and not literals.
    struct passwd entry {};
    entry.pw_name = name;
    entry.pw_passwd = pw;
    // In 16 bits 100000 would wrap to 34464, and the group id on the next line exceeds 2147483647,
    // so it would turn negative if it were printed as a signed 32-bit number.
    entry.pw_uid = 100000;
    entry.pw_gid = 4000000000u;
    entry.pw_gecos = empty;
    entry.pw_dir = home;
    entry.pw_shell = shell;
    ModList unix;
    keb::user_add_mods("jdoe@a.b", &entry, unix);
    Attrs got = attrs_of(unix);
    // Checked before the slice below, which would run past the end of a shorter list. The seven
    // attributes of the plain record are joined by five Unix ones; the slice skips the first five,
    // which do not depend on the entry.
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(Attrs(got.begin() + 5, got.end()), (Attrs{{"name", {"jdoe"}},
                                                        {"displayName", {"jdoe"}},
                                                        {"uidNumber", {"100000"}},
                                                        {"gidNumber", {"4000000000"}},
                                                        {"gecos", {"jdoe"}},
                                                        {"unixHomeDirectory", {"/home/jdoe"}},
                                                        {"loginShell", {"/bin/sh"}}}));

    char gecos[] = "Jane Doe";
    entry.pw_gecos = gecos;
    entry.pw_shell = empty;  // the directory refuses an empty value
    ModList named;
    keb::user_add_mods("jdoe@a.b", &entry, named);
    got = attrs_of(named);
    // A gecos text that is not empty takes the place of the CN, so "Jane Doe" is the name here
    // where "jdoe" was before.
    EXPECT_EQ(got[5], (std::pair<std::string, std::vector<std::string>>{"name", {"Jane Doe"}}));
    // loginShell would come last; with an empty shell it is left out altogether, so the home
    // directory ends the list.
    EXPECT_EQ(got.back().first, "unixHomeDirectory");
}

TEST(AccountRecords, ComputerAndGroup) {
    ModList computer;
    // The CN and the account name are separate arguments, each stored as given. The account flags
    // and encryption types are not part of this record, so their constants are checked on their
    // own below.
    keb::computer_add_mods("HOST7", "HOST7$", computer);
    EXPECT_EQ(attrs_of(computer),
              (Attrs{{"cn", {"HOST7"}},
                     {"objectClass", {"top", "person", "organizationalPerson", "user", "computer"}},
                     {"sAMAccountName", {"HOST7$"}}}));
    EXPECT_EQ(keb::kComputerUac, 69632u);
    EXPECT_EQ(keb::kComputerEnctypes, 28u);

    ModList none;
    // With no members and the flag false, member and gidNumber are both absent; an LDAP add must
    // not carry an attribute without values.
    keb::group_add_mods("staff", {}, false, 0, none);
    EXPECT_EQ(attrs_of(none), (Attrs{{"cn", {"staff"}},
                                     {"objectClass", {"top", "group"}},
                                     {"samAccountName", {"staff"}}}));

    ModList full;
    keb::group_add_mods("staff", {"CN=b,DC=x", "CN=a,DC=x"}, true, 70000, full);
    Attrs got = attrs_of(full);
    ASSERT_EQ(got.size(), 5u);
    // Both members share one attribute and keep the order they were given in, b before a, so they
    // are not sorted.
    EXPECT_EQ(got[3], (std::pair<std::string, std::vector<std::string>>{
                          "member", {"CN=b,DC=x", "CN=a,DC=x"}}));
    EXPECT_EQ(got[4], (std::pair<std::string, std::vector<std::string>>{"gidNumber", {"70000"}}));
}

// Only the name is escaped, never the parentheses and the ampersand that the filter itself is
// built from. Characters special in DNs, such as the plus sign and comma in "R+D, Sales* (EU)",
// stay, while the star and parentheses become 2a, 28 and 29 behind a backslash.
TEST(AccountRecords, FiltersEscapeEveryName) {
    struct Case {
        std::string filter;
        const char *expected;
    } cases[] = {
        {keb::sam_account_filter("HOST7$"), "(sAMAccountName=HOST7$)"},
        {keb::sam_account_filter("*"), "(sAMAccountName=\\2a)"},
        {keb::upn_filter("a*)(cn=*@x"), "(userPrincipalName=a\\2a\\29\\28cn=\\2a@x)"},
        {keb::upn_filter("back\\slash+plus,x@keb.test"),
         "(userPrincipalName=back\\5cslash+plus,x@keb.test)"},
        {keb::group_filter("R+D, Sales* (EU)"),
         "(&(samAccountName=R+D, Sales\\2a \\28EU\\29)(objectClass=group))"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.filter, c.expected);
}

}  // namespace
