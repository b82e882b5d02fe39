// Decoding what the test domain's DC sent, and encoding what OpenLDAP's
// ldapsearch sent, from the messages recorded in tests/ldap/fixtures (see
// record.sh there).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ber_util.h"
#include "keb/ldap.h"
#include "keb_internal/keb_owners.h"
#include "pdu.h"

using namespace keb::test;

namespace {

// The directory is derived from the path the compiler was given for this source, so the source
// tree must still be there when the test runs.
const std::filesystem::path kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";

struct Message {
    bool sent;  // by the client
    std::string bytes;
};

// Blank lines and those starting with "#" are skipped. A file that can't be opened is reported
// without stopping the test and gives an empty list, so callers check the count before they index.
std::vector<Message> load(const std::string &name) {
    std::ifstream in(kFixtures / name);
    EXPECT_TRUE(in) << name;
    std::vector<Message> out;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 2 || line[0] == '#') continue;
        // The first character gives the direction and the hex starts at the third: "> 30 0C"
        // becomes sent = true with the octets 30 0C. Any marker other than ">" counts as received.
        out.push_back({line[0] == '>', from_hex(line.substr(2))});
    }
    return out;
}

// Recorded order is kept, so index 0 is the first message that came from the server.
std::vector<std::string> received(const std::vector<Message> &msgs) {
    std::vector<std::string> out;
    for (const auto &m : msgs)
        if (!m.sent) out.push_back(m.bytes);
    return out;
}
std::vector<std::string> sent(const std::vector<Message> &msgs) {
    std::vector<std::string> out;
    for (const auto &m : msgs)
        if (m.sent) out.push_back(m.bytes);
    return out;
}

// Attributes stay in the order they were read, in a vector and not a map, so a repeated name would
// remain visible.
struct Entry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
    // The name must match in case too, and the first match wins. The result is null for a missing
    // attribute and points into attrs, so it must not outlive the entry.
    const std::vector<std::string> *get(const std::string &name) const {
        for (const auto &a : attrs)
            if (a.first == name) return &a.second;
        return nullptr;
    }
};

// Any response, read the way the operations read them; false unless every
// octet was consumed.
struct Decoded {
    // The -1 here and in code marks a field that was not read; zero would look like a successful
    // result.
    int msgid = -1;
    ber_tag_t op = 0;
    Entry entry;                    // 0x64
    std::vector<std::string> urls;  // 0x73, or the referral of a result
    ber_int_t code = -1;            // results
    std::string matched, text;
    // Kept apart from creds because a field that is present but empty differs from one that is
    // absent, and both leave creds empty.
    bool has_creds = false;  // BindResponse
    std::string creds;
    std::vector<std::pair<std::string, std::string>> controls;  // oid, value
    // Owns the parsed list. It is kept beside the copies in controls because paged_cookie needs
    // the library's own form.
    keb::LdapControlsPtr raw_controls;
};

