// The LDAP client against the test domain's Samba AD DC: anonymous and
// sealed (SASL/GSSAPI) searches, paging, changes checked with ldapsearch,
// large entries through the security layer, and non-blocking use.

#include <poll.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "domain.h"
#include "keb/ldap.h"
#include "ldap_directory.h"
#include "ldap_script_server.h"

using namespace keb::test;

namespace {

// Fixture for tests that act as the domain's administrator. The ticket is obtained once for the
// suite and its cache shared by the tests, so they don't each run kinit.
class LdapDomain : public DomainTest {
protected:
    static void SetUpTestSuite() {
        // Without a domain there is nothing to log in to, and the cache name stays empty.
        if (!Domain::get().available()) return;
        // A failure can't be asserted usefully for every test from here, so its text is kept and
        // SetUp reports it.
        admin_ccache_ = kinit_admin("ldap-client", &kinit_error_);
    }
    void SetUp() override {
        DomainTest::SetUp();
        // A skip in the base class's SetUp returns only from that function. Without this check a
        // skipped test would go on and fail on the empty cache name.
        if (IsSkipped()) return;
        ASSERT_FALSE(admin_ccache_.empty()) << kinit_error_;
        // Kerberos finds the credentials through this variable, and ldapsearch_base reads it too,
        // so it must be set before a test binds. The 1 replaces a value from the caller's
        // environment.
        setenv("KRB5CCNAME", admin_ccache_.c_str(), 1);
    }
    // Static because SetUpTestSuite runs before any test object exists.
    static std::string admin_ccache_, kinit_error_;
};
std::string LdapDomain::admin_ccache_, LdapDomain::kinit_error_;

// The handle's last error text, for failure messages.
std::string text_of(LDAP *ld) { return ld && ld->ld_error ? ld->ld_error : ""; }

// Turns "x" into "CN=x,CN=Users," plus the domain's base DN. The name goes in unescaped, so it
// must not contain characters that are special in a DN, such as a comma.
std::string cn_dn(const std::string &cn) {
    return "CN=" + cn + ",CN=Users," + Domain::get().base_dn;
}

// ldapsearch's view of one object: its attributes, empty when it is absent.
std::vector<LdifEntry> ldapsearch_base(const std::string &dn, const std::string &attrs) {
    // The command passes through a shell, hence the quoting of the DN and the filter. Base scope
    // limits the answer to the object itself, so there is at most one entry. SetUp must have set
    // KRB5CCNAME.
    CommandResult r = Domain::get().ldapsearch_gssapi(
        getenv("KRB5CCNAME"), "-s base -b " + shell_quote(dn) + " '(objectClass=*)' " + attrs);
    return parse_ldif(r.out);
}

}  // namespace

TEST_F(LdapDomain, AnonymousRootDse) {
    UniqueLdap ld(ldap_init(domain().dc_host.c_str(), LDAP_PORT));
    // The attribute list takes plain char pointers, so the names are writable arrays and not
    // string literals.
    char nc[] = "defaultNamingContext", mechs[] = "supportedSASLMechanisms";
    char *attrs[] = {nc, mechs, nullptr};
    int id;
    // No bind comes first, which makes the search anonymous. An empty base with base scope
    // addresses the root DSE.
    ASSERT_EQ(ldap_search_ext(ld.get(), "", LDAP_SCOPE_BASE, nullptr, attrs, 0, nullptr, nullptr,
                              nullptr, 0, &id),
              0);
    LDAPMessage *m;
    struct timeval tv = {30, 0};
    // With 0 as the third argument messages are handed over one at a time: first the entry, then
    // the search result in a second call.
    ASSERT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(values(ld.get(), m, "defaultNamingContext"),
              std::vector<std::string>{domain().base_dn});
    auto sasl = values(ld.get(), m, "supportedSASLMechanisms");
    EXPECT_NE(std::find(sasl.begin(), sasl.end(), "GSSAPI"), sasl.end());
    // The entry has to be freed before the next ldap_result stores another message in m.
    ldap_msgfree(m);
    ASSERT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_SEARCH_RESULT);
    int code = -1;
    // The final 1 makes the call free the message as well, so there is no ldap_msgfree after it.
    EXPECT_EQ(ldap_parse_result(ld.get(), m, &code, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(code, 0);
    // A security layer is negotiated by a SASL bind, and none took place on this handle.
    EXPECT_EQ(ld->ld_sec_layer, LDAP_SEC_LAYER_NONE);
}

TEST_F(LdapDomain, SealedBind) {
    std::string err;
    UniqueLdap ld(bound_handle(&err));
    ASSERT_NE(ld.get(), nullptr) << err;
    unsigned char layer = 0;
    int maxbuf = 0;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SECURITY_LAYER, &layer), 0);
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SERVER_MAXBUF, &maxbuf), 0);
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_GSS_CONTEXT, &ctx), 0);
    // The layer is a set of bits, so confidentiality is tested with a mask and other bits may be
    // set beside it.
    EXPECT_TRUE(layer & LDAP_SEC_LAYER_CONFIDENTIALITY) << int(layer);
    EXPECT_GT(maxbuf, 0);
    EXPECT_NE(ctx, GSS_C_NO_CONTEXT);
    // The handle no longer holds a message id for a bind, so the exchange is finished.
    EXPECT_EQ(ld->ld_bind_msgid, 0);
    // The connection is sealed now: a search goes through the layer.
    auto entries = search_all(ld.get(), domain().base_dn, LDAP_SCOPE_SUBTREE,
                              "(sAMAccountName=alice)", {"uidNumber"});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dn, kAlice.dn);
    EXPECT_EQ(entries[0].values("uidNumber"), std::vector<std::string>{"10001"});
}

