// Internal interface between the LDAP client's layers. The C functions of
// keb/ldap.h take whole-second budgets as the callers hand them over; inside,
// every wait runs against one monotonic deadline so that the steps of one
// call share its budget exactly.
#pragma once

#include <cerrno>
#include <optional>

#include "keb/ldap.h"
#include "keb_internal/boundary.h"
#include "keb_internal/clock.h"
#include "keb_internal/keb_owners.h"

namespace keb::ldap {

// The code of a BER call that failed. The BER layer has no codes of its own,
// but the allocation that made it fail leaves errno ENOMEM: in an entry
// point that cleared errno first, that is LDAP_NO_MEMORY, and anything else
// is `otherwise` (the data's fault).
inline int ber_failure(int otherwise) { return errno == ENOMEM ? LDAP_NO_MEMORY : otherwise; }

// The one place a handle's last error is recorded, as ldap_get_lderrno
// reports it: code, a copy of text (NULL: the code's default text) and,
// when given, a copy of the matched DN a server's result named (NULL: none).
// A failure of our own names no DN, so by default the recorded one stays.
// Either text may be the handle's own. Returns code. Never throws; a copy
// that cannot be made is recorded as NULL.
int record_error(LDAP *ld, int code, const char *text = nullptr,
                 std::optional<const char *> matched = std::nullopt);

// The boundary of an entry point that holds a valid handle: what escapes
// body is returned as LDAP_NO_MEMORY (out of memory) or on_error, and
// recorded on the handle.
template <typename F>
int guard(LDAP *ld, int on_error, F &&body) noexcept {
    bool threw = true;
    int rc = keb::guard_with(LDAP_NO_MEMORY, on_error, [&] {
        int r = body();
        threw = false;
        return r;
    });
    if (threw) record_error(ld, rc);
    return rc;
}

// The same for an entry point that hands out a pointer: NULL, errno ENOMEM
// or EIO, and LDAP_NO_MEMORY or on_error recorded on the handle.
template <typename T, typename F>
T *guard_ptr(LDAP *ld, int on_error, F &&body) noexcept {
    bool threw = true;
    T *p = keb::guard_errno<T *>(nullptr, [&] {
        T *r = body();
        threw = false;
        return r;
    });
    if (threw) {
        int saved = errno;
        record_error(ld, saved == ENOMEM ? LDAP_NO_MEMORY : on_error);
        errno = saved;
    }
    return p;
}

// Deadline for a whole-second budget (NULL: none); the inverse writes back
// what is left, rounded up so that a step that finished in time never leaves
// a budget of 0 behind (0 means "ran out").
Deadline deadline_from_seconds(const int *seconds);
void seconds_from_deadline(const Deadline &d, int *seconds);

int socket_connect(struct ldapsocket *sock, int nonblocking, const char *host, int port,
                   const Deadline &deadline);
int socket_send(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped,
                const Deadline &deadline);
int socket_recv(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped,
                const Deadline &deadline, unsigned max);

// A message of the handle's queues (or one being read), released with its
// buffer and element; unlike ldap_msgfree it does not decode anything first.
using MessagePtr = CHandle<LDAPMessage, libldap_message_free>;

// The wire buffer of an encoded request: its octets, or GSS frames of at
// most max_token octets each under a security layer. Throws bad_alloc.
int frame_request(ldapbuffer *buf, gss_ctx_id_t gss_ctx, unsigned char layer, BerElement *ber,
                  uint32_t max_token);

// Connection handle.
int32_t next_msgid(LDAP *ld);
int connect_until(LDAP *ld, const Deadline &deadline);

// Message queues. message_send takes ber over whatever the result; the
// deadline bounds the connect and, on a blocking handle, the push.
int message_send(LDAP *ld, int msgid, int wrapped, BerPtr ber, const Deadline &deadline);
int message_send_list(LDAP *ld, const Deadline &deadline);
int message_recv(LDAP *ld, int msgid, int wrapped, const Deadline &deadline, LDAPMessage **msg);
// Adds unwrapped octets to the handle's stream and every message they
// complete to the receive list (as libldap_message_add_wrapped_to_recvlist
// after its unwrap).
int stream_feed(LDAP *ld, const unsigned char *octets, size_t n, int msgid, int *found);
// ldap_result with a deadline instead of a timeval.
int result_until(LDAP *ld, int msgid, const Deadline &deadline, LDAPMessage **res);
// Budget of a caller's timeval; the inverse writes back what is left.
Deadline deadline_from_timeval(const struct timeval *tv);
void timeval_from_deadline(const Deadline &d, bool timed_out, struct timeval *tv);

// Responses that are not the last of their request.
// The protocol operation tags of responses (RFC 4511): anything else a
// server sends in a message's place is a decoding error.
inline bool is_response_tag(ber_tag_t tag) {
    switch (tag) {
    case LDAP_RES_BIND:
    case LDAP_RES_SEARCH_ENTRY:
    case LDAP_RES_SEARCH_RESULT:
    case LDAP_RES_MODIFY:
    case LDAP_RES_ADD:
    case LDAP_RES_DELETE:
    case 0x6D /* ModifyDNResponse */:
    case 0x6F /* CompareResponse */:
    case LDAP_RES_SEARCH_REFERENCE:
    case LDAP_RES_EXTENDED:
    case LDAP_RES_INTERMEDIATE:
        return true;
    default:
        return false;
    }
}

inline bool is_intermediate_response(ber_tag_t tag) {
    return tag == LDAP_RES_SEARCH_ENTRY || tag == LDAP_RES_SEARCH_REFERENCE ||
           tag == LDAP_RES_INTERMEDIATE;
}

}  // namespace keb::ldap