// Pass a new Decoded each time: the lists are appended to, and a failure can leave fields filled
// in up to the point where reading stopped.
bool decode(const std::string &bytes, Decoded &d) {
    BerPtr b = reader(bytes);
    ber_int_t id;
    // "t" only looks at the operation's tag without consuming it, so each branch below can still
    // open the operation with its own "{".
    if (ber_scanf(b.get(), "{it", &id, &d.op) == LBER_DEFAULT) return false;
    d.msgid = id;
    ber_len_t len;
    if (d.op == 0x64) {
        char *dn = nullptr;
        if (ber_scanf(b.get(), "{a", &dn) == LBER_DEFAULT) return false;
        d.entry.dn = dn;
        free(dn);
        char *last;
        // ber_first_element opens the attribute list itself, which is why the format above has no
        // brace for it. An entry without attributes skips the loop.
        for (ber_tag_t t = ber_first_element(b.get(), &len, &last); t != LBER_DEFAULT;
             t = ber_next_element(b.get(), &len, last)) {
            char *name = nullptr;
            struct berval **vals = nullptr;
            // "V" gives values with their lengths, so binary ones such as objectGUID survive zero
            // octets.
            if (ber_scanf(b.get(), "{a[V]}", &name, &vals) == LBER_DEFAULT) return false;
            std::vector<std::string> v;
            // The array may be null when the set has no values; the attribute is then still
            // recorded, with an empty list.
            for (struct berval **p = vals; p && *p; ++p) v.emplace_back((*p)->bv_val, (*p)->bv_len);
            d.entry.attrs.emplace_back(name, v);
            free(name);
            ber_bvecfree(vals);
        }
    } else if (d.op == 0x73) {
        char **urls = nullptr;
        if (ber_scanf(b.get(), "{v", &urls) == LBER_DEFAULT) return false;
        for (char **u = urls; u && *u; ++u) d.urls.emplace_back(*u);
        ber_memvfree(reinterpret_cast<void **>(urls));
    } else {
        char *matched = nullptr, *text = nullptr;
        // Every tag other than 0x64 and 0x73 is read as a result: code, matched DN and message, in
        // that order.
        if (ber_scanf(b.get(), "{eaa", &d.code, &matched, &text) == LBER_DEFAULT) return false;
        d.matched = matched;
        d.text = text;
        free(matched);
        free(text);
        // The referral is optional, so its tag is looked at before anything is consumed. It has to
        // be tried before the credentials because it precedes them in the message.
        if (ber_peek_tag(b.get(), &len) == 0xA3) {
            char **urls = nullptr;
            if (ber_scanf(b.get(), "v", &urls) == LBER_DEFAULT) return false;
            for (char **u = urls; u && *u; ++u) d.urls.emplace_back(*u);
            ber_memvfree(reinterpret_cast<void **>(urls));
        }
        // Tag 0x87 is accepted only in a BindResponse. In any other result it stays unread and the
        // message fails to decode.
        if (d.op == 0x61 && ber_peek_tag(b.get(), &len) == 0x87) {
            struct berval *creds = nullptr;
            if (ber_scanf(b.get(), "O", &creds) == LBER_DEFAULT) return false;
            d.has_creds = true;
            d.creds.assign(creds->bv_val, creds->bv_len);
            ber_bvfree(creds);
        }
    }
    if (libldap_controls_get(b.get(), d.raw_controls.out()) != 0) return false;
    for (LDAPControl **c = d.raw_controls.get(); c && *c; ++c)
        d.controls.emplace_back(
            (*c)->ldctl_oid, std::string((*c)->ldctl_value.bv_val ? (*c)->ldctl_value.bv_val : "",
                                         (*c)->ldctl_value.bv_len));
    // Octets left over make the message fail, so two messages in one string are refused even if
    // the first is good.
    return b->ber_ptr == b->ber_end;
}

// The handle is there only because the library call takes one; no server is contacted. A missing
// control gives a sentence instead of "", so it can't be mistaken for the empty cookie that ends a
// paged search.
std::string paged_cookie(LDAPControl **controls) {
    keb::LdapPtr ld(ldap_init(nullptr, 389));
    int count = -1;
    struct berval *cookie = nullptr;
    if (ldap_parse_page_control(ld.get(), controls, &count, &cookie) != 0)
        return "no paged-results control";
    std::string out(cookie->bv_val, cookie->bv_len);
    ber_bvfree(cookie);
    return out;
}

// A search request as ldapsearch sends it: no limits, aliases never
// dereferenced, the given controls.
std::string search_request(int id, const std::string &base, int scope, const std::string &filter,
                           const std::vector<std::string> &attrs,
                           std::vector<LDAPControl *> controls) {
    Search s;
    s.base = base;
    s.scope = scope;
    // These callbacks capture by reference, which is sound because search_pdu takes them while
    // this function's arguments are still alive.
    s.filter = [&](BerElement *b) { return libldap_filter_put(b, filter.c_str()); };
    s.attrs = attrs;
    // The library expects a null-terminated array. The vector was passed by value, so the caller's
    // copy is unchanged.
    controls.push_back(nullptr);
    // The terminator is already counted, so a size of 1 means no controls and the callback stays
    // unset.
    if (controls.size() > 1)
        s.controls = [&](BerElement *b) { return libldap_controls_put(controls.data(), b); };
    return search_pdu(id, s);
}

