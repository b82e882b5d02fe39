// The directory request step that the search session, the modify session
// and the single requests of the account operations share.
#include "request_step.h"

#include <cerrno>

#include "context.h"
#include "error.h"
#include "keb_internal/owners.h"
#include "servers.h"

namespace keb {
namespace {

bool lost_connection(int ldap_code) {
    return ldap_code == LDAP_CONNECT_ERROR || ldap_code == LDAP_SERVER_DOWN;
}

int64_t ms_of(const struct timeval &tv) { return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000; }

}  // namespace

bool RequestStep::usable() const { return ld && connection_alive(ld, ld_serial); }

void RequestStep::abandon() {
    if (outstanding && usable()) ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    outstanding = false;
    phase_ = Phase::kIdle;
}

void RequestStep::drop(keb_ctx_t *ctx) {
    // Only a connection that is still the list's is closed through it.
    if (usable()) libkeb_ldap_unbind_ld(ctx, ld);
    ld = nullptr;
    ld_serial = 0;
    outstanding = false;
    phase_ = Phase::kIdle;
}

struct timeval RequestStep::wait_left(const RequestBudget &budget) const {
    struct timeval tv = budget.timeout;
    int ms = budget.until.poll_ms();
    if (int64_t(ms) < ms_of(tv)) {
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    // A zero wait is a look at what has arrived; the LDAP client takes that
    // as the shortest wait it accepts.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

int RequestStep::time_out(keb_ctx_t *ctx) {
    // The server may still answer; the connection goes with the request, so
    // that nobody reads that answer as the response to a later request.
    drop(ctx);
    ldap_code = LDAP_TIMEOUT;
    return record_internal(ctx, ETIMEDOUT);
}

int RequestStep::next(keb_ctx_t *ctx, const RequestKind &kind, RequestBudget &budget, int *tag,
                      LdapMessagePtr &res) {
    *tag = 0;
    res.reset();
    for (;;) {
        if (phase_ == Phase::kIdle) return record_internal(ctx, ENOENT);
        if (budget.started && budget.until.expired()) return time_out(ctx);
        budget.started = true;
        if (phase_ == Phase::kConnect) {
            LDAP *got = nullptr;
            if (int rc = bound_connection(ctx, kind.realm, got)) {
                ldap_code = LDAP_CONNECT_ERROR;
                return rc;
            }
            ld = got;
            ld_serial = connection_serial(got);
            phase_ = Phase::kSend;
            continue;
        }
        // A connection that another user dropped or replaced is lost to this
        // request as well.
        bool lost = !usable();
        if (!lost) {
            struct timeval tv = wait_left(budget);
            int rc;
            if (phase_ == Phase::kSend) {
                // The request is pushed as far as the socket takes it; the
                // rest goes out in ldap_result, within the wait, so that a
                // server that stops reading cannot hold a blocking caller for
                // ever.
                ldap_nonblocking(ld, 1);
                rc = kind.send(ld, &tv, &msgid);
                ldap_nonblocking(ld, ctx->nonblocking);
                ldap_code = rc;
                if (rc == LDAP_TIMEOUT) return time_out(ctx);
                if (rc == LDAP_SUCCESS || rc == LDAP_BUSY) {
                    outstanding = true;
                    phase_ = Phase::kRead;
                    continue;
                }
                if (!lost_connection(rc)) return record_ldap_code(ctx, rc);
            } else {
                if (kind.always_wait) ldap_nonblocking(ld, 0);
                int got = ldap_result(ld, msgid, 0, &tv, res.out());
                if (kind.always_wait) ldap_nonblocking(ld, ctx->nonblocking);
                if (got == LDAP_BUSY) return EWOULDBLOCK;
                if (got > 0) {
                    *tag = got;
                    return 0;
                }
                res.reset();
                if (got == 0) return time_out(ctx);
                rc = ldap_get_lderrno(ld, nullptr, nullptr);
                ldap_code = rc > 0 ? rc : LDAP_SOCKET_ERROR;
                if (!lost_connection(rc)) {
                    outstanding = false;
                    phase_ = Phase::kIdle;
                    return record_ldap_connection(ctx, ld);
                }
            }
            budget.last_failure = rc;
        }
        drop(ctx);
        // Expired tickets are one way to lose a connection: the next bind
        // gets new ones when the context asks for that.
        if (ctx->flags & KEB_FLAG_REINIT_CREDS) libkeb_cred_reinitialize(ctx, nullptr, 1);
        if (kind.restarted) kind.restarted();
        if (++budget.lost >= budget.connections) {
            ldap_code = budget.last_failure;
            return record_ldap_code(ctx, budget.last_failure);
        }
        phase_ = Phase::kConnect;
    }
}

int record_response(keb_ctx_t *ctx, LDAP *ld, LdapMessagePtr &res, int *ldap_code) {
    int ignored = 0;
    if (!ldap_code) ldap_code = &ignored;
    int code = 0;
    char *text = nullptr;
    int prc = ldap_parse_result(ld, res.release(), &code, nullptr, &text, nullptr, nullptr, 1);
    UniqueMalloc<char> owned(text);
    if (prc != LDAP_SUCCESS) {
        *ldap_code = prc;
        return record_ldap_connection(ctx, ld);
    }
    *ldap_code = code;
    return code ? record_ldap_result(ctx, code, text) : 0;
}

}  // namespace keb
