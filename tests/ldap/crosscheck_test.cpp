// Our encodings against OpenLDAP's (tests/ldap/tools/ldap_reference) for the
// same requests. The reference numbers its messages from 1 in the order of
// the lines it is given; each case takes the id the reference gave it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ber_util.h"
#include "keb/ldap.h"
#include "keb_internal/keb_owners.h"
#include "pdu.h"
#include "reference.h"

using namespace keb::test;

namespace {

// One line of the reference's output. When ok is false only line is filled, and the tests print it
// to show the reference's own error.
struct Answer {
    bool ok = false;
    int msgid = 0;
    std::string bytes;
    std::string line;
};

// Runs the whole batch in one go and splits each line "id hex" at its first space: "3 30 05" gives
// msgid 3 and the octets 30 05. Error lines keep their place in the result, so that answer i
// belongs to request i.
std::vector<Answer> reference(const std::vector<std::string> &requests) {
    std::vector<Answer> out;
    for (const auto &line : ldap_reference(requests)) {
        Answer a;
        a.line = line;
        // rfind with position 0 tests only for the prefix and does not search the rest of the
        // line.
        if (line.rfind("error ", 0) != 0) {
            size_t sp = line.find(' ');
            a.ok = true;
            a.msgid = std::stoi(line.substr(0, sp));
            a.bytes = from_hex(line.substr(sp + 1));
        }
        out.push_back(a);
    }
    return out;
}

}  // namespace

TEST(CrossCheck, RequestsEncodeAsOpenLdapEncodesThem) {
    struct Case {
        const char *request;  // reference line
        // Builds our message once the id is known. The id is part of the encoded bytes, so the two
        // sides can agree only when they use the same one.
        std::function<std::string(int id)> ours;
    };
    // The token's header announces 256 octets and eleven follow. A bind carries credentials as
    // opaque octets, so the content need not be a complete token.
    std::string cred = from_hex("60 82 01 00 06 09 2A 86 48 86 F7 12 01 02 02");
    std::vector<std::string> many;
    // The shortest of these values has 35 characters, so 300 of them take more than 11,000 octets
    // with their headers. That forces multi-octet lengths on the enclosing elements.
    for (int i = 0; i < 300; ++i)
        many.push_back("CN=member" + std::to_string(i) + ",OU=Paging,DC=keb,DC=test");
    std::string many_line = "modify\tCN=big,DC=keb,DC=test\t0:member=";
    // The separator goes before each value except the first, giving "a|b|c". The string must be
    // complete before the cases are built, because they keep its c_str() pointer.
    for (size_t i = 0; i < many.size(); ++i) many_line += (i ? "|" : "") + many[i];

    const std::vector<Case> cases = {
        {"add\tCN=alice,CN=Users,DC=keb,DC=test\tobjectClass=top|person|user\tsAMAccountName=alice"
         "\tuserAccountControl=514",
         [](int id) {
             // The reference line has tabs between its fields and | between the values of an
             // attribute; the nested lists here spell out the same request.
             return add_pdu(id, "CN=alice,CN=Users,DC=keb,DC=test",
                            {{"objectClass", {"top", "person", "user"}},
                             {"sAMAccountName", {"alice"}},
                             {"userAccountControl", {"514"}}});
         }},
        {"modify\tCN=unixgroup,DC=keb,DC=test\t0:member=CN=alice|CN=bsmith\t1:description=old"
         "\t2:gidNumber=10000",
         [](int id) {
             // The number before the colon in the reference line is the operation: 0 adds values,
             // 1 deletes them, 2 replaces them. It is the same number that goes into the message.
             return modify_pdu(id, "CN=unixgroup,DC=keb,DC=test",
                               {{0, {"member", {"CN=alice", "CN=bsmith"}}},
                                {1, {"description", {"old"}}},
                                {2, {"gidNumber", {"10000"}}}});
         }},
        {many_line.c_str(),
         [&](int id) {
             // Captures many by reference, which is fine because the vector outlives the cases.
             return modify_pdu(id, "CN=big,DC=keb,DC=test", {{0, {"member", many}}});
         }},
        {"delete\tCN=FIXHOST,CN=Computers,DC=keb,DC=test",
         [](int id) { return delete_pdu(id, "CN=FIXHOST,CN=Computers,DC=keb,DC=test"); }},
        {"delete\t", [](int id) { return delete_pdu(id, ""); }},
        {"bind\t\tGSSAPI\t6082010006092A864886F712010202",
         [&](int id) { return bind_pdu(id, "", "GSSAPI", cred); }},
        {"bind\t\tGSSAPI\t", [](int id) { return bind_pdu(id, "", "GSSAPI", ""); }},
    };
    std::vector<std::string> lines;
    // The requests go out in the order of the cases, which keeps the indexes of both vectors in
    // step.
    for (const auto &c : cases) lines.push_back(c.request);
    auto answers = reference(lines);
    // This has to stop the test on a mismatch, since the loop indexes answers by case.
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(answers[i].ok) << cases[i].request << ": " << answers[i].line;
        // Comparing hex rather than raw strings makes a difference readable. The request is cut to
        // 80 characters in the message, because the one with 300 members is very long.
        EXPECT_EQ(to_hex(cases[i].ours(answers[i].msgid)), to_hex(answers[i].bytes))
            << std::string(cases[i].request).substr(0, 80);
    }
}

