// The LDAP connection handle: its creation and teardown, options, the
// last-error record with its default texts, message ids, connecting to the
// first host of the handle's list that accepts, and the non-blocking switch.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "keb/ldap.h"
#include "keb_internal/clock.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/secret.h"
#include "ldap_private.h"

namespace keb::ldap {
namespace {

constexpr int32_t kMaxMessageId = 0x7FFFFFFF;
// Given explicitly because the default text for this code would only quote its number.
constexpr const char *kConnectErrorText = "Can't contact LDAP server";

// The successor is read before the message is freed, since the link lives inside the message.
void free_list(LDAPMessage *m) {
    while (m) {
        LDAPMessage *next = m->lm_next;
        libldap_message_free(m);
        m = next;
    }
}

// Only these two characters separate host names. Anything else, a comma for example, stays part of
// the name.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int32_t next_msgid(LDAP *ld) {
    // Ids stay within 1..2^31-1: the protocol's MessageID is that range, and
    // 0 is the id of unsolicited notifications.
    int32_t last = ld->ld_last_msgid;
    // The limit is tested before adding, so the signed addition cannot overflow: 7 gives 8, while
    // 0x7FFFFFFF gives 1.
    int32_t id = (last <= 0 || last >= kMaxMessageId) ? 1 : last + 1;
    ld->ld_last_msgid = id;
    return id;
}

// Does nothing when a socket is already open. Otherwise it tries the hosts in order under one
// deadline shared by all of them, not restarted for each. A host that fails is passed over, but
// running out of memory ends the search at once. Success leaves the last-error record as it was.
int connect_until(LDAP *ld, const Deadline &deadline) {
    if (ld->ld_sock.fd != -1) return LDAP_SUCCESS;
    if (ld->ld_hosts) {
        // The list holds NUL-terminated names and ends with an empty one. For "a\0b\0\0" the
        // pointer stops at a, then at b, then at the closing NUL.
        for (const char *name = ld->ld_hosts; *name; name += std::strlen(name) + 1) {
            int rc = socket_connect(&ld->ld_sock, 1, name, ld->ld_port, deadline);
            if (rc == LDAP_NO_MEMORY) return record_error(ld, rc);
            if (rc != LDAP_SUCCESS) continue;
            char *host = strdup(name);
            if (!host) {
                // Without this the handle would count as connected while ld_host was missing or
                // named an earlier host.
                ldapsocket_close(&ld->ld_sock);
                return record_error(ld, LDAP_NO_MEMORY);
            }
            std::free(ld->ld_host);
            ld->ld_host = host;
            // The handle's setting is carried over to each new socket, so ldap_nonblocking may be
            // called before connecting.
            ld->ld_sock.nonblocking = ld->ld_nonblocking ? 1 : 0;
            return LDAP_SUCCESS;
        }
    }
    // Reached when every host failed and also when the handle has no host list.
    return record_error(ld, LDAP_CONNECT_ERROR, kConnectErrorText);
}

// Returns the code it was given, so callers can record and return in one statement. A null text
// selects the default one. For matched, an empty optional keeps the stored DN, while an optional
// holding null clears it. If a text cannot be copied, null is stored and the code is still
// recorded.
int record_error(LDAP *ld, int code, const char *text, std::optional<const char *> matched) {
    if (!libldap_is_valid(ld)) return code;
    // The texts may be the handle's own: copy them before freeing those.
    char *copy = nullptr;
    if (text)
        copy = strdup(text);
    else
        libldap_get_default_errmsg(code, &copy);
    std::free(ld->ld_error);
    ld->ld_error = copy;
    if (matched) {
        char *dn = *matched ? strdup(*matched) : nullptr;
        std::free(ld->ld_matched);
        ld->ld_matched = dn;
    }
    ld->ld_errno = code;
    return code;
}

}  // namespace keb::ldap

using namespace keb;
using namespace keb::ldap;

