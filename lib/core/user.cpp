// User objects in the directory: made disabled, enabled, made to change
// their password at the next logon, found by principal name and deleted.
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "accounts.h"
#include "context.h"
#include "error.h"
#include "keb_internal/owners.h"
#include "names.h"

namespace {

// The DN of the user whose userPrincipalName is upn; false when none is
// found or the search fails.
bool user_dn(keb_ctx_t *ctx, const char *upn, std::string &dn) {
    if (!upn || !std::strchr(upn, '@')) return false;
    return keb::find_dn(ctx, keb::upn_filter(upn), dn) == 0;
}

}  // namespace

using keb::ctx_valid;

extern "C" KEB_EXPORT int libkeb_user_create(keb_ctx_t *ctx, const char *upn, const char *container,
                                             const struct passwd *entry, char **dn) {
    if (dn) *dn = nullptr;
    if (!ctx_valid(ctx) || !upn || !std::strchr(upn, '@') || *upn == '@') return EINVAL;
    return keb::guard(ctx, [&] {
        std::string made;
        if (int rc = keb::pname_to_dn(upn, container, made)) return keb::record_internal(ctx, rc);
        // The caller's copy is made before the add, so that a user that was
        // made is never reported as a failure.
        keb::UniqueMalloc<char> handed;
        if (dn) {
            char *copy = nullptr;
            if (keb::hand_out(made, &copy)) return keb::record_internal(ctx, ENOMEM);
            handed.reset(copy);
        }
        keb::ModList mods;
        keb::user_add_mods(upn, entry, mods);
        if (int rc = keb::add_object(ctx, made, mods)) return rc;
        if (dn) *dn = handed.release();
        return 0;
    });
}

extern "C" KEB_EXPORT int keb_user_create(keb_ctx_t *ctx, const char *upn) {
    if (!ctx_valid(ctx)) return EINVAL;
    return libkeb_user_create(ctx, upn, nullptr, nullptr, nullptr);
}

extern "C" KEB_EXPORT int libkeb_user_enable(keb_ctx_t *ctx, const char *dn) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (!dn) return keb::record_internal(ctx, EINVAL);
    return keb::guard(ctx, [&] {
        int code = keb::set_attribute(ctx, dn, LDAP_MOD_REPLACE, "userAccountControl",
                                      {std::to_string(keb::kUacNormalAccount)});
        return code ? keb::record_ldap_code(ctx, code) : 0;
    });
}

extern "C" KEB_EXPORT int libkeb_user_exists(keb_ctx_t *ctx, const char *upn, char **dn) {
    if (dn) *dn = nullptr;
    if (!ctx_valid(ctx)) return 0;
    // A boolean: every failure, running out of memory too, is "not found".
    return keb::guard_with(0, 0, [&] {
        std::string found;
        if (!user_dn(ctx, upn, found)) return 0;
        if (dn && keb::hand_out(found, dn) != 0) return 0;
        return 1;
    });
}

extern "C" KEB_EXPORT int libkeb_user_force_password_change(keb_ctx_t *ctx, const char *dn,
                                                            const char *upn) {
    const bool by_upn = !dn || !*dn;
    // Without a context no user is found (ENOENT) and no directory takes
    // the change (1).
    if (!ctx_valid(ctx)) return by_upn ? ENOENT : 1;
    return keb::guard(ctx, [&] {
        std::string target;
        if (!by_upn)
            target = dn;
        else if (!user_dn(ctx, upn, target))
            return ENOENT;
        return keb::set_attribute(ctx, target, LDAP_MOD_REPLACE, "pwdLastSet", {"0"}) ? 1 : 0;
    });
}

extern "C" KEB_EXPORT int keb_user_delete(keb_ctx_t *ctx, const char *principal) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (!principal || !*principal) return keb::record_internal(ctx, EINVAL);
    return keb::guard(ctx, [&] {
        std::string dn;
        if (int rc = keb::principal_dn(ctx, principal, dn)) return rc;
        return libkeb_ldap_delete_object(ctx, dn.c_str());
    });
}
