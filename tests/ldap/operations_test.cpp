// Operations: the octets of each request as the peer receives them, the
// argument checks, and the parsing of results, bind credentials, references,
// entries and values from canned responses.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "keb/ldap.h"
#include "ldap_script_server.h"

using namespace keb::test;

namespace {

// These helpers build the expected octets independently of the library's own encoder, so an
// encoding mistake cannot cancel itself out in the comparison.
Bytes seq(std::initializer_list<Bytes> parts) { return ber_tlv(0x30, cat(parts)); }
Bytes set_of(std::initializer_list<Bytes> parts) { return ber_tlv(0x31, cat(parts)); }
Bytes enumerated(int v) { return ber_int(v, 0x0A); }
// LDAP requires TRUE to be encoded as 0xFF, though plain BER would accept other nonzero values.
Bytes boolean(bool v) { return ber_tlv(0x01, {uint8_t(v ? 0xFF : 0x00)}); }

// One request sent through a fresh handle to a peer that records it.
struct RequestCase {
    const char *name;
    std::function<int(LDAP *, int *)> send;
    // The expected octets are a function of the id, because the handle chooses it only when the
    // request is sent.
    std::function<Bytes(int32_t)> expect;
};

// A handle whose one search is answered with reply(id); next() hands out the
// responses in turn.
class Canned {
public:
    // The reply function is copied into the server's lambda, since the server still needs it after
    // the constructor's argument is gone.
    explicit Canned(std::function<Bytes(int32_t)> reply)
        : srv_([reply](Conn &c) {
              Request r = c.read_request();
              // The reply may hold several messages back to back; each call of next() then takes
              // one of them.
              c.send(reply(r.msgid));
              c.wait_closed(5000);
          }),
          ld_(loopback_handle(srv_)) {
        EXPECT_EQ(ldap_search_ext(ld_.get(), "dc=keb,dc=test", LDAP_SCOPE_SUBTREE, nullptr, nullptr,
                                  0, nullptr, nullptr, nullptr, 0, &id_),
                  0);
    }
    // A wrong tag is recorded but does not stop the test, and m is null if nothing came. The
    // caller owns the message and must free it or let a parser do so.
    LDAPMessage *next(int tag) {
        LDAPMessage *m = nullptr;
        struct timeval tv = {5, 0};
        EXPECT_EQ(ldap_result(ld_.get(), id_, 0, &tv, &m), tag);
        return m;
    }
    LDAP *ld() { return ld_.get(); }

private:
    // The order of these members matters. The handle is built from the server, so the server comes
    // first; destruction runs in reverse, so the connection closes before the server is torn down
    // and its wait can end.
    ScriptServer srv_;
    UniqueLdap ld_;
    int id_ = 0;
};

std::vector<std::string> texts(char **v) {
    std::vector<std::string> out;
    // A null array gives an empty list, so a failed lookup is compared like any other result.
    for (int i = 0; v && v[i]; ++i) out.emplace_back(v[i]);
    return out;
}

// The control's value is built with an explicit length of 7 because it contains zero octets; taken
// as a C string it would stop after four. No criticality is encoded, which means not critical.
const Bytes kPagedControl =
    ber_tlv(0xA0, seq({ber_str("1.2.840.113556.1.4.319"),
                       ber_str(std::string("\x30\x05\x02\x01\x00\x04\x00", 7))}));

}  // namespace

