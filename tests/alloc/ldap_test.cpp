// The LDAP client when memory runs out: the BER encoder and decoder, filters,
// controls, and requests and responses through a handle to the scripted
// peer. BER calls fail with -1 (LBER_DEFAULT, NULL), the ldap_ calls with
// LDAP_NO_MEMORY.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ber_util.h"
#include "failure_table.h"
#include "keb/ldap.h"
#include "ldap_script_server.h"

using namespace keb::test;
using keb::test::alloc::Case;
using keb::test::alloc::Probe;

namespace {

// ------------------------------------------------------------------- BER

BerPtr encode_request(int *rc) {
    // Callers run this outside the probe, so none of its allocations count towards the one made to
    // fail.
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    // rc stays untouched on this path. Both callers start it at -1, so their check for rc >= 0
    // catches a missing element too.
    if (!ber) return ber;
    // The "v" format walks the array until its null entry, so the terminator has to stay last.
    const char *vals[] = {"cn", "uidNumber", "memberOf", nullptr};
    struct berval cookie = {6, const_cast<char *>("cookie")};
    *rc = ber_printf(ber.get(), "{it{seb{v}O}}", 7, ber_tag_t(0x63), "dc=keb,dc=test", 2, 1, vals,
                     &cookie);
    return ber;
}

// The expected bytes come from the same encoder with no allocation failing. A comparison with them
// shows that a run which coped lost nothing, not that the encoding itself is right. The
// function-local static encodes once, on first use, and later runs share the result.
const std::string &request_octets() {
    static const std::string octets = [] {
        int rc = -1;
        BerPtr ber = encode_request(&rc);
        EXPECT_GE(rc, 0);
        return encoded(ber.get());
    }();
    return octets;
}

void ber_printf_case(Probe &p) {
    // Fetched before the probe is armed: the first use encodes the request, and those allocations
    // would otherwise be counted as part of the call.
    const std::string &want = request_octets();
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    ASSERT_TRUE(ber);
    const char *vals[] = {"cn", "uidNumber", "memberOf", nullptr};
    struct berval cookie = {6, const_cast<char *>("cookie")};
    // The arguments follow the format in order: 7 for "i", 0x63 as the tag that "t" puts on the
    // inner "{", the DN for "s", 2 for "e", 1 for "b", the list for "v" and the cookie for "O".
    // The casts matter because variadic arguments are not converted to the width the callee reads.
    int rc = p([&] {
        return ber_printf(ber.get(), "{it{seb{v}O}}", 7, ber_tag_t(0x63), "dc=keb,dc=test", 2, 1,
                          vals, &cookie);
    });
    // -1 says nothing about the cause, so coped() checks that a failure happened only with a
    // failing allocation reached, and the else branch pins the value.
    if (p.coped(rc >= 0)) {
        EXPECT_EQ(encoded(ber.get()), want);
    } else {
        EXPECT_EQ(rc, -1);
    }
}

void ber_flatten_case(Probe &p) {
    int rc = -1;
    BerPtr ber = encode_request(&rc);
    ASSERT_GE(rc, 0);
    // The address of rc serves as a recognisable non-null value. After a failure bv must still
    // equal it, which a null start value could not tell apart from a call that cleared the output.
    // Assigning rc below does not change its address.
    struct berval *sentinel = reinterpret_cast<struct berval *>(&rc);
    struct berval *bv = sentinel;
    rc = p([&] { return ber_flatten(ber.get(), &bv); });
    if (p.coped(rc == 0)) {
        // The probe has disarmed by the time it returns, so encoding the expected octets here,
        // should this be their first use, is not disturbed.
        EXPECT_EQ(std::string(bv->bv_val, bv->bv_len), request_octets());
        ber_bvfree(bv);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(bv, sentinel) << "*bvp must stay untouched";
    }
}

void ber_init_case(Probe &p) {
    const std::string &octets = request_octets();
    struct berval bv = {ber_len_t(octets.size()), const_cast<char *>(octets.data())};
    // The BerPtr takes the returned pointer after the probe has disarmed, and releases the element
    // on both the early return and the normal end.
    BerPtr ber(p([&] { return ber_init(&bv); }));
    // With no errno passed, made() accepts a plain null once the failing allocation was reached.
    if (!p.made(ber.get())) return;
    ber_len_t len;
    // 0x30 is the universal SEQUENCE tag (0x10) with the constructed bit (0x20), the outermost "{"
    // of the encoded request.
    EXPECT_EQ(ber_peek_tag(ber.get(), &len), ber_tag_t(0x30));
}

void ber_bvdup_case(Probe &p) {
    struct berval in = {5, const_cast<char *>("value")};
    struct berval *out = p([&] { return ber_bvdup(&in); });
    if (!p.made(out)) return;
    EXPECT_EQ(std::string(out->bv_val, out->bv_len), "value");
    ber_bvfree(out);
}

// SEQUENCE { "dn", "octets", "value", SET { "a", "b" }, SET { "c", "d" }, SET { "e" } }
std::string scanf_input() {
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    const char *two[] = {"a", "b", nullptr};
    const char *other[] = {"c", "d", nullptr};
    const char *one[] = {"e", nullptr};
    // Each "[v]" wraps one null-terminated list in a SET, giving the decoder three string lists to
    // read back in three different shapes.
    EXPECT_GE(ber_printf(ber.get(), "{sss[v][v][v]}", "dn", "octets", "value", two, other, one), 0);
    return encoded(ber.get());
}

void ber_scanf_case(Probe &p) {
    // Static, so the input is encoded in the first run, before the probe is armed, and the same
    // bytes serve the later runs.
    static const std::string input = scanf_input();
    BerPtr ber = reader(input);
    ASSERT_TRUE(ber);
    // Each output starts out null, so the failure branch can make one check for both an output
    // that was not reached and one that was filled and then taken back.
    char *a = nullptr;
    struct berval o = {0, nullptr};
    struct berval *O = nullptr;
    char **v = nullptr;
    struct berval **V = nullptr;
    struct berval *W = nullptr;
    // The letters take the elements in order: "a" a C string (dn), "o" a berval of the caller's
    // (octets), "O" an allocated berval (value), "v" an array of C strings (a, b), "V" an array of
    // berval pointers (c, d), "W" an array of bervals (e). Each allocates differently, so
    // successive runs stop at different depths of partly filled outputs.
    ber_tag_t tag = p([&] { return ber_scanf(ber.get(), "{aoOvVW}", &a, &o, &O, &v, &V, &W); });
    if (p.coped(tag != LBER_DEFAULT)) {
        EXPECT_STREQ(a, "dn");
        EXPECT_EQ(std::string(o.bv_val, o.bv_len), "octets");
        EXPECT_EQ(std::string(O->bv_val, O->bv_len), "value");
        EXPECT_STREQ(v[0], "a");
        EXPECT_STREQ(v[1], "b");
        EXPECT_EQ(v[2], nullptr);
        EXPECT_EQ(std::string(V[1]->bv_val, V[1]->bv_len), "d");
        EXPECT_EQ(std::string(W[0].bv_val, W[0].bv_len), "e");
        // The array from "W" holds the bervals themselves, so its end is marked by an element with
        // a null bv_val. The freeing loop below relies on that mark.
        EXPECT_EQ(W[1].bv_val, nullptr);
        free(a);
        // o itself lives on the stack; the bytes it points to are what the call allocated.
        free(o.bv_val);
        ber_bvfree(O);
        ber_memvfree(reinterpret_cast<void **>(v));
        ber_bvecfree(V);
        // The strings go first and the array last, because the loop reads the array to find them.
        for (struct berval *w = W; w->bv_val; ++w) free(w->bv_val);
        free(W);
    } else {
        // Whatever it had handed out is freed again: nothing to release.
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(o.bv_val, nullptr);
        EXPECT_EQ(O, nullptr);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(V, nullptr);
        EXPECT_EQ(W, nullptr);
    }
}

// --------------------------------------------------------- filters, controls

constexpr const char *kFilter =
    "(&(objectClass=user)(|(cn=a*b*c)(!(sAMAccountName=\\2a\\28x\\29)))"
    "(memberOf:1.2.840.113556.1.4.1941:=CN=G,DC=keb,DC=test)(uidNumber>=1000)(sn~=k))";

std::string filter_octets(int *rc) {
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    *rc = libldap_filter_put(ber.get(), kFilter);
    return encoded(ber.get());
}

void filter_put_case(Probe &p) {
    // want_rc has to be static like want: the initializer of want sets it in the first run alone,
    // and a plain local would be unset from the second run on.
    static int want_rc;
    static const std::string want = filter_octets(&want_rc);
    ASSERT_EQ(want_rc, 0);
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    ASSERT_TRUE(ber);
    // The filter nests and, or and not around substring, escaped, extensible, ordering and
    // approximate matches, so the failing allocation moves through the different branches of the
    // filter encoder as n grows.
    int rc = p([&] { return libldap_filter_put(ber.get(), kFilter); });
    if (p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        EXPECT_EQ(encoded(ber.get()), want);
    }
}

// Lets a unique_ptr own a handle; unique_ptr does not call the deleter for a null pointer, so a
// failed ldap_init needs no special handling.
struct LdapFree {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using LdapPtr = std::unique_ptr<LDAP, LdapFree>;

// A handle that never connects (the calls below only encode and decode).
LdapPtr offline_handle() { return LdapPtr(ldap_init("127.0.0.1", 9)); }

void ldap_init_case(Probe &p) {
    // The host list has three entries, with two spaces before the last, so splitting it is part of
    // what runs under the probe.
    LdapPtr ld(p([] { return ldap_init("127.0.0.1 localhost  127.0.0.2", 389); }));
    if (!p.made(ld.get())) return;
    EXPECT_TRUE(libldap_is_valid(ld.get()));
}

void create_page_control_case(Probe &p) {
    LdapPtr ld = offline_handle();
    ASSERT_TRUE(ld);
    struct berval cookie = {8, const_cast<char *>("\x01\x02\x03\x04\x05\x06\x07\x08")};
    // Starts as a non-null pointer to something that is no control. The null expected after a
    // failure therefore shows that the call cleared the output, unlike ber_flatten, which must
    // leave its output alone.
    LDAPControl *ctrl = reinterpret_cast<LDAPControl *>(&cookie);
    int rc = p([&] { return ldap_create_page_control(ld.get(), 500, &cookie, 1, &ctrl); });
    if (p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        EXPECT_STREQ(ctrl->ldctl_oid, LDAP_CONTROL_PAGEDRESULTS);
        // The value wraps the cookie together with the page size: a 2-byte sequence header, 4
        // bytes for the integer 500 and 10 for the 8-byte cookie with its header make 16 in the
        // shortest encoding.
        EXPECT_GT(ctrl->ldctl_value.bv_len, 8u);
        ldap_control_free(ctrl);
    } else {
        EXPECT_EQ(ctrl, nullptr);
    }
}

// The controls of a response: 0xA0 { paged results {size 42, cookie "next"},
// another control without value }.
std::string response_controls() {
    // The control's value is BER of its own, carried as an octet string, so it is encoded first
    // and its finished bytes are handed to the outer message.
    BerPtr value(ber_alloc_t(LBER_USE_DER));
    EXPECT_GE(ber_printf(value.get(), "{io}", 42, "next", ber_len_t(4)), 0);
    std::string v = encoded(value.get());
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    // "t" puts 0xA0 on the outer "{". The first inner sequence has OID, criticality and value; the
    // second has an OID alone, so the decoder also meets a control whose optional parts are
    // absent.
    EXPECT_GE(ber_printf(ber.get(), "t{{sbo}{s}}", ber_tag_t(0xA0), LDAP_CONTROL_PAGEDRESULTS, 1,
                         v.data(), ber_len_t(v.size()), "1.2.3.4"),
              0);
    return encoded(ber.get());
}

void controls_get_case(Probe &p) {
    static const std::string octets = response_controls();
    BerPtr ber = reader(octets);
    ASSERT_TRUE(ber);
    // The address of the probe is a non-null start value, so the null checked after a failure must
    // have been written by the call.
    LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(&p);
    int rc = p([&] { return libldap_controls_get(ber.get(), &ctrls); });
    if (p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        ASSERT_NE(ctrls, nullptr);
        EXPECT_STREQ(ctrls[0]->ldctl_oid, LDAP_CONTROL_PAGEDRESULTS);
        EXPECT_STREQ(ctrls[1]->ldctl_oid, "1.2.3.4");
        EXPECT_EQ(ctrls[2], nullptr);
        ldap_controls_free(ctrls);
    } else {
        EXPECT_EQ(ctrls, nullptr);
    }
}

void parse_page_control_case(Probe &p) {
    static const std::string octets = response_controls();
    BerPtr ber = reader(octets);
    LDAPControl **ctrls = nullptr;
    // Decoding the list is preparation here and runs disarmed; extracting size and cookie from it
    // is the call under test.
    ASSERT_EQ(libldap_controls_get(ber.get(), &ctrls), 0);
    LdapPtr ld = offline_handle();
    int count = -1;
    struct berval *cookie = nullptr;
    int rc = p([&] { return ldap_parse_page_control(ld.get(), ctrls, &count, &cookie); });
    if (p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        EXPECT_EQ(count, 42);
        EXPECT_EQ(std::string(cookie->bv_val, cookie->bv_len), "next");
        ber_bvfree(cookie);
    }
    // The list belongs to this case whatever the parse returned, so it is freed after both
    // outcomes.
    ldap_controls_free(ctrls);
}

// ------------------------------------------------------- through a handle

// A scripted peer and a handle to it, torn down in the order that lets the
// script end: the handle's close first, then the listener.
class Peer {
public:
    explicit Peer(ScriptServer::Script script)
        : srv_(std::move(script)), ld_(loopback_handle(srv_)) {}
    ~Peer() {
        // Closing the handle ends the client's side of the connection, which makes
        // try_read_request return false and lets the script's loop finish.
        ld_.reset();
        srv_.stop_accepting();
    }
    LDAP *ld() { return ld_.get(); }

