// Obtaining tickets for a context and proving them against the host key.
#include "tickets.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "context.h"
#include "hostinfo.h"
#include "names.h"
#include "keb/kebkrb5.h"
#include "keb/kebutil.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/owners.h"

namespace {

// Encrypted timestamp, then the PAC request: Active Directory puts the
// authorization data into the ticket only when asked.
const krb5_preauthtype kPreauthList[] = {KRB5_PADATA_ENC_TIMESTAMP,
                                         static_cast<krb5_preauthtype>(128),
                                         static_cast<krb5_preauthtype>(0)};
const int kPreauthCount = 2;

// The file behind a keytab name ("FILE:/p", "WRFILE:/p", "/p", or the first
// member of an "ANY:" list), or "" when it names no file.
std::string keytab_file(const std::string &name) {
    std::string n = name;
    if (n.rfind("ANY:", 0) == 0)
        n = n.substr(4, n.find(',') == std::string::npos ? std::string::npos : n.find(',') - 4);
    if (n.rfind("FILE:", 0) == 0)
        n.erase(0, 5);
    else if (n.rfind("WRFILE:", 0) == 0)
        n.erase(0, 7);
    return !n.empty() && n[0] == '/' ? n : std::string();
}

// True when the caller may skip the proof: not root, and the default keytab
// is a file that exists but that it is not allowed to read.
bool keytab_unreadable_for_non_root(krb5_context kc) {
    if (geteuid() == 0 || getuid() == 0) return false;
    char name[1024];
    if (keb_krb5_kt_default_name(kc, name, sizeof name) != 0) return false;
    std::string file = keytab_file(name);
    if (file.empty()) return false;
    return libkeb_access(file.c_str(), R_OK) != 0 && errno == EACCES;
}

// Puts creds into the context's cache, first making the cache the
// identity's when it belonged to nobody or to another principal.
int store_creds(keb_ctx_t *ctx, krb5_creds *creds) {
    krb5_context kc = ctx->krb;
    keb::KrbPrincipal owner(kc);
    bool ours = krb5_cc_get_principal(kc, ctx->ccache, owner.out()) == 0 &&
                krb5_principal_compare(kc, owner.get(), ctx->principal);
    if (!ours) {
        if (krb5_error_code kr = krb5_cc_initialize(kc, ctx->ccache, ctx->principal))
            return keb::record_krb5(ctx, kr);
    }
    if (krb5_error_code kr = krb5_cc_store_cred(kc, ctx->ccache, creds))
        return keb::record_krb5(ctx, kr);
    return 0;
}

int initial_ticket(keb_ctx_t *ctx, const char *password, const char *service, int verify) {
    krb5_context kc = ctx->krb;
    keb::KrbInitOpt opt(kc);
    if (krb5_error_code kr = krb5_get_init_creds_opt_alloc(kc, opt.out()))
        return keb::record_krb5(ctx, kr);
    krb5_get_init_creds_opt_set_default_flags(kc, nullptr, keb::ctx_realm(ctx), opt.get());
    if (ctx->flags & KEB_FLAG_FORWARDABLE) krb5_get_init_creds_opt_set_forwardable(opt.get(), 1);
    if (ctx->flags & KEB_FLAG_PROXIABLE) krb5_get_init_creds_opt_set_proxiable(opt.get(), 1);
    if (ctx->ticket_lifetime)
        krb5_get_init_creds_opt_set_tkt_life(opt.get(), ctx->ticket_lifetime);
    else if (opt.get()->flags & KRB5_GET_INIT_CREDS_OPT_TKT_LIFE)
        ctx->ticket_lifetime = static_cast<int>(opt.get()->tkt_life);
    if (krb5_error_code kr = keb_krb5_get_init_creds_opt_set_preauth_list(
            kc, opt.get(), kPreauthList, kPreauthCount))
        return keb::record_krb5(ctx, kr);

    keb::KrbCreds creds(kc);
    krb5_error_code kr;
    if (password) {
        kr = krb5_get_init_creds_password(kc, creds.get(), ctx->principal, password, nullptr,
                                          nullptr, 0, service, opt.get());
    } else {
        if (!ctx->keytab) return keb::record_krb5(ctx, KRB5_KT_NOTFOUND);
        kr = krb5_get_init_creds_keytab(kc, creds.get(), ctx->principal, ctx->keytab, 0, nullptr,
                                        opt.get());
    }
    if (kr) return keb::record_krb5(ctx, kr);
    if (verify && service) {
        if (int rc = validate_service_ticket(ctx, service, creds.get())) return rc;
    }
    return store_creds(ctx, creds.get());
}

int service_ticket(keb_ctx_t *ctx, const char *service, int verify) {
    krb5_context kc = ctx->krb;
    keb::KrbCreds in(kc);
    if (krb5_error_code kr = keb::parse_principal(kc, service, &in->server))
        return keb::record_krb5(ctx, kr);
    if (krb5_error_code kr = krb5_copy_principal(kc, ctx->principal, &in->client))
        return keb::record_krb5(ctx, kr);
    keb::KrbCredsPtr out(kc);
    if (krb5_error_code kr = krb5_get_credentials(kc, 0, ctx->ccache, in.get(), out.out()))
        return keb::record_krb5(ctx, kr);
    if (verify) return validate_service_ticket(ctx, service, out.get());
    return 0;
}

}  // namespace

