// The misc table ("misc.kdb"): named settings (default realm, computer
// container) and the directory schema kept as six of them. Written by
// kebtool, read by every program; never involves kebcd.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache_internal.h"
#include "keb/kebcache.h"
#include "keb_internal/boundary.h"
#include "keb_internal/owners.h"

using namespace keb::cache;

extern "C" {
// Stores settings as rows of a name and a text value, and builds the schema record on top of them.
// Reads go through misc_get, which copies the value into a string; the C functions then hand out
// copies that the caller frees. Writes go through kebcache_miscinfo_set, which the schema setter
// calls once per attribute name and once more for the use_gc flag. The column order given here is
// the one in which values are written and read back.
const char *const kebcache_misc_attrs[] = {"parameter", "value", nullptr};
}

namespace {

// Has to stay equal to the first entry of kebcache_misc_attrs, since rows are looked up and
// replaced by this column.
constexpr const char *kParameterColumn = "parameter";
constexpr const char *kTrue = "true";
constexpr const char *kFalse = "false";

// The schema's attribute-name parameters, in the order they are written,
// with the names a directory uses when nothing was detected.
struct SchemaName {
    const char *parameter;
    const char *fallback;
    // The member pointer lets the get, set and free functions loop over one table, so a row added
    // to kSchemaNames is handled by all three.
    char *kebcache_schemainfo::*field;
};
const SchemaName kSchemaNames[] = {
    {KEBCACHE_MISC_UID_ATTR, "uidNumber", &kebcache_schemainfo::uid_attr},
    {KEBCACHE_MISC_GID_ATTR, "gidNumber", &kebcache_schemainfo::gid_attr},
    {KEBCACHE_MISC_GECOS_ATTR, "gecos", &kebcache_schemainfo::gecos_attr},
    {KEBCACHE_MISC_HOME_ATTR, "unixHomeDirectory", &kebcache_schemainfo::home_attr},
    {KEBCACHE_MISC_SHELL_ATTR, "loginShell", &kebcache_schemainfo::shell_attr},
};

}  // namespace

int keb::cache::misc_get(kebcache_t *cache, const char *name, std::string &value) {
    kebdb_t *db;
    int rc = open_table(cache, Table::Misc, &db);
    if (rc != 0) return rc;
    return lookup(cache, db, kParameterColumn, name, kebcache_misc_attrs,
                  [&value](kebcache_dbvals v) {
                      // Index 1 is "value" in kebcache_misc_attrs; index 0 would give the
                      // parameter's name back.
                      value.assign(v[1]);
                      return 0;
                  });
}

extern "C" {

KEB_EXPORT int kebcache_miscinfo_get(kebcache_t *cache, const char *name, char **value) {
    if (!cache || !name || !value) return EINVAL;
    *value = nullptr;
    return keb::guard([&] {
        std::string v;
        int rc = misc_get(cache, name, v);
        // *value was set to null beforehand, so it stays null on a failed lookup as well as on a
        // failed copy.
        if (rc == 0 && !(*value = dup(v))) rc = ENOMEM;
        return rc;
    });
}

KEB_EXPORT int kebcache_miscinfo_set(kebcache_t *cache, const char *name, const char *value) {
    if (!cache || !name || !value) return EINVAL;
    kebdb_t *db;
    int rc = open_table(cache, Table::Misc, &db);
    if (rc != 0) return rc;
    // The name is both the key to replace and the first column of the new row, in the order of
    // kebcache_misc_attrs.
    const char *const values[] = {name, value, nullptr};
    return kebdb_replace(db, kParameterColumn, name, kebcache_misc_attrs, values, nullptr);
}

KEB_EXPORT int kebcache_miscinfo_clear(kebcache_t *cache) {
    if (!cache) return EINVAL;
    kebdb_t *db;
    int rc = open_table(cache, Table::Misc, &db);
    return rc != 0 ? rc : kebdb_del(db, nullptr, nullptr);
}

KEB_EXPORT int kebcache_schemainfo_get(kebcache_t *cache, kebcache_schemainfo *si) {
    if (!cache || !si) return EINVAL;
    // Zeroed before the undo below is armed, so that a failure partway frees only names already
    // copied and null pointers.
    std::memset(si, 0, sizeof *si);
    return keb::guard([&] {
        // All five names or none: nothing stays allocated on a failure.
        keb::ScopeExit undo([si] { kebcache_schemainfo_free(si); });
        // Shared by all lookups, so after a failed one it may still hold the previous name; that
        // is why rc is tested along with empty().
        std::string value;
        for (const SchemaName &n : kSchemaNames) {
            int rc = misc_get(cache, n.parameter, value);
            // Only ENOMEM ends the call. Other errors, a table that cannot be opened included,
            // lead to the fallback names and a result of 0.
            if (rc == ENOMEM) return ENOMEM;
            // Not stored (or stored empty): the directory's usual name.
            if (rc != 0 || value.empty()) value = n.fallback;
            if (!(si->*n.field = dup(value))) return ENOMEM;
        }
        int rc = misc_get(cache, KEBCACHE_MISC_USE_GC, value);
        if (rc == ENOMEM) return ENOMEM;
        // Only the exact text "true" turns the flag on; a missing row or another spelling reads as
        // 0.
        si->use_gc = rc == 0 && value == kTrue ? 1 : 0;
        undo.dismiss();
        return 0;
    });
}

KEB_EXPORT int kebcache_schemainfo_set(kebcache_t *cache, const kebcache_schemainfo *si) {
    if (!cache || !si) return EINVAL;
    // All names are checked before the first write, so a null one leaves the table unchanged.
    for (const SchemaName &n : kSchemaNames)
        if (!(si->*n.field)) return EINVAL;
    // Each name is a separate replace: the first error stops the loop, and names written before it
    // stay stored.
    for (const SchemaName &n : kSchemaNames) {
        int rc = kebcache_miscinfo_set(cache, n.parameter, si->*n.field);
        if (rc != 0) return rc;
    }
    return kebcache_miscinfo_set(cache, KEBCACHE_MISC_USE_GC, si->use_gc ? kTrue : kFalse);
}

KEB_EXPORT int kebcache_schemainfo_free(kebcache_schemainfo *si) {
    if (!si) return 0;
    for (const SchemaName &n : kSchemaNames) std::free(si->*n.field);
    // Clearing the pointers makes a second call on the same record harmless.
    std::memset(si, 0, sizeof *si);
    return 0;
}

}  // extern "C"