TEST(Requests, OctetsOnTheWire) {
    // Static storage lets the lambdas below use these values without capturing them. They are
    // writable arrays because the API takes char pointers that are not const.
    static char uidnumber[] = "10001";
    static char *text_vals[] = {uidnumber, nullptr};
    // The zero in the middle shows whether a binary value is sent by its length: measured as text
    // it would shrink from three octets to one.
    static struct berval bin1 = {3, const_cast<char *>("a\0b")};
    static struct berval *bin_vals[] = {&bin1, nullptr};
    static char cn[] = "cn", description[] = "description", uidn[] = "uidNumber",
                photo[] = "jpegPhoto";

    std::vector<RequestCase> cases = {
        {"search with every default",
         [](LDAP *ld, int *id) {
             // Null base, filter and attributes must still give a complete request: an empty base,
             // a presence test on objectclass and an empty attribute list, with both limits 0.
             return ldap_search_ext(ld, nullptr, LDAP_SCOPE_ONELEVEL, nullptr, nullptr, 0, nullptr,
                                    nullptr, nullptr, 0, id);
         },
         [](int32_t id) {
             return ldap_message(id, ber_tlv(0x63, cat({ber_str(""), enumerated(1), enumerated(0),
                                                        ber_int(0), ber_int(0), boolean(false),
                                                        ber_str("objectclass", 0x87), seq({})})));
         }},
        {"search with base option, attributes, limits and a paged control",
         [](LDAP *ld, int *id) {
             // The base set on the handle stands in for the null base passed to the search below.
             ldap_set_option(ld, LDAP_OPT_DEFAULT_BASE, "DC=keb,DC=test");
             char *attrs[] = {cn, uidn, nullptr};
             // The protocol counts whole seconds, so 3 s and 1 microsecond must go out as 4:
             // rounding down would make the server give up before the caller does.
             struct timeval tv = {3, 1};
             LDAPControl page = {const_cast<char *>(LDAP_CONTROL_PAGEDRESULTS),
                                 {7, const_cast<char *>("\x30\x05\x02\x01\x00\x04\x00")},
                                 0};
             LDAPControl *ctrls[] = {&page, nullptr};
             return ldap_search_ext(ld, nullptr, LDAP_SCOPE_SUBTREE, "(cn=abc)", attrs, 1, ctrls,
                                    nullptr, &tv, 10, id);
         },
         [](int32_t id) {
             // Built with seq and not ldap_message, because the controls are a third element
             // beside the id and the operation, not part of the operation.
             return seq({ber_int(id),
                         ber_tlv(0x63, cat({ber_str("DC=keb,DC=test"), enumerated(2), enumerated(0),
                                            ber_int(10), ber_int(4), boolean(true),
                                            ber_tlv(0xA3, cat({ber_str("cn"), ber_str("abc")})),
                                            seq({ber_str("cn"), ber_str("uidNumber")})})),
                         kPagedControl});
         }},
        {"modify: only the operation's low bits go out; binary values",
         [](LDAP *ld, int *id) {
             // The operation 0x10002 must be sent as 2; the high bit is for the library's caller
             // and has no place on the wire.
             LDAPMod m1 = {0x10002, uidn, {text_vals}};
             LDAPMod m2 = {LDAP_MOD_DELETE | LDAP_MOD_BVALUES, photo, {nullptr}};
             // Brace initialization reaches only the union's first member, the text values, so the
             // binary list has to be assigned separately. LDAP_MOD_BVALUES tells the library which
             // member to read.
             m2.mod_bvalues = bin_vals;
             // Deleting with no values removes the whole attribute, and is sent as an empty set,
             // not left out.
             LDAPMod m3 = {LDAP_MOD_DELETE, description, {nullptr}};
             LDAPMod *mods[] = {&m1, &m2, &m3, nullptr};
             return ldap_modify_ext(ld, "cn=alice,dc=keb,dc=test", mods, nullptr, nullptr, id);
         },
         [](int32_t id) {
             return ldap_message(
                 id,
                 ber_tlv(0x66, cat({ber_str("cn=alice,dc=keb,dc=test"),
                                    seq({seq({enumerated(2), seq({ber_str("uidNumber"),
                                                                  set_of({ber_str("10001")})})}),
                                         seq({enumerated(1),
                                              seq({ber_str("jpegPhoto"),
                                                   set_of({ber_str(std::string("a\0b", 3))})})}),
                                         seq({enumerated(1),
                                              seq({ber_str("description"), set_of({})})})})})));
         }},
        {"add with text and binary values",
         [](LDAP *ld, int *id) {
             LDAPMod m1 = {LDAP_MOD_ADD, cn, {text_vals}};
             // An add needs no operation code, so the flag alone is enough, and the expected
             // octets below carry no enumerated value for either attribute.
             LDAPMod m2 = {LDAP_MOD_BVALUES, photo, {nullptr}};
             m2.mod_bvalues = bin_vals;
             LDAPMod *mods[] = {&m1, &m2, nullptr};
             return ldap_add_ext(ld, "cn=new,dc=keb,dc=test", mods, nullptr, nullptr, id);
         },
         [](int32_t id) {
             return ldap_message(
                 id, ber_tlv(0x68, cat({ber_str("cn=new,dc=keb,dc=test"),
                                        seq({seq({ber_str("cn"), set_of({ber_str("10001")})}),
                                             seq({ber_str("jpegPhoto"),
                                                  set_of({ber_str(std::string("a\0b", 3))})})})})));
         }},
        {"delete",
         [](LDAP *ld, int *id) {
             // A delete is just the DN under the primitive tag 0x4A, with no SEQUENCE around it,
             // unlike the other requests here.
             return ldap_delete_ext(ld, "cn=old,dc=keb,dc=test", nullptr, nullptr, id);
         },
         [](int32_t id) { return ldap_message(id, ber_str("cn=old,dc=keb,dc=test", 0x4A)); }},
        {"SASL bind",
         [](LDAP *ld, int *id) {
             // A bind without a DN still sends an empty string in its place. The mechanism and
             // credentials follow inside the SASL choice, tag 0xA3, after protocol version 3.
             struct berval cred = {4, const_cast<char *>("\x60\x01\x02\x03")};
             return ldap_sasl_bind(ld, nullptr, "GSSAPI", &cred, nullptr, nullptr, id);
         },
         [](int32_t id) {
             return ldap_message(
                 id, ber_tlv(0x60, cat({ber_int(3), ber_str(""),
                                        ber_tlv(0xA3, cat({ber_str("GSSAPI"),
                                                           ber_str("\x60\x01\x02\x03")}))})));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Request got;
        ScriptServer srv([&](Conn &conn) { got = conn.read_request(); });
        UniqueLdap ld(loopback_handle(srv));
        int id = 0;
        ASSERT_EQ(c.send(ld.get(), &id), LDAP_SUCCESS);
        // The server thread fills in got, so it may be read only after the join.
        srv.join();
        EXPECT_EQ(got.msgid, id);
        EXPECT_EQ(got.bytes, c.expect(id));
    }
}

TEST(Requests, RefusedArguments) {
    // No server is started: each check has to fail on the arguments alone, before the library
    // would need a connection.
    UniqueLdap ld(ldap_init("127.0.0.1", 1));
    // A nonzero start value shows that a refused request resets the id, so a caller cannot go on
    // to wait for a stale one.
    int id = 77;
    struct berval cred = {0, nullptr};
    LDAPControl ctrl = {const_cast<char *>("1.2.3"), {0, nullptr}, 0};
    LDAPControl *ctrls[] = {&ctrl, nullptr};
    // Server controls on a bind are refused outright, even though this one is marked as not
    // critical, and not silently left out.
    EXPECT_EQ(ldap_sasl_bind(ld.get(), nullptr, "GSSAPI", &cred, ctrls, nullptr, &id),
              LDAP_CONTROL_NOT_FOUND);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(ldap_sasl_bind(ld.get(), nullptr, nullptr, &cred, nullptr, nullptr, &id),
              LDAP_AUTH_UNKNOWN);
    // Null credentials are refused, whereas an empty berval, as used in the bind test further
    // down, is accepted.
    EXPECT_EQ(ldap_sasl_bind(ld.get(), nullptr, "GSSAPI", nullptr, nullptr, nullptr, &id),
              LDAP_PARAM_ERROR);
    // A zero time-out is an error and not a way to say unlimited; a null pointer does that.
    struct timeval zero = {0, 0};
    EXPECT_EQ(
        ldap_search_ext(ld.get(), "", 0, nullptr, nullptr, 0, nullptr, nullptr, &zero, 0, &id),
        LDAP_PARAM_ERROR);
    EXPECT_EQ(
        ldap_search_ext(ld.get(), "", 0, "(cn=a", nullptr, 0, nullptr, nullptr, nullptr, 0, &id),
        LDAP_FILTER_ERROR);
    // The filter error is both returned and stored on the handle, so either way of asking gives
    // the same answer.
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_FILTER_ERROR);
    LDAPMod *none[] = {nullptr};
    // Each of these three lacks one required pointer: the add its DN, the modify its list of
    // changes, the delete the place for its id.
    EXPECT_EQ(ldap_add_ext(ld.get(), nullptr, none, nullptr, nullptr, &id), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_modify_ext(ld.get(), "cn=x", nullptr, nullptr, nullptr, &id), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_delete_ext(ld.get(), "cn=x", nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    // Nothing was queued by any of them.
    EXPECT_EQ(ld->ld_send_first, nullptr);
}

TEST(ParseResult, FieldsReferralsAndControls) {
    Canned c([](int32_t id) {
        // Referrals sit inside the result operation under tag 0xA3, whereas the controls follow
        // the operation as a separate element of the message.
        Bytes refs = ber_tlv(0xA3, cat({ber_str("ldap://a/"), ber_str("ldap://b/")}));
        return seq(
            {ber_int(id), ldap_result_op(0x65, 10, "dc=keb", "see there", refs), kPagedControl});
    });
    LDAPMessage *m = c.next(LDAP_RES_SEARCH_RESULT);
    int code = -1;
    char *matched = nullptr, *text = nullptr, **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    // The message is released by this call, so what it hands out must be copies: the strings,
    // referrals and controls are all used afterwards.
    ASSERT_EQ(ldap_parse_result(c.ld(), m, &code, &matched, &text, &refs, &ctrls, 1), 0);
    EXPECT_EQ(code, LDAP_REFERRAL);
    EXPECT_STREQ(matched, "dc=keb");
    EXPECT_STREQ(text, "see there");
    EXPECT_EQ(texts(refs), (std::vector<std::string>{"ldap://a/", "ldap://b/"}));
    // The handle keeps the server's result too.
    char *hm = nullptr, *ht = nullptr;
    // These two strings belong to the handle and are not freed here, unlike matched and text,
    // which the caller owns.
    EXPECT_EQ(ldap_get_lderrno(c.ld(), &hm, &ht), LDAP_REFERRAL);
    EXPECT_STREQ(hm, "dc=keb");
    EXPECT_STREQ(ht, "see there");
    ASSERT_NE(ctrls, nullptr);
    ASSERT_NE(ctrls[0], nullptr);
    EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.840.113556.1.4.319");
    EXPECT_EQ(std::string(ctrls[0]->ldctl_value.bv_val, ctrls[0]->ldctl_value.bv_len),
              std::string("\x30\x05\x02\x01\x00\x04\x00", 7));
    // The list ends with a null pointer, so callers can walk it without a count.
    EXPECT_EQ(ctrls[1], nullptr);
    free(matched);
    free(text);
    // The plain strings go to free, but the referrals and controls are arrays of allocations and
    // need their own release functions.
    ber_memvfree(reinterpret_cast<void **>(refs));
    ldap_controls_free(ctrls);
}

TEST(ParseResult, UndecodableResponseIsFreedAnyway) {
    // The result holds only its code and lacks the matched DN and the message that must follow.
    // ldap_result still delivers it, since the fault shows only when the body is parsed.
    Canned c([](int32_t id) { return seq({ber_int(id), ber_tlv(0x65, ber_int(0, 0x0A))}); });
    LDAPMessage *m = c.next(LDAP_RES_SEARCH_RESULT);
    int code;
    // Primed with a non-null marker: a failed parse must clear its outputs, or a caller's cleanup
    // would free a wild pointer.
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_parse_result(c.ld(), m, &code, nullptr, &text, nullptr, nullptr, 1),
              LDAP_DECODING_ERROR);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(ldap_get_lderrno(c.ld(), nullptr, nullptr), LDAP_DECODING_ERROR);
    // (the sanitizer build checks that m was released)
}

TEST(ParseSaslBind, CredentialsAndBindInProgress) {
    // Answers to two bind requests: in progress with credentials, then done.
    ScriptServer srv([](Conn &c) {
        Request a = c.read_request();
        // Code 14 means that the bind needs another step. The server's credentials travel under
        // tag 0x87, and the second answer leaves them out.
        c.send(ldap_message(a.msgid, ldap_result_op(0x61, 14, "", "", ber_str("tok", 0x87))));
        Request b = c.read_request();
        c.send(ldap_message(b.msgid, ldap_result_op(0x61, 0, "", "welcome")));
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    struct berval cred = {0, nullptr};
    struct timeval tv = {5, 0};
    int id;
    LDAPMessage *m;
    ASSERT_EQ(ldap_sasl_bind(ld.get(), nullptr, "GSSAPI", &cred, nullptr, nullptr, &id), 0);
    ASSERT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_BIND);
    struct berval *server = nullptr;
    // This parser returns the server's own code, unlike ldap_parse_result, which returns 0 and
    // passes the code through a pointer. In progress still comes with credentials to feed to the
    // next step.
    EXPECT_EQ(ldap_parse_sasl_bind_result(ld.get(), m, &server, 1), LDAP_SASL_BIND_IN_PROGRESS);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(std::string(server->bv_val, server->bv_len), "tok");
    ber_bvfree(server);
    // The handle remembers the bind's id while the exchange is unfinished, and the final answer
    // below sets it back to 0.
    EXPECT_EQ(ld->ld_bind_msgid, id);

    ASSERT_EQ(ldap_sasl_bind(ld.get(), nullptr, "GSSAPI", &cred, nullptr, nullptr, &id), 0);
    ASSERT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_BIND);
    EXPECT_EQ(ldap_parse_sasl_bind_result(ld.get(), m, &server, 1), LDAP_SUCCESS);
    // The variable still held the pointer freed above, so null here proves that the parser resets
    // it when the answer carries no credentials.
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(ld->ld_bind_msgid, 0);
    char *text;
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, &text), 0);
    EXPECT_STREQ(text, "welcome");
}

