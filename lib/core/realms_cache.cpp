// Refreshing the realms cache from DNS for one realm, a tree or a forest.
#include <cerrno>
#include <cstdlib>

#include "context.h"
#include "keb/kebcache.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"

namespace {

// For each realm with SRV records, its cached records are replaced by the
// new ones; a realm without any keeps what the cache holds. ENOENT when no
// realm answered, else the first failure (a lookup that ran out of memory, a
// cache write), else 0.
int update_cache_for_realms(kebcache_t *cache, const char *const *realms) {
    bool answered = false;
    int first_failure = 0;
    for (const char *const *r = realms; *r; ++r) {
        keb::RealmInfoArrayPtr records;
        int rc = libkeb_find_srvs_for_realm(*r, records.out());
        if (rc == ENOENT) continue;
        if (rc) {
            if (!first_failure) first_failure = rc;
            continue;
        }
        answered = true;
        rc = kebcache_realminfo_replace(cache, *r, records.get());
        if (rc && !first_failure) first_failure = rc;
    }
    if (first_failure) return first_failure;
    return answered ? 0 : ENOENT;
}

// The forest root of the context realm and the realms of its tree (or of
// the whole forest), then the update.
int update_from_forest(keb_ctx_t *ctx, kebcache_t *cache, bool tree_only) {
    keb::UniqueMalloc<char> forest_realm, forest_dn;
    {
        char *realm = nullptr, *dn = nullptr;
        int rc = libkeb_find_forest_root(ctx, nullptr, &realm, &dn);
        forest_realm.reset(realm);
        forest_dn.reset(dn);
        if (rc) return rc;
    }
    keb::RealmsPtr realms;
    if (int rc = tree_only ? libkeb_find_realms_in_tree(ctx, forest_realm.get(), forest_dn.get(),
                                                        realms.out())
                           : libkeb_find_realms_in_forest(ctx, forest_dn.get(), realms.out()))
        return rc;
    return update_cache_for_realms(cache, realms.get());
}

}  // namespace

extern "C" KEB_EXPORT int libkeb_update_realmscache_for_realm(kebcache_t *cache,
                                                              const char *realm) {
    if (!cache || !realm || !*realm) return EINVAL;
    const char *realms[] = {realm, nullptr};
    return update_cache_for_realms(cache, realms);
}

extern "C" KEB_EXPORT int libkeb_update_realmscache_for_tree(keb_ctx_t *ctx, kebcache_t *cache) {
    if (!keb::ctx_valid(ctx) || !cache) return EINVAL;
    return update_from_forest(ctx, cache, true);
}

extern "C" KEB_EXPORT int libkeb_update_realmscache_for_forest(keb_ctx_t *ctx, kebcache_t *cache) {
    if (!keb::ctx_valid(ctx) || !cache) return EINVAL;
    return update_from_forest(ctx, cache, false);
}
