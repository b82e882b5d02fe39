// What the cache tables share: lazy opening of the table files, the refresh
// request to kebcd before a read, strict number parsing, and the scan loops
// that skip records which cannot be handed out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "keb/ipc.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"

namespace keb::cache {

enum class Table { Users, Groups, Nismaps, Realms, Misc };

// The table's handle in the cache handle, opened on first use. A missing
// users, groups or NIS map file gives ESRCH (kebcd creates those); a missing
// realms or misc file is created, with the cache directory, and opened.
int open_table(kebcache_t *cache, Table table, kebdb_t **db);

// Asks kebcd to refresh before a read, unless flags has
// KEBCACHE_FLAG_CACHE_ONLY: builds the request with build(buffer), sends it
// and frees it. Sets *timed_out (when given) to 1 when the exchange ended
// with ETIMEDOUT. Returns the exchange's result, 0 when nothing was sent (a
// request that cannot be built is skipped).
template <typename Build>
int ask_kebcd(kebcache_t *cache, int flags, int *timed_out, Build build) {
    if (flags & KEBCACHE_FLAG_CACHE_ONLY) return 0;
    IpcBuffer buffer;
    int rc = build(buffer.get());
    rc = rc == 0 ? libkebcache_ipc_send(cache, buffer.get(), nullptr) : 0;
    if (rc == ETIMEDOUT && timed_out) *timed_out = 1;
    return rc;
}

// A directory counter (uSNChanged) or port: decimal digits of at most
// `max`; 0 for anything else. (Ids go through keb::parse_id.)
uint32_t parse_count(const char *text, uint32_t max = UINT32_MAX);

// The value of the misc table's parameter name into value. Returns 0;
// ENOENT when it is absent; the table's error. (kebcache_miscinfo_get is
// its C form.)
int misc_get(kebcache_t *cache, const char *name, std::string &value);

// The lower-case user principal name of a login name (see
// libkebcache_user_to_upn, its C form).
int user_to_upn(kebcache_t *cache, const char *name, std::string &upn);

// Lower-cases ASCII letters in place.
void lower_in_place(char *s);
std::string lower(std::string s);

// The result a record filler gives for a record that is to be passed over.
constexpr int kSkipRecord = -2;

// Scans db for records whose column equals value (every record for a NULL
// column) and hands each to fill(vals) until it returns 0 (taken) or an
// error other than kSkipRecord. A keyed lookup: the scan is ended before
// returning. Returns 0, ENOENT when no record was taken, or the error.
template <typename Fill>
int lookup(kebcache_t *cache, kebdb_t *db, const char *column, const char *value,
           const char *const *attrs, Fill fill) {
    // Ended however fill leaves: a scan left open would keep the table's
    // shared lock from every writer.
    ScopeExit end([cache, db] {
        kebdb_get_end(db);
        cache->lastvals = nullptr;
    });
    kebcache_dbvals vals = nullptr;
    int rc = kebdb_get(db, column, value, attrs, &vals);
    while (rc == 0) {
        int f = fill(vals);
        if (f != kSkipRecord) return f;
        rc = kebdb_get_next(db, &vals);
    }
    return rc;
}

// Enumerations: the first and the next record that fill takes; the scan
// stays open (the caller's end function ends it).
template <typename Fill>
int scan_next(kebcache_t *cache, kebdb_t *db, Fill fill) {
    for (;;) {
        kebcache_dbvals vals = nullptr;
        int rc = kebdb_get_next(db, &vals);
        cache->lastvals = rc == 0 ? vals : nullptr;
        if (rc != 0) return rc;
        int f = fill(vals);
        if (f != kSkipRecord) return f;
    }
}

template <typename Fill>
int scan_first(kebcache_t *cache, kebdb_t *db, const char *const *attrs, Fill fill) {
    kebcache_dbvals vals = nullptr;
    int rc = kebdb_get(db, nullptr, nullptr, attrs, &vals);
    cache->lastvals = rc == 0 ? vals : nullptr;
    if (rc != 0) return rc;
    int f = fill(vals);
    return f == kSkipRecord ? scan_next(cache, db, fill) : f;
}

// Ends the enumeration of a table handle that may never have been opened.
int end_scan(kebcache_t *cache, kebdb_t *db);

// Copies src[i] (NULL as "") into a new malloc'd string at *dst[i], for
// each of the N fields; all or none: on ENOMEM nothing stays allocated and
// *dst is untouched.
template <size_t N>
int copy_strings(char **const (&dst)[N], const char *const src[]) {
    UniqueMalloc<char> copies[N];
    for (size_t i = 0; i < N; ++i) {
        copies[i].reset(::strdup(src[i] ? src[i] : ""));
        if (!copies[i]) return ENOMEM;
    }
    for (size_t i = 0; i < N; ++i) *dst[i] = copies[i].release();
    return 0;
}

// A malloc'd copy of the text, or NULL.
char *dup(const std::string &text);

}  // namespace keb::cache
