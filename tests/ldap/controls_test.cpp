// Request and response controls.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ber_util.h"
#include "keb/ldap.h"

using namespace keb::test;

namespace {

// A control whose strings stay owned by the test.
LDAPControl control(const char *oid, const char *value, size_t len, bool critical) {
    // The strings are borrowed, not copied, so a control made here must never reach
    // ldap_controls_free. A null value with length 0 means that the control has no value, while ""
    // with length 0 means a value that is present and empty.
    LDAPControl c;
    c.ldctl_oid = const_cast<char *>(oid);
    c.ldctl_value.bv_val = const_cast<char *>(value);
    c.ldctl_value.bv_len = ber_len_t(len);
    c.ldctl_iscritical = critical ? 1 : 0;
    return c;
}

// The vector is taken by value so that the terminating null can be appended to the copy. An error
// comes back as text such as "code 84", which can't equal expected hex, so a failed call shows its
// code in the mismatch.
std::string put(std::vector<LDAPControl *> list) {
    list.push_back(nullptr);
    BerPtr b = der_element();
    int rc = libldap_controls_put(list.data(), b.get());
    return rc ? "code " + std::to_string(rc) : encoded_hex(b.get());
}

// Deleter for a list that libldap_controls_get allocated: it frees the array, the controls and
// their strings in one call.
struct ControlsFree {
    void operator()(LDAPControl **c) const { ldap_controls_free(c); }
};
using ControlsPtr = std::unique_ptr<LDAPControl *[], ControlsFree>;

}  // namespace

TEST(Controls, RequestControls) {
    LDAPControl plain = control("1.2.3", nullptr, 0, false);
    // The value has a zero octet in the middle, so its length is passed explicitly. The escape
    // \x00 ends before v, which is not a hex digit, and the literal therefore holds 01 00 76.
    LDAPControl full = control("1.2.4", "\x01\x00v", 3, true);
    LDAPControl empty_value = control("1.2.5", "", 0, false);
    // A0 09 is the context tag [0] around the list, 30 07 the control's SEQUENCE, and 04 05 the
    // OID as five characters of text. A FALSE criticality is the default and is left out, as is
    // the missing value.
    EXPECT_EQ(put({&plain}), norm_hex("A0 09 30 07 04 05 31 2E 32 2E 33"));
    // Criticality appears as 01 01 FF between OID and value, which makes 7 + 3 + 5 = 15 (0F)
    // octets in the SEQUENCE.
    EXPECT_EQ(put({&full}), norm_hex("A0 11 30 0F 04 05 31 2E 32 2E 34 01 01 FF 04 03 01 00 76"));
    // An empty value must still be written, as 04 00, because a receiver can tell it from an
    // absent one.
    EXPECT_EQ(put({&empty_value}), norm_hex("A0 0B 30 09 04 05 31 2E 32 2E 35 04 00"));
    // One A0 wraps both controls: 9 + 17 = 26 (1A) octets.
    EXPECT_EQ(
        put({&plain, &full}),
        norm_hex(
            "A0 1A 30 07 04 05 31 2E 32 2E 33 30 0F 04 05 31 2E 32 2E 34 01 01 FF 04 03 01 00 76"));
    // An empty list writes nothing at all, not even A0 00, and a null list behaves the same.
    EXPECT_EQ(put({}), "");
    BerPtr b = der_element();
    EXPECT_EQ(libldap_controls_put(nullptr, b.get()), 0);
    EXPECT_EQ(encoded(b.get()), "");
}