    // A peer that answers each request read with reply(msgid), until the
    // client closes.
    static ScriptServer::Script answering(std::function<Bytes(int32_t)> reply) {
        // reply is captured by value because the script outlives this function and its parameter.
        return [reply](Conn &c) {
            Request r;
            while (c.try_read_request(r)) c.send(reply(r.msgid));
        };
    }

private:
    // Members are initialised in declaration order, so srv_ has to stand before ld_: the handle is
    // made from a server that already exists.
    ScriptServer srv_;
    UniqueLdap ld_;
};

Bytes entry_and_done(int32_t id) {
    // Both messages carry the id of the request, and go out in one send: first the entry, then the
    // search result (0x65) that ends the operation.
    return cat({ldap_message(
                    id, ldap_entry_op("CN=alice,CN=Users,DC=keb,DC=test",
                                      {{"cn", {"alice"}},
                                       {"memberOf", {"CN=a,DC=keb,DC=test", "CN=b,DC=keb,DC=test"}},
                                       {"uidNumber", {"10001"}}})),
                ldap_message(id, ldap_result_op(0x65, 0, "", "done"))});
}

// The arguments are built on the stack, so a probe around this helper counts the allocations of
// ldap_search_ext and nothing of the helper's own.
int search(LDAP *ld, int *id) {
    const char *attrs[] = {"cn", "memberOf", "uidNumber", nullptr};
    struct timeval tv = {5, 0};
    return ldap_search_ext(ld, "DC=keb,DC=test", LDAP_SCOPE_SUBTREE, kFilter,
                           const_cast<char **>(attrs), 0, nullptr, nullptr, &tv, 0, id);
}

void search_ext_case(Probe &p) {
    Peer peer(Peer::answering(entry_and_done));
    ASSERT_TRUE(peer.ld());
    int id = 0;
    int rc = p([&] { return search(peer.ld(), &id); });
    if (!p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        // The handle must survive the failure and record the same code that the call returned.
        EXPECT_EQ(ldap_get_lderrno(peer.ld(), nullptr, nullptr), LDAP_NO_MEMORY);
        return;
    }
    LDAPMessage *m = nullptr;
    struct timeval tv = {5, 0};
    // Reading the entry, disarmed, shows that the request reached the peer in a form it could read
    // and that id matches the answer.
    ASSERT_EQ(ldap_result(peer.ld(), id, 0, &tv, &m), LDAP_RES_SEARCH_ENTRY);
    ldap_msgfree(m);
}

void result_case(Probe &p) {
    Peer peer(Peer::answering(entry_and_done));
    int id = 0;
    // The search is sent disarmed, leaving receipt and decoding of the answer as the call under
    // test.
    ASSERT_EQ(search(peer.ld(), &id), 0);
    LDAPMessage *m = nullptr;
    struct timeval tv = {5, 0};
    int tag = p([&] { return ldap_result(peer.ld(), id, 0, &tv, &m); });
    if (p.coped(tag == LDAP_RES_SEARCH_ENTRY)) {
        char *dn = ldap_get_dn(peer.ld(), m);
        EXPECT_STREQ(dn, "CN=alice,CN=Users,DC=keb,DC=test");
        free(dn);
        ldap_msgfree(m);
    } else {
        // ldap_result also has 0, for a timeout. Exhausted memory must not be reported as that, so
        // the value is checked exactly.
        EXPECT_EQ(tag, -1);
        EXPECT_EQ(ldap_get_lderrno(peer.ld(), nullptr, nullptr), LDAP_NO_MEMORY);
    }
}

// One received entry, and what a case does with it.
void with_entry(Probe &p, void (*use)(Probe &, LDAP *, LDAPMessage *)) {
    // Connecting, searching and receiving all run disarmed, so the probe inside use sees the
    // accessor alone. The message stays owned here: use may read it but must not free it. As use
    // is a plain function pointer, the lambdas passed in cannot capture, which is why the probe is
    // handed on as an argument.
    Peer peer(Peer::answering(entry_and_done));
    int id = 0;
    ASSERT_EQ(search(peer.ld(), &id), 0);
    LDAPMessage *m = nullptr;
    struct timeval tv = {5, 0};
    ASSERT_EQ(ldap_result(peer.ld(), id, 0, &tv, &m), LDAP_RES_SEARCH_ENTRY);
    use(p, peer.ld(), m);
    ldap_msgfree(m);
}

void get_values_case(Probe &p) {
    with_entry(p, [](Probe &p, LDAP *ld, LDAPMessage *m) {
        char **v = p([&] { return ldap_get_values(ld, m, "memberOf"); });
        if (!p.made(v)) {
            // A null from the accessor could also mean that the entry lacks the attribute, so the
            // handle's error code has to name the cause.
            EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_NO_MEMORY);
            return;
        }
        EXPECT_EQ(ldap_count_values(v), 2);
        EXPECT_STREQ(v[1], "CN=b,DC=keb,DC=test");
        ldap_value_free(v);
    });
}

void get_values_len_case(Probe &p) {
    with_entry(p, [](Probe &p, LDAP *ld, LDAPMessage *m) {
        // The berval form returns values with their lengths, and has its own release function,
        // ldap_value_free_len.
        struct berval **v = p([&] { return ldap_get_values_len(ld, m, "uidNumber"); });
        if (!p.made(v)) {
            EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_NO_MEMORY);
            return;
        }
        EXPECT_EQ(std::string(v[0]->bv_val, v[0]->bv_len), "10001");
        ldap_value_free_len(v);
    });
}

