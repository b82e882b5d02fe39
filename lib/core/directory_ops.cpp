// The writes and lookups that the account operations share: one request
// on a connection of the context realm and its result, and the DN of the
// object that a filter or a principal name finds.
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "accounts.h"
#include "context.h"
#include "error.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"
#include "request_step.h"
#include "servers.h"

namespace keb {
namespace {

// A session step on a non-blocking context answers EWOULDBLOCK: the account
// operations wait for its descriptors and go on, as a blocking one would.
int settle(keb_ctx_t *ctx, keb_attrs_t *s, int rc) {
    while (rc == EWOULDBLOCK) {
        int r = -1, w = -1;
        keb_attrs_nonblocking_get_fds(ctx, &r, &w);
        struct pollfd fds[2];
        nfds_t n = 0;
        if (r >= 0) fds[n++] = {r, POLLIN, 0};
        if (w >= 0) fds[n++] = {w, POLLOUT, 0};
        if (n > 0) {
            struct timeval tv = directory_timeout(ctx);
            int ready = poll_until(fds, n, Deadline::after_ms(int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000));
            if (ready == 0) return record_internal(ctx, ETIMEDOUT);
        }
        rc = keb_attrs_find_continue(ctx, s);
    }
    return rc;
}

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

int finish_lookup(keb_ctx_t *ctx, keb_attrs_t *s, int rc, std::string &dn) {
    ScopeExit free_session([&] { if (s) keb_attrs_free(s); });
    rc = settle(ctx, s, rc);
    if (rc != 0) return rc;
    if ((rc = current_dn(ctx, s, dn)) != 0) return record_internal(ctx, rc);
    // The rest of the result is read, so that nothing of it stays queued on
    // the shared connection.
    int more;
    do more = settle(ctx, s, keb_attrs_find_continue(ctx, s));
    while (more == 0);
    return 0;
}

}  // namespace

int find_dn(keb_ctx_t *ctx, const std::string &filter, std::string &dn) {
    static const char *attrs[] = {"distinguishedName", nullptr};
    keb_attrs_t *s = nullptr;
    int rc = keb_attrs_find(ctx, attrs, filter.c_str(), &s);
    if (rc != 0 && rc != EWOULDBLOCK) return rc;
    return finish_lookup(ctx, s, rc, dn);
}

int principal_dn(keb_ctx_t *ctx, const char *principal, std::string &dn) {
    static const char *attrs[] = {"distinguishedName", nullptr};
    keb_attrs_t *s = nullptr;
    int rc = keb_attrs_get(ctx, principal, attrs, &s);
    if (rc != 0 && rc != EWOULDBLOCK) return rc;
    return finish_lookup(ctx, s, rc, dn);
}

int directory_request(keb_ctx_t *ctx, int response_tag, const RequestSender &send, int *ldap_code) {
    // The caller waits for the result here, also on a non-blocking context.
    // One connection only: a request whose response was lost with its
    // connection may have been carried out, and an AddRequest sent again
    // would then report the object it made as already there.
    const RequestKind kind{nullptr, [&](LDAP *ld, struct timeval *, int *msgid) { return send(ld, msgid); },
                           {}, true};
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
        [&](LDAP *ld, int *msgid) { return ldap_add_ext(ld, dn.c_str(), mods.get(), nullptr, nullptr, msgid); },
        ldap_code ? ldap_code : &ignored);
}

int modify_object(keb_ctx_t *ctx, const std::string &dn, ModList &mods, int *ldap_code) {
    int ignored = 0;
    return directory_request(
        ctx, LDAP_RES_MODIFY,
        [&](LDAP *ld, int *msgid) { return ldap_modify_ext(ld, dn.c_str(), mods.get(), nullptr, nullptr, msgid); },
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
