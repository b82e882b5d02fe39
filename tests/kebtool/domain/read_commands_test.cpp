// kebtool attrs, search and schema against the test domain: names with
// filter and DN specials match literally, search pages through OU=Paging,
// schema reads the stock schema and one patched to put the five RFC 2307
// attributes into the global catalog.
#include <string>
#include <vector>

#include "directory_fixture.h"
#include "keb/kebcache.h"

namespace {

using namespace keb::test;

// Adds nothing but a suite name to the shared fixture. In these tests kebtool() supplies the user
// whose credentials are used, while run_kebtool() passes the command line as it stands.
class AttrsTest : public DirectoryCommandTest {};

TEST_F(AttrsTest, AUsersAttributesAndTheirValues) {
    CommandResult r = kebtool("attrs alice@keb.test uidNumber gecos");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "uidNumber: 10001\ngecos: Alice Example\n");

    // Further values line up under the first.
    samba("user create kt-multi Kt-Multi-Pass.1");
    secret("Kt-Multi-Pass.1");
    // Written straight into the domain's database, so the three values exist without any kebtool
    // command having set them.
    CommandResult m =
        domain().ldbmodify("dn: " + user_dn("kt-multi") +
                           "\nchangetype: modify\nadd: otherTelephone\notherTelephone: 111\n"
                           "otherTelephone: 222\notherTelephone: 333\n");
    ASSERT_EQ(m.status, 0) << m.err;
    r = kebtool("attrs kt-multi@keb.test otherTelephone");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("otherTelephone: ", 0), 0u) << r.out;
    // A directory promises no order of values, so the checks avoid one. The first line has 16
    // characters of label, 3 digits and a newline, 20 in all; a total of 60 means that the other
    // two lines are indented by the same 16.
    EXPECT_EQ(r.out.size(), std::string("otherTelephone: 111\n").size() * 3) << r.out;
    for (const char *v : {"111", "222", "333"}) EXPECT_NE(r.out.find(v), std::string::npos);
    EXPECT_NE(r.out.find("\n                "), std::string::npos) << r.out;  // 14 + 2 blanks

    // With no attribute named nothing is read out, and that is not an error.
    r = kebtool("attrs alice@keb.test");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = kebtool("attrs kt-nobody@keb.test cn");
    // An unknown name is reported on standard error only; the status stays 0, so a caller cannot
    // rely on it.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Could not read attributes, error = "), std::string::npos) << r.err;
    r = kebtool("attrs HOST/fixhost.keb.test sAMAccountName");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sAMAccountName: FIXHOST$\n");
}

TEST_F(AttrsTest, GroupAndDnNamesMatchLiterally) {
    // A group name with '(' ')' '#' and blanks, made by create -g, and a
    // decoy that an unescaped "(g)#*" pattern would find too.
    for (const char *g : {"kt (g)#1:x:40201:", "kt (g)#1x:x:40202:"}) {
        // Takes the part before the first colon: "kt (g)#1:x:40201:" gives "kt (g)#1".
        std::string name(g, std::string(g).find(':'));
        CommandResult c = kebtool("create -g -i " + shell_quote(g) + " " + shell_quote(name));
        ASSERT_EQ(c.status, 0) << c.out << c.err;
    }
    CommandResult r = kebtool("attrs -g 'kt (g)#1' gidNumber");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "gidNumber: 40201\n");
    // The star is part of the name, and no group is called that. Read as a pattern, it would have
    // found both groups made above.
    r = kebtool("attrs -g 'kt (g)#*' gidNumber");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    r = kebtool("attrs -g 'rd-*' gidNumber");
    EXPECT_EQ(r.out, "");
    // The counterpart to the empty result for rd-*: the group exists and is readable, so only the
    // literal reading of the star kept it out.
    r = kebtool("attrs -g rd-sales gidNumber");
    EXPECT_EQ(r.out, "gidNumber: 10010\n");
    // A user is no group: it has a uid.
    r = kebtool("attrs -g alice gidNumber");
    EXPECT_EQ(r.out, "");

    // Users whose DNs contain special characters; getting back the right account name shows that
    // the DN reached the directory unaltered.
    for (const FixtureUser *u : {&kStarUser, &kBackslash, &kJaneDoe}) {
        r = kebtool("attrs -d " + shell_quote(u->dn) + " sAMAccountName");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("sAMAccountName: ") + u->sam + "\n") << u->dn;
    }
    // As a pattern this would match the service name of FIXHOST, which the first test finds by its
    // full name.
    r = kebtool("attrs -s 'host/fixhost*' sAMAccountName");
    EXPECT_EQ(r.out, "");
    r = kebtool("attrs -u -g alice@keb.test uidNumber");  // -u is tested first
    EXPECT_EQ(r.out, "uidNumber: 10001\n");
}

class SearchTest : public DirectoryCommandTest {};

TEST_F(SearchTest, TheDnFirstThenTheAttributesInTheirOrder) {
    // distinguishedName is asked for between the two others, yet is printed first and once, while
    // cn appears as often as it was named. An empty line closes each entry.
    CommandResult r = kebtool("search '(sAMAccountName=alice)' cn distinguishedName cn");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "distinguishedName: CN=alice,CN=Users,DC=keb,DC=test\ncn: alice\ncn: alice\n\n");

    r = kebtool("search -s one -b " + shell_quote(kPagingOu) + " '(uidNumber=20007)' uidNumber");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "distinguishedName: CN=pageuser0007," + std::string(kPagingOu) +
                         "\nuidNumber: 20007\n\n");

    r = kebtool("search -s all '(cn=alice)'");
    // The value of EINVAL on Linux: all is not a scope.
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "Could not set the search scope option.\n");
    r = kebtool("search '(sAMAccountName=kt-nobody)'");
    // Finding nothing prints a message but still counts as success, whereas a call without a
    // filter, below, gives 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("search failed, error = ", 0), 0u) << r.err;
    EXPECT_EQ(kebtool("search").status, 1);
}