void get_dn_case(Probe &p) {
    with_entry(p, [](Probe &p, LDAP *ld, LDAPMessage *m) {
        char *dn = p([&] { return ldap_get_dn(ld, m); });
        if (!p.made(dn)) {
            EXPECT_EQ(ldap_get_lderrno(ld, nullptr, nullptr), LDAP_NO_MEMORY);
            return;
        }
        EXPECT_STREQ(dn, "CN=alice,CN=Users,DC=keb,DC=test");
        free(dn);
    });
}

void attributes_case(Probe &p) {
    with_entry(p, [](Probe &p, LDAP *ld, LDAPMessage *m) {
        // The whole walk is the call: each step may be the failing one.
        // The names are kept in room made beforehand (the walk itself must
        // be all the call allocates).
        std::vector<char *> names;
        names.reserve(8);
        // A null name ends the walk whether the attributes ran out or an allocation failed. The
        // count tells the two apart: three names mean a complete walk, fewer mean it was cut
        // short.
        bool complete = p([&] {
            BerElement *ber = nullptr;
            char *a = ldap_first_attribute(ld, m, &ber);
            if (!a) return false;
            // The bound of 8 matches the reserved room. Beyond it push_back would allocate, and
            // that allocation would be counted as the library's.
            for (; a && names.size() < 8; a = ldap_next_attribute(ld, m, ber)) names.push_back(a);
            // The 0 keeps the underlying buffer, which belongs to the message that with_entry
            // frees later.
            ber_free(ber, 0);
            return names.size() == 3;
        });
        // Copied after disarming, so the library's strings can be freed before the comparison,
        // including the names gathered by a walk that was cut short.
        std::vector<std::string> got(names.begin(), names.end());
        for (char *n : names) free(n);
        if (p.coped(complete)) {
            EXPECT_EQ(got, (std::vector<std::string>{"cn", "memberOf", "uidNumber"}));
        }
    });
}