TEST(ParseReference, Urls) {
    Canned c([](int32_t id) {
        // A reference is a bare list of URLs with no result code. It does not end the search, so
        // the final result is sent after it and taken at the end of the test.
        return cat({ldap_message(id, ber_tlv(0x73, cat({ber_str("ldap://dc2/DC=x")}))),
                    ldap_message(id, ldap_result_op(0x65, 0))});
    });
    LDAPMessage *m = c.next(LDAP_RES_SEARCH_REFERENCE);
    char **refs = nullptr;
    ASSERT_EQ(ldap_parse_reference(c.ld(), m, &refs, nullptr, 1), 0);
    EXPECT_EQ(texts(refs), (std::vector<std::string>{"ldap://dc2/DC=x"}));
    ber_memvfree(reinterpret_cast<void **>(refs));
    ldap_msgfree(c.next(LDAP_RES_SEARCH_RESULT));
}

// An entry followed by response controls: the attribute walk ends at the end
// of the attribute list.
TEST(Entries, AttributeWalkStopsBeforeControls) {
    Canned c([](int32_t id) {
        Bytes op = ldap_entry_op("CN=Alice,DC=keb,DC=test",
                                 {{"cn", {"Alice"}}, {"objectClass", {"top", "user"}}});
        // The control is put right behind the entry, so a walk that went by the end of the message
        // and not the end of the attribute list would run into it.
        return seq({ber_int(id), op, ber_tlv(0xA0, seq({ber_str("1.2.3.4")}))});
    });
    LDAPMessage *m = c.next(LDAP_RES_SEARCH_ENTRY);
    char *dn = ldap_get_dn(c.ld(), m);
    EXPECT_STREQ(dn, "CN=Alice,DC=keb,DC=test");
    free(dn);
    BerElement *ber = nullptr;
    std::vector<std::string> names;
    // The first call creates the cursor and the later ones advance it. Each name is a separate
    // allocation that the caller frees.
    for (char *a = ldap_first_attribute(c.ld(), m, &ber); a;
         a = ldap_next_attribute(c.ld(), m, ber)) {
        names.emplace_back(a);
        free(a);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cn", "objectClass"}));
    // Reaching the end also returns null, so the stored code is what separates a finished walk
    // from a broken entry.
    EXPECT_NE(ldap_get_lderrno(c.ld(), nullptr, nullptr), LDAP_DECODING_ERROR);
    // The 0 frees only the cursor and leaves the octets it reads, which belong to the message; the
    // message is freed afterwards.
    ber_free(ber, 0);
    ldap_msgfree(m);
}

TEST(Entries, Values) {
    std::vector<std::string> members;
    // The number of members matches the range 0-1499 named in the attribute, as a server sends it
    // when it returns a large attribute in parts.
    for (int i = 0; i < 1500; ++i) members.push_back("CN=u" + std::to_string(i));
    Canned c([&](int32_t id) {
        return ldap_message(
            id, ldap_entry_op("CN=g", {{"description", {}},
                                       {"CN", {"g"}},
                                       {"description", {"second"}},
                                       {"member;range=0-1499", members},
                                       {"objectSid", {std::string("\x01\x00\xff", 3)}}}));
    });
    LDAPMessage *m = c.next(LDAP_RES_SEARCH_ENTRY);
    LDAP *ld = c.ld();

    // Asked for in lower case while the entry says CN: attribute names are compared without regard
    // to case.
    char **v = ldap_get_values(ld, m, "cn");
    EXPECT_EQ(texts(v), (std::vector<std::string>{"g"}));
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_SUCCESS);
    ldap_value_free(v);

    // Present without values at first: the later attribute of the name counts.
    v = ldap_get_values(ld, m, "description");
    EXPECT_EQ(texts(v), (std::vector<std::string>{"second"}));
    ldap_value_free(v);

    // The plain name also finds the ranged attribute. The 1500 values are returned, and
    // LDAP_PARTIAL_VALUES tells the caller that they may not be the full list, so a caller that
    // checks only for null would miss it.
    v = ldap_get_values(ld, m, "member");
    EXPECT_EQ(ldap_count_values(v), 1500);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_PARTIAL_VALUES);
    ldap_value_free(v);

    EXPECT_EQ(ldap_get_values(ld, m, "mail"), nullptr);
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_NO_SUCH_ATTRIBUTE);
    // A name that merely begins like the prefix is not a range of it.
    EXPECT_EQ(ldap_get_values(ld, m, "mem"), nullptr);

    // The binary form keeps the length of each value, so the zero octet in the middle survives.
    struct berval **bv = ldap_get_values_len(ld, m, "OBJECTSID");
    ASSERT_EQ(ldap_count_values_len(bv), 1);
    EXPECT_EQ(std::string(bv[0]->bv_val, bv[0]->bv_len), std::string("\x01\x00\xff", 3));
    ldap_value_free_len(bv);
    EXPECT_EQ(ldap_get_values_len(ld, m, "mail"), nullptr);
    // A missing attribute is reported differently here than by ldap_get_values:
    // LDAP_DECODING_ERROR, not LDAP_NO_SUCH_ATTRIBUTE. Code that tests for absence has to know
    // which of the two it called.
    EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_DECODING_ERROR);

    // Counting a null array gives 0, so the result of a failed lookup can be counted without a
    // check.
    EXPECT_EQ(ldap_count_values(nullptr), 0);
    ldap_msgfree(m);
}

