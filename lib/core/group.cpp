// Groups in the directory: made with a gid and members, members added and
// removed (named by principal names, written as the DNs of their objects),
// deleted. A member that cannot be found fails the whole operation, so that
// a caller is never told that members were written when some were not.
#include <grp.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "accounts.h"
#include "context.h"
#include "error.h"
#include "names.h"

namespace keb {
namespace {

int lookup_group_dn(keb_ctx_t *ctx, const char *group_name, std::string &dn) {
    if (!group_name || !*group_name) return record_internal(ctx, EINVAL);
    return find_dn(ctx, group_filter(group_name), dn);
}

// The DNs of the named objects, in order. Stops at the first name that
// finds nothing: ENOENT with a message naming it.
int lookup_users_dn(keb_ctx_t *ctx, const char *const *names, std::vector<std::string> &dns) {
    for (const char *const *n = names; *n; ++n) {
        std::string dn;
        if (int rc = principal_dn(ctx, *n, dn))
            return rc == ENOENT ? record_internal(ctx, ENOENT) : rc;
        dns.push_back(std::move(dn));
    }
    return 0;
}

int group_members_modify(keb_ctx_t *ctx, bool add, const char *group_name, const char **members) {
    if (!members || !*members || !group_name || !*group_name) return record_internal(ctx, EINVAL);
    std::string dn;
    if (int rc = lookup_group_dn(ctx, group_name, dn))
        return rc == ENOENT ? record_internal(ctx, ENOENT) : rc;
    std::vector<std::string> dns;
    if (int rc = lookup_users_dn(ctx, members, dns)) return rc;
    ModList mods;
    mods.add(add ? LDAP_MOD_ADD : LDAP_MOD_DELETE, "member", dns);
    return modify_object(ctx, dn, mods);
}

}  // namespace

}  // namespace keb

using keb::ctx_valid;

extern "C" KEB_EXPORT int libkeb_group_create(keb_ctx_t *ctx, const char *name,
                                              const char *container, const struct group *entry) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (!name || !*name) return keb::record_internal(ctx, EINVAL);
    return keb::guard(ctx, [&] {
        std::vector<std::string> dns;
        if (entry && entry->gr_mem && *entry->gr_mem) {
            if (int rc = keb::lookup_users_dn(ctx, entry->gr_mem, dns)) return rc;
        }
        std::string dn;
        if (int rc = keb::group_to_dn(ctx, name, container, dn))
            return keb::record_internal(ctx, rc);
        keb::ModList mods;
        keb::group_add_mods(name, dns, entry != nullptr, entry ? entry->gr_gid : 0, mods);
        return keb::add_object(ctx, dn, mods);
    });
}

extern "C" KEB_EXPORT int keb_group_create(keb_ctx_t *ctx, const char *name, int gid) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (gid == -1) return libkeb_group_create(ctx, name, nullptr, nullptr);
    // The gid is written whole (no 16-bit cut); 0 and other negative values
    // are no group ids.
    if (gid <= 0) return keb::record_internal(ctx, EINVAL);
    char password[] = "x";
    char *no_members[] = {nullptr};
    struct group entry {};
    entry.gr_name = const_cast<char *>(name);
    entry.gr_passwd = password;
    entry.gr_gid = (gid_t)gid;
    entry.gr_mem = no_members;
    return libkeb_group_create(ctx, name, nullptr, &entry);
}

extern "C" KEB_EXPORT int keb_group_add(keb_ctx_t *ctx, const char *group_name,
                                        const char **members) {
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::guard(ctx,
                      [&] { return keb::group_members_modify(ctx, true, group_name, members); });
}

extern "C" KEB_EXPORT int keb_group_remove(keb_ctx_t *ctx, const char *group_name,
                                           const char **members) {
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::guard(ctx,
                      [&] { return keb::group_members_modify(ctx, false, group_name, members); });
}

extern "C" KEB_EXPORT int keb_group_delete(keb_ctx_t *ctx, const char *group_name) {
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::guard(ctx, [&] {
        std::string dn;
        if (int rc = keb::lookup_group_dn(ctx, group_name, dn)) return rc;
        return libkeb_ldap_delete_object(ctx, dn.c_str());
    });
}