void parse_result_case(Probe &p) {
    Peer peer(Peer::answering([](int32_t id) {
        // 0x67 is the modify response: application class and constructed (0x60) with number 7.
        return ldap_message(
            id, ldap_result_op(0x67, LDAP_INSUFFICIENT_ACCESS, "DC=keb,DC=test", "no rights"));
    }));
    LDAPMod mod = {LDAP_MOD_REPLACE, const_cast<char *>("gecos"), {}};
    const char *vals[] = {"Alice", nullptr};
    // The values sit in a union, which the braces above leave empty; without LDAP_MOD_BVALUES in
    // the operation, mod_values is the member that is read.
    mod.mod_values = const_cast<char **>(vals);
    LDAPMod *mods[] = {&mod, nullptr};
    int id = 0;
    ASSERT_EQ(
        ldap_modify_ext(peer.ld(), "CN=alice,CN=Users,DC=keb,DC=test", mods, nullptr, nullptr, &id),
        0);
    LDAPMessage *m = nullptr;
    struct timeval tv = {5, 0};
    ASSERT_EQ(ldap_result(peer.ld(), id, 0, &tv, &m), LDAP_RES_MODIFY);
    int code = -1;
    char *matched = nullptr, *text = nullptr;
    int rc = p([&] {
        // The final 1 tells the call to free the message, so the case does not free m after either
        // outcome, and a failure path that kept it would show up as a leak.
        return ldap_parse_result(peer.ld(), m, &code, &matched, &text, nullptr, nullptr, 1);
    });
    if (p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        // rc tells whether parsing worked, while code is what the peer answered, here a refusal
        // that was parsed successfully.
        EXPECT_EQ(code, LDAP_INSUFFICIENT_ACCESS);
        EXPECT_STREQ(matched, "DC=keb,DC=test");
        EXPECT_STREQ(text, "no rights");
    }
    // Freed on both paths: the pointers start null, and free accepts null if the call failed
    // before setting them.
    free(matched);
    free(text);
}