extern "C" {

// Builds the handle without connecting. Null hosts are accepted, and a later connect then reports
// LDAP_CONNECT_ERROR.
LDAP *ldap_init(const char *hosts, int port) {
    auto *ld = static_cast<LDAP *>(std::calloc(1, sizeof(LDAP)));
    if (!ld) return nullptr;
    // Must be set before the handle gets its owner below: libldap_deinit refuses a handle without
    // the magic and would free nothing.
    ld->ld_magic = LDAP_MAGIC;
    libldap_options_set_default(ld);
    // The zeroed memory holds descriptor 0, which would count as open, because -1 marks a closed
    // socket.
    ldapsocket(&ld->ld_sock);
    // From here on the handle is whole: a failure releases it as ldap_unbind.
    LdapPtr owned(ld);
    ld->ld_nonblocking = 0;
    if (hosts && !(ld->ld_hosts = libldap_servers_init(hosts))) return nullptr;
    ld->ld_port = port;
    // srandom reseeds the generator of the whole process. random() gives 0 to 2^31-1, which fits
    // the field, and next_msgid copes with both ends of that range.
    srandom(unsigned(time(nullptr)));
    ld->ld_last_msgid = int32_t(random());
    return owned.release();
}

// Turns a blank-separated string into the list connect_until walks. "a  b" becomes "a\0b\0\0".
// Leading blanks are dropped because nothing has been written yet.
char *libldap_servers_init(const char *hosts) {
    if (!hosts) return nullptr;
    size_t n = std::strlen(hosts);
    // Two octets beyond the text suffice: "ab" needs its two letters, the NUL ending the name and
    // the NUL ending the list.
    auto *copy = static_cast<char *>(std::malloc(n + 2));
    if (!copy) return nullptr;
    // Runs of blanks end one name: empty names would read as the list's end.
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_blank(hosts[i]))
            copy[o++] = hosts[i];
        else if (o > 0 && copy[o - 1] != '\0')
            copy[o++] = '\0';
    }
    // Closes a last name that no blank followed. After a trailing blank it is already closed.
    if (o > 0 && copy[o - 1] != '\0') copy[o++] = '\0';
    copy[o++] = '\0';
    if (o == 1) copy[o] = '\0';  // no name at all: an empty list, two NULs
    return copy;
}

int libldap_is_valid(const LDAP *ld) { return ld && ld->ld_magic == LDAP_MAGIC; }

// The result is not an LDAP code: 1 means messages were still queued and have been discarded, 0
// that there were none or the handle was invalid. The queues are checked first because
// libldap_deinit frees them.
int ldap_unbind(LDAP *ld) {
    if (!libldap_is_valid(ld)) return 0;
    int held = (ld->ld_recv_first || ld->ld_send_first) ? 1 : 0;
    libldap_deinit(ld);
    return held;
}

int libldap_deinit(LDAP *ld) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    libldap_disconnect(ld);
    std::free(ld->ld_hosts);
    std::free(ld->ld_error);
    std::free(ld->ld_matched);
    std::free(ld->ld_host);
    libldap_options_free(ld);
    free_list(ld->ld_recv_first);
    free_list(ld->ld_send_first);  // the message being sent is one of these
    // A message still being received must not also be on the receive list, or it would be freed
    // twice.
    libldap_message_free(ld->ld_receiving);
    std::free(ld->ld_pending);
    // The sealed layer's plaintext may hold anything the server sent.
    keb::wipe(ld->ld_stream, ld->ld_stream_cap);
    std::free(ld->ld_stream);
    ld->ld_magic = 0;
    std::free(ld);
    return LDAP_SUCCESS;
}

// Overwrites the context and default base without releasing them, so it suits a new handle or one
// that has been through libldap_options_free.
int libldap_options_set_default(LDAP *ld) {
    if (!ld) return LDAP_PARAM_ERROR;
    ld->ld_version = LDAP_VERSION3;
    ld->ld_max_incoming = LDAP_DEFAULT_MAX_INCOMING;
    ld->ld_server_maxbuf = 0;
    ld->ld_sec_layer = LDAP_SEC_LAYER_NONE;
    ld->ld_gss_ctx = GSS_C_NO_CONTEXT;
    ld->ld_defbase = nullptr;
    ld->ld_sizelimit = 0;
    ld->ld_timelimit = 0;
    return LDAP_SUCCESS;
}

