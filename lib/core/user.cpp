// User objects in the directory: made disabled, enabled, made to change
// their password at the next logon, found by principal name and deleted.
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "accounts.h"
#include "context.h"
#include "error.h"
#include "keb_internal/owners.h"
#include "names.h"

using keb::ctx_valid;

extern "C" KEB_EXPORT int libkeb_user_create(keb_ctx_t *ctx, const char *upn, const char *container,
                                             const struct passwd *entry, char **dn) {
    if (dn) *dn = nullptr;
    if (!ctx_valid(ctx) || !upn || !std::strchr(upn, '@') || *upn == '@') return EINVAL;
    try {
        char *dn_raw = nullptr;
        if (int rc = libkeb_pname_to_dn(upn, container, &dn_raw)) return keb::record_internal(ctx, rc);
        keb::UniqueMalloc<char> made(dn_raw);
        keb::ModList mods;
        keb::user_add_mods(upn, entry, mods);
        if (int rc = keb::add_object(ctx, made.get(), mods)) return rc;
        if (dn) *dn = made.release();
        return 0;
    } catch (const std::bad_alloc &) {
        return keb::record_internal(ctx, ENOMEM);
    }
}

extern "C" KEB_EXPORT int keb_user_create(keb_ctx_t *ctx, const char *upn) {
    if (!ctx_valid(ctx)) return EINVAL;
    return libkeb_user_create(ctx, upn, nullptr, nullptr, nullptr);
}

extern "C" KEB_EXPORT int libkeb_user_enable(keb_ctx_t *ctx, const char *dn) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (!dn) return keb::record_internal(ctx, EINVAL);
    try {
        int code = keb::set_attribute(ctx, dn, LDAP_MOD_REPLACE, "userAccountControl",
                                      {std::to_string(keb::kUacNormalAccount)});
        return code ? keb::record_ldap_code(ctx, code) : 0;
    } catch (const std::bad_alloc &) {
        return keb::record_internal(ctx, ENOMEM);
    }
}

extern "C" KEB_EXPORT int libkeb_user_exists(keb_ctx_t *ctx, const char *upn, char **dn) {
    if (dn) *dn = nullptr;
    if (!ctx_valid(ctx) || !upn || !std::strchr(upn, '@')) return 0;
    try {
        std::string found;
        if (keb::find_dn(ctx, keb::upn_filter(upn), found) != 0) return 0;
        if (dn && keb::hand_out(found, dn) != 0) return 0;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

extern "C" KEB_EXPORT int libkeb_user_force_password_change(keb_ctx_t *ctx, const char *dn, const char *upn) {
    try {
        std::string target = dn ? dn : "";
        if (target.empty()) {
            char *found = nullptr;
            if (!upn || libkeb_user_exists(ctx, upn, &found) != 1) return ENOENT;
            target = found;
            std::free(found);
        }
        return keb::set_attribute(ctx, target, LDAP_MOD_REPLACE, "pwdLastSet", {"0"}) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return keb::record_internal(ctx, ENOMEM);
    }
}

extern "C" KEB_EXPORT int keb_user_delete(keb_ctx_t *ctx, const char *principal) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (!principal || !*principal) return keb::record_internal(ctx, EINVAL);
    try {
        std::string dn;
        if (int rc = keb::principal_dn(ctx, principal, dn)) return rc;
        return libkeb_ldap_delete_object(ctx, dn.c_str());
    } catch (const std::bad_alloc &) {
        return keb::record_internal(ctx, ENOMEM);
    }
}
