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
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) return ber;
    const char *vals[] = {"cn", "uidNumber", "memberOf", nullptr};
    struct berval cookie = {6, const_cast<char *>("cookie")};
    *rc = ber_printf(ber.get(), "{it{seb{v}O}}", 7, ber_tag_t(0x63), "dc=keb,dc=test", 2, 1, vals, &cookie);
    return ber;
}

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
    const std::string &want = request_octets();
    BerPtr ber(ber_alloc_t(LBER_USE_DER));
    ASSERT_TRUE(ber);
    const char *vals[] = {"cn", "uidNumber", "memberOf", nullptr};
    struct berval cookie = {6, const_cast<char *>("cookie")};
    int rc = p([&] {
        return ber_printf(ber.get(), "{it{seb{v}O}}", 7, ber_tag_t(0x63), "dc=keb,dc=test", 2, 1, vals, &cookie);
    });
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
    struct berval *sentinel = reinterpret_cast<struct berval *>(&rc);
    struct berval *bv = sentinel;
    rc = p([&] { return ber_flatten(ber.get(), &bv); });
    if (p.coped(rc == 0)) {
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
    BerPtr ber(p([&] { return ber_init(&bv); }));
    if (!p.made(ber.get())) return;
    ber_len_t len;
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
    EXPECT_GE(ber_printf(ber.get(), "{sss[v][v][v]}", "dn", "octets", "value", two, other, one), 0);
    return encoded(ber.get());
}

void ber_scanf_case(Probe &p) {
    static const std::string input = scanf_input();
    BerPtr ber = reader(input);
    ASSERT_TRUE(ber);
    char *a = nullptr;
    struct berval o = {0, nullptr};
    struct berval *O = nullptr;
    char **v = nullptr;
    struct berval **V = nullptr;
    struct berval *W = nullptr;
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
        EXPECT_EQ(W[1].bv_val, nullptr);
        free(a);
        free(o.bv_val);
        ber_bvfree(O);
        ber_memvfree(reinterpret_cast<void **>(v));
        ber_bvecfree(V);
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

struct LdapFree {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using LdapPtr = std::unique_ptr<LDAP, LdapFree>;

void ldap_init_case(Probe &p) {
    LdapPtr ld(p([] { return ldap_init("127.0.0.1 localhost  127.0.0.2", 389); }));
    if (!p.made(ld.get())) return;
    EXPECT_TRUE(libldap_is_valid(ld.get()));
}

// ------------------------------------------------------- through a handle

// A scripted peer and a handle to it, torn down in the order that lets the
// script end: the handle's close first, then the listener.
class Peer {
public:
    explicit Peer(ScriptServer::Script script) : srv_(std::move(script)), ld_(loopback_handle(srv_)) {}
    ~Peer() {
        ld_.reset();
        srv_.stop_accepting();
    }
    LDAP *ld() { return ld_.get(); }

    // A peer that answers each request read with reply(msgid), until the
    // client closes.
    static ScriptServer::Script answering(std::function<Bytes(int32_t)> reply) {
        return [reply](Conn &c) {
            Request r;
            while (c.try_read_request(r)) c.send(reply(r.msgid));
        };
    }

private:
    ScriptServer srv_;
    UniqueLdap ld_;
};

Bytes entry_and_done(int32_t id) {
    return cat({ldap_message(id, ldap_entry_op("CN=alice,CN=Users,DC=keb,DC=test",
                                               {{"cn", {"alice"}},
                                                {"memberOf", {"CN=a,DC=keb,DC=test", "CN=b,DC=keb,DC=test"}},
                                                {"uidNumber", {"10001"}}})),
                ldap_message(id, ldap_result_op(0x65, 0, "", "done"))});
}

int search(LDAP *ld, int *id) {
    const char *attrs[] = {"cn", "memberOf", "uidNumber", nullptr};
    struct timeval tv = {5, 0};
    return ldap_search_ext(ld, "DC=keb,DC=test", LDAP_SCOPE_SUBTREE, kFilter, const_cast<char **>(attrs), 0,
                           nullptr, nullptr, &tv, 0, id);
}

void result_case(Probe &p) {
    Peer peer(Peer::answering(entry_and_done));
    int id = 0;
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
        EXPECT_EQ(tag, -1);
        EXPECT_EQ(ldap_get_lderrno(peer.ld(), nullptr, nullptr), LDAP_NO_MEMORY);
    }
}

// One received entry, and what a case does with it.
void with_entry(Probe &p, void (*use)(Probe &, LDAP *, LDAPMessage *)) {
    Peer peer(Peer::answering(entry_and_done));
    int id = 0;
    ASSERT_EQ(search(peer.ld(), &id), 0);
    LDAPMessage *m = nullptr;
    struct timeval tv = {5, 0};
    ASSERT_EQ(ldap_result(peer.ld(), id, 0, &tv, &m), LDAP_RES_SEARCH_ENTRY);
    use(p, peer.ld(), m);
    ldap_msgfree(m);
}

void attributes_case(Probe &p) {
    with_entry(p, [](Probe &p, LDAP *ld, LDAPMessage *m) {
        // The whole walk is the call: each step may be the failing one.
        // The names are kept in room made beforehand (the walk itself must
        // be all the call allocates).
        std::vector<char *> names;
        names.reserve(8);
        bool complete = p([&] {
            BerElement *ber = nullptr;
            char *a = ldap_first_attribute(ld, m, &ber);
            if (!a) return false;
            for (; a && names.size() < 8; a = ldap_next_attribute(ld, m, ber)) names.push_back(a);
            ber_free(ber, 0);
            return names.size() == 3;
        });
        std::vector<std::string> got(names.begin(), names.end());
        for (char *n : names) free(n);
        if (p.coped(complete)) {
            EXPECT_EQ(got, (std::vector<std::string>{"cn", "memberOf", "uidNumber"}));
        }
    });
}

const Case kCases[] = {
    {"ber_printf", ber_printf_case},
    {"ber_flatten", ber_flatten_case},
    {"ber_init", ber_init_case},
    {"ber_bvdup", ber_bvdup_case},
    {"ber_scanf", ber_scanf_case},
    {"ldap_init", ldap_init_case},
    {"ldap_result", result_case},
    {"ldap_first_next_attribute", attributes_case},
};

class LdapOutOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(LdapOutOfMemory, EveryFailingAllocationIsReported) { keb::test::alloc::run_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Calls, LdapOutOfMemory, ::testing::ValuesIn(kCases), keb::test::alloc::case_name);

}  // namespace
