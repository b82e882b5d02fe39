// The NIS maps table ("nismaps.kdb"): one record per map name, kept up to
// date by kebcd and read by kebtool's ypcat.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache_internal.h"
#include "keb/kebcache.h"
#include "keb_internal/boundary.h"

using namespace keb::cache;

extern "C" {
// Keeps one row per map and serves it by name or by a scan. Both kinds of read first ask kebcd for
// an update, then answer from the local table. A lookup by name fills the record with copies it
// owns, while a scan lends it the row's own strings, and the owns flag tells
// kebcache_nismapinfo_free which case it has. A scan runs through get, get_next and get_end in
// that order, using the table handle in cache->nismaps.
const char *const kebcache_nismap_attrs[] = {"nisMapName", "nisMapEntry", "uSNChanged", nullptr};
}

namespace {

// These indexes follow the order of kebcache_nismap_attrs, and the count of 3 leaves out its
// closing null; a new column has to be added in both places and in fill_nismap's fields.
enum { kName, kEntry, kUsn, kNismapAttrCount };

constexpr const char *kNameColumn = "nisMapName";

int fill_nismap(kebcache_dbvals vals, kebcache_nismapinfo *ni, bool owned) {
    std::memset(ni, 0, sizeof *ni);
    char **const fields[kNismapAttrCount] = {&ni->name, &ni->entry, &ni->usn_changed_str};
    if (owned) {
        if (copy_strings(fields, vals) != 0) return ENOMEM;
    } else {
        // Lent strings still belong to the row, so owns stays 0 and they must not be freed through
        // the record.
        for (int i = 0; i < kNismapAttrCount; ++i) *fields[i] = vals[i];
    }
    ni->owns = owned ? 1 : 0;
    ni->usn_changed = int(parse_count(vals[kUsn]));
    return 0;
}

int refresh_table(kebcache_t *cache, int flags, int *timed_out) {
    if (timed_out) *timed_out = 0;
    return ask_kebcd(cache, flags, timed_out, [flags](ipc_buffer_t *b) {
        return libkebcache_ipc_build_nismap_update_rqst(flags, b);
    });
}

}  // namespace

extern "C" {

KEB_EXPORT int kebcache_nismap_get_by_name(kebcache_t *cache, const char *name, int flags,
                                           kebcache_nismapinfo *ni, int *timed_out) {
    if (timed_out) *timed_out = 0;
    if (!cache || !name || !ni) return EINVAL;
    // The result is ignored, so a refresh that fails does not fail the call: the lookup goes on
    // with what the table already holds.
    refresh_table(cache, flags, timed_out);
    // Cleared before the table is opened, so on an early error the record is empty, owns is 0 and
    // freeing it does nothing.
    std::memset(ni, 0, sizeof *ni);
    kebdb_t *db;
    int rc = open_table(cache, Table::Nismaps, &db);
    if (rc != 0) return rc;
    return lookup(cache, db, kNameColumn, name, kebcache_nismap_attrs,
                  [ni](kebcache_dbvals v) { return fill_nismap(v, ni, true); });
}

KEB_EXPORT int kebcache_nismap_get(kebcache_t *cache, int flags, kebcache_nismapinfo *ni,
                                   int *timed_out) {
    if (timed_out) *timed_out = 0;
    if (!cache || !ni) return EINVAL;
    refresh_table(cache, flags, timed_out);
    std::memset(ni, 0, sizeof *ni);
    kebdb_t *db;
    int rc = open_table(cache, Table::Nismaps, &db);
    if (rc != 0) return rc;
    return scan_first(cache, db, kebcache_nismap_attrs,
                      [ni](kebcache_dbvals v) { return fill_nismap(v, ni, false); });
}

KEB_EXPORT int kebcache_nismap_get_next(kebcache_t *cache, kebcache_nismapinfo *ni) {
    if (!cache || !ni) return EINVAL;
    std::memset(ni, 0, sizeof *ni);
    // Without an open table there is no scan to continue, so kebcache_nismap_get has to come
    // first.
    if (!cache->nismaps) return EINVAL;
    return scan_next(cache, cache->nismaps,
                     [ni](kebcache_dbvals v) { return fill_nismap(v, ni, false); });
}

KEB_EXPORT int kebcache_nismap_get_end(kebcache_t *cache) {
    return cache ? end_scan(cache, cache->nismaps) : EINVAL;
}

KEB_EXPORT int kebcache_nismap_add(kebcache_t *cache, const kebcache_nismapinfo *ni) {
    if (!cache || !ni || !ni->name) return EINVAL;
    kebdb_t *db;
    int rc = open_table(cache, Table::Nismaps, &db);
    if (rc != 0) return rc;
    return keb::guard([&] {
        // The text form wins when present. The number goes through uint32_t so that one above the
        // int range, held as a negative, is written unsigned: -1 becomes "4294967295", not "-1".
        const std::string usn =
            ni->usn_changed_str ? ni->usn_changed_str : std::to_string(uint32_t(ni->usn_changed));
        // A missing entry is stored as an empty string. The array points into usn, which therefore
        // has to live until the replace returns.
        const char *const values[] = {ni->name, ni->entry ? ni->entry : "", usn.c_str(), nullptr};
        return kebdb_replace(db, kNameColumn, ni->name, kebcache_nismap_attrs, values, nullptr);
    });
}

KEB_EXPORT int kebcache_nismap_remove_by_name(kebcache_t *cache, const char *name) {
    if (!cache || !name) return EINVAL;
    kebdb_t *db;
    int rc = open_table(cache, Table::Nismaps, &db);
    return rc != 0 ? rc : kebdb_del(db, kNameColumn, name);
}

KEB_EXPORT int kebcache_nismapinfo_free(kebcache_nismapinfo *ni) {
    // Records from a scan stop here, as their strings are not theirs to free.
    if (!ni || !ni->owns) return 0;
    for (char **s : {&ni->name, &ni->entry, &ni->usn_changed_str}) {
        std::free(*s);
        *s = nullptr;
    }
    // With owns back at 0, a second call returns at the first check.
    ni->owns = 0;
    return 0;
}

}  // extern "C"