bool is_realm_tgs(krb5_context kc, krb5_const_principal server, const char *realm) {
    if (krb5_principal_get_num_comp(kc, server) != 2) return false;
    const char *name = krb5_principal_get_comp_string(kc, server, 0);
    const char *instance = krb5_principal_get_comp_string(kc, server, 1);
    const char *in_realm = krb5_principal_get_realm(kc, server);
    return name && instance && in_realm && std::strcmp(name, KRB5_TGS_NAME) == 0 &&
           std::strcmp(in_realm, realm) == 0 && strcasecmp(instance, realm) == 0;
}

int validate_service_ticket(keb_ctx_t *ctx, const char *service, krb5_creds *creds) {
    krb5_context kc = ctx->krb;
    keb::KrbPrincipal server(kc);
    if (krb5_error_code kr = keb::parse_principal(kc, service, server.out()))
        return keb::record_krb5(ctx, kr);
    // Decided before the call: the library's own "keytab unreadable" answer
    // cannot tell a caller without access from a root caller whose key is
    // missing.
    if (keytab_unreadable_for_non_root(kc)) return 0;
    keb::KrbKeytab keytab(kc);
    if (krb5_error_code kr = keb_krb5_kt_default(kc, keytab.out()))
        return keb::record_krb5(ctx, kr);
    krb5_verify_init_creds_opt vopt;
    krb5_verify_init_creds_opt_init(&vopt);
    // Without this a missing host key, or a host ticket that cannot be had,
    // passes: a KDC that does not know the host key could vouch for any
    // password.
    krb5_verify_init_creds_opt_set_ap_req_nofail(&vopt, 1);
    if (krb5_error_code kr =
            krb5_verify_init_creds(kc, creds, server.get(), keytab.get(), nullptr, &vopt))
        return keb::record_krb5(ctx, kr);
    return 0;
}

extern "C" KEB_EXPORT int libkeb_get_ticket(keb_ctx_t *ctx, const char *password,
                                            const char *service, int verify) {
    if (!keb::ctx_valid(ctx)) return EINVAL;
    bool keytab_identity = ctx->kind == KEB_IDENTITY_COMPUTER || ctx->kind == KEB_IDENTITY_SERVICE;
    if (!service && !password && !keytab_identity) return EINVAL;
    return keb::guard(ctx, [&] {
        std::string host_service;
        if (service && strcasecmp(service, "host/") == 0) {
            if (keb::localhost_service_name(ctx->krb, host_service) != 0) return EINVAL;
            service = host_service.c_str();
        }
        if (password || keytab_identity) return initial_ticket(ctx, password, service, verify);
        return service_ticket(ctx, service, verify);
    });
}

// A context made without an identity (libkeb_alloc with full 0) has no
// credentials cache to look at.
namespace {
bool has_identity(const keb_ctx_t *ctx) {
    return keb::ctx_valid(ctx) && ctx->ccache && ctx->principal;
}
}  // namespace

namespace {

int cred_check(keb_ctx_t *ctx) {
    krb5_context kc = ctx->krb;
    keb::KrbPrincipal owner(kc);
    if (krb5_error_code kr = krb5_cc_get_principal(kc, ctx->ccache, owner.out()))
        return keb::record_krb5(ctx, kr);
    // A ticket-granting ticket of another principal in the same cache does
    // not authenticate this identity.
    if (!krb5_principal_compare(kc, owner.get(), ctx->principal))
        return keb::record_krb5_text(ctx, ENOENT,
                                     "The credentials cache belongs to another principal");

    // A walk rather than a retrieve by name: the ticket-granting ticket's
    // instance may be in another case than the realm (is_realm_tgs).
    const char *realm = keb::ctx_realm(ctx);
    krb5_cc_cursor cursor;
    if (krb5_error_code kr = krb5_cc_start_seq_get(kc, ctx->ccache, &cursor))
        return keb::record_krb5(ctx, kr);
    bool found = false, expired = false;
    {
        keb::ScopeExit end_walk([&] { krb5_cc_end_seq_get(kc, ctx->ccache, &cursor); });
        for (keb::KrbCreds c(kc);
             !found && krb5_cc_next_cred(kc, ctx->ccache, &cursor, c.get()) == 0; c.clear()) {
            if (!is_realm_tgs(kc, c->server, realm) ||
                !krb5_principal_compare(kc, c->client, ctx->principal))
                continue;
            if (c->times.endtime < std::time(nullptr)) {
                expired = true;
                continue;
            }
            found = true;
        }
    }
    if (found) return 0;
    if (expired) return keb::record_krb5(ctx, KRB5KRB_AP_ERR_TKT_EXPIRED);
    return keb::record_krb5_text(ctx, ENOENT, "No ticket-granting ticket in the credentials cache");
}

}  // namespace

extern "C" KEB_EXPORT int libkeb_cred_check(keb_ctx_t *ctx) {
    if (!has_identity(ctx)) return EINVAL;
    return keb::guard(ctx, [&] { return cred_check(ctx); });
}

extern "C" KEB_EXPORT int libkeb_cred_reinitialize(keb_ctx_t *ctx, const char *password,
                                                   int reacquire) {
    if (!has_identity(ctx)) return EINVAL;
    return keb::guard(ctx, [&] {
        int valid = 0;
        if (int rc = clean_ticket_cache(ctx, &valid)) return rc;
        if (valid || !reacquire) return 0;
        return libkeb_get_ticket(ctx, password, nullptr, 0);
    });
}