TEST(Controls, ResponseControls) {
    // Critical with a value, then one without criticality and value, then
    // one with an explicit FALSE.
    std::string wire = from_hex(
        "A0 28 30 0F 04 05 31 2E 32 2E 34 01 01 FF 04 03 01 00 76 30 07 04 05 31 2E 32 2E 33"
        " 30 0C 04 05 31 2E 32 2E 36 01 01 00 04 00 02 01 07");
    // The A0 element holds 17 + 9 + 14 = 40 (28) octets. The INTEGER 7 behind it lies outside the
    // controls and shows where decoding stopped.
    BerPtr b = reader(wire);
    // Starting from a non-null marker proves that the call wrote the pointer itself.
    LDAPControl **raw = reinterpret_cast<LDAPControl **>(0x1);
    ASSERT_EQ(libldap_controls_get(b.get(), &raw), 0);
    // Ownership is taken only after the call succeeded, so the marker is never freed, and before
    // the next ASSERT, so an early return still frees the list.
    ControlsPtr list(raw);
    ASSERT_NE(raw, nullptr);
    ASSERT_NE(raw[0], nullptr);
    EXPECT_STREQ(raw[0]->ldctl_oid, "1.2.4");
    // The octet from the wire is kept rather than turned into 1. The cast avoids comparing with -1
    // where char is signed.
    EXPECT_EQ(uint8_t(raw[0]->ldctl_iscritical), 0xFF);
    EXPECT_EQ(to_hex(raw[0]->ldctl_value.bv_val, raw[0]->ldctl_value.bv_len), "01 00 76");
    // The value must lie outside the element's buffer, so that the controls can outlive the
    // message they came from.
    EXPECT_TRUE(raw[0]->ldctl_value.bv_val < b->ber_buf || raw[0]->ldctl_value.bv_val >= b->ber_end)
        << "the value is a copy";
    ASSERT_NE(raw[1], nullptr);
    EXPECT_STREQ(raw[1]->ldctl_oid, "1.2.3");
    EXPECT_EQ(raw[1]->ldctl_iscritical, 0);
    // An absent value is a null pointer; the third control below has an empty value and a non-null
    // pointer.
    EXPECT_EQ(raw[1]->ldctl_value.bv_val, nullptr);
    ASSERT_NE(raw[2], nullptr);
    EXPECT_EQ(raw[2]->ldctl_iscritical, 0);
    ASSERT_NE(raw[2]->ldctl_value.bv_val, nullptr);  // present, empty
    EXPECT_EQ(raw[2]->ldctl_value.bv_len, 0u);
    EXPECT_EQ(raw[3], nullptr);
    ber_int_t after = 0;
    EXPECT_NE(ber_get_int(b.get(), &after), LBER_DEFAULT);  // the cursor is past the controls
    EXPECT_EQ(after, 7);
}

TEST(Controls, ResponsesWithoutControls) {
    LDAPControl **list = reinterpret_cast<LDAPControl **>(0x1);
    BerPtr none = reader("");
    // No data left is a success with a null list, since controls are optional at the end of a
    // message.
    EXPECT_EQ(libldap_controls_get(none.get(), &list), 0);
    EXPECT_EQ(list, nullptr);

    BerPtr referral = reader(from_hex("A3 00"));  // another element follows
    list = reinterpret_cast<LDAPControl **>(0x1);
    // Tag A3 is not the controls' A0, so this too counts as a response without controls and not as
    // an error.
    EXPECT_EQ(libldap_controls_get(referral.get(), &list), 0);
    EXPECT_EQ(list, nullptr);

    BerPtr empty = reader(from_hex("A0 00"));
    ASSERT_EQ(libldap_controls_get(empty.get(), &list), 0);
    // A0 00 is a controls element with nothing in it. It yields an allocated list holding just the
    // terminator, which the caller still has to free.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    ldap_controls_free(list);

    // A caller that doesn't want the controls may pass a null list pointer.
    EXPECT_EQ(libldap_controls_get(empty.get(), nullptr), 0);
}

TEST(Controls, MalformedControlsLeaveNothing) {
    const char *cases[] = {
        "A0 05 30 03",                             // cut short
        "A0 04 30 02 04 05",                       // the type runs past the end
        "A0 0A 30 08 04 01 31 01 01 FF 05 00",     // an element after the value's place
        "A0 09 30 07 04 01 31 01 02 FF FF",        // a BOOLEAN of two octets
        "A0 0B 30 07 04 05 31 2E 32 2E 33 30 00",  // a control without a type
        "A0 81",                                   // header cut
    };
    // In the fifth case a well-formed control precedes the bad one, so a decoder that has already
    // built part of the list must drop it and still report null.
    for (const char *hex : cases) {
        BerPtr b = reader(from_hex(hex));
        // The marker is set again for each case, so a null left by the previous case can't hide a
        // call that fails to write the pointer.
        LDAPControl **list = reinterpret_cast<LDAPControl **>(0x1);
        EXPECT_EQ(libldap_controls_get(b.get(), &list), LDAP_DECODING_ERROR) << hex;
        EXPECT_EQ(list, nullptr) << hex;
    }
}

