// Refreshing the realms cache from DNS for one realm, a tree or a forest.
#include <cerrno>
#include <cstdlib>

#include "context.h"
#include "keb/kebcache.h"

namespace {

// For each realm with SRV records, its cached records are replaced by the
// new ones; a realm without any keeps what the cache holds. ENOENT when no
// realm answered, else the first failure (a lookup that ran out of memory, a
// cache write), else 0.
int update_cache_for_realms(kebcache_t *cache, const char *const *realms) {
    bool answered = false;
    int first_failure = 0;
    for (const char *const *r = realms; *r; ++r) {
        kebcache_realminfo **records = nullptr;
        int rc = libkeb_find_srvs_for_realm(*r, &records);
        if (rc == ENOENT) continue;
        if (rc) {
            if (!first_failure) first_failure = rc;
            continue;
        }
        answered = true;
        rc = kebcache_realminfo_replace(cache, *r, records);
        if (rc && !first_failure) first_failure = rc;
        libkeb_realminfo_array_free(records);
    }
    if (first_failure) return first_failure;
    return answered ? 0 : ENOENT;
}

// The forest root of the context realm and the realms of its tree (or of
// the whole forest), then the update.
int update_from_forest(keb_ctx_t *ctx, kebcache_t *cache, bool tree_only) {
    char *forest_realm = nullptr, *forest_dn = nullptr;
    if (int rc = libkeb_find_forest_root(ctx, nullptr, &forest_realm, &forest_dn)) return rc;
    char **realms = nullptr;
    int rc = tree_only ? libkeb_find_realms_in_tree(ctx, forest_realm, forest_dn, &realms)
                       : libkeb_find_realms_in_forest(ctx, forest_dn, &realms);
    std::free(forest_realm);
    std::free(forest_dn);
    if (rc) return rc;
    rc = update_cache_for_realms(cache, realms);
    libkeb_realms_free(realms);
    return rc;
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
