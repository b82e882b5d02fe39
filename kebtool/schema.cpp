// kebtool schema: which attribute names the forest's schema gives the five
// RFC 2307 account attributes, and whether the global catalog carries them.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "directory.h"
#include "keb_internal/owners.h"

namespace {

// Turns a fixed list of attribute ids into the names the directory uses, plus one flag for the
// global catalog. doSchema chooses the path: list prints the record already in the kebcache, while
// detect and load go through with_authenticated_context to kebtool_loadSchema, which reads the
// directory and then prints or stores the result. The lookups depend on a search base that
// readSchemaInfoFromActiveDirectory sets on the context just for their duration, so
// schemaInfoByAttrId has to be called from inside it.
const char *G_schema_attrs[] = {"lDAPDisplayName", "isMemberOfPartialAttributeSet", nullptr};

// RFC 2307's ids of uidNumber, gidNumber, gecos, homeDirectory and
// loginShell, in the order of the record's fields.
struct SchemaField {
    const char *attribute_id;
    // A pointer to member lets one loop fill a different field per row: for the row ending in .3,
    // record->*f.name is record->home_attr.
    char *kebcache_schemainfo::*name;
};
constexpr SchemaField kSchemaFields[] = {
    {"1.3.6.1.1.1.1.0", &kebcache_schemainfo::uid_attr},
    {"1.3.6.1.1.1.1.1", &kebcache_schemainfo::gid_attr},
    {"1.3.6.1.1.1.1.2", &kebcache_schemainfo::gecos_attr},
    {"1.3.6.1.1.1.1.3", &kebcache_schemainfo::home_attr},
    {"1.3.6.1.1.1.1.4", &kebcache_schemainfo::shell_attr},
};

// The attributeSchema object of id: its lDAPDisplayName, and whether it is
// in the partial attribute set. An object without isMemberOfPartialAttributeSet
// is not replicated to the global catalog: that is the stock schema's way of
// saying so, not a failure.
int schemaInfoByAttrId(keb_ctx_t *ctx, const char *id, char **name, int *in_gc) {
    *name = nullptr;
    *in_gc = 0;
    std::string filter;
    // Callers work with return codes, so an allocation failure is turned into ENOMEM here instead
    // of leaving as an exception.
    try {
        filter = "(attributeId=" + kebtool::filter_value(id) + ")";
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    keb::KebAttrsPtr session;
    int rc = keb_attrs_find(ctx, G_schema_attrs, filter.c_str(), session.out());
    if (rc) return rc;
    keb::StringValues values;
    rc = keb_vals_get_string(session.get(), "lDAPDisplayName", values.out(), values.count_out());
    // Any failure to read the name counts as ENOENT, and so does an empty result: values[0] below
    // needs at least one value.
    if (rc != 0 || values.count() == 0) return ENOENT;
    *name = strdup(values[0]);
    // The name is a copy because values is reused by the next read and goes away on return. It now
    // belongs to the caller's record.
    if (!*name) return ENOMEM;
    rc = keb_vals_get_string(session.get(), "isMemberOfPartialAttributeSet", values.out(),
                             values.count_out());
    if (rc == 0 && values.count() > 0) *in_gc = strcasecmp(values[0], "TRUE") == 0;
    // ENOENT means the flag is absent, so in_gc stays 0 and the lookup succeeds. Other codes are
    // passed on with *name already set, so the record's owner must release it after a failure too.
    return rc == 0 || rc == ENOENT ? 0 : rc;
}

// The record is cleared before anything can fail, so after an error it holds null pointers and the
// names found so far. Strings it held before are not freed: pass in an empty record.
int readSchemaInfoFromActiveDirectory(keb_ctx_t *ctx, kebcache_schemainfo *record, int quiet) {
    *record = kebcache_schemainfo{};
    const char *realm = libkeb_ctx_realm(ctx);
    char *forest_raw = nullptr;
    if (int rc = libkeb_find_forest_root(ctx, realm, nullptr, &forest_raw)) {
        SAY(stderr, "Could not determine the root DN for realm: %s\n", realm ? realm : "");
        return rc;
    }
    keb::UniqueMalloc<char> forest_dn(forest_raw);
    // The base is unset again whatever happens below.
    keb::ScopeExit unset_base([&] { keb_opt_set(ctx, KEB_OPTION_SEARCH_BASE, nullptr); });
    std::string base;
    try {
        // The schema sits below the forest root, not below the realm's own domain: a root of
        // dc=a,dc=b gives cn=schema,cn=configuration,dc=a,dc=b.
        base = std::string("cn=schema,cn=configuration,") + forest_dn.get();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    if (int rc = keb_opt_set(ctx, KEB_OPTION_SEARCH_BASE, base.c_str())) {
        SAY(stderr, "Could not set the search base option.\n");
        return rc;
    }
    int all_in_gc = 1;
    for (const SchemaField &f : kSchemaFields) {
        int in_gc = 0;
        // The name is written straight into this row's field. The first id that fails ends the
        // read, so success means that every name is set.
        if (int rc = schemaInfoByAttrId(ctx, f.attribute_id, &(record->*f.name), &in_gc)) return rc;
        // One attribute outside the global catalog is enough to clear the flag: 1 && 0 gives 0,
        // and later rows cannot raise it again.
        all_in_gc = all_in_gc && in_gc;
    }
    record->use_gc = all_in_gc;
    return 0;
}

void dumpSchemaInfo(const kebcache_schemainfo *record, int quiet) {
    SAY(stdout, "uidNumber attribute name: %s\n", record->uid_attr);
    SAY(stdout, "gidNumber attribute name: %s\n", record->gid_attr);
    SAY(stdout, "gecos attribute name: %s\n", record->gecos_attr);
    SAY(stdout, "homeDirectory attribute name: %s\n", record->home_attr);
    SAY(stdout, "loginShell attribute name: %s\n", record->shell_attr);
    if (record->use_gc)
        SAY(stdout, "KEB account info is in the global catalog.\n");
    else
        SAY(stdout, "KEB account info is not in the global catalog.\n");
}

int doListSchema(keb_ctx_t *, int quiet) {
    kebcache_t *raw = nullptr;
    if (int rc = kebcache_init(&raw, nullptr, kebtool::kCacheTimeout)) {
        SAY(stderr, "Could not initialize the kebcache, err = %s\n", std::strerror(rc));
        return rc;
    }
    kebtool::UniqueCache cache(raw);
    keb::SchemaInfo record;
    if (int rc = kebcache_schemainfo_get(cache.get(), record.get())) {
        SAY(stderr, "Could not load schema info, err = %s\n", std::strerror(rc));
        return rc;
    }
    dumpSchemaInfo(record.get(), quiet);
    return 0;
}

// detect and load authenticate only now: list needs no ticket.
int with_authenticated_context(int store, int quiet) {
    keb_ctx_t *ctx2 = nullptr;
    // doSchema's own context is not used for this. A failed init gives 1 rather than the library's
    // code; after a good one the context is given back whatever the load returned.
    if (defaultInit(&ctx2, 0) != 0) return 1;
    int rc = kebtool_loadSchema(ctx2, store, quiet);
    defaultDeinit(ctx2);
    return rc;
}

}  // namespace

// Needs a context that can already search the directory. The cache is opened only once the whole
// record has been read, so a failed read leaves the stored record as it was.
int kebtool_loadSchema(keb_ctx_t *ctx, int store, int quiet) {
    keb::SchemaInfo record;
    if (int rc = readSchemaInfoFromActiveDirectory(ctx, record.get(), quiet)) {
        SAY(stderr, "Could not read KEB schema information from Active Directory, err = %s\n",
            std::strerror(rc));
        return rc;
    }
    if (!store) {
        dumpSchemaInfo(record.get(), quiet);
        return 0;
    }
    kebcache_t *raw = nullptr;
    if (int rc = kebcache_init(&raw, nullptr, kebtool::kCacheTimeout)) {
        SAY(stderr, "Could not initialize kebcache, err = %s\n", std::strerror(rc));
        return rc;
    }
    kebtool::UniqueCache cache(raw);
    if (int rc = kebcache_schemainfo_set(cache.get(), record.get())) {
        SAY(stderr, "Could not store detected schema info, err = %s\n", std::strerror(rc));
        return rc;
    }
    return 0;
}

struct getargs *schemaArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = "{ list | detect | load }";
    return nullptr;
}

int doSchema(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int optind = -1;
    // The code below relies on usageCommand not returning here, since argv[optind] needs a word to
    // be present.
    if (argc < 1 || getarg(nullptr, 0, argc, argv, &optind) || optind >= argc)
        usageCommand("schema", 1);
    const char *word = argv[optind];
    if (std::strcmp(word, "list") == 0) return doListSchema(ctx, quiet);
    if (std::strcmp(word, "detect") == 0) {
        // Root must name the user whose credentials read the schema.
        if (geteuid() == 0) checkUsernameSpecified();
        return with_authenticated_context(0, quiet);
    }
    if (std::strcmp(word, "load") == 0) {
        // Both checks come before any context is made. Unlike detect, load checks the user name
        // without looking at the effective user first.
        checkRootAccess();
        checkUsernameSpecified();
        return with_authenticated_context(1, quiet);
    }
    usageCommand("schema", 1);
    return 1;
}
