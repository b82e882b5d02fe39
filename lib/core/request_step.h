// One directory request on a connection of the context's server list, as the
// search session, the modify session and the single requests of the account
// operations run it: connect, send, wait within the caller's time, read each
// response, and bind again when the connection breaks.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>

#include "keb/keb.h"
#include "keb/ldap.h"
#include "keb_internal/clock.h"
#include "keb_internal/keb_owners.h"

namespace keb {

// What one call of a request's user may spend: its time, and the
// connections it may bind when one breaks. A call that has done something
// ends at the deadline; its first step always runs, so that a zero time-out
// still looks at what has arrived.
struct RequestBudget {
    explicit RequestBudget(const struct timeval &timeout, int connections)
        : until(Deadline::after_ms(int64_t(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000)),
          timeout(timeout),
          connections(connections) {}

    Deadline until;
    struct timeval timeout;  // the longest single wait
    int connections;
    bool started = false;
    int lost = 0;                           // connections lost in this call
    int last_failure = LDAP_CONNECT_ERROR;  // the LDAP code of the last loss
};

// How one kind of request goes out.
struct RequestKind {
    // Whose connection: a realm, or nullptr for the context realm.
    const char *realm = nullptr;
    // Sends the request on ld; wait bounds its connect (a first request on
    // a connection) and goes out as its time limit. Returns the LDAP
    // client's code (LDAP_BUSY: part of it waits for ldap_result) and the
    // message id.
    std::function<int(LDAP *ld, struct timeval *wait, int *msgid)> send;
    // Called when the connection was lost and the request starts again on a
    // new one (a paged search forgets its cookie).
    std::function<void()> restarted;
    // Waits even on a non-blocking context.
    bool always_wait = false;
};

// The connection a request holds and where the request stands. The
// connection belongs to the context's list; the step only remembers it, with
// its serial, so that a connection another user dropped or replaced is
// noticed.
class RequestStep {
public:
    LDAP *ld = nullptr;
    uint64_t ld_serial = 0;
    int msgid = 0;
    bool outstanding = false;  // sent, and its last response not read
    // The LDAP code behind the last failure of next(): the send's, the
    // wait's (LDAP_TIMEOUT), the connection's; LDAP_CONNECT_ERROR without a
    // connection.
    int ldap_code = 0;

    // Starts a request: the next call of next() takes a connection first.
    void begin() { phase_ = Phase::kConnect; }
    // Sends the request again on the connection in use (the next page).
    void send_again() { phase_ = Phase::kSend; }
    // The last response has been read: the request has ended.
    void answered() {
        outstanding = false;
        phase_ = Phase::kIdle;
    }
    // Ends the request without waiting for the rest (abandoned when the
    // connection is still the one it went out on).
    void abandon();
    // Ends the request and drops its connection from the context's list.
    void drop(keb_ctx_t *ctx);
    bool running() const { return phase_ != Phase::kIdle; }
    bool usable() const;

    // Runs the request on until its next response arrives. Returns 0 with
    // the response in *tag and res; EWOULDBLOCK on a non-blocking context
    // that would wait (call again when keb_attrs_nonblocking_get_fds's
    // descriptors are ready); otherwise a recorded failure. A failure to
    // take a connection or to send leaves the request where it was, so that
    // a later call tries again; every other failure ends it (running()
    // false): ETIMEDOUT when budget.until passed or a wait ran out (the
    // connection is dropped with it, so nothing more of it is waited for),
    // the last loss's code when budget.connections connections broke.
    int next(keb_ctx_t *ctx, const RequestKind &kind, RequestBudget &budget, int *tag,
             LdapMessagePtr &res);

private:
    enum class Phase { kIdle, kConnect, kSend, kRead };
    struct timeval wait_left(const RequestBudget &budget) const;
    int time_out(keb_ctx_t *ctx);

    Phase phase_ = Phase::kIdle;
};

// Takes apart a response that carries an LDAPResult (res is freed). Returns
// 0 when the server's code is 0, else the recorded mapped code; *ldap_code
// (when given) receives the server's code or the LDAP client's.
int record_response(keb_ctx_t *ctx, LDAP *ld, LdapMessagePtr &res, int *ldap_code = nullptr);

}  // namespace keb