struct ControlFree {
    void operator()(LDAPControl *c) const { ldap_control_free(c); }
};
using ControlPtr = std::unique_ptr<LDAPControl, ControlFree>;

// An empty cookie asks for the first page. The control is created as not critical, and the caller
// owns it after the temporary handle is gone.
ControlPtr page_control(int size, const std::string &cookie) {
    keb::LdapPtr ld(ldap_init(nullptr, 389));
    struct berval cb = {ber_len_t(cookie.size()), const_cast<char *>(cookie.data())};
    LDAPControl *c = nullptr;
    EXPECT_EQ(ldap_create_page_control(ld.get(), size, &cb, 0, &c), 0);
    return ControlPtr(c);
}

}  // namespace

TEST(RecordedMessages, GssapiBindResponsesCarryServerCredentials) {
    auto msgs = load("gssapi-bind.txt");
    auto in = received(msgs);
    ASSERT_GE(in.size(), 3u);
    struct {
        ber_int_t code;
        bool creds;
    } want[] = {{LDAP_SASL_BIND_IN_PROGRESS, true}, {LDAP_SASL_BIND_IN_PROGRESS, true}, {0, true}};
    // Only the first three responses are examined, and their message ids must run 1, 2, 3.
    for (int i = 0; i < 3; ++i) {
        Decoded d;
        ASSERT_TRUE(decode(in[i], d)) << i;
        EXPECT_EQ(d.op, 0x61u);
        EXPECT_EQ(d.msgid, i + 1);
        EXPECT_EQ(d.code, want[i].code) << i;
        EXPECT_EQ(d.has_creds, want[i].creds) << i;
        if (i < 2) {
            EXPECT_GT(d.creds.size(), 16u) << i;  // a GSS token each
        }
    }
    // The last step's credentials field is present and empty.
    Decoded last;
    ASSERT_TRUE(decode(in[2], last));
    EXPECT_EQ(last.creds, "");

    // Our BindRequests with the same tokens are OpenLDAP's octets.
    int n = 0;
    for (const auto &req : sent(msgs)) {
        BerPtr b = reader(req);
        ber_int_t id, version;
        ber_tag_t op;
        char *dn = nullptr, *mech = nullptr;
        struct berval *cred = nullptr;
        // Requests other than a bind (0x60) are passed over; the count at the end shows that the
        // binds were found.
        if (ber_scanf(b.get(), "{it", &id, &op) == LBER_DEFAULT || op != 0x60) continue;
        // The second brace enters the SASL choice, leaving the reader just after the mechanism
        // name.
        ASSERT_NE(ber_scanf(b.get(), "{ia{a", &version, &dn, &mech), LBER_DEFAULT);
        // The second step carries no credentials at all.
        std::string token;
        if (b->ber_ptr < b->ber_end) {
            ASSERT_NE(ber_scanf(b.get(), "O", &cred), LBER_DEFAULT);
            token.assign(cred->bv_val, cred->bv_len);
        }
        // A null pointer leaves the credentials out, whereas an empty token would write an empty
        // field, so the choice rests on cred and not on the token's length. The version is not
        // passed on, so the comparison also covers the one bind_pdu writes.
        EXPECT_EQ(to_hex(bind_pdu(id, dn, mech, cred ? &token : nullptr)), to_hex(req));
        free(dn);
        free(mech);
        ber_bvfree(cred);
        ++n;
    }
    // Without this count the test would pass even if every request had been skipped.
    EXPECT_EQ(n, 3);
}

