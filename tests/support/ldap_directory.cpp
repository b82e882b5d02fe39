/*
 * Gives tests a small synchronous layer over the asynchronous LDAP calls: kinit_admin() and
 * bound_handle() prepare a session, and the rest searches or changes entries on it. Every
 * operation starts a request, gets its message id and waits in wait_result(), which copes with a
 * handle that reports LDAP_BUSY by polling its descriptors. Changes go through change_result(),
 * while searches go through paged_search(), on which search_all() and all_member_values() are
 * built. The functions that return an int give an LDAP result code, with LDAP_SUCCESS for success.
 */
#include "ldap_directory.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "domain.h"

namespace keb::test {
namespace {

constexpr int kPageSize = 1000;
constexpr int kWaitSeconds = 120;
constexpr size_t kPipelineWindow = 250;

std::string lower(std::string s) {
    for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// ldap_result for id, polling the handle's descriptors while it says 51.
int wait_result(LDAP *ld, int id, LDAPMessage **m, PagedStats *stats) {
    for (;;) {
        struct timeval tv = {kWaitSeconds, 0};
        int rc = ldap_result(ld, id, 0, &tv, m);
        // Any other value is final for the caller: a message tag, 0 for a time-out or -1 for an
        // error.
        if (rc != LDAP_BUSY) return rc;
        int r = -1, w = -1;
        ldap_nonblocking_get_fds(ld, &r, &w);
        struct pollfd p[2];
        nfds_t n = 0;
        // The handle says which directions it waits for, and a descriptor left at -1 is not
        // polled. The array is filled from the front, so p[0] may be the write side.
        if (r >= 0) p[n++] = {r, POLLIN, 0};
        if (w >= 0) p[n++] = {w, POLLOUT, 0};
        if (n == 0) return LDAP_BUSY;  // nothing to wait on: a fault in the handle
        // A poll that runs out of time or fails gives 0, the same value as an ldap_result
        // time-out, and result_failure() turns it into LDAP_TIMEOUT. The limit of 120 seconds
        // starts anew on each round.
        if (poll(p, n, kWaitSeconds * 1000) <= 0) return 0;
        if (stats) ++stats->waits;
    }
}

// The code that a failed ldap_result left: 85 for a time-out.
int result_failure(LDAP *ld, int rc) {
    if (rc == 0) return LDAP_TIMEOUT;
    int code = ldap_get_lderrno(ld, nullptr, nullptr);
    // A message with an unexpected tag may leave no error in the handle; the fallback keeps such a
    // case from being returned as 0, which would read as success.
    return code ? code : LDAP_DECODING_ERROR;
}

// Waits for the one response of a change and returns its result code.
int change_result(LDAP *ld, int rc, int id, int expected_tag) {
    // LDAP_BUSY from the sending call is no failure here: the request has its id, and
    // wait_result() drives the handle until the response arrives.
    if (rc != LDAP_SUCCESS && rc != LDAP_BUSY) return rc;
    LDAPMessage *m = nullptr;
    rc = wait_result(ld, id, &m, nullptr);
    if (rc != expected_tag) {
        if (m) ldap_msgfree(m);
        return result_failure(ld, rc);
    }
    int code = -1;
    // The final 1 makes the call free m, so no ldap_msgfree follows. A parse failure takes
    // precedence over the server's code.
    int prc = ldap_parse_result(ld, m, &code, nullptr, nullptr, nullptr, nullptr, 1);
    return prc ? prc : code;
}

// LDAPMod records over the caller's strings, which must outlive the holder.
struct ModsHolder {
    std::vector<LDAPMod> mods;
    std::vector<std::vector<char *>> texts;
    std::vector<std::vector<struct berval>> bvs;
    std::vector<std::vector<struct berval *>> bvps;
    std::vector<LDAPMod *> ptrs;

    // Builds the null-terminated arrays the C API wants: one LDAPMod per attribute, with text
    // values as C strings and binary values as bervals whose length lets them contain NUL bytes.
    // op is applied to all of them.
    ModsHolder(const TextAttrs &text, const TextAttrs &binary, int op) {
        mods.reserve(text.size() + binary.size());
        texts.reserve(text.size());
        bvs.reserve(binary.size());
        bvps.reserve(binary.size());
        for (const auto &[name, vals] : text) {
            texts.emplace_back();
            for (const auto &v : vals) texts.back().push_back(const_cast<char *>(v.c_str()));
            texts.back().push_back(nullptr);
            LDAPMod m = {op, const_cast<char *>(name.c_str()), {texts.back().data()}};
            mods.push_back(m);
        }
        for (const auto &[name, vals] : binary) {
            bvs.emplace_back();
            bvps.emplace_back();
            for (const auto &v : vals)
                bvs.back().push_back({ber_len_t(v.size()), const_cast<char *>(v.data())});
            // Addresses are taken only after the inner vector is full, because push_back could
            // move its elements; the same holds for ptrs, which is filled once mods is complete.
            for (auto &b : bvs.back()) bvps.back().push_back(&b);
            bvps.back().push_back(nullptr);
            LDAPMod m = {op | LDAP_MOD_BVALUES, const_cast<char *>(name.c_str()), {nullptr}};
            m.mod_bvalues = bvps.back().data();
            mods.push_back(m);
        }
        for (auto &m : mods) ptrs.push_back(&m);
        ptrs.push_back(nullptr);
    }
};

}  // namespace

std::vector<std::string> DirEntry::values(const std::string &name) const {
    // read_entry() stores the names in lower case, so the lookup is lowered too and any spelling
    // matches. A missing attribute gives an empty list.
    auto it = attrs.find(lower(name));
    return it == attrs.end() ? std::vector<std::string>{} : it->second;
}

// Returns the name of the credentials cache, for example FILE:/tmp/keb-x.cc for the tag x, or an
// empty string on failure. Callers using the same tag share one file.
std::string kinit_admin(const std::string &tag, std::string *err) {
    const Domain &d = Domain::get();
    std::string ccache = "FILE:/tmp/keb-" + tag + ".cc";
    CommandResult r = d.kinit(d.admin_user + "@" + d.realm, d.admin_password, ccache);
    if (r.status != 0) {
        if (err) *err = "kinit failed: " + r.err;
        return "";
    }
    return ccache;
}

// Binds with the default GSSAPI credentials, so a usable ticket has to be in place before the
// call. The caller owns the returned handle and ends it with ldap_unbind.
LDAP *bound_handle(std::string *err, int timeout_seconds) {
    LDAP *ld = ldap_init(Domain::get().dc_host.c_str(), LDAP_PORT);
    if (!ld) {
        if (err) *err = "ldap_init failed";
        return nullptr;
    }
    struct timeval tv = {timeout_seconds, 0};
    int rc = ldap_gsssasl_bind_s(ld, GSS_C_NO_CREDENTIAL, &tv);
    if (rc != LDAP_SUCCESS) {
        char *text = nullptr;
        // The error text is read before ldap_unbind, which destroys the handle that holds it.
        ldap_get_lderrno(ld, nullptr, &text);
        if (err) *err = "bind failed: " + std::to_string(rc) + " " + (text ? text : "");
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

std::vector<std::string> values(LDAP *ld, LDAPMessage *entry, const char *attr) {
    std::vector<std::string> out;
    struct berval **v = ldap_get_values_len(ld, entry, attr);
    // The length is taken from the berval, so binary values with NUL bytes survive. An absent
    // attribute gives a null array and an empty result.
    for (int i = 0; v && v[i]; ++i) out.emplace_back(v[i]->bv_val, v[i]->bv_len);
    ldap_value_free_len(v);
    return out;
}

DirEntry read_entry(LDAP *ld, LDAPMessage *entry) {
    DirEntry e;
    char *dn = ldap_get_dn(ld, entry);
    if (dn) e.dn = dn;
    free(dn);
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, entry, &ber); a;
         a = ldap_next_attribute(ld, entry, ber)) {
        e.attrs[lower(a)] = values(ld, entry, a);
        free(a);
    }
    if (ber) ber_free(ber, 0);
    return e;
}

int paged_search(LDAP *ld, const std::string &base, int scope, const char *filter,
                 const std::vector<std::string> &attrs,
                 const std::function<void(LDAP *, LDAPMessage *)> &on_entry, PagedStats *stats) {
    std::vector<char *> names;
    for (const auto &a : attrs) names.push_back(const_cast<char *>(a.c_str()));
    names.push_back(nullptr);
    struct berval *cookie = nullptr;
    for (;;) {
        LDAPControl *page = nullptr;
        int rc = ldap_create_page_control(ld, kPageSize, cookie, 0, &page);
        // The control holds the encoded cookie by now, so the old one can go; clearing the pointer
        // keeps an early return or the next round from using it again. The first round starts with
        // no cookie.
        ber_bvfree(cookie);
        cookie = nullptr;
        if (rc != LDAP_SUCCESS) return rc;
        LDAPControl *ctrls[] = {page, nullptr};
        int id = 0;
        rc =
            ldap_search_ext(ld, base.c_str(), scope, filter, attrs.empty() ? nullptr : names.data(),
                            0, ctrls, nullptr, nullptr, 0, &id);
        ldap_control_free(page);
        if (rc != LDAP_SUCCESS && rc != LDAP_BUSY) return rc;
        if (stats) ++stats->pages;
        for (;;) {
            LDAPMessage *m = nullptr;
            rc = wait_result(ld, id, &m, stats);
            if (rc == LDAP_RES_SEARCH_ENTRY) {
                // The message is freed as soon as the callback returns, so on_entry must copy what
                // it wants to keep. Entries already passed on are not taken back if a later page
                // fails.
                on_entry(ld, m);
                ldap_msgfree(m);
                continue;
            }
            if (rc == LDAP_RES_SEARCH_REFERENCE) {
                ldap_msgfree(m);
                continue;
            }
            if (rc != LDAP_RES_SEARCH_RESULT) return result_failure(ld, rc);
            int code = -1;
            LDAPControl **rctrls = nullptr;
            int prc = ldap_parse_result(ld, m, &code, nullptr, nullptr, nullptr, &rctrls, 1);
            if (prc != LDAP_SUCCESS || code != LDAP_SUCCESS) {
                ldap_controls_free(rctrls);
                return prc ? prc : code;
            }
            int count = 0;
            prc = ldap_parse_page_control(ld, rctrls, &count, &cookie);
            ldap_controls_free(rctrls);
            // An empty cookie marks the last page, and a result without a readable page control is
            // treated as one too. With 2500 matches and full pages of 1000, the loop sends three
            // requests and stops after the 500 entries of the third.
            if (prc != LDAP_SUCCESS || !cookie || cookie->bv_len == 0) {
                ber_bvfree(cookie);
                return LDAP_SUCCESS;
            }
            break;
        }
    }
}

std::vector<DirEntry> search_all(LDAP *ld, const std::string &base, int scope, const char *filter,
                                 const std::vector<std::string> &attrs, int *pages, int *waits) {
    std::vector<DirEntry> out;
    PagedStats stats;
    int rc = paged_search(
        ld, base, scope, filter, attrs,
        [&](LDAP *l, LDAPMessage *m) { out.push_back(read_entry(l, m)); }, &stats);
    if (pages) *pages = stats.pages;
    if (waits) *waits = stats.waits;
    // A failed search drops the partial result, so the caller sees an empty list, the same as for
    // no matches; pages and waits are still reported.
    if (rc != LDAP_SUCCESS) out.clear();
    return out;
}

int add_entry(LDAP *ld, const std::string &dn, const TextAttrs &text, const TextAttrs &binary) {
    ModsHolder h(text, binary, LDAP_MOD_ADD);
    int id = 0;
    int rc = ldap_add_ext(ld, dn.c_str(), h.ptrs.data(), nullptr, nullptr, &id);
    return change_result(ld, rc, id, LDAP_RES_ADD);
}

int modify_entry(LDAP *ld, const std::string &dn, LDAPMod **mods) {
    int id = 0;
    int rc = ldap_modify_ext(ld, dn.c_str(), mods, nullptr, nullptr, &id);
    return change_result(ld, rc, id, LDAP_RES_MODIFY);
}

int delete_entry(LDAP *ld, const std::string &dn) {
    int id = 0;
    int rc = ldap_delete_ext(ld, dn.c_str(), nullptr, nullptr, &id);
    return change_result(ld, rc, id, LDAP_RES_DELETE);
}

int add_many_contacts(LDAP *ld, const std::vector<std::string> &dns) {
    const TextAttrs contact = {{"objectClass", {"contact"}}};  // outlives h's pointers
    ModsHolder h(contact, {}, LDAP_MOD_ADD);
    // Sends up to 250 adds before reading any response, which saves a round trip per entry; 600
    // names go out as 250, 250 and 100. All requests share the one set of mods in h. The first
    // failure ends the call, and entries added before it stay.
    for (size_t from = 0; from < dns.size(); from += kPipelineWindow) {
        size_t to = std::min(dns.size(), from + kPipelineWindow);
        std::vector<int> ids;
        for (size_t i = from; i < to; ++i) {
            int id = 0;
            int rc = ldap_add_ext(ld, dns[i].c_str(), h.ptrs.data(), nullptr, nullptr, &id);
            if (rc != LDAP_SUCCESS && rc != LDAP_BUSY) return rc;
            ids.push_back(id);
        }
        for (int id : ids) {
            // The sending status was checked above, so LDAP_SUCCESS is passed just to go on to the
            // wait.
            int code = change_result(ld, LDAP_SUCCESS, id, LDAP_RES_ADD);
            if (code != LDAP_SUCCESS) return code;
        }
    }
    return LDAP_SUCCESS;
}

std::vector<std::string> all_member_values(LDAP *ld, const std::string &dn) {
    std::vector<std::string> out;
    std::string want = "member";
    // A server may return a large member list in slices named by a range option. Each round asks
    // for one slice, and the loop ends when no further one is announced or a search fails, in
    // which case the values gathered so far are returned.
    for (;;) {
        bool more = false;
        std::string next;
        int rc =
            paged_search(ld, dn, LDAP_SCOPE_BASE, nullptr, {want}, [&](LDAP *l, LDAPMessage *m) {
                BerElement *ber = nullptr;
                for (char *a = ldap_first_attribute(l, m, &ber); a;
                     a = ldap_next_attribute(l, m, ber)) {
                    std::string name = a;
                    free(a);
                    std::string lname = lower(name);
                    if (lname == "member") {
                        auto v = values(l, m, name.c_str());
                        out.insert(out.end(), v.begin(), v.end());
                    } else if (lname.rfind("member;range=", 0) == 0) {
                        auto v = values(l, m, name.c_str());
                        out.insert(out.end(), v.begin(), v.end());
                        // The prefix is 13 characters long, so member;range=0-1499 leaves 0-1499
                        // and the next request is member;range=1500-*. An upper bound of * marks
                        // the last slice.
                        std::string bounds = lname.substr(13);
                        size_t dash = bounds.find('-');
                        if (dash != std::string::npos && bounds.substr(dash + 1) != "*") {
                            long high = std::strtol(bounds.c_str() + dash + 1, nullptr, 10);
                            next = "member;range=" + std::to_string(high + 1) + "-*";
                            more = true;
                        }
                    }
                }
                if (ber) ber_free(ber, 0);
            });
        if (rc != LDAP_SUCCESS || !more) return out;
        want = next;
    }
}

// Ignores case, so it orders names consistently with ci_equal(): two names are equal exactly when
// neither is less than the other.
bool ci_less(const std::string &a, const std::string &b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}
bool ci_equal(const std::string &a, const std::string &b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace keb::test