TEST_F(LdapDomain, PagedSearchMatchesLdapsearch) {
    std::string err;
    UniqueLdap ld(bound_handle(&err));
    ASSERT_NE(ld.get(), nullptr) << err;
    int pages = 0;
    auto ours =
        search_all(ld.get(), kPagingOu, LDAP_SCOPE_SUBTREE, "(objectClass=user)", {"cn"}, &pages);
    std::set<std::string> our_dns;
    // The set drops repeated DNs. If its size equals the number of entries, no entry was delivered
    // twice across a page boundary.
    for (const auto &e : ours) our_dns.insert(e.dn);
    EXPECT_EQ(ours.size(), size_t(kPageUsers));
    EXPECT_EQ(our_dns.size(), ours.size());
    // At 1,000 entries a page, 2,500 users need at least three pages, so this fails if the search
    // did not really page.
    EXPECT_GE(pages, 3);

    // OpenLDAP's client repeats the search as an independent check. Its paging option has
    // noprompt, since otherwise it would wait for a key between pages.
    CommandResult r = domain().ldapsearch_gssapi(
        admin_ccache_,
        "-E pr=1000/noprompt -b " + shell_quote(kPagingOu) + " '(objectClass=user)' dn");
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> theirs;
    for (const auto &e : parse_ldif(r.out)) theirs.insert(e.dn);
    // Comparing sets leaves the order out, which the two searches need not share.
    EXPECT_EQ(our_dns, theirs);
}

TEST_F(LdapDomain, AddModifyDeleteRoundTrip) {
    std::string err;
    UniqueLdap ld(bound_handle(&err));
    ASSERT_NE(ld.get(), nullptr) << err;
    const std::string dn = cn_dn("keb-ldap-roundtrip");
    std::string photo;
    // Contains every octet value once, including zero and sequences that are not valid UTF-8, so
    // treating it as text anywhere would damage it.
    for (int i = 0; i < 256; ++i) photo.push_back(char(i));

    ASSERT_EQ(
        add_entry(ld.get(), dn, {{"objectClass", {"contact"}}, {"description", {"first text"}}},
                  {{"userCertificate", {photo}}}),
        0);
    // Read back with ldapsearch and not with our own client, so that an error made equally in
    // writing and reading can't cancel out.
    auto seen = ldapsearch_base(dn, "description userCertificate");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].values("description"), std::vector<std::string>{"first text"});
    EXPECT_EQ(seen[0].values("userCertificate"), std::vector<std::string>{photo});

    // Text replaced (with a flag of the caller's above the operation, as the
    // core queues it), a binary value replaced, an attribute deleted.
    std::string photo2 = std::string("\0\xff\0", 3) + "second";
    char desc[] = "description", cert[] = "userCertificate", text2[] = "second text";
    char *text_vals[] = {text2, nullptr};
    struct berval bv = {ber_len_t(photo2.size()), photo2.data()};
    struct berval *bin_vals[] = {&bv, nullptr};
    // Braces initialise the first member of the union, the one for string values. The flag 0x10000
    // must not reach the server as part of the operation.
    LDAPMod m1 = {0x10000 | LDAP_MOD_REPLACE, desc, {text_vals}};
    LDAPMod m2 = {LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, cert, {nullptr}};
    // The binary member of the union can't be set by the braces above, so it is assigned here.
    // LDAP_MOD_BVALUES tells the library to read this member.
    m2.mod_bvalues = bin_vals;
    LDAPMod *mods[] = {&m1, &m2, nullptr};
    ASSERT_EQ(modify_entry(ld.get(), dn, mods), 0);
    seen = ldapsearch_base(dn, "description userCertificate");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].values("description"), std::vector<std::string>{"second text"});
    EXPECT_EQ(seen[0].values("userCertificate"), std::vector<std::string>{photo2});

    // A delete without values removes the whole attribute, whatever it holds.
    LDAPMod m3 = {LDAP_MOD_DELETE, desc, {nullptr}};
    LDAPMod *del_mods[] = {&m3, nullptr};
    ASSERT_EQ(modify_entry(ld.get(), dn, del_mods), 0);
    seen = ldapsearch_base(dn, "description");
    // The entry itself must remain; only its description is gone.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].values("description").empty());

    ASSERT_EQ(delete_entry(ld.get(), dn), 0);
    EXPECT_TRUE(ldapsearch_base(dn, "cn").empty());
    // Deleting again: the server's code comes through.
    EXPECT_EQ(delete_entry(ld.get(), dn), LDAP_NO_SUCH_OBJECT);
}

