// The realms-cache refreshes that join reuses.
#pragma once

#include "keb/keb.h"

// Replaces the realm's records in the realms cache by its DNS SRV records.
// Needs no context. 0 or an errno code (reported unless quiet).
int kebtool_updateRealmsCache_realm(const char *realm, int quiet);
// Adds the services of every domain of the forest of the authenticated
// context's realm. 0 or the library's code (reported unless quiet).
int kebtool_updateRealmsCache_forest(keb_ctx_t *ctx, int quiet);