TEST(Controls, ManyControlsRoundTrip) {
    std::vector<std::string> oids;
    std::vector<LDAPControl> ctrls;
    // The OIDs are completed before any control is made: control() keeps c_str() pointers, which
    // further growth of the vector could invalidate.
    for (int i = 0; i < 20; ++i) oids.push_back("1.2.840.113556.1.4." + std::to_string(i));
    // Odd entries are critical. The encodings take 46 to 51 octets each, about 970 together, so
    // the outer length no longer fits the one-octet form.
    for (int i = 0; i < 20; ++i)
        ctrls.push_back(control(oids[i].c_str(), oids[i].c_str(), oids[i].size(), i % 2));
    std::vector<LDAPControl *> list;
    // Addresses are taken only now that ctrls has stopped growing.
    for (auto &c : ctrls) list.push_back(&c);
    list.push_back(nullptr);
    BerPtr b = der_element();
    ASSERT_EQ(libldap_controls_put(list.data(), b.get()), 0);
    BerPtr r = reader(encoded(b.get()));
    LDAPControl **got = nullptr;
    ASSERT_EQ(libldap_controls_get(r.get(), &got), 0);
    ControlsPtr owned(got);
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(got[i], nullptr);
        EXPECT_EQ(got[i]->ldctl_oid, oids[i]);
        EXPECT_EQ(std::string(got[i]->ldctl_value.bv_val, got[i]->ldctl_value.bv_len), oids[i]);
        // Compared as a truth value, because TRUE is set as 1 and comes back as FF.
        EXPECT_EQ(got[i]->ldctl_iscritical != 0, i % 2 == 1);
    }
    EXPECT_EQ(got[20], nullptr);
}