void add_ext_case(Probe &p) {
    Peer peer(
        Peer::answering([](int32_t id) { return ldap_message(id, ldap_result_op(0x69, 0)); }));
    const char *classes[] = {"top", "group", nullptr};
    const char *gid[] = {"20000", nullptr};
    LDAPMod m1 = {LDAP_MOD_ADD, const_cast<char *>("objectClass"), {}};
    m1.mod_values = const_cast<char **>(classes);
    LDAPMod m2 = {LDAP_MOD_ADD, const_cast<char *>("gidNumber"), {}};
    m2.mod_values = const_cast<char **>(gid);
    LDAPMod *mods[] = {&m1, &m2, nullptr};
    int id = 0;
    int rc = p([&] {
        return ldap_add_ext(peer.ld(), "CN=staff,CN=Users,DC=keb,DC=test", mods, nullptr, nullptr,
                            &id);
    });
    if (!p.succeeded(rc, 0, LDAP_NO_MEMORY)) return;
    LDAPMessage *m = nullptr;
    struct timeval tv = {5, 0};
    // Receiving the response confirms that a request which coped with a failed allocation was
    // still complete enough for the peer to answer.
    EXPECT_EQ(ldap_result(peer.ld(), id, 0, &tv, &m), LDAP_RES_ADD);
    ldap_msgfree(m);
}

