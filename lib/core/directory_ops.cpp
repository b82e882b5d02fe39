// The writes and lookups that the account operations share: one request
// on a connection of the context realm and its result, and the DN of the
// object that a filter or a principal name finds.
#include <cerrno>
#include <cstring>
#include <new>

#include "accounts.h"
#include "context.h"
#include "error.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"
#include "request_step.h"
#include "search.h"
#include "servers.h"

namespace keb {
namespace {

// The first distinguishedName value of the session's current entry.
int current_dn(keb_ctx_t *ctx, keb_attrs_t *s, std::string &dn) {
    char **vals = nullptr;
    int count = 0;
    int rc = keb_vals_get_string(s, "distinguishedName", &vals, &count);
    if (rc != 0 && rc != EAGAIN) return rc;
    bool found = count > 0 && vals[0] && *vals[0];
    if (found) dn = vals[0];
    keb_vals_free_string(vals, count);
    return found ? 0 : ENOENT;
}

// The DN of the session's first entry. The session waits even on a
// non-blocking context: the account operations go on as a blocking one
// would.
int finish_lookup(keb_ctx_t *ctx, KebAttrsPtr s, std::string &dn) {
    if (int rc = current_dn(ctx, s.get(), dn)) return record_internal(ctx, rc);
    // The rest of the result is read, so that nothing of it stays queued on
    // the shared connection.
    while (attrs_find_continue(ctx, s.get()) == 0) {
    }
    return 0;
}

const char *const kDnOnly[] = {"distinguishedName", nullptr};

}  // namespace

int find_dn(keb_ctx_t *ctx, const std::string &filter, std::string &dn) {
    keb_attrs_t *s = nullptr;
    if (int rc = attrs_find(ctx, kDnOnly, filter.c_str(), true, &s)) return rc;
    return finish_lookup(ctx, KebAttrsPtr(s), dn);
}

int principal_dn(keb_ctx_t *ctx, const char *principal, std::string &dn) {
    keb_attrs_t *s = nullptr;
    if (int rc = attrs_get(ctx, principal, kDnOnly, true, &s)) return rc;
    return finish_lookup(ctx, KebAttrsPtr(s), dn);
}

int directory_request(keb_ctx_t *ctx, int response_tag, const RequestSender &send, int *ldap_code) {
    // The caller waits for the result here, also on a non-blocking context.
    // One connection only: a request whose response was lost with its
    // connection may have been carried out, and an AddRequest sent again
    // would then report the object it made as already there.
    const RequestKind kind{
        nullptr, [&](LDAP *ld, struct timeval *, int *msgid) { return send(ld, msgid); }, {}, true};
    RequestBudget budget(directory_timeout(ctx), 1);
    RequestStep step;
    step.begin();
    int tag = 0;
    LdapMessagePtr res;
    if (int rc = step.next(ctx, kind, budget, &tag, res)) {
        *ldap_code = step.ldap_code;
        return rc;
    }
    step.answered();
    if (tag != response_tag) {
        *ldap_code = ldap_get_lderrno(step.ld, nullptr, nullptr);
        if (*ldap_code <= 0) *ldap_code = LDAP_SOCKET_ERROR;
        return record_ldap_connection(ctx, step.ld);
    }
    return record_response(ctx, step.ld, res, ldap_code);
}

int add_object(keb_ctx_t *ctx, const std::string &dn, ModList &mods, int *ldap_code) {
    int ignored = 0;
    return directory_request(
        ctx, LDAP_RES_ADD,
        [&](LDAP *ld, int *msgid) {
            return ldap_add_ext(ld, dn.c_str(), mods.get(), nullptr, nullptr, msgid);
        },
        ldap_code ? ldap_code : &ignored);
}

int modify_object(keb_ctx_t *ctx, const std::string &dn, ModList &mods, int *ldap_code) {
    int ignored = 0;
    return directory_request(
        ctx, LDAP_RES_MODIFY,
        [&](LDAP *ld, int *msgid) {
            return ldap_modify_ext(ld, dn.c_str(), mods.get(), nullptr, nullptr, msgid);
        },
        ldap_code ? ldap_code : &ignored);
}

int set_attribute(keb_ctx_t *ctx, const std::string &dn, int op, const std::string &type,
                  const std::vector<std::string> &values) {
    ModList mods;
    mods.add(op, type, values);
    int code = 0;
    modify_object(ctx, dn, mods, &code);
    return code;
}

}  // namespace keb
