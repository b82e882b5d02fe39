// The realms cache ("realms.kdb"): the domain-controller services of each
// realm, any number of records per realm. Written by the core's realm-cache
// refresh, cleared per realm; never involves kebcd.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <algorithm>
#include <iterator>
#include <vector>

#include "cache_internal.h"
#include "kebdb_file.h"
#include "keb/kebcache.h"
#include "keb_internal/boundary.h"

using namespace keb::cache;

extern "C" {
// Keeps realm records as rows of text and converts between those rows and kebcache_realminfo.
// Reading is a scan held in the cache handle: get opens the table and starts it, get_next
// continues it, and get_end closes it. Records read this way borrow their strings from the scan,
// while writing builds temporary rows that must outlive the database call. The order of this
// column list ties both directions together, so it has to agree with the enum below and with the
// values built in RealmRow.
const char *const kebcache_realm_attrs[] = {"realmName", "service",  "hostname",
                                            "port",      "protocol", nullptr};
}

namespace {

enum { kRealm, kService, kHost, kPort, kProtocol };

constexpr const char *kRealmColumn = "realmName";
constexpr uint32_t kMaxPort = 65535;

// Copies pointers, not text. The memset leaves owns at 0, so kebcache_realminfo_free does not free
// strings that belong to the scan.
int lend_realm(kebcache_dbvals vals, kebcache_realminfo *ri) {
    std::memset(ri, 0, sizeof *ri);
    ri->realm = vals[kRealm];
    ri->service = vals[kService];
    ri->hostname = vals[kHost];
    ri->port_str = vals[kPort];
    ri->protocol = vals[kProtocol];
    ri->port = int(parse_count(vals[kPort], kMaxPort));
    return 0;
}

// One record's values in kebcache_realm_attrs order (the port as text).
struct RealmRow {
    // The realm is the one string taken without a fallback, so callers reject a null realm
    // beforehand. A missing port text is made from the number: port 389 is stored as "389".
    explicit RealmRow(const kebcache_realminfo &ri)
        : port(ri.port_str ? ri.port_str : std::to_string(ri.port)),
          values{ri.realm, s(ri.service), s(ri.hostname), port.c_str(), s(ri.protocol), nullptr} {}
    RealmRow(const RealmRow &o) = delete;
    // A short string such as "389" usually lies inside the string object itself, so the copied
    // port pointer would still refer to the old row. It is taken again from the moved string.
    RealmRow(RealmRow &&o) noexcept : port(std::move(o.port)) {
        std::copy(std::begin(o.values), std::end(o.values), values);
        values[kPort] = port.c_str();
    }
    static const char *s(const char *p) { return p ? p : ""; }
    // Must stay declared before values: members are initialised in declaration order, and values
    // takes its port pointer from this string.
    std::string port;
    const char *values[6];
};

}  // namespace

extern "C" {

KEB_EXPORT int kebcache_realminfo_get(kebcache_t *cache, kebcache_realminfo *ri) {
    if (!cache || !ri) return EINVAL;
    std::memset(ri, 0, sizeof *ri);
    kebdb_t *db;
    int rc = open_table(cache, Table::Realms, &db);
    if (rc != 0) return rc;
    return scan_first(cache, db, kebcache_realm_attrs,
                      [ri](kebcache_dbvals v) { return lend_realm(v, ri); });
}

KEB_EXPORT int kebcache_realminfo_get_next(kebcache_t *cache, kebcache_realminfo *ri) {
    if (!cache || !ri) return EINVAL;
    std::memset(ri, 0, sizeof *ri);
    // Without a scan started by kebcache_realminfo_get there is nothing to continue; the caller
    // then gets EINVAL and a zeroed record.
    if (!cache->realms) return EINVAL;
    return scan_next(cache, cache->realms, [ri](kebcache_dbvals v) { return lend_realm(v, ri); });
}

KEB_EXPORT int kebcache_realminfo_get_end(kebcache_t *cache) {
    return cache ? end_scan(cache, cache->realms) : EINVAL;
}

KEB_EXPORT int kebcache_realminfo_add(kebcache_t *cache, const kebcache_realminfo *ri) {
    if (!cache || !ri || !ri->realm) return EINVAL;
    kebdb_t *db;
    int rc = open_table(cache, Table::Realms, &db);
    if (rc != 0) return rc;
    return keb::guard([&] {
        RealmRow row(*ri);
        return kebdb_add(db, kebcache_realm_attrs, row.values);
    });
}

KEB_EXPORT int kebcache_realminfo_replace(kebcache_t *cache, const char *realm,
                                          const kebcache_realminfo *const *records) {
    if (!cache || !realm || !records) return EINVAL;
    size_t n = 0;
    // The array ends at a null pointer. Each record is checked before the table is opened, so one
    // bad record leaves the stored rows untouched.
    for (; records[n]; ++n)
        if (!records[n]->realm) return EINVAL;
    return keb::guard([&] {
        std::vector<RealmRow> rows;
        std::vector<const char *const *> values;
        rows.reserve(n);
        for (size_t i = 0; i < n; ++i) rows.emplace_back(*records[i]);
        // Pointers into the rows are gathered only after the last row is in place, because a row
        // that moved would leave them dangling.
        for (const RealmRow &r : rows) values.push_back(r.values);
        kebdb_t *db;
        int rc = open_table(cache, Table::Realms, &db);
        if (rc != 0) return rc;
        return keb::db::replace_rows(db, kRealmColumn, realm, kebcache_realm_attrs, values,
                                     nullptr);
    });
}

KEB_EXPORT int kebcache_realminfo_clear(kebcache_t *cache, const char *realm) {
    if (!cache) return EINVAL;
    kebdb_t *db;
    int rc = open_table(cache, Table::Realms, &db);
    if (rc != 0) return rc;
    // A null realm passes a null column too, which selects every record instead of one realm's.
    // Finding nothing to delete counts as success.
    rc = kebdb_del(db, realm ? kRealmColumn : nullptr, realm);
    return rc == ENOENT ? 0 : rc;
}

KEB_EXPORT int kebcache_realminfo_free(kebcache_realminfo *ri) {
    if (!ri) return EINVAL;
    if (!ri->owns) return 0;
    for (char **s : {&ri->realm, &ri->service, &ri->hostname, &ri->protocol, &ri->port_str}) {
        std::free(*s);
        *s = nullptr;
    }
    ri->owns = 0;
    return 0;
}

}  // extern "C"
