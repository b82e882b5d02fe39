// The cache handle: its table handles, opened on first use, and the helpers
// every table shares.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "cache_internal.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "keb/kebutil.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"

namespace keb::cache {

namespace {

// Mode of the cache directory when the realms or misc table has to make it.
constexpr mode_t kCacheDirMode = 0755;

struct TableInfo {
    const char *file;
    const char *const *keys;  // key columns, for the tables this code creates
};

const char *const kRealmKeys[] = {"realmName", nullptr};
const char *const kMiscKeys[] = {"parameter", nullptr};

TableInfo info(Table t) {
    switch (t) {
    case Table::Users:
        return {KEBDB_USERS_FILE, nullptr};
    case Table::Groups:
        return {KEBDB_GROUPS_FILE, nullptr};
    case Table::Nismaps:
        return {KEBDB_NISMAPS_FILE, nullptr};
    case Table::Realms:
        return {KEBDB_REALMS_FILE, kRealmKeys};
    case Table::Misc:
        return {KEBDB_MISC_FILE, kMiscKeys};
    }
    return {nullptr, nullptr};
}

kebdb_t *&slot(kebcache_t *cache, Table t) {
    switch (t) {
    case Table::Users:
        return cache->users;
    case Table::Groups:
        return cache->groups;
    case Table::Nismaps:
        return cache->nismaps;
    case Table::Realms:
        return cache->realms;
    case Table::Misc:
        break;
    }
    return cache->misc;
}

}  // namespace

int open_table(kebcache_t *cache, Table table, kebdb_t **db) {
    kebdb_t *&handle = slot(cache, table);
    if (!handle) {
        const TableInfo t = info(table);
        int rc = kebdb_init(&handle, cache->cachedir, t.file);
        // An empty file is one another process has just made and not yet
        // laid out (it takes the lock after making it): the create lays it
        // out under the lock unless that process has done so by then.
        if ((rc == ENOENT || rc == EBUSY) && t.keys) {
            // Failing to make the directory shows as the create's error.
            if (rc == ENOENT) libkeb_file_create_path(cache->cachedir, kCacheDirMode);
            rc = kebdb_create(cache->cachedir, t.file, t.keys, KEBDB_TABLE_MODE);
            if (rc == 0) rc = kebdb_init(&handle, cache->cachedir, t.file);
        } else if (rc == ENOENT) {
            // kebcd takes ESRCH as its cue to create the table.
            rc = ESRCH;
        }
        if (rc != 0) {
            handle = nullptr;
            return rc;
        }
    }
    *db = handle;
    return 0;
}

uint32_t parse_count(const char *text, uint32_t max) {
    uint32_t v = 0;
    return keb::parse_decimal(text, v) && v <= max ? v : 0;
}

void lower_in_place(char *s) {
    for (; s && *s; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = char(*s - 'A' + 'a');
}

std::string lower(std::string s) {
    lower_in_place(s.data());
    return s;
}

int end_scan(kebcache_t *cache, kebdb_t *db) {
    if (!cache) return EINVAL;
    cache->lastvals = nullptr;
    if (db) kebdb_get_end(db);
    return 0;
}

char *dup(const std::string &text) { return ::strdup(text.c_str()); }

}  // namespace keb::cache

extern "C" {

KEB_EXPORT int kebcache_init(kebcache_t **cache, const char *dir, int timeout_seconds) {
    if (!cache) return EINVAL;
    *cache = nullptr;
    keb::UniqueMalloc<kebcache_t> c(static_cast<kebcache_t *>(std::calloc(1, sizeof(kebcache_t))));
    if (!c) return ENOMEM;
    c->cachedir = ::strdup(dir ? dir : KEBCACHE_DEFAULT_DIR);
    if (!c->cachedir) return ENOMEM;
    c->timeout = timeout_seconds;
    *cache = c.release();
    return 0;
}

KEB_EXPORT int kebcache_users_table(kebcache_t *cache, kebdb_t **db) {
    if (db) *db = nullptr;
    if (!cache || !db) return EINVAL;
    return keb::cache::open_table(cache, keb::cache::Table::Users, db);
}

KEB_EXPORT int kebcache_deinit(kebcache_t *cache) {
    if (!cache) return EINVAL;
    for (kebdb_t *db : {cache->users, cache->groups, cache->nismaps, cache->realms, cache->misc})
        kebdb_deinit(db);
    std::free(cache->cachedir);
    std::free(cache);
    return 0;
}

}  // extern "C"