TEST(Entries, NotAnEntry) {
    Canned c([](int32_t id) { return ldap_message(id, ldap_result_op(0x65, 0)); });
    LDAPMessage *m = c.next(LDAP_RES_SEARCH_RESULT);
    // Primed with a non-null marker, so that the null below shows that the cursor is cleared even
    // when no walk begins.
    BerElement *ber = reinterpret_cast<BerElement *>(1);
    EXPECT_EQ(ldap_get_dn(c.ld(), m), nullptr);
    EXPECT_EQ(ldap_first_attribute(c.ld(), m, &ber), nullptr);
    EXPECT_EQ(ber, nullptr);
    EXPECT_EQ(ldap_get_values(c.ld(), m, "cn"), nullptr);
    EXPECT_EQ(ldap_get_lderrno(c.ld(), nullptr, nullptr), LDAP_PARAM_ERROR);
    ldap_msgfree(m);
}

// An abandoned search: the peer sees the AbandonRequest naming it, and what
// it still sends for that search is dropped rather than kept for nobody.
TEST(Abandon, PeerIsToldAndLateResultsAreDropped) {
    // Stays -1 until the abandon request is read, so a missing one cannot pass for an id.
    int32_t abandoned_seen = -1;
    ScriptServer srv([&](Conn &c) {
        Request first = c.read_request();
        Request abandon = c.read_request();
        EXPECT_EQ(abandon.op, 0x50);
        abandoned_seen = 0;
        // The request's content is the abandoned id itself, high octet first: the octets 01 02
        // would give 1 and then 1 * 256 + 2 = 258.
        for (uint8_t b : abandon.op_content) abandoned_seen = abandoned_seen << 8 | b;
        // Read before anything is sent, so the late results reach the client while it is already
        // waiting for the second search.
        Request second = c.read_request();
        // Late results of the abandoned search arrive before the second's.
        c.send(ldap_message(first.msgid, ldap_entry_op("cn=late", {{"cn", {"late"}}})));
        c.send(ldap_message(first.msgid, ldap_result_op(0x65, 0)));
        c.send(ldap_message(second.msgid, ldap_entry_op("cn=wanted", {{"cn", {"wanted"}}})));
        c.send(ldap_message(second.msgid, ldap_result_op(0x65, 0)));
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int first = 0, second = 0;
    ASSERT_EQ(
        ldap_search_ext(ld.get(), "", 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &first),
        0);
    // An abandon has no response in the protocol, so the client waits for nothing and sends the
    // next search at once.
    ASSERT_EQ(ldap_abandon_ext(ld.get(), first, nullptr, nullptr), 0);
    ASSERT_EQ(ldap_search_ext(ld.get(), "", 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0,
                              &second),
              0);
    struct timeval tv = {5, 0};
    LDAPMessage *m = nullptr;
    ASSERT_EQ(ldap_result(ld.get(), second, 0, &tv, &m), LDAP_RES_SEARCH_ENTRY);
    char *dn = ldap_get_dn(ld.get(), m);
    EXPECT_STREQ(dn, "cn=wanted");
    std::free(dn);
    ldap_msgfree(m);
    ASSERT_EQ(ldap_result(ld.get(), second, 0, &tv, &m), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(m);
    EXPECT_EQ(ld->ld_recv_first, nullptr);  // nothing of the first search was kept
    // The server stored this id before it sent the replies received above.
    EXPECT_EQ(abandoned_seen, first);
    // An unconnected handle has nothing to abandon and sends nothing.
    UniqueLdap idle(ldap_init("127.0.0.1", 1));
    EXPECT_EQ(ldap_abandon_ext(idle.get(), 3, nullptr, nullptr), 0);
}
