// Whole request PDUs built with the request encoders' format strings, for
// the byte-exact and cross-check tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ber_util.h"
#include "keb/ldap.h"

namespace keb::test {

// Builds LDAP request messages in memory, one function per operation. Each opens the outer
// SEQUENCE with the message id, then the operation under its application tag, lets an optional
// callback append controls where the operation can carry them, and closes what is open. Format
// strings leave sequences open from one call to the next, so the calls must run in this order and
// their braces must balance across the whole function. A failed step skips the later ones, and the
// result is then the text "encoding failed" instead of a PDU.
struct Attr {
    std::string name;
    std::vector<std::string> values;
};
struct Change {
    int op;  // 0 add, 1 delete, 2 replace
    Attr attr;
};

// NULL-terminated char* views of strings that outlive them.
inline std::vector<char *> cstrs(const std::vector<std::string> &v) {
    std::vector<char *> out;
    for (const auto &s : v) out.push_back(const_cast<char *>(s.c_str()));
    // The "v" format finds the end of the array by this null, so an empty list still yields a
    // valid array of one entry.
    out.push_back(nullptr);
    return out;
}

// Request controls are written by this callback (nothing when empty).
using ControlWriter = std::function<int(BerElement *)>;

inline std::string add_pdu(int id, const std::string &dn, const std::vector<Attr> &attrs,
                           const ControlWriter &controls = {}) {
    BerPtr b = der_element();
    // The tag given to "t" replaces the SEQUENCE tag of the next brace: 0x68 is 0x60 (application,
    // constructed) plus 8, the add request.
    bool ok = ber_printf(b.get(), "{it{s{", id, ber_tag_t(0x68), dn.c_str()) != -1;
    for (const auto &a : attrs) {
        auto v = cstrs(a.values);
        ok = ok && ber_printf(b.get(), "{s[v]N}", a.name.c_str(), v.data()) != -1;
    }
    ok = ok && ber_printf(b.get(), "N}N}") != -1;
    // Controls follow the operation inside the message, so this runs after the operation is closed
    // and before the outer SEQUENCE is.
    ok = ok && (!controls || controls(b.get()) == 0);
    ok = ok && ber_printf(b.get(), "N}") != -1;
    return ok ? encoded(b.get()) : std::string("encoding failed");
}

inline std::string modify_pdu(int id, const std::string &dn, const std::vector<Change> &changes,
                              const ControlWriter &controls = {}) {
    BerPtr b = der_element();
    bool ok = ber_printf(b.get(), "{it{s{", id, ber_tag_t(0x66), dn.c_str()) != -1;
    for (const auto &c : changes) {
        auto v = cstrs(c.attr.values);
        // Each change is a SEQUENCE of the enumerated op and a nested attribute; with no values
        // the SET is written empty.
        ok = ok && ber_printf(b.get(), "{e{s[v]N}N}", c.op, c.attr.name.c_str(), v.data()) != -1;
    }
    ok = ok && ber_printf(b.get(), "N}N}") != -1;
    ok = ok && (!controls || controls(b.get()) == 0);
    ok = ok && ber_printf(b.get(), "N}") != -1;
    return ok ? encoded(b.get()) : std::string("encoding failed");
}

inline std::string delete_pdu(int id, const std::string &dn, const ControlWriter &controls = {}) {
    BerPtr b = der_element();
    // A delete request is the bare DN, so the tag is primitive (0x40 + 10 = 0x4A) and lands on the
    // string, with no inner brace to close.
    bool ok = ber_printf(b.get(), "{its", id, ber_tag_t(0x4A), dn.c_str()) != -1;
    ok = ok && (!controls || controls(b.get()) == 0);
    ok = ok && ber_printf(b.get(), "N}") != -1;
    return ok ? encoded(b.get()) : std::string("encoding failed");
}

struct Search {
    std::string base;
    int scope = 2;
    std::function<int(BerElement *)> filter;  // writes the Filter, 0 on success
    std::vector<std::string> attrs;           // empty: all attributes
    int sizelimit = 0;
    int timelimit = 0;
    int attrsonly = 0;
    ControlWriter controls;
};

inline std::string search_pdu(int id, const Search &s) {
    BerPtr b = der_element();
    bool ok = ber_printf(b.get(), "{it{seeiib", id, ber_tag_t(0x63), s.base.c_str(), s.scope, 0,
                         s.sizelimit, s.timelimit, s.attrsonly) != -1;
    // Unlike the controls, the filter is called without a test for empty, so it must be set. It
    // writes into the still open operation and must leave the nesting as it found it.
    ok = ok && s.filter(b.get()) == 0;
    auto attrs = cstrs(s.attrs);
    ok = ok && ber_printf(b.get(), "{v}N}", s.attrs.empty() ? nullptr : attrs.data()) != -1;
    ok = ok && (!s.controls || s.controls(b.get()) == 0);
    ok = ok && ber_printf(b.get(), "N}") != -1;
    return ok ? encoded(b.get()) : std::string("encoding failed");
}

// cred NULL: a SaslCredentials without credentials.
inline std::string bind_pdu(int id, const std::string &dn, const std::string &mech,
                            const std::string *cred) {
    BerPtr b = der_element();
    // The explicit length lets credentials contain zero bytes.
    struct berval cb = {ber_len_t(cred ? cred->size() : 0),
                        const_cast<char *>(cred ? cred->data() : "")};
    // An empty string still passes a berval of length 0, which differs from the null pointer
    // passed when cred is null.
    int rc = ber_printf(b.get(), "{it{ist{sON}N}}", id, ber_tag_t(0x60), 3, dn.c_str(),
                        ber_tag_t(0xA3), mech.c_str(), cred ? &cb : nullptr);
    return rc != -1 ? encoded(b.get()) : std::string("encoding failed");
}
inline std::string bind_pdu(int id, const std::string &dn, const std::string &mech,
                            const std::string &cred) {
    return bind_pdu(id, dn, mech, &cred);
}

}  // namespace keb::test