TEST_F(SearchTest, AllPagesOfTheOu) {
    CommandResult r =
        kebtool("search -b " + shell_quote(kPagingOu) + " '(objectClass=user)' uidNumber");
    ASSERT_EQ(r.status, 0) << r.err;
    size_t entries = 0;
    // One such label is printed per entry, so counting labels counts entries. Stepping p by one
    // moves past the match just found; without it the loop would not end.
    for (size_t p = 0; (p = r.out.find("distinguishedName: ", p)) != std::string::npos; ++p)
        ++entries;
    EXPECT_EQ(entries, size_t(kPageUsers));
    // pageuser0007 has 20007, so by the same numbering 22500 belongs to user 2500, far beyond a
    // first page.
    EXPECT_NE(r.out.find("uidNumber: 22500\n"), std::string::npos);
}

// These tests change state that other suites share, the domain's schema and the schema names held
// in the cache, so TearDown puts both back after each test.
class SchemaTest : public DirectoryCommandTest {
protected:
    void TearDown() override {
        // The domain is touched again only if a test patched it. FALSE is written rather than the
        // attribute removed.
        if (patched_) patch_global_catalog("FALSE");
        // The cache's schema as the joined host left it, for the other suites'
        // listings.
        kebcache_t *cache = nullptr;
        if (kebcache_init(&cache, nullptr, 5) == 0) {
            // Arrays instead of literals because the struct takes non-const pointers; they live
            // until the call below is over. The initializer goes by position, so its order has to
            // follow the struct's fields.
            char uid[] = "uidNumber", gid[] = "gidNumber", gecos[] = "gecos",
                 home[] = "unixHomeDirectory", shell[] = "loginShell";
            kebcache_schemainfo si{uid, gid, gecos, home, shell, 0};
            kebcache_schemainfo_set(cache, &si);
            kebcache_deinit(cache);
        }
    }
    // Builds one LDIF text of five records, each closed by an empty line. replace works whether or
    // not the attribute is present, so the same text serves to set TRUE on the stock schema and
    // FALSE over it afterwards.
    void patch_global_catalog(const char *value) {
        std::string ldif;
        for (const char *cn :
             {"UidNumber", "GidNumber", "Gecos", "UnixHomeDirectory", "LoginShell"})
            ldif +=
                std::string("dn: CN=") + cn + ",CN=Schema,CN=Configuration," + domain().base_dn +
                "\nchangetype: modify\nreplace: isMemberOfPartialAttributeSet\nisMemberOfPartialAttributeSet: " +
                value + "\n\n";
        // Samba takes schema changes only when its option allows them.
        CommandResult r = run_command(shell_quote(domain().samba) + " ldbmodify -H " +
                                          shell_quote(domain().sam_ldb) +
                                          " --option='dsdb:schema update allowed=true'",
                                      ldif);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // Reached only when the change went through, as the ASSERT above returns otherwise.
        patched_ = true;
    }
    // The lines common to detect and list; only the sentence about the global catalog after them
    // differs between the two tests. The homeDirectory label stands for the attribute
    // unixHomeDirectory.
    static constexpr const char *kNames =
        "uidNumber attribute name: uidNumber\n"
        "gidNumber attribute name: gidNumber\n"
        "gecos attribute name: gecos\n"
        "homeDirectory attribute name: unixHomeDirectory\n"
        "loginShell attribute name: loginShell\n";
    bool patched_ = false;
};

TEST_F(SchemaTest, TheStockSchemaIsNotInTheGlobalCatalog) {
    // Samba's schema carries no isMemberOfPartialAttributeSet on the five.
    CommandResult r = kebtool("schema detect");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(kNames) + "KEB account info is not in the global catalog.\n");
    // load prints nothing on success; what it stored is seen through list, which needs no user and
    // must give the same text as detect.
    r = kebtool("schema load");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    r = run_kebtool("schema list");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kNames) + "KEB account info is not in the global catalog.\n");

    // Root names the user whose credentials read the schema.
    r = run_kebtool("schema detect");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Please specify a user to run the kebtool command as using the -u option.\n");
    EXPECT_EQ(kebtool("schema").status, 1);
    EXPECT_EQ(kebtool("schema dump").status, 1);
}

TEST_F(SchemaTest, APatchedSchemaIsInTheGlobalCatalog) {
    // Has to come before detect, which reads the schema from the directory. A failed ASSERT inside
    // the helper does not end this test, but the comparison below then fails.
    patch_global_catalog("TRUE");
    CommandResult r = kebtool("schema detect");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(kNames) + "KEB account info is in the global catalog.\n");
    r = kebtool("schema load");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Shows that load replaced the cached answer: the names are the same as before, and only the
    // catalog sentence has changed.
    r = run_kebtool("schema list");
    EXPECT_EQ(r.out, std::string(kNames) + "KEB account info is in the global catalog.\n");
}

}  // namespace
