// kebcd's reloads as load asks for them: the cache enumerations of list.
// The definitions are weak: list's own, when that command is built, replace
// them.
#include <cerrno>
#include <cstdio>

#include "directory.h"
#include "keb_internal/owners.h"

namespace {

// Seconds a forced reload may take kebcd (mode 2).
constexpr int kForcedTimeout = 35;

}  // namespace

__attribute__((weak)) int kebtool_listUsersIPC(keb_ctx_t *, int quiet, int mode) {
    kebcache_t *raw = nullptr;
    if (int rc = kebcache_init(&raw, nullptr, mode == 2 ? kForcedTimeout : kebtool::kCacheTimeout)) return rc;
    kebtool::UniqueCache cache(raw);
    kebcache_userinfo ui{};
    int rc = kebcache_user_get(cache.get(), mode, &ui, nullptr);
    while (rc == 0) {
        if (!quiet) kebcache_userinfo_print(stdout, &ui, 0);
        kebcache_userinfo_free(&ui);
        rc = kebcache_user_get_next(cache.get(), &ui);
    }
    kebcache_user_get_end(cache.get());
    return rc == ENOENT ? 0 : rc;
}

__attribute__((weak)) int kebtool_listGroupsIPC(keb_ctx_t *, int quiet, int mode) {
    kebcache_t *raw = nullptr;
    if (int rc = kebcache_init(&raw, nullptr, mode == 2 ? kForcedTimeout : kebtool::kCacheTimeout)) {
        SAY(stderr, "Could not initialize keb cache.\n");
        return rc;
    }
    kebtool::UniqueCache cache(raw);
    kebcache_groupinfo gi{};
    int rc = kebcache_group_get(cache.get(), mode, &gi, nullptr);
    while (rc == 0) {
        if (!quiet) kebcache_groupinfo_print(stdout, &gi, 0);
        rc = kebcache_group_get_next(cache.get(), &gi);
    }
    kebcache_group_get_end(cache.get());
    kebcache_groupinfo_free(&gi);
    return rc == ENOENT ? 0 : rc;
}
