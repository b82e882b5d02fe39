// Names looked up in the directory: the userPrincipalName of a uid or of a
// DN, and the DN of a NIS map object.
#include "lookups.h"

#include <cerrno>
#include <optional>
#include <string>

#include "context.h"
#include "keb/kebcache.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"
#include "names.h"
#include "search.h"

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
// with the context's options), read through one session that waits also on
// a non-blocking context: the caller gets no session to continue.
int first_value(keb_ctx_t *ctx, const char *attr, const std::string &filter,
                std::optional<std::string> &value) {
    const char *attrs[] = {attr, nullptr};
    // Freeing the session abandons whatever of the search is still to come.
    keb::KebAttrsPtr s;
    int rc = keb::attrs_find(ctx, attrs, filter.c_str(), true, s.out());
    if (rc) return rc;
    keb::StringValues vals;
    rc = keb_vals_get_string(s.get(), attr, vals.out(), vals.count_out());
    if ((rc == 0 || rc == EAGAIN) && vals.count() > 0) value = vals[0];
    return value ? 0 : (rc ? rc : ENOENT);
}

// The directory's attribute for uids as the stored schema names it.
std::string uid_attribute() {
    std::string attr = "uidNumber";
    keb::KebcachePtr cache;
    if (kebcache_init(cache.out(), nullptr, KEBCACHE_DEFAULT_TIMEOUT) != 0) return attr;
    keb::SchemaInfo si;
    if (kebcache_schemainfo_get(cache.get(), si.get()) == 0 && si->uid_attr && *si->uid_attr)
        attr = si->uid_attr;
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
    return keb::guard(ctx, [&] {
        std::string attr = uid_attribute();
        // The name comes from a file that others may write: it goes into the
        // filter only when it is an attribute description.
        if (!keb::valid_attribute_description(attr)) return keb::record_internal(ctx, EINVAL);
        std::string filter = "(" + attr + "=" + std::to_string(uid) + ")";
        std::optional<std::string> value;
        if (int rc = first_value(ctx, "userPrincipalName", filter, value)) return rc;
        return keb::hand_out(*value, upn) ? keb::record_internal(ctx, ENOMEM) : 0;
    });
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
    return keb::guard(ctx, [&] {
        std::string realm;
        if (keb::realm_of_search_base(base, realm) != 0) return EINVAL;
        // The search runs in the DN's own domain; the options are unset
        // afterwards, whatever the result.
        keb::ScopeExit unset([ctx] {
            ctx->search_base.reset();
            ctx->search_realm.reset();
        });
        ctx->search_base = base;
        ctx->search_realm = realm;
        std::string filter = "(distinguishedName=" + keb::escape_filter_value(dn) + ")";
        if (require_first_attr) filter = "(&" + filter + "(" + attr_names[0] + "=*))";
        std::optional<std::string> value;
        if (int rc = first_value(ctx, "userPrincipalName", filter, value)) return rc;
        return keb::hand_out(*value, upn) ? keb::record_internal(ctx, ENOMEM) : 0;
    });
}

extern "C" KEB_EXPORT int libkeb_dn_for_nismap(keb_ctx_t *ctx, const char *map, char **dn) {
    if (dn) *dn = nullptr;
    if (!ctx_valid(ctx) || !map || !dn) return EINVAL;
    return keb::guard(ctx, [&] {
        std::string filter = "(nisMapName=" + keb::escape_filter_value(map) + ")";
        std::optional<std::string> value;
        if (int rc = first_value(ctx, "distinguishedName", filter, value)) return rc;
        if (value->empty()) return keb::record_internal(ctx, ENOENT);
        return keb::hand_out(*value, dn) ? keb::record_internal(ctx, ENOMEM) : 0;
    });
}