// Both fields are reset after release, so a repeated call does nothing.
void libldap_options_free(LDAP *ld) {
    if (!ld) return;
    if (ld->ld_gss_ctx != GSS_C_NO_CONTEXT) {
        OM_uint32 minor;
        gss_delete_sec_context(&minor, &ld->ld_gss_ctx, GSS_C_NO_BUFFER);
        ld->ld_gss_ctx = GSS_C_NO_CONTEXT;
    }
    std::free(ld->ld_defbase);
    ld->ld_defbase = nullptr;
}

// The type behind value depends on the option: an int, an unsigned char, a string that is copied,
// or the GSS context itself rather than a pointer to it. Unknown options are ignored and report
// success.
int ldap_set_option(LDAP *ld, int option, const void *value) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    switch (option) {
    case LDAP_OPT_PROTOCOL_VERSION:
        if (!value) return LDAP_PARAM_ERROR;
        // Version 3 is the only one accepted, so there is nothing to store.
        return *static_cast<const int *>(value) == LDAP_VERSION3 ? LDAP_SUCCESS
                                                                 : LDAP_NOT_SUPPORTED;
    case LDAP_OPT_MAX_INCOMING:
    case LDAP_OPT_SERVER_MAXBUF: {
        if (!value) return LDAP_PARAM_ERROR;
        int v = *static_cast<const int *>(value);
        // Refusing negative numbers lets ldap_get_option return the stored unsigned value as the
        // same int. Zero is accepted.
        if (v < 0) return LDAP_PARAM_ERROR;
        (option == LDAP_OPT_MAX_INCOMING ? ld->ld_max_incoming : ld->ld_server_maxbuf) =
            uint32_t(v);
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_SECURITY_LAYER:
        if (!value) return LDAP_PARAM_ERROR;
        ld->ld_sec_layer = *static_cast<const unsigned char *>(value);
        return LDAP_SUCCESS;
    case LDAP_OPT_GSS_CONTEXT: {
        auto ctx = static_cast<gss_ctx_id_t>(const_cast<void *>(value));
        // The handle owns its context and deletes it on replacement or teardown. Setting the same
        // context again must not delete it, and a null value just drops the current one.
        if (ld->ld_gss_ctx != GSS_C_NO_CONTEXT && ld->ld_gss_ctx != ctx) {
            OM_uint32 minor;
            gss_delete_sec_context(&minor, &ld->ld_gss_ctx, GSS_C_NO_BUFFER);
        }
        ld->ld_gss_ctx = ctx;
        return LDAP_SUCCESS;
    }
    case LDAP_OPT_DEFAULT_BASE: {
        char *copy = nullptr;
        if (value) {
            // Copying before the free keeps the old base when memory runs out, and allows value to
            // be the handle's own string.
            copy = strdup(static_cast<const char *>(value));
            if (!copy) return LDAP_NO_MEMORY;
        }
        std::free(ld->ld_defbase);
        ld->ld_defbase = copy;
        return LDAP_SUCCESS;
    }
    default:  // option 2 and unknown options
        return LDAP_SUCCESS;
    }
}

