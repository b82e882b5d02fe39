// Passwords of directory users: an administrator sets one through the
// set-password protocol; a user changes his own with the current one
// through the change-password protocol.
#include <cerrno>
#include <cstring>
#include <string>

#include "accounts.h"
#include "context.h"
#include "error.h"
#include "keb/kebkrb5.h"
#include "keb_internal/owners.h"
#include "names.h"

namespace keb {
namespace {

int set_user_password(keb_ctx_t *ctx, const char *principal, const char *new_password) {
    krb5_context kc = ctx->krb;
    KrbPrincipal target(kc);
    if (krb5_error_code kr = parse_principal(kc, principal, target.out()))
        return record_krb5(ctx, kr);
    // The password service's ticket goes into a copy, so that the caller's
    // cache is left as it was.
    KrbCcache copy(kc);
    if (krb5_error_code kr = krb5_cc_new_unique(kc, "MEMORY", nullptr, copy.out()))
        return record_krb5(ctx, kr);
    ScopeExit destroy([&] { krb5_cc_destroy(kc, copy.release()); });
    if (krb5_error_code kr = krb5_cc_copy_cache(kc, ctx->ccache, copy.get()))
        return record_krb5(ctx, kr);
    int result_code = 0;
    KrbData code_string, result_string;
    if (krb5_error_code kr =
            keb_krb5_set_password(kc, copy.get(), new_password, target.get(), &result_code,
                                  code_string.get(), result_string.get()))
        return record_krb5(ctx, kr);
    if (result_code != 0)
        return record_setpw_result(ctx, result_code, result_string.get(), code_string.get());
    return 0;
}

int change_own_password(keb_ctx_t *ctx, const char *old_password, const char *new_password) {
    krb5_context kc = ctx->krb;
    if (!ctx->principal) return EINVAL;
    if (libkeb_get_ticket(ctx, old_password, "kadmin/changepw", 0) != 0)
        return get_keb_user_change_password_rval(ctx);

    // The password service of the realm that the library gave the user's
    // principal: a bare name's realm is the configuration's, in the case the
    // KDC knows it (a lower-cased copy would match no ticket).
    KrbCreds match(kc), creds(kc);
    const char *realm = krb5_principal_get_realm(kc, ctx->principal);
    if (krb5_error_code kr =
            krb5_make_principal(kc, &match->server, realm, "kadmin", "changepw", nullptr))
        return record_krb5(ctx, kr);
    if (krb5_error_code kr = krb5_copy_principal(kc, ctx->principal, &match->client))
        return record_krb5(ctx, kr);
    if (krb5_error_code kr = krb5_cc_retrieve_cred(kc, ctx->ccache, 0, match.get(), creds.get())) {
        record_krb5(ctx, kr);
        return get_keb_user_change_password_rval(ctx);
    }
    int result_code = 0;
    KrbData code_string, result_string;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The change-password protocol proper (version 1): the user proves the
    // current password with an initial ticket, as Active Directory wants for
    // a change that its password policy governs.
    krb5_error_code kr = krb5_change_password(kc, creds.get(), new_password, &result_code,
                                              code_string.get(), result_string.get());
#pragma GCC diagnostic pop
    if (kr) {
        record_krb5(ctx, kr);
        return get_keb_user_change_password_rval(ctx);
    }
    if (result_code != 0)
        return record_setpw_result(ctx, result_code, result_string.get(), code_string.get());
    return 0;
}

}  // namespace

int get_keb_user_change_password_rval(keb_ctx_t *ctx) {
    if (ctx->err.kind != KEB_ERROR_KRB5) return 1;
    switch (ctx->err.krb5_code) {
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
        return ENOENT;
    case KRB5KDC_ERR_CLIENT_REVOKED:
        return EACCES;
    case KRB5KDC_ERR_PREAUTH_FAILED:
        return EBADF;
    default:
        return 1;
    }
}

}  // namespace keb

extern "C" KEB_EXPORT int keb_user_set_password(keb_ctx_t *ctx, const char *principal,
                                                const char *new_password) {
    if (!keb::ctx_valid(ctx)) return EINVAL;
    if (!principal || !new_password) return keb::record_internal(ctx, EINVAL);
    return keb::guard(ctx, [&] { return keb::set_user_password(ctx, principal, new_password); });
}

extern "C" KEB_EXPORT int keb_user_change_password(const char *user, const char *old_password,
                                                   const char *new_password, char **errmsg) {
    if (errmsg) *errmsg = nullptr;
    if (!user || !old_password || !new_password) return EINVAL;
    return keb::guard([&] {
        // A user principal name's suffix is the DNS form of the realm
        // (alice@keb.test): the realm proper is its upper-case form, the name
        // the KDC answers with.
        std::string name(user);
        if (size_t at = name.find('@'); at != std::string::npos)
            name = name.substr(0, at + 1) + keb::ascii_upper(name.substr(at + 1));
        keb_ctx_t *ctx = nullptr;
        if (int rc = libkeb_alloc(&ctx, name.c_str(), KEB_FLAG_MEMORY_CCACHE, 1)) return rc;
        // The context's memory cache holds only this change's tickets.
        keb::ScopeExit close([&] { libkeb_free(ctx, 1); });
        int rc = keb::guard(
            ctx, [&] { return keb::change_own_password(ctx, old_password, new_password); });
        if (rc != 0 && errmsg && !ctx->err.krb5_text.empty())
            *errmsg = strdup(ctx->err.krb5_text.c_str());
        return rc;
    });
}
