// The one walk over the realms cache, for the library and the programs: the
// enumeration of kebcache.h with its end made certain.
#pragma once

#include <cerrno>

#include "keb/kebcache.h"
#include "keb_internal/owners.h"

namespace keb::cache {

// What a visitor returns to end a walk early when it found what it looked
// for (no errno value is negative).
constexpr int kWalkStop = -1;

// Lends each record of the realms cache in turn to
// visit(const kebcache_realminfo &), which returns 0 to go on; anything else
// ends the walk and becomes its result. The strings are valid during the
// visit only. Returns 0 when every record was visited (also for an empty
// table), the visitor's code, or the table's error (EINVAL for a NULL
// cache). The enumeration, and the table's shared lock, end however the
// walk ends.
template <typename Visit>
int walk_realms(kebcache_t *cache, Visit &&visit) {
    ScopeExit end([cache] { kebcache_realminfo_get_end(cache); });
    kebcache_realminfo ri{};
    int rc = kebcache_realminfo_get(cache, &ri);
    for (; rc == 0; rc = kebcache_realminfo_get_next(cache, &ri))
        if (int v = visit(static_cast<const kebcache_realminfo &>(ri))) return v;
    return rc == ENOENT ? 0 : rc;
}

}  // namespace keb::cache