TEST(CrossCheck, FiltersCompileAsOpenLdapCompilesThem) {
    // Each filter goes into a base search with no attributes and no limits,
    // as the reference's "filter" request sends it.
    const std::vector<std::string> filters = {
        "(cn=abc)",
        "cn=abc",
        "(objectClass=*)",
        "(objectclass=user)",
        "(&(objectClass=user)(sAMAccountName=alice))",
        "(|(cn=a)(cn=b)(cn=c))",
        "(!(cn=a))",
        "(&(a=1)(!(b=2)))",
        "(&(|(a=1)(b=2))(!(&(c=3)(d=4))))",
        "( & (a=1) )",
        "(&(objectCategory=person)(objectClass=user)(!(userAccountControl:1.2.840.113556.1.4.803:=2)))",
        "(cn=a*b*c)",
        "(cn=*x*)",
        "(cn=ab*)",
        "(cn=*ab)",
        "(sAMAccountName=page*)",
        "(cn>=5)",
        "(cn<=5)",
        "(cn~=smith)",
        "(cn:dn:2.5.13.5:=x)",
        "(cn:=x)",
        "(cn:dn:=x)",
        "(:2.5.13.5:=x)",
        "(:dn:caseExactMatch:=x)",
        "(userAccountControl:1.2.840.113556.1.4.803:=2)",
        "(1.2.3=x)",
        "(cn;lang-en=x)",
        "(cn=\\2a)",
        "(cn=\\*)",
        "(cn=a\\29b)",
        "(cn=a\\)b)",
        "(cn=\\28\\29\\2a\\5c)",
        "(cn=\\00)",
        "(cn=J\\c3\\b6rg)",
        "(cn=a\\2a*)",
        "(member=CN=Smith\\2c John,OU=Paging,DC=keb,DC=test)",
        "(userPrincipalName=bob.smith@keb.test)",
        "(&(objectClass=group)(gidNumber=10000))",
        "(cn=)",
        "(uSNChanged>=12345)",
    };
    // Refused by both.
    const std::vector<std::string> refused = {
        "(cn=a)(sn=b)", "(cn=a", "(!(a=b)(c=d))", "(cn=\\2)", "(cn<5)", "(cn=a(b)",
    };
    // Accepted and refused filters share one batch, accepted first. With 40 accepted filters,
    // refused[0] is answered at index 40, which is why the second loop adds filters.size().
    std::vector<std::string> lines;
    for (const auto &f : filters) lines.push_back("filter\t" + f);
    for (const auto &f : refused) lines.push_back("filter\t" + f);
    auto answers = reference(lines);
    ASSERT_EQ(answers.size(), lines.size());
    for (size_t i = 0; i < filters.size(); ++i) {
        ASSERT_TRUE(answers[i].ok) << filters[i] << ": " << answers[i].line;
        Search s;
        s.scope = 0;
        // The filter is written by a callback into the search being encoded. It captures the loop
        // index by reference, so it must run within this pass, as search_pdu does below.
        s.filter = [&](BerElement *b) { return libldap_filter_put(b, filters[i].c_str()); };
        EXPECT_EQ(to_hex(search_pdu(answers[i].msgid, s)), to_hex(answers[i].bytes)) << filters[i];
    }
    // A refused filter has no bytes to compare, so the check is that both sides reject it: an
    // error line from the reference and -1 from our compiler.
    for (size_t i = 0; i < refused.size(); ++i) {
        EXPECT_FALSE(answers[filters.size() + i].ok) << refused[i];
        // A fresh element for each filter, so that whatever a failed attempt wrote can't affect
        // the next one.
        BerPtr b = der_element();
        EXPECT_EQ(libldap_filter_put(b.get(), refused[i].c_str()), -1) << refused[i];
    }
}