// A request whose response the case does not read: only sending it is the
// call. A peer that reads whatever comes and answers nothing.
ScriptServer::Script reading_only() {
    return [](Conn &c) {
        Request r;
        // The loop drops each request and ends when the handle is closed. It keeps reading so that
        // the client's send finds a live peer.
        while (c.try_read_request(r)) {
        }
    };
}

void modify_ext_case(Probe &p) {
    Peer peer(reading_only());
    struct berval v1 = {3, const_cast<char *>("\x01\x02\x03")};
    struct berval *bvals[] = {&v1, nullptr};
    // The LDAP_MOD_BVALUES flag selects the berval member of the union, which carries lengths and
    // so suits binary data. The second modification lacks the flag and takes C strings, so both
    // ways of encoding values run in one request.
    LDAPMod m1 = {LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, const_cast<char *>("objectSid"), {}};
    m1.mod_bvalues = bvals;
    const char *shells[] = {"/bin/zsh", nullptr};
    LDAPMod m2 = {LDAP_MOD_ADD, const_cast<char *>("loginShell"), {}};
    m2.mod_values = const_cast<char **>(shells);
    LDAPMod *mods[] = {&m1, &m2, nullptr};
    int id = 0;
    int rc = p([&] {
        return ldap_modify_ext(peer.ld(), "CN=alice,CN=Users,DC=keb,DC=test", mods, nullptr,
                               nullptr, &id);
    });
    if (!p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        EXPECT_EQ(ldap_get_lderrno(peer.ld(), nullptr, nullptr), LDAP_NO_MEMORY);
    }
}

