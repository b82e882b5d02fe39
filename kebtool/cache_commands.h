// The cache commands (list, iskeb, flush, merge, unmerge) as other commands
// reuse them: join, load and flush make kebcd reload its tables through the
// listings, and flush, join and unjoin take merged lines out of the account
// files.
#pragma once

#include "keb/kebcache.h"
#include "keb/keb.h"

// List modes: the lookup flags a listing passes to the cache.
enum kebtool_list_mode {
    KEBTOOL_LIST_REFRESH = KEBCACHE_FLAG_REFRESH,  // kebcd refreshes first (5 s)
    KEBTOOL_LIST_FORCE = KEBCACHE_FLAG_FORCE,      // kebcd searches the directory (35 s)
    KEBTOOL_LIST_CACHE_ONLY = KEBCACHE_FLAG_CACHE_ONLY,
};

// Seconds a listing waits at each step of its request to kebcd.
inline constexpr int KEBTOOL_CACHE_TIMEOUT = 5;
inline constexpr int KEBTOOL_FORCED_TIMEOUT = 35;

// Walks the cached users (groups) after asking kebcd as mode says, printing
// each in passwd (group) line form unless quiet. ctx is not used and may be
// NULL. 0, also for an empty table; ESRCH when the table does not exist yet;
// the cache's other codes.
int kebtool_listUsersIPC(keb_ctx_t *ctx, int quiet, int mode);
int kebtool_listGroupsIPC(keb_ctx_t *ctx, int quiet, int mode);

// The account-file merges over the whole cache. A failure is recorded in ctx
// (when given) as an internal error and returned; they print nothing.
int kebtool_doMergeUsers(keb_ctx_t *ctx, kebcache_t *cache);
int kebtool_doMergeGroups(keb_ctx_t *ctx, kebcache_t *cache);
int kebtool_doUnmergeUsers(keb_ctx_t *ctx, kebcache_t *cache);
int kebtool_doUnmergeGroups(keb_ctx_t *ctx, kebcache_t *cache);