TEST(CrossCheck, PagedSearchesEncodeAsOpenLdapEncodesThem) {
    // The line and the fields state the same search twice, so a changed case needs both edited.
    // The line holds base, scope, filter, attributes, size limit, time limit, attrsonly, page size
    // and cookie, with - for no attributes or no cookie.
    struct Case {
        std::string line;
        std::string base, filter, cookie;
        std::vector<std::string> attrs;
        int scope, sizelimit, timelimit, attrsonly, pagesize;
    };
    // Zero octets inside the cookie show that it is carried by length and not cut like a C string.
    std::string cookie = from_hex("01 00 00 00 DE AD BE EF 00 11 22 33 44 55 66 77");
    const std::vector<Case> cases = {
        {"search\tOU=Paging,DC=keb,DC=test\t2\t(&(objectClass=user)(sAMAccountName=page*))"
         "\tsAMAccountName,uidNumber,gidNumber\t0\t0\t0\t1000\t-",
         "OU=Paging,DC=keb,DC=test",
         "(&(objectClass=user)(sAMAccountName=page*))",
         "",
         {"sAMAccountName", "uidNumber", "gidNumber"},
         2,
         0,
         0,
         0,
         1000},
        {"search\tOU=Paging,DC=keb,DC=test\t2\t(&(objectClass=user)(sAMAccountName=page*))"
         "\tsAMAccountName,uidNumber,gidNumber\t0\t0\t0\t1000\t" +
             to_hex(cookie),
         "OU=Paging,DC=keb,DC=test",
         "(&(objectClass=user)(sAMAccountName=page*))",
         cookie,
         {"sAMAccountName", "uidNumber", "gidNumber"},
         2,
         0,
         0,
         0,
         1000},
        {"search\tDC=keb,DC=test\t1\t(objectClass=*)\t-\t5\t30\t1\t0\t-",
         "DC=keb,DC=test",
         "(objectClass=*)",
         "",
         {},
         1,
         5,
         30,
         1,
         0},
    };
    std::vector<std::string> lines;
    for (const auto &c : cases) lines.push_back(c.line);
    auto answers = reference(lines);
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        ASSERT_TRUE(answers[i].ok) << answers[i].line;
        Search s;
        s.base = c.base;
        s.scope = c.scope;
        // Refers to the case through c, a reference into the vector, so the filter text stays
        // valid while the search is encoded.
        s.filter = [&](BerElement *b) { return libldap_filter_put(b, c.filter.c_str()); };
        s.attrs = c.attrs;
        s.sizelimit = c.sizelimit;
        s.timelimit = c.timelimit;
        s.attrsonly = c.attrsonly;
        // The paged-results control, as a request carries it.
        keb::LdapPtr ld(ldap_init(nullptr, 389));
        // Points into the case's cookie without copying it. For the first page the length is 0.
        struct berval cb = {ber_len_t(c.cookie.size()), const_cast<char *>(c.cookie.data())};
        LDAPControl *paged = nullptr;
        // Page size 0 stands for a plain search: no control is made and paged stays null.
        if (c.pagesize) {
            ASSERT_EQ(ldap_create_page_control(ld.get(), c.pagesize, &cb, 0, &paged), 0);
        }
        // Takes ownership right after creation, so the control is freed on each way out of the
        // pass; a null pointer is fine here.
        keb::LdapControlPtr owned(paged);
        LDAPControl *list[] = {paged, nullptr};
        // The callback holds a reference to list, so the list has to live until search_pdu has
        // run. Without paging the callback stays unset.
        if (c.pagesize) s.controls = [&](BerElement *b) { return libldap_controls_put(list, b); };
        EXPECT_EQ(to_hex(search_pdu(answers[i].msgid, s)), to_hex(answers[i].bytes)) << c.line;
    }
}

TEST(CrossCheck, PagedResultsValuesAsOpenLdapMakesThem) {
    keb::LdapPtr ld(ldap_init(nullptr, 389));
    // The sizes sit where the INTEGER changes length: 127 is 02 01 7F, but 128 needs a leading
    // zero to stay positive and becomes 02 02 00 80. The largest takes four octets. The 300 hex
    // digits of the last cookie make 150 octets, too many for a one-octet length.
    const std::vector<std::pair<int, std::string>> cases = {
        // (OpenLDAP refuses size 0, with which a client ends a paged search.)
        {1000, ""},
        {1000, "AABBCC"},
        {1, "00"},
        {127, "01"},
        {128, ""},
        {65535, ""},
        {2147483647, std::string(300, 'E')},
    };
    std::vector<std::string> lines;
    for (const auto &c : cases)
        lines.push_back("pagectl\t" + std::to_string(c.first) + "\t" + c.second);
    auto answers = reference(lines);
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(answers[i].ok) << answers[i].line;
        std::string cookie = from_hex(cases[i].second);
        // The berval only borrows the string's buffer, so cookie must stay alive and unchanged
        // until the control has been made.
        struct berval cb = {ber_len_t(cookie.size()), cookie.data()};
        LDAPControl *ctrl = nullptr;
        ASSERT_EQ(ldap_create_page_control(ld.get(), cases[i].first, &cb, 0, &ctrl), 0);
        // Only the control's value is compared; its OID and criticality are not part of the
        // reference's answer.
        EXPECT_EQ(to_hex(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len),
                  to_hex(answers[i].bytes))
            << cases[i].first;
        // Reached even after a mismatch, because EXPECT_EQ, unlike ASSERT_EQ, does not leave the
        // function.
        ldap_control_free(ctrl);
    }
}