namespace {

struct Unbind {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using LdapPtr = std::unique_ptr<LDAP, Unbind>;

// For a single control, as ldap_create_page_control returns it; a whole list goes through
// ControlsFree.
struct ControlFree {
    void operator()(LDAPControl *c) const { ldap_control_free(c); }
};
using ControlPtr = std::unique_ptr<LDAPControl, ControlFree>;

}  // namespace

TEST(PagedResults, CreatesTheControl) {
    // The handle sends no request in this test. It is needed as an argument and as the place where
    // the last error is recorded.
    LdapPtr ld(ldap_init(nullptr, 389));
    ASSERT_NE(ld, nullptr);
    std::string cookie = from_hex("0A 0B 0C");
    // The first search of a series has no cookie, and it may be given as a null pointer or as an
    // empty berval; both encode as 04 00.
    struct berval cb = {3, cookie.data()}, empty = {0, nullptr};
    struct {
        struct berval *cookie;
        int pagesize;
        char critical;
        const char *value;
    } cases[] = {
        {nullptr, 1000, 0, "30 06 02 02 03 E8 04 00"},
        {&empty, 1000, 0, "30 06 02 02 03 E8 04 00"},
        {&cb, 1000, 1, "30 09 02 02 03 E8 04 03 0A 0B 0C"},
        {nullptr, 0, 0, "30 05 02 01 00 04 00"},
    };
    // The value is a SEQUENCE of size and cookie: 1000 is 02 02 03 E8, and with 04 00 that makes
    // six octets, hence 30 06. Size 0 is accepted and becomes 02 01 00.
    for (const auto &c : cases) {
        LDAPControl *raw = reinterpret_cast<LDAPControl *>(0x1);
        ASSERT_EQ(ldap_create_page_control(ld.get(), c.pagesize, c.cookie, c.critical, &raw), 0);
        ControlPtr ctrl(raw);
        EXPECT_STREQ(ctrl->ldctl_oid, "1.2.840.113556.1.4.319");
        EXPECT_EQ(to_hex(ctrl->ldctl_value.bv_val, ctrl->ldctl_value.bv_len), norm_hex(c.value));
        EXPECT_EQ(ctrl->ldctl_iscritical, c.critical);
    }
    LDAPControl *raw = reinterpret_cast<LDAPControl *>(0x1);
    // Without a handle the error can only be returned; with one it is also recorded, as the last
    // check shows.
    EXPECT_EQ(ldap_create_page_control(nullptr, 1000, nullptr, 0, &raw), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_create_page_control(ld.get(), 1000, nullptr, 0, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_PARAM_ERROR);
}

TEST(PagedResults, ParsesTheServersControl) {
    LdapPtr ld(ldap_init(nullptr, 389));
    ASSERT_NE(ld, nullptr);
    std::string more = from_hex("30 0B 02 02 09 C4 04 05 01 02 03 04 05");  // 2500, a cookie
    std::string last = from_hex("30 05 02 01 00 04 00");
    // The cookie's header announces five octets but the value ends there.
    std::string bad = from_hex("30 05 02 01 00 04 05");
    LDAPControl other = control("1.2.840.113556.1.4.1339", nullptr, 0, false);
    LDAPControl paged_more = control(LDAP_CONTROL_PAGEDRESULTS, more.data(), more.size(), false);
    LDAPControl paged_last = control(LDAP_CONTROL_PAGEDRESULTS, last.data(), last.size(), false);
    LDAPControl paged_bad = control(LDAP_CONTROL_PAGEDRESULTS, bad.data(), bad.size(), false);
    LDAPControl paged_none = control(LDAP_CONTROL_PAGEDRESULTS, nullptr, 0, false);
    // This OID is the paged-results OID with one more digit, so comparing only a prefix would
    // wrongly match it.
    LDAPControl similar = control("1.2.840.113556.1.4.3190", more.data(), more.size(), false);

    int count = -1;
    struct berval *cookie = nullptr;
    // The first matching control wins: paged_more gives 2500, where paged_last would give 0.
    LDAPControl *second[] = {&other, &similar, &paged_more, &paged_last, nullptr};
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, nullptr);  // leave an error behind
    ASSERT_EQ(ldap_parse_page_control(ld.get(), second, &count, &cookie), 0);
    EXPECT_EQ(count, 2500);
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(to_hex(cookie->bv_val, cookie->bv_len), "01 02 03 04 05");
    // The cookie is a separate allocation that the caller releases with ber_bvfree.
    ber_bvfree(cookie);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), 0) << "success is recorded too";

    LDAPControl *done[] = {&paged_last, nullptr};
    ASSERT_EQ(ldap_parse_page_control(ld.get(), done, &count, &cookie), 0);
    EXPECT_EQ(count, 0);
    // On the last page the cookie is present with length 0, which tells the client to stop asking.
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(cookie->bv_len, 0u);
    ber_bvfree(cookie);

    // The first list is where a prefix match would show up, since the similar control carries a
    // value that decodes.
    struct {
        const char *name;
        std::vector<LDAPControl *> list;
    } failures[] = {
        {"no paged-results control", {&other, &similar}},
        {"empty list", {}},
        {"a value that does not decode", {&paged_bad}},
        {"no value", {&paged_none}},
    };
    for (auto &f : failures) {
        f.list.push_back(nullptr);
        // The cookie is neither read nor freed after a failure, so the marker may stay in it.
        cookie = reinterpret_cast<struct berval *>(0x1);
        EXPECT_EQ(ldap_parse_page_control(ld.get(), f.list.data(), &count, &cookie),
                  LDAP_PARAM_ERROR)
            << f.name;
        EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_PARAM_ERROR) << f.name;
    }
    // One argument is null at a time, with the others valid, so each check is reached on its own.
    EXPECT_EQ(ldap_parse_page_control(nullptr, second, &count, &cookie), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_page_control(ld.get(), nullptr, &count, &cookie), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_page_control(ld.get(), second, nullptr, &cookie), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_page_control(ld.get(), second, &count, nullptr), LDAP_PARAM_ERROR);
}