void delete_ext_case(Probe &p) {
    Peer peer(reading_only());
    int id = 0;
    int rc = p([&] {
        return ldap_delete_ext(peer.ld(), "CN=alice,CN=Users,DC=keb,DC=test", nullptr, nullptr,
                               &id);
    });
    if (!p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        EXPECT_EQ(ldap_get_lderrno(peer.ld(), nullptr, nullptr), LDAP_NO_MEMORY);
    }
}

void sasl_bind_case(Probe &p) {
    Peer peer(reading_only());
    struct berval cred = {6, const_cast<char *>("token!")};
    int id = 0;
    // This is the asynchronous bind: it sends the request and hands back an id, so the placeholder
    // credentials need not be accepted by anyone.
    int rc = p(
        [&] { return ldap_sasl_bind(peer.ld(), nullptr, "GSSAPI", &cred, nullptr, nullptr, &id); });
    if (!p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        EXPECT_EQ(ldap_get_lderrno(peer.ld(), nullptr, nullptr), LDAP_NO_MEMORY);
    }
}

void parse_reference_case(Probe &p) {
    Peer peer(Peer::answering([](int32_t id) {
        // 0x73 is a search result reference (0x60 with number 19) holding two URLs; the search
        // result with the same id follows it.
        return cat(
            {ldap_message(id, ber_tlv(0x73, cat({ber_str("ldap://dc2.keb.test/DC=keb,DC=test"),
                                                 ber_str("ldap://dc3.keb.test/DC=keb,DC=test")}))),
             ldap_message(id, ldap_result_op(0x65, 0))});
    }));
    int id = 0;
    ASSERT_EQ(search(peer.ld(), &id), 0);
    LDAPMessage *m = nullptr;
    struct timeval tv = {5, 0};
    ASSERT_EQ(ldap_result(peer.ld(), id, 0, &tv, &m), LDAP_RES_SEARCH_REFERENCE);
    char **refs = nullptr;
    // As with ldap_parse_result, the final 1 gives the message to the call, so nothing here frees
    // it.
    int rc = p([&] { return ldap_parse_reference(peer.ld(), m, &refs, nullptr, 1); });
    if (p.succeeded(rc, 0, LDAP_NO_MEMORY)) {
        ASSERT_NE(refs, nullptr);
        // Checking the second URL shows that the list was read past its first element.
        EXPECT_STREQ(refs[1], "ldap://dc3.keb.test/DC=keb,DC=test");
    } else {
        EXPECT_EQ(refs, nullptr);
    }
    ber_memvfree(reinterpret_cast<void **>(refs));
}

