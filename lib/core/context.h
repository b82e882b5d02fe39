// The library context as the core sees it. Public callers hold it as the
// opaque keb_ctx_t of keb/keb.h; core sources include this header to reach
// its fields.
#pragma once

#include <gssapi/gssapi.h>
#include <krb5.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>

#include "error.h"
#include "keb/keb.h"
#include "servers.h"

struct keb_ctx {
    uint32_t magic = KEB_MAGIC;
    krb5_context krb = nullptr;        // owned; freed last
    krb5_ccache ccache = nullptr;      // the identity's cache, or none yet
    krb5_principal principal = nullptr;
    krb5_keytab keytab = nullptr;      // computer and service identities
    unsigned flags = 0;
    int ticket_lifetime = 0;           // seconds; 0: the library's default
    std::string principal_text;        // name@REALM; empty without identity
    size_t realm_offset = 0;           // realm = principal_text after its first '@'
    int kind = KEB_IDENTITY_CALLER;
    bool memory_ccache = false;        // the cache is one of our "MEMORY:keb-krbcc-%d"
    std::string exported_ccname;       // the KRB5CCNAME this context set, or ""

    // Search options (keb_opt_set).
    std::optional<std::string> search_realm;
    std::optional<std::string> search_base;
    int ldap_port = 0;                 // 0 until set, then 389 or the given number
    int scope = KEB_SCOPE_UNSET;
    int anonymous = 0;
    int nonblocking = 0;

    gss_name_t gss_name = GSS_C_NO_NAME;  // imported by keb_init

    // Directory servers with their connections, in the order they are tried.
    keb_ldap_server_list servers;

    // Result time-out of directory sessions; timeout_ptr is null or &timeout.
    struct timeval timeout = {0, 0};
    struct timeval *timeout_ptr = nullptr;

    keb::ErrorRecord err;
};

namespace keb {

// A live context: not null and carrying the magic word.
inline bool ctx_valid(const keb_ctx_t *ctx) { return ctx && ctx->magic == KEB_MAGIC; }

// The context's realm, or "" without identity.
inline const char *ctx_realm(const keb_ctx_t *ctx) {
    return ctx->principal_text.empty() ? "" : ctx->principal_text.c_str() + ctx->realm_offset;
}

}  // namespace keb
