// What a directory server's byte stream reaches on a connection: the
// response reader (ldap_result over the socket, message framing, the
// receive list and its bounds) and the response parsers over each message it
// hands out (results, bind credentials, referrals, entries, values, response
// controls, the paged-results control). The first input octet picks the
// path: even, the stream arrives on the socket as a plain connection reads
// it; odd, it is the plaintext of the sealed layer, cut into wrap tokens at
// the lengths the next octets give, as after gss_unwrap.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keb/ldap.h"
#include "ldap_private.h"

namespace {

// The ids a client would be waiting for: a search, a bind, a modification.
constexpr int kIds[] = {1, 2, 3};

void parse_entry(LDAP *ld, LDAPMessage *m) {
    char *dn = ldap_get_dn(ld, m);
    free(dn);
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld, m, &ber); a; a = ldap_next_attribute(ld, m, ber)) {
        struct berval **vals = ldap_get_values_len(ld, m, a);
        ldap_value_free_len(vals);
        char **text = ldap_get_values(ld, m, a);
        ldap_value_free(text);
        free(a);
    }
    ber_free(ber, 0);
    char **ranged = ldap_get_values(ld, m, "member");
    ldap_value_free(ranged);
}

// Takes one handed-out message apart and frees it.
void parse(LDAP *ld, LDAPMessage *m, int tag) {
    switch (tag) {
    case LDAP_RES_SEARCH_ENTRY:
        parse_entry(ld, m);
        ldap_msgfree(m);
        return;
    case LDAP_RES_SEARCH_REFERENCE: {
        char **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        ldap_parse_reference(ld, m, &refs, &ctrls, 1);
        ber_memvfree(reinterpret_cast<void **>(refs));
        ldap_controls_free(ctrls);
        return;
    }
    case LDAP_RES_BIND: {
        struct berval *creds = nullptr;
        ldap_parse_sasl_bind_result(ld, m, &creds, 1);
        ber_bvfree(creds);
        return;
    }
    default: {
        int code = 0;
        char *matched = nullptr, *text = nullptr, **refs = nullptr;
        LDAPControl **ctrls = nullptr;
        ldap_parse_result(ld, m, &code, &matched, &text, &refs, &ctrls, 1);
        free(matched);
        free(text);
        ber_memvfree(reinterpret_cast<void **>(refs));
        if (ctrls) {
            int count = 0;
            struct berval *cookie = nullptr;
            if (ldap_parse_page_control(ld, ctrls, &count, &cookie) == LDAP_SUCCESS)
                ber_bvfree(cookie);
            ldap_controls_free(ctrls);
        }
        return;
    }
    }
}

void expect(LDAP *ld) {
    constexpr size_t n = sizeof kIds / sizeof kIds[0];
    ld->ld_pending = static_cast<int32_t *>(realloc(ld->ld_pending, sizeof kIds));
    if (!ld->ld_pending) abort();
    for (size_t i = 0; i < n; ++i) ld->ld_pending[i] = kIds[i];
    ld->ld_pending_count = ld->ld_pending_cap = n;
}

void drain(LDAP *ld) {
    for (int round = 0; round < 64; ++round) {
        bool any = false;
        for (int id : kIds) {
            struct timeval tv = {0, 1000};
            LDAPMessage *m = nullptr;
            int tag = ldap_result(ld, id, 0, &tv, &m);
            if (tag > 0 && m) {
                parse(ld, m, tag);
                any = true;
            } else if (m) {
                abort();  // a message handed out with a result that says none
            }
        }
        if (!any) return;
    }
}

void plain(const uint8_t *data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    int sndbuf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(sv[0], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        off += size_t(n);
    }
    close(sv[0]);  // the server is done: what is left reads as its close
    LDAP *ld = ldap_init("127.0.0.1", 389);
    if (!ld) {
        close(sv[1]);
        return;
    }
    ld->ld_sock.fd = sv[1];
    expect(ld);
    drain(ld);
    ldap_unbind(ld);
}

void sealed(const uint8_t *data, size_t size) {
    LDAP *ld = ldap_init("127.0.0.1", 389);
    if (!ld) return;
    expect(ld);
    size_t off = 0;
    while (off < size) {
        size_t n = data[off++] + 1u;
        if (n > size - off) n = size - off;
        int found = 0;
        int rc = keb::ldap::stream_feed(ld, data + off, n, 1, &found);
        off += n;
        if (rc != LDAP_SUCCESS) break;
    }
    // What the stream produced is handed out by ldap_result from the
    // receive list (the handle has no socket to read more from).
    drain(ld);
    ldap_unbind(ld);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 256 * 1024) return 0;
    if (data[0] & 1)
        sealed(data + 1, size - 1);
    else
        plain(data + 1, size - 1);
    return 0;
}
