// The library context as the core sees it. Public callers hold it as the
// opaque keb_ctx_t of keb/keb.h; core sources include this header to reach
// its fields.
#pragma once

// First: it includes Heimdal's ASN.1 header the way the codecs need.
#include "keb_internal/heimdal_owners.h"

#include <gssapi/gssapi.h>
#include <krb5.h>
#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "keb/keb.h"
#include "krb5conf.h"
#include "servers.h"

namespace keb {

// An owner member of the context that reads as the handle it holds, so that
// core code hands ctx->ccache or ctx->krb straight to Heimdal and GSS-API.
template <typename Owner>
class CtxOwner : public Owner {
public:
    using Handle = decltype(std::declval<const Owner &>().get());
    using Owner::operator=;
    operator Handle() const { return this->get(); }
};

// The KRB5CCNAME a context set for its memory cache. KRB5CCNAME belongs to
// the caller: when the last context that set it goes, it holds again what
// the caller had (or nothing); a context that goes out of order hands it to
// the latest one still alive.
class ExportedCcname {
public:
    ExportedCcname() = default;
    ExportedCcname(const ExportedCcname &) = delete;
    ExportedCcname &operator=(const ExportedCcname &) = delete;
    ~ExportedCcname();
    // Points KRB5CCNAME at name while this context lives.
    void set(const std::string &name);

private:
    std::string name_;
};

}  // namespace keb

struct keb_ctx {
    uint32_t magic = KEB_MAGIC;

    // The Kerberos context and what is made with it. Members go in reverse
    // order of declaration, so the context (first) is freed last, after the
    // directory connections (whose GSS-API contexts use it), the cache, the
    // keytab, the principal and the GSS name. Bound to the context by
    // adopt_krb.
    keb::CtxOwner<keb::KebKrbContext> krb;
    keb::CtxOwner<keb::GssName> gss_name;  // imported by keb_init
    keb::CtxOwner<keb::KrbPrincipal> principal;
    keb::CtxOwner<keb::KrbKeytab> keytab;  // computer and service identities
    keb::CtxOwner<keb::KrbCcache> ccache;  // the identity's cache, or none yet
    keb::ExportedCcname exported_ccname;   // set with a memory cache

    unsigned flags = 0;
    int ticket_lifetime = 0;     // seconds; 0: the library's default
    std::string principal_text;  // name@REALM; empty without identity
    size_t realm_offset = 0;     // realm = principal_text after its first '@'
    int kind = KEB_IDENTITY_CALLER;
    bool memory_ccache = false;  // the cache is one of our "MEMORY:keb-krbcc-%d"

    // Search options (keb_opt_set).
    std::optional<std::string> search_realm;
    std::optional<std::string> search_base;
    int ldap_port = 0;  // 0 until set, then 389 or the given number
    int scope = KEB_SCOPE_UNSET;
    int anonymous = 0;
    int nonblocking = 0;

    // Directory servers with their connections, in the order they are tried.
    keb_ldap_server_list servers;

    // Result time-out of directory sessions; timeout_ptr is null or &timeout.
    struct timeval timeout = {0, 0};
    struct timeval *timeout_ptr = nullptr;

    keb::ErrorRecord err;

    // Takes kc (made with keb_krb5_init_context or krb5_init_context): the
    // handles above are made with it and freed before it.
    // REQUIRES: no Kerberos context yet.
    void adopt_krb(krb5_context kc) {
        krb.reset(kc);
        principal = keb::KrbPrincipal(kc);
        keytab = keb::KrbKeytab(kc);
        ccache = keb::KrbCcache(kc);
    }
};

namespace keb {

// A live context: not null and carrying the magic word.
inline bool ctx_valid(const keb_ctx_t *ctx) { return ctx && ctx->magic == KEB_MAGIC; }

// The next memory-cache name "MEMORY:keb-krbcc-%d" (the current one again
// with KEB_FLAG_KEEP_MCACHE_NAME); get_next_mcache_name hands it out.
std::string next_mcache_name(keb_ctx_t *ctx);

// libkeb_keytab_for_principal: "/etc/opt/keb/<name>.keytab" with a trailing
// '/' dropped and the others made '.'.
std::string keytab_path_for_principal(std::string_view name);

// The context's realm, or "" without identity.
inline const char *ctx_realm(const keb_ctx_t *ctx) {
    return ctx->principal_text.empty() ? "" : ctx->principal_text.c_str() + ctx->realm_offset;
}

}  // namespace keb

// Inner operations on the context's credentials cache (context.cpp).

// Walks the context's cache and removes every credential whose end time has
// passed (after the walk, not during it). *has_valid_tgt (may be NULL)
// becomes 1 when the cache held the identity's own ticket-granting ticket
// for its realm and it had not expired. 0, or a recorded Kerberos error
// when the cache cannot be read; throws std::bad_alloc.
// REQUIRES: a valid ctx with an identity (made by libkeb_alloc with full set).
int clean_ticket_cache(keb_ctx_t *ctx, int *has_valid_tgt);

// The next memory-cache name "MEMORY:keb-krbcc-%d" (the current one again
// with KEB_FLAG_KEEP_MCACHE_NAME). 0 with *name malloc'd; EINVAL for a NULL
// name; ENOMEM.
// REQUIRES: a valid ctx (only its flags are read).
int get_next_mcache_name(keb_ctx_t *ctx, char **name);