TEST(RecordedMessages, EntriesInBothLengthForms) {
    auto long_form = load("entry-long-form.txt");
    auto short_form = load("entry-short-form.txt");
    // Each exchange is one entry followed by its result, and the indexes below rely on that.
    ASSERT_EQ(received(long_form).size(), 2u);
    ASSERT_EQ(received(short_form).size(), 2u);

    std::string big = received(long_form)[0], small = received(short_form)[0];
    // 0x82 says that the length is in the next two octets; a value below 0x80 is the length
    // itself.
    EXPECT_EQ(uint8_t(big[1]), 0x82) << "a two-octet length";
    EXPECT_LT(uint8_t(small[1]), 0x80) << "a one-octet length";

    Decoded full;
    ASSERT_TRUE(decode(big, full));
    EXPECT_EQ(full.op, 0x64u);
    EXPECT_EQ(full.entry.dn, "CN=alice,CN=Users,DC=keb,DC=test");
    ASSERT_NE(full.entry.get("objectClass"), nullptr);
    EXPECT_EQ(*full.entry.get("objectClass"),
              (std::vector<std::string>{"top", "person", "organizationalPerson", "user"}));
    EXPECT_EQ(*full.entry.get("sAMAccountName"), std::vector<std::string>{"alice"});
    EXPECT_EQ(*full.entry.get("uidNumber"), std::vector<std::string>{"10001"});
    EXPECT_EQ(*full.entry.get("unixHomeDirectory"), std::vector<std::string>{"/home/alice"});
    ASSERT_NE(full.entry.get("objectGUID"), nullptr);
    EXPECT_EQ(full.entry.get("objectGUID")->at(0).size(), 16u);
    ASSERT_NE(full.entry.get("objectSid"), nullptr);
    // A SID has 8 octets before its sub-authorities of 4 octets each, so five of them give 8 + 5 *
    // 4 = 28.
    EXPECT_EQ(full.entry.get("objectSid")->at(0).size(), 28u);
    ASSERT_NE(full.entry.get("memberOf"), nullptr);
    EXPECT_EQ(full.entry.get("memberOf")->size(), 2u);

    Decoded one;
    ASSERT_TRUE(decode(small, one));
    EXPECT_EQ(one.entry.dn, "CN=alice,CN=Users,DC=keb,DC=test");
    // The request named only uidNumber, so nothing else may come back.
    ASSERT_EQ(one.entry.attrs.size(), 1u);
    EXPECT_EQ(*one.entry.get("uidNumber"), std::vector<std::string>{"10001"});

    for (const auto *fixture : {&long_form, &short_form}) {
        Decoded done;
        ASSERT_TRUE(decode(received(*fixture)[1], done));
        EXPECT_EQ(done.op, 0x65u);
        EXPECT_EQ(done.code, 0);
    }
    // ldapsearch's requests, from our encoder.
    EXPECT_EQ(
        to_hex(search_request(4, "CN=alice,CN=Users,DC=keb,DC=test", 0, "(objectclass=*)", {}, {})),
        to_hex(sent(long_form)[0]));
    // The spelling objectClass differs from the request above on purpose: the encoder keeps the
    // case as written, and the octets match only with the recorded spelling.
    EXPECT_EQ(to_hex(search_request(4, "CN=alice,CN=Users,DC=keb,DC=test", 0, "(objectClass=*)",
                                    {"uidNumber"}, {})),
              to_hex(sent(short_form)[0]));
}

TEST(RecordedMessages, PagedResultsControlSecondOfTwo) {
    auto msgs = load("paged-asq.txt");
    std::string asq_value = from_hex("30 08 04 06 6D 65 6D 62 65 72");  // sourceAttribute member
    // The control points into asq_value, which must therefore outlive every request built below.
    // The final 1 marks it critical.
    LDAPControl asq = {const_cast<char *>("1.2.840.113556.1.4.1504"),
                       {ber_len_t(asq_value.size()), asq_value.data()},
                       1};
    std::string cookie;  // of the previous page
    int pages = 0, members = 0;
    // The recording is replayed in order, because each request can be rebuilt only with the cookie
    // from the result before it. The first one uses the empty cookie.
    for (const auto &m : msgs) {
        if (m.sent) {
            BerPtr b = reader(m.bytes);
            ber_int_t msgid;
            ber_tag_t op;
            ASSERT_NE(ber_scanf(b.get(), "{it", &msgid, &op), LBER_DEFAULT);
            ASSERT_EQ(op, 0x63u);
            ControlPtr paged = page_control(1, cookie);
            EXPECT_EQ(to_hex(search_request(msgid, "CN=unixgroup,CN=Users,DC=keb,DC=test", 0,
                                            "(objectclass=*)", {"cn"}, {&asq, paged.get()})),
                      to_hex(m.bytes));
            continue;
        }
        Decoded d;
        ASSERT_TRUE(decode(m.bytes, d));
        if (d.op == 0x64) {
            ++members;
            continue;
        }
        ASSERT_EQ(d.op, 0x65u);
        ++pages;
        // Order counts here: the paged-results control comes second, so its cookie is found only
        // if the reader goes on past the first control.
        ASSERT_EQ(d.controls.size(), 2u);
        EXPECT_EQ(d.controls[0].first, "1.2.840.113556.1.4.1504");
        EXPECT_EQ(to_hex(d.controls[0].second), "30 03 0A 01 00");  // ASQ: success
        EXPECT_EQ(d.controls[1].first, LDAP_CONTROL_PAGEDRESULTS);
        cookie = paged_cookie(d.raw_controls.get());
    }
    EXPECT_EQ(members, 2);  // alice and bsmith, one a page
    // Three results for two entries means that one page came without an entry.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(cookie, "") << "the last page has an empty cookie";
}

