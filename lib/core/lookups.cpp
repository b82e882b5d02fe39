// Names looked up in the directory: the userPrincipalName of a uid or of a
// DN, and the DN of a NIS map object.
#include "lookups.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "context.h"
#include "keb/kebcache.h"
#include "names.h"

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool keychars(std::string_view s) {
    if (s.empty() || !is_alpha(s[0])) return false;
    for (char c : s)
        if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    return true;
}

bool numeric_oid(std::string_view s) {
    if (s.empty()) return false;
    bool digit_before = false;
    for (char c : s) {
        if (is_digit(c)) {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

// The first value of attr of the first entry that filter finds (searched
// with the context's options), read through one session.
int first_value(keb_ctx_t *ctx, const char *attr, const std::string &filter,
                std::optional<std::string> &value) {
    const char *attrs[] = {attr, nullptr};
    keb_attrs_t *s = nullptr;
    int rc = keb_attrs_find(ctx, attrs, filter.c_str(), &s);
    if (rc) return rc;
    char **vals = nullptr;
    int n = 0;
    rc = keb_vals_get_string(s, attr, &vals, &n);
    if ((rc == 0 || rc == EAGAIN) && n > 0) value = vals[0];
    if (vals) keb_vals_free_string(vals, n);
    // Freeing abandons whatever of the search is still to come.
    keb_attrs_free(s);
    return value ? 0 : (rc ? rc : ENOENT);
}

// The directory's attribute for uids as the stored schema names it.
std::string uid_attribute() {
    std::string attr = "uidNumber";
    kebcache_t *cache = nullptr;
    if (kebcache_init(&cache, nullptr, KEBCACHE_DEFAULT_TIMEOUT) != 0) return attr;
    kebcache_schemainfo si;
    if (kebcache_schemainfo_get(cache, &si) == 0) {
        if (si.uid_attr && *si.uid_attr) attr = si.uid_attr;
        kebcache_schemainfo_free(&si);
    }
    kebcache_deinit(cache);
    return attr;
}

}  // namespace

namespace keb {

bool valid_attribute_description(std::string_view attr) {
    size_t semi = attr.find(';');
    std::string_view type = attr.substr(0, semi);
    if (!keychars(type) && !numeric_oid(type)) return false;
    while (semi != std::string_view::npos) {
        attr.remove_prefix(semi + 1);
        semi = attr.find(';');
        if (!keychars(attr.substr(0, semi))) return false;
    }
    return true;
}

}  // namespace keb

using keb::ctx_valid;

extern "C" KEB_EXPORT int libkeb_pname_from_uid(keb_ctx_t *ctx, char **upn, uid_t uid) {
    if (upn) *upn = nullptr;
    if (!ctx_valid(ctx) || !upn) return EINVAL;
    try {
        std::string attr = uid_attribute();
        // The name comes from a file that others may write: it goes into the
        // filter only when it is an attribute description.
        if (!keb::valid_attribute_description(attr)) return keb::record_internal(ctx, EINVAL);
        std::string filter = "(" + attr + "=" + std::to_string(uid) + ")";
        std::optional<std::string> value;
        if (int rc = first_value(ctx, "userPrincipalName", filter, value)) return rc;
        return keb::hand_out(*value, upn) ? keb::record_internal(ctx, ENOMEM) : 0;
    } catch (const std::bad_alloc &) {
        return keb::record_internal(ctx, ENOMEM);
    }
}

extern "C" KEB_EXPORT int libkeb_upn_from_dn(keb_ctx_t *ctx, const char **attr_names,
                                             int require_first_attr, const char *dn, char **upn) {
    if (upn) *upn = nullptr;
    if (!ctx_valid(ctx) || !dn || !upn) return EINVAL;
    if (require_first_attr &&
        (!attr_names || !attr_names[0] || !keb::valid_attribute_description(attr_names[0])))
        return EINVAL;
    const char *base = nullptr;
    if (libkeb_find_search_base(dn, &base) != 0 || !base) return EINVAL;
    char *realm = nullptr;
    if (libkeb_search_base_to_realm(base, &realm) != 0 || !realm) return EINVAL;
    int rc;
    try {
        ctx->search_base = base;
        ctx->search_realm = realm;
        std::string filter = "(distinguishedName=" + keb::escape_filter_value(dn) + ")";
        if (require_first_attr)
            filter = "(&" + filter + "(" + attr_names[0] + "=*))";
        std::optional<std::string> value;
        rc = first_value(ctx, "userPrincipalName", filter, value);
        if (rc == 0 && keb::hand_out(*value, upn)) rc = keb::record_internal(ctx, ENOMEM);
    } catch (const std::bad_alloc &) {
        rc = keb::record_internal(ctx, ENOMEM);
    }
    std::free(realm);
    ctx->search_base.reset();
    ctx->search_realm.reset();
    return rc;
}

extern "C" KEB_EXPORT int libkeb_dn_for_nismap(keb_ctx_t *ctx, const char *map, char **dn) {
    if (dn) *dn = nullptr;
    if (!ctx_valid(ctx) || !map || !dn) return EINVAL;
    try {
        std::string filter = "(nisMapName=" + keb::escape_filter_value(map) + ")";
        std::optional<std::string> value;
        if (int rc = first_value(ctx, "distinguishedName", filter, value)) return rc;
        if (value->empty()) return keb::record_internal(ctx, ENOENT);
        return keb::hand_out(*value, dn) ? keb::record_internal(ctx, ENOMEM) : 0;
    } catch (const std::bad_alloc &) {
        return keb::record_internal(ctx, ENOMEM);
    }
}
