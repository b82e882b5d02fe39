// list's cache side: enumerations and single lookups of the users and
// groups tables, after asking kebcd as the list mode says.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cache_commands.h"
#include "keb_internal/owners.h"
#include "list.h"

namespace {

// Each function opens its own cache handle and gives the same list mode to its lookups, so that
// one value decides both the timeout chosen here and how the library is asked. The enumerations
// print one record at a time until a call returns nonzero, while the single lookups print one
// record or one error. ENOENT ends an enumeration normally but is a failure for a single lookup.
// With quiet set nothing is printed, and the return code is then the only answer.
int timeout_for(int mode) {
    return mode == KEBTOOL_LIST_FORCE ? KEBTOOL_FORCED_TIMEOUT : KEBTOOL_CACHE_TIMEOUT;
}

}  // namespace

int kebtool_listUsersIPC(keb_ctx_t *, int quiet, int mode) {
    kebtool::Cache cache;
    int rc = cache.open(timeout_for(mode));
    if (rc != 0) return rc;
    keb::UserInfo ui;
    rc = kebcache_user_get(cache.get(), mode, ui.get(), nullptr);
    while (rc == 0) {
        if (!quiet) kebcache_userinfo_print(stdout, ui.get(), 0);
        // The holder is emptied between printing one record and letting the next call fill it
        // again.
        ui.reset();
        rc = kebcache_user_get_next(cache.get(), ui.get());
    }
    // This runs even when the first get failed, since the loop is then skipped.
    kebcache_user_get_end(cache.get());
    std::fflush(stdout);
    // ENOENT means the end of the table, whether after ten records or none, so an empty table also
    // gives 0.
    return rc == ENOENT ? 0 : rc;
}

int kebtool_listGroupsIPC(keb_ctx_t *, int quiet, int mode) {
    kebtool::Cache cache;
    int rc = cache.open(timeout_for(mode));
    if (rc != 0) {
        if (!quiet) std::fprintf(stderr, "Could not initialize keb cache.\n");
        return rc;
    }
    keb::GroupInfo gi;
    rc = kebcache_group_get(cache.get(), mode, gi.get(), nullptr);
    while (rc == 0) {
        if (!quiet) kebcache_groupinfo_print(stdout, gi.get(), 0);
        gi.reset();
        rc = kebcache_group_get_next(cache.get(), gi.get());
    }
    kebcache_group_get_end(cache.get());
    std::fflush(stdout);
    return rc == ENOENT ? 0 : rc;
}

namespace kebtool {

int listUserIPC(const char *name, int quiet, int mode) {
    Cache cache;
    int rc = cache.open(timeout_for(mode));
    if (rc != 0) return rc;
    keb::UserInfo ui;
    // A name with an @ is looked up as it stands and gets no second try by login name.
    if (std::strchr(name, '@')) {
        rc = kebcache_user_get_by_upn(cache.get(), name, mode, ui.get(), nullptr);
    } else {
        char *upn_raw = nullptr;
        rc = libkebcache_user_to_upn(cache.get(), name, &upn_raw);
        keb::UniqueMalloc<char> upn(upn_raw);
        if (rc == 0) {
            rc = kebcache_user_get_by_upn(cache.get(), upn.get(), mode, ui.get(), nullptr);
        } else {
            // Whatever made the conversion fail is replaced by ENOENT, so that the login name
            // lookup below still gets its turn.
            rc = ENOENT;
        }
        // A login name whose record carries another user principal name.
        if (rc == ENOENT)
            rc = kebcache_user_get_by_pwname(cache.get(), name, mode, ui.get(), nullptr);
    }
    if (rc == 0) {
        if (!quiet) kebcache_userinfo_print(stdout, ui.get(), 0);
    } else if (!quiet) {
        std::fprintf(stderr, "Could not find user in cache, err = %s\n", std::strerror(rc));
    }
    return rc;
}

int listGroupIPC(const char *name, int quiet, int mode) {
    Cache cache;
    int rc = cache.open(timeout_for(mode));
    if (rc != 0) {
        if (!quiet) std::fprintf(stderr, "Could not initialize cache.\n");
        return rc;
    }
    keb::GroupInfo gi;
    rc = kebcache_group_get_by_name(cache.get(), name, mode, gi.get(), nullptr);
    if (rc == 0) {
        if (!quiet) kebcache_groupinfo_print(stdout, gi.get(), 0);
    } else if (!quiet) {
        std::fprintf(stderr, "Could not find group: %s in cache.\n", name);
    }
    return rc;
}

}  // namespace kebtool