// The first switch checks out for the known options, and the second writes through it. An unknown
// option succeeds without touching out.
int ldap_get_option(LDAP *ld, int option, void *out) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    switch (option) {
    case LDAP_OPT_PROTOCOL_VERSION:
    case LDAP_OPT_MAX_INCOMING:
    case LDAP_OPT_SERVER_MAXBUF:
    case LDAP_OPT_SECURITY_LAYER:
    case LDAP_OPT_GSS_CONTEXT:
    case LDAP_OPT_DEFAULT_BASE:
        if (!out) return LDAP_PARAM_ERROR;
        break;
    default:
        return LDAP_SUCCESS;
    }
    switch (option) {
    case LDAP_OPT_PROTOCOL_VERSION:
        *static_cast<int *>(out) = LDAP_VERSION3;
        break;
    case LDAP_OPT_MAX_INCOMING:
        *static_cast<int *>(out) = int(ld->ld_max_incoming);
        break;
    case LDAP_OPT_SERVER_MAXBUF:
        *static_cast<int *>(out) = int(ld->ld_server_maxbuf);
        break;
    case LDAP_OPT_SECURITY_LAYER:
        *static_cast<unsigned char *>(out) = ld->ld_sec_layer;
        break;
    case LDAP_OPT_GSS_CONTEXT:
        *static_cast<gss_ctx_id_t *>(out) = ld->ld_gss_ctx;
        break;
    case LDAP_OPT_DEFAULT_BASE: {
        char *copy = nullptr;
        // The caller gets its own copy to free, or null when no base is set.
        if (ld->ld_defbase && !(copy = strdup(ld->ld_defbase))) return LDAP_NO_MEMORY;
        *static_cast<char **>(out) = copy;
        break;
    }
    }
    return LDAP_SUCCESS;
}

// The texts returned still belong to the handle. They must not be freed, and they become invalid
// once a later error is recorded or the handle is released. Reading does not clear the record.
int ldap_get_lderrno(LDAP *ld, char **matched, char **errmsg) {
    if (!libldap_is_valid(ld)) return -1;
    if (matched) *matched = ld->ld_matched;
    if (errmsg) *errmsg = ld->ld_error;
    return ld->ld_errno;
}

void libldap_set_lderrno(LDAP *ld, int code, const char *text) { record_error(ld, code, text); }

// Every text is allocated, fixed ones included, so that the caller can free the result without
// knowing which case produced it.
int libldap_get_default_errmsg(int code, char **text) {
    if (!text) return LDAP_PARAM_ERROR;
    *text = nullptr;
    int n;
    switch (code) {
    case LDAP_NO_SUCH_ATTRIBUTE:
        n = asprintf(text, "No such attribute");
        break;
    case LDAP_INVALID_CREDENTIALS:
        n = asprintf(text, "Invalid credentials");
        break;
    default:
        n = asprintf(text, "No error string defined for error code: %d", code);
        break;
    }
    // After a failed asprintf the pointer's content cannot be relied on, so it is set to null
    // again.
    if (n < 0) {
        *text = nullptr;
        return LDAP_NO_MEMORY;
    }
    return LDAP_SUCCESS;
}

// Tells only whether a descriptor is open. It does not probe the server.
int libldap_is_connected(LDAP *ld) { return libldap_is_valid(ld) && ld->ld_sock.fd != -1 ? 1 : 0; }

int libldap_connect(LDAP *ld) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    return connect_until(ld, keb::Deadline::never());
}

// The host list and error record stay, so the handle can connect again, starting from the first
// host.
void libldap_disconnect(LDAP *ld) {
    if (!ld) return;
    ldapsocket_close(&ld->ld_sock);
}

// The handle's flag serves later connections and the socket's flag the present one, so both are
// set.
int ldap_nonblocking(LDAP *ld, int on) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    ld->ld_nonblocking = on ? 1 : 0;
    ld->ld_sock.nonblocking = ld->ld_nonblocking;
    return LDAP_SUCCESS;
}

// A descriptor is given only for a direction with a message under way. While receiving on
// descriptor 7 with nothing to send, the results are 7 and -1.
int ldap_nonblocking_get_fds(LDAP *ld, int *readfd, int *writefd) {
    if (!libldap_is_valid(ld) || !readfd || !writefd) return LDAP_PARAM_ERROR;
    *readfd = ld->ld_receiving ? ld->ld_sock.fd : -1;
    *writefd = ld->ld_sending ? ld->ld_sock.fd : -1;
    return LDAP_SUCCESS;
}

}  // extern "C"