TEST(RecordedMessages, SearchResultReferencesAndErrors) {
    auto refs = received(load("references.txt"));
    std::vector<std::string> urls;
    for (const auto &m : refs) {
        Decoded d;
        ASSERT_TRUE(decode(m, d));
        // The closing result must decode too, but adds no URL.
        if (d.op == 0x73) urls.insert(urls.end(), d.urls.begin(), d.urls.end());
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"ldap://keb.test/CN=Configuration,DC=keb,DC=test",
                                              "ldap://keb.test/DC=DomainDnsZones,DC=keb,DC=test",
                                              "ldap://keb.test/DC=ForestDnsZones,DC=keb,DC=test"}));

    auto error = received(load("no-such-object.txt"));
    ASSERT_EQ(error.size(), 1u);
    Decoded d;
    ASSERT_TRUE(decode(error[0], d));
    EXPECT_EQ(d.code, LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(d.matched, "");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the text free.
    EXPECT_EQ(d.text.rfind("acl_read:", 0), 0u) << d.text;

    // The DC sends no referral results (it answers 32 outside its naming
    // contexts), so this one is made by hand in its form: resultCode 10,
    // the Referral [3] after the error message.
    std::string referral = from_hex(
        "30 42 02 01 05 65 3D 0A 01 0A 04 00 04 10 30 30 30 30 32 30 32 42 3A 20 52 65 66 45 72 72"
        " A3 24 04 22 6C 64 61 70 3A 2F 2F 6F 74 68 65 72 2E 74 65 73 74 2F 44 43 3D 6F 74 68 65 72"
        " 2C 44 43 3D 74 65 73 74");
    // The lengths nest: the URL's 34 octets and its header make 36 (24), the result holds 3 + 2 +
    // 18 + 38 = 61 (3D), and the message 3 + 2 + 61 = 66 (42). Change the text and all of them
    // must follow.
    Decoded r;
    ASSERT_TRUE(decode(referral, r));
    EXPECT_EQ(r.code, LDAP_REFERRAL);
    EXPECT_EQ(r.text, "0000202B: RefErr");
    EXPECT_EQ(r.urls, std::vector<std::string>{"ldap://other.test/DC=other,DC=test"});
}

