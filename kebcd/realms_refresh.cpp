// The realms refresh: the realms table kept filled with the domain
// controllers' services, at most once per realms-cache sync interval: the
// whole forest when the worker has just connected, the default realm from
// DNS while it is disconnected.
#include <cstdlib>

#include "kebcd.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"
#include "worker.h"

int64_t G_realms_next_sync_ms = 0;

int is_time_to_sync() {
    const int interval = G_kebcd_cmdline.realmscache_sync_interval;
    if (interval <= 0) return 0;
    const int64_t now = keb::monotonic_ms();
    if (G_realms_next_sync_ms != 0 && G_realms_next_sync_ms >= now) return 0;
    G_realms_next_sync_ms = now + int64_t(interval) * 1000;
    return 1;
}

void realms_cache(kebcache_t *cache) {
    if (!G_keb && !cache) return;
    if (!cache || !is_time_to_sync()) return;
    if (G_keb) {
        libkeb_update_realmscache_for_forest(G_keb, cache);
        return;
    }
    char *raw = nullptr;
    int rc = kebcache_miscinfo_get(cache, KEBCACHE_MISC_DEFAULT_REALM, &raw);
    keb::UniqueMalloc<char> realm(raw);
    if (rc == 0 && realm && *realm) libkeb_update_realmscache_for_realm(cache, realm.get());
}