// A value of 100 KB and an entry of 5,000 member values go through the
// sealed layer both ways, in many wrap tokens.
TEST_F(LdapDomain, LargeEntriesThroughTheSealedLayer) {
    std::string err;
    UniqueLdap ld(bound_handle(&err));
    ASSERT_NE(ld.get(), nullptr) << err;
    // thumbnailPhoto takes up to 100 KB (its rangeUpper is 102400).
    std::string big(100 * 1024, '\0');
    // The low octet of i * 131 repeats every 256 positions, and i >> 8 changes it from block to
    // block: position 0 gives 0 and position 256 gives 1. Neighbouring blocks that were swapped or
    // repeated would therefore be noticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131) ^ (i >> 8));
    const std::string photo_dn = cn_dn("keb-ldap-bigvalue");
    ASSERT_EQ(
        add_entry(ld.get(), photo_dn, {{"objectClass", {"contact"}}}, {{"thumbnailPhoto", {big}}}),
        0);
    auto back = search_all(ld.get(), photo_dn, LDAP_SCOPE_BASE, nullptr, {"thumbnailPhoto"});
    ASSERT_EQ(back.size(), 1u);
    // Compared inside EXPECT_TRUE, so that a failure does not print two values of 100 KB.
    EXPECT_TRUE(back[0].values("thumbnailPhoto") == std::vector<std::string>{big});
    auto seen = ldapsearch_base(photo_dn, "thumbnailPhoto");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].values("thumbnailPhoto") == std::vector<std::string>{big});

    // 2,500 contacts beside the 2,500 page users, added in one pipelined
    // burst, then one group holding all 5,000 as members.
    const std::string ou = "OU=Members," + domain().base_dn;
    // The container must exist before the contacts are added below it.
    ASSERT_EQ(add_entry(ld.get(), ou, {{"objectClass", {"organizationalUnit"}}}, {}), 0);
    std::vector<std::string> members;
    for (int i = 1; i <= kPageUsers; ++i) {
        char name[32];
        // Four digits with leading zeros, from pageuser0001 on, have to match the names of the
        // existing users, because the group refers to them by DN.
        snprintf(name, sizeof name, "pageuser%04d", i);
        members.push_back(std::string("CN=") + name + "," + kPagingOu);
    }
    std::vector<std::string> contacts;
    for (int i = 1; i <= 2500; ++i) contacts.push_back("CN=member" + std::to_string(i) + "," + ou);
    ASSERT_EQ(add_many_contacts(ld.get(), contacts), 0);
    members.insert(members.end(), contacts.begin(), contacts.end());
    const std::string group_dn = cn_dn("keb-ldap-5000");
    // All members travel in this single add request, which makes it far larger than the ones
    // before.
    ASSERT_EQ(add_entry(ld.get(), group_dn,
                        {{"objectClass", {"group"}},
                         {"sAMAccountName", {"keb-ldap-5000"}},
                         {"member", members}},
                        {}),
              0)
        << text_of(ld.get());
    std::vector<std::string> got = all_member_values(ld.get(), group_dn);
    // Members may come back in another order, and DNs compare without regard to case. Both lists
    // are sorted with the same case-insensitive order before being compared.
    std::sort(got.begin(), got.end(), ci_less);
    std::sort(members.begin(), members.end(), ci_less);
    EXPECT_EQ(got.size(), members.size());
    // The form of std::equal with four iterators also checks the lengths, so it can't run past the
    // shorter list.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), members.begin(), members.end(), ci_equal));
}

TEST_F(LdapDomain, NonBlockingPagedSearch) {
    std::string err;
    UniqueLdap ld(bound_handle(&err));
    ASSERT_NE(ld.get(), nullptr) << err;
    // Switched on after the bind, so only the search below runs in non-blocking mode.
    ASSERT_EQ(ldap_nonblocking(ld.get(), 1), 0);
    int pages = 0, waits = 0;
    auto entries = search_all(ld.get(), kPagingOu, LDAP_SCOPE_SUBTREE, "(objectClass=user)", {"cn"},
                              &pages, &waits);
    EXPECT_EQ(entries.size(), size_t(kPageUsers));
    EXPECT_GT(waits, 0);  // it did return 51 and was polled
}