TEST(RecordedMessages, AThousandEntryPage) {
    std::ifstream in(kFixtures / "paging-page.ber", std::ios::binary);
    // This iterator hands over every octet as it is; a formatted one would drop those that look
    // like white space.
    std::string page((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(page.size(), 900000u);
    // The page is its messages one after another: read each from a shared
    // element, as a stream of received messages.
    size_t entries = 0, values = 0;
    // A value that is neither empty nor a real cookie, so the end of the test can tell whether a
    // result was seen.
    std::string cookie = "none";
    BerPtr all = reader(page);
    while (all->ber_ptr < all->ber_end) {
        char *start = all->ber_ptr;
        // "x" steps over one whole element, and the distance moved is the message's length. Each
        // message is copied out because decode requires its input to end where the message does.
        ASSERT_NE(ber_scanf(all.get(), "x"), LBER_DEFAULT);
        std::string msg(start, size_t(all->ber_ptr - start));
        Decoded d;
        ASSERT_TRUE(decode(msg, d)) << "message " << entries;
        if (d.op == 0x64) {
            ++entries;
            for (const auto &a : d.entry.attrs) values += a.second.size();
            const auto *sam = d.entry.get("sAMAccountName");
            const auto *uid = d.entry.get("uidNumber");
            ASSERT_TRUE(sam && uid) << d.entry.dn;
            EXPECT_EQ(sam->at(0).substr(0, 8), "pageuser");
            // The number in the name fixes the uid: pageuser7 must have 20007. This catches values
            // that slip from one entry to another.
            EXPECT_EQ(std::stoi(uid->at(0)), 20000 + std::stoi(sam->at(0).substr(8)));
        } else {
            ASSERT_EQ(d.op, 0x65u);
            EXPECT_EQ(d.code, 0);
            cookie = paged_cookie(d.raw_controls.get());
        }
    }
    EXPECT_EQ(entries, 1000u);
    EXPECT_GT(values, 20000u);
    EXPECT_FALSE(cookie.empty()) << "more pages follow";
    EXPECT_NE(cookie, "none");

    // The three requests of the paged search, each with the cookie of the
    // page before, from our encoder.
    auto msgs = load("paging.txt");
    std::string previous;
    int requests = 0;
    for (const auto &m : msgs) {
        Decoded d;
        if (!m.sent) {
            ASSERT_TRUE(decode(m.bytes, d));
            // This recording must hold results only on the received side; an entry would stop the
            // test here.
            ASSERT_EQ(d.op, 0x65u);
            // Saved for the next request in the loop; after the last result it must be empty, as
            // checked below.
            previous = paged_cookie(d.raw_controls.get());
            continue;
        }
        BerPtr b = reader(m.bytes);
        ber_int_t msgid;
        ASSERT_NE(ber_scanf(b.get(), "{i", &msgid), LBER_DEFAULT);
        ControlPtr paged = page_control(1000, previous);
        EXPECT_EQ(to_hex(search_request(msgid, "OU=Paging,DC=keb,DC=test", 1, "(objectClass=user)",
                                        {}, {paged.get()})),
                  to_hex(m.bytes));
        ++requests;
    }
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(previous, "");
}

TEST(RecordedMessages, MalformedCopiesFail) {
    std::vector<std::string> samples;
    for (const char *f : {"gssapi-bind.txt", "entry-long-form.txt", "entry-short-form.txt",
                          "paged-asq.txt", "references.txt", "no-such-object.txt"})
        for (const auto &m : received(load(f))) samples.push_back(m);
    // With no samples the loops below would pass without testing anything.
    ASSERT_FALSE(samples.empty());
    for (const auto &msg : samples) {
        // Cut at every offset.
        for (size_t cut = 0; cut < msg.size(); ++cut) {
            Decoded d;
            EXPECT_FALSE(decode(msg.substr(0, cut), d))
                << to_hex(msg.substr(0, 8)) << " cut at " << cut;
        }
        // The outer length in the indefinite form, as five length octets,
        // and past the end.
        size_t hdr = uint8_t(msg[1]) < 0x80 ? 2 : 2 + (uint8_t(msg[1]) & 0x7F);
        std::string content = msg.substr(hdr);
        // The content stays intact and only the header is wrong. The last one claims 0x7FFFFFFF
        // octets, far more than follow, so the length must be checked against what is there.
        for (const std::string &header :
             {from_hex("30 80"), from_hex("30 85 00") + std::string(4, '\0'),
              std::string("\x30\x84\x7F\xFF\xFF\xFF", 6)}) {
            Decoded d;
            EXPECT_FALSE(decode(header + content, d)) << to_hex(header);
        }
        // A five-octet tag in place of the message id's, the outer length
        // made to fit.
        std::string bad = from_hex("1F 81 81 81 01") + content.substr(1);
        std::string bad_tag = from_hex("30 84");
        // Writes the length as four octets, highest first: 300 becomes 00 00 01 2C. As the outer
        // length is right, only the tag can be the cause of the failure.
        for (int k = 3; k >= 0; --k) bad_tag.push_back(char(bad.size() >> (8 * k)));
        Decoded d;
        EXPECT_FALSE(decode(bad_tag + bad, d));
    }
}
