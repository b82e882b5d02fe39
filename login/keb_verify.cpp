// A directory user's password: a ticket-granting ticket from the KDC, the
// expired-password dialogue, and a host ticket that only a KDC sharing this
// host's key could have issued. The offline password cache stands in only
// when no KDC can be reached.
#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "keb/keb.h"
#include "keb/kebcache.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"
#include "login.h"

namespace {

// The cache keeps user principal names in lower case; the KDC names the
// realm in upper case, and the tickets must carry the name it issues them
// to, or a later service ticket's client would not match the request.
std::string principal_of(const char *upn) {
    std::string p = upn;
    size_t at = p.rfind('@');
    if (at != std::string::npos)
        for (size_t i = at + 1; i < p.size(); ++i)
            p[i] = static_cast<char>(toupper(static_cast<unsigned char>(p[i])));
    return p;
}


struct ContextFree {
    void operator()(keb_ctx_t *ctx) const { libkeb_free(ctx, 1); }
};
using UniqueContext = std::unique_ptr<keb_ctx_t, ContextFree>;

int krb5_code_of(keb_ctx_t *ctx) {
    keb_error_info info;
    if (libkeb_error_info(ctx, &info) != 0 || info.kind != KEB_ERROR_KRB5) return 0;
    return info.krb5_code;
}

bool kdc_unreachable(keb_ctx_t *ctx, int rc) {
    return rc == ENETUNREACH || krb5_code_of(ctx) == KRB5_KDC_UNREACH;
}

int disconnected_check(const kebcache_userinfo *user, const char *password, int no_disconnected) {
    if (no_disconnected) {
        syslog(LOG_INFO, "krb5 ticket request timed out, but disconnected mode is disabled");
        return 1;
    }
    syslog(LOG_INFO, "keb_verify: trying disconnected auth");
    int rc = libkebcache_check_password(user, password);
    if (rc == 0) return 0;
    syslog(LOG_INFO, "keb_verify: disconnected authentication failed, err = %d", rc);
    return 1;
}

// Reads one password of the change dialogue; end of input ends login.
void read_secret(const char *prompt, char (&buffer)[kPasswordSize]) {
    int rc = read_string(prompt, buffer, sizeof buffer, 0);
    if (rc == kReadEndOfInput) exit(0);
    if (rc == kReadInterrupted) sig_handler(SIGINT);
    if (rc == kReadTooLong) explicit_bzero(buffer, sizeof buffer);  // never a cut password
}

// The expired-password dialogue. 0 with the new password in *changed and a
// ticket-granting ticket in ctx; 1 when the login is refused.
int change_expired_password(keb_ctx_t *ctx, const kebcache_userinfo *user,
                            keb::SecretString *changed) {
    syslog(LOG_INFO, "keb_verify: password has expired, change it!");
    fputs("Your password has expired, please follow the prompts to change it.\n", stdout);
    fflush(stdout);
    char current[kPasswordSize] = {}, fresh[kPasswordSize] = {}, verify[kPasswordSize] = {};
    keb::ScopeExit wipe([&] {
        explicit_bzero(current, sizeof current);
        explicit_bzero(fresh, sizeof fresh);
        explicit_bzero(verify, sizeof verify);
    });
    read_secret("Current Password: ", current);
    read_secret("New Password: ", fresh);
    read_secret("Verify New Password: ", verify);
    if (strcmp(fresh, verify) != 0) {
        fputs("Sorry, entered passwords do not match.\n", stderr);
        return 1;
    }
    char *message = nullptr;
    int rc = keb_user_change_password(principal_of(user->upn).c_str(), current, fresh, &message);
    keb::UniqueMalloc<char> unused_message(message);
    switch (rc) {
    case 0:
        fputs("Your password was successfully changed.\n", stdout);
        fflush(stdout);
        if (libkeb_get_ticket(ctx, fresh, nullptr, 0) != 0) {
            syslog(LOG_INFO, "couldn't get tgt with new changed password, err = %d",
                   krb5_code_of(ctx));
            return 1;
        }
        changed->assign(fresh, strlen(fresh));
        return 0;
    case EACCES:
        fputs("You are not allowed to change your password at this time.\n", stderr);
        return 1;
    case EFAULT:
        fputs(
            "This new password does not meet your domain's password policy requirements.\n"
            "Contact your Administrator for information on the minimum password length,\n"
            "password complexity, and password history requirements.\n",
            stderr);
        return 1;
    default:
        fputs("Password change failed.\n", stderr);
        syslog(LOG_INFO, "couldn't change password, err = %d", rc);
        return 1;
    }
}

// Copies the context's tickets into a memory cache of login's own context,
// which outlives the library context.
int keep_tickets(keb_ctx_t *ctx) {
    krb5_context kc = G_login.context;
    char *name = nullptr;
    if (krb5_cc_get_full_name(kc, libkeb_ctx_ccache(ctx), &name) != 0) return 1;
    keb::UniqueMalloc<char> owned_name(name);
    krb5_ccache source = nullptr;
    if (krb5_cc_resolve(kc, name, &source) != 0) return 1;
    krb5_ccache id = nullptr;
    krb5_error_code kr = krb5_cc_new_unique(kc, "MEMORY", nullptr, &id);
    if (kr == 0) kr = krb5_cc_copy_cache(kc, source, id);
    krb5_cc_close(kc, source);
    if (kr != 0) {
        if (id) krb5_cc_destroy(kc, id);
        return 1;
    }
    if (G_login.id) krb5_cc_destroy(kc, G_login.id);
    G_login.id = id;
    return 0;
}

}  // namespace

int keb_verify(const kebcache_userinfo *user, const char *password, int no_disconnected) {
    keb_ctx_t *raw = nullptr;
    const std::string principal = principal_of(user->upn);
    int rc = libkeb_alloc(&raw, principal.c_str(), KEB_FLAG_MEMORY_CCACHE, 1);
    if (rc != 0) {
        if (rc == ENETUNREACH) return disconnected_check(user, password, no_disconnected);
        syslog(LOG_INFO, "could not allocate libkeb structure");
        return 1;
    }
    UniqueContext ctx(raw);
    keb::SecretString stored(password);

    rc = libkeb_get_ticket(ctx.get(), password, nullptr, 0);
    if (rc != 0) {
        // Only a KDC that cannot be reached lets the cache decide: the
        // cache would accept the old password of a disabled account.
        if (kdc_unreachable(ctx.get(), rc))
            return disconnected_check(user, password, no_disconnected);
        int code = krb5_code_of(ctx.get());
        if (code != KRB5KDC_ERR_KEY_EXPIRED) {
            syslog(LOG_INFO, "couldn't get tgt, error = %d", code);
            return 1;
        }
        if (change_expired_password(ctx.get(), user, &stored) != 0) return 1;
    }

    // A ticket-granting ticket alone proves nothing: any KDC, a forged one
    // included, can issue one. A host ticket checked against the host key
    // proves that the KDC shares this host's secret.
    if (libkeb_get_ticket(ctx.get(), nullptr, "host/", 1) != 0) {
        syslog(LOG_INFO, "could not get host ticket, error = %s, krb5 code = %d",
               keb_error_string(ctx.get()), krb5_code_of(ctx.get()));
        return 1;
    }
    if (keep_tickets(ctx.get()) != 0) return 1;
    if (!no_disconnected) libkebcache_store_password(user, stored.c_str());
    G_login.auth = kAuthOnline;
    return 0;
}