// The names become the last part of the test names through case_name, so they must be unique and
// consist of letters, digits and underscores.
const Case kCases[] = {
    {"ber_printf", ber_printf_case},
    {"ber_flatten", ber_flatten_case},
    {"ber_init", ber_init_case},
    {"ber_bvdup", ber_bvdup_case},
    {"ber_scanf", ber_scanf_case},
    {"libldap_filter_put", filter_put_case},
    {"ldap_init", ldap_init_case},
    {"ldap_create_page_control", create_page_control_case},
    {"libldap_controls_get", controls_get_case},
    {"ldap_parse_page_control", parse_page_control_case},
    {"ldap_search_ext", search_ext_case},
    {"ldap_result", result_case},
    {"ldap_get_values", get_values_case},
    {"ldap_get_values_len", get_values_len_case},
    {"ldap_get_dn", get_dn_case},
    {"ldap_first_next_attribute", attributes_case},
    {"ldap_parse_result", parse_result_case},
    {"ldap_add_ext", add_ext_case},
    {"ldap_modify_ext", modify_ext_case},
    {"ldap_delete_ext", delete_ext_case},
    {"ldap_sasl_bind", sasl_bind_case},
    {"ldap_parse_reference", parse_reference_case},
};

class LdapOutOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(LdapOutOfMemory, EveryFailingAllocationIsReported) {
    // A call with three allocations runs four times: n = 1, 2 and 3 each hit a failure, and n = 4
    // finishes without reaching one and ends the loop. Each case must therefore set up fresh state
    // whenever it is run.
    keb::test::alloc::run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calls, LdapOutOfMemory, ::testing::ValuesIn(kCases),
                         keb::test::alloc::case_name);

}  // namespace
