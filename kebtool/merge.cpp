// kebtool merge and unmerge: the cached directory users and groups written
// into, or taken out of, /etc/passwd and /etc/group (the library does the
// rewriting; these commands choose what and report).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache_commands.h"
#include "commands.h"
#include "keb_internal/owners.h"
#include "list.h"

namespace {

// Chooses a library call from the words left after parsing and runs it on one cache handle opened
// for the command. The bulk functions pass their result through this helper, which stores a
// nonzero code on the context, if there is one, and returns it unchanged, so callers get both a
// code and an error text. They take the handle from outside, so one handle can serve users and
// groups in turn. A single user instead goes through name conversion and a cache lookup before the
// merge.
int recorded(keb_ctx_t *ctx, int rc) {
    if (rc != 0 && ctx) libkeb_error_internal(ctx, rc);
    return rc;
}

int doMergeUser(keb_ctx_t *ctx, kebcache_t *cache, const char *name, int quiet) {
    char *raw = nullptr;
    int rc = libkebcache_user_to_upn(cache, name, &raw);
    keb::UniqueMalloc<char> upn(raw);
    if (rc != 0) {
        if (!quiet) std::fprintf(stderr, "Could not generate a upn.\n");
        return rc;
    }
    keb::UserInfo ui;
    // The record is fetched with the refresh flag and then handed to the merge as it is. A failure
    // here is printed and returned but not recorded on the context.
    rc = kebcache_user_get_by_upn(cache, upn.get(), KEBCACHE_FLAG_REFRESH, ui.get(), nullptr);
    if (rc != 0) {
        if (!quiet)
            std::fprintf(stderr, "User %s is not in the users cache, merging failed.\n", name);
        return rc;
    }
    rc = libkebcache_merge_user(cache, ui.get());
    if (rc != 0) {
        // Recorded first, because the message below takes its text from the context.
        recorded(ctx, rc);
        if (!quiet) std::fprintf(stderr, "Merging user failed, err = %s\n", keb_error_string(ctx));
        return rc;
    }
    if (!quiet) std::printf("User %s was successfully merged.\n", name);
    return 0;
}

// Parses the words of merge or unmerge (no options); the index of the first
// remaining word.
int parse(const char *command, int argc, char **argv) {
    // With no words the parser is skipped and 0 returned, so the callers' argc - first is 0. For
    // the two words "user alice" it returns 0 and they count 2.
    int optidx = -1;
    if (argc > 0 && getarg(nullptr, 0, argc, argv, &optidx) != 0) usageCommand(command, 1);
    return argc > 0 ? optidx : 0;
}

}  // namespace

int kebtool_doMergeUsers(keb_ctx_t *ctx, kebcache_t *cache) {
    return recorded(ctx, libkebcache_merge_users(cache));
}
int kebtool_doMergeGroups(keb_ctx_t *ctx, kebcache_t *cache) {
    return recorded(ctx, libkebcache_merge_groups(cache, KEBCACHE_FLAG_REFRESH));
}
int kebtool_doUnmergeUsers(keb_ctx_t *ctx, kebcache_t *cache) {
    // The null name asks for all users instead of one.
    return recorded(ctx, libkebcache_unmerge_user(cache, nullptr));
}
int kebtool_doUnmergeGroups(keb_ctx_t *ctx, kebcache_t *cache) {
    return recorded(ctx, libkebcache_unmerge_groups(cache));
}

struct getargs *mergeArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = "[users | user {username} | groups]";
    // A null table with a count of 0 means that the command has no options.
    return nullptr;
}

struct getargs *unmergeArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = "[users | groups]";
    return nullptr;
}

int doMerge(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int first = parse("merge", argc, argv);
    int words = argc - first;
    const char *what = words > 0 ? argv[first] : nullptr;
    // The word and the count are checked together, before the cache is opened: "user" needs
    // exactly one more word, which makes argv[first + 1] valid at the end.
    if (what && !((std::strcmp(what, "users") == 0 && words == 1) ||
                  (std::strcmp(what, "groups") == 0 && words == 1) ||
                  (std::strcmp(what, "user") == 0 && words == 2)))
        usageCommand("merge", 1);
    kebtool::Cache cache;
    int rc = cache.open(KEBTOOL_CACHE_TIMEOUT);
    if (rc != 0) return rc;
    if (!what) {
        // Groups are merged even when users failed. The codes are joined with OR, so 0 means both
        // succeeded, but two failures can mix: 2 and 13 give 15, which is neither code.
        int users = kebtool_doMergeUsers(ctx, cache.get());
        int groups = kebtool_doMergeGroups(ctx, cache.get());
        return users | groups;
    }
    if (std::strcmp(what, "users") == 0) return kebtool_doMergeUsers(ctx, cache.get());
    if (std::strcmp(what, "groups") == 0) return kebtool_doMergeGroups(ctx, cache.get());
    // Only "user" can be left here, since the check above admits no other word.
    return doMergeUser(ctx, cache.get(), argv[first + 1], quiet);
}

int doUnmerge(keb_ctx_t *ctx, int argc, char **argv, int) {
    int first = parse("unmerge", argc, argv);
    int words = argc - first;
    const char *what = words > 0 ? argv[first] : nullptr;
    // Unlike merge, no form takes a second word, so a single user cannot be named.
    if (words > 1 || (what && std::strcmp(what, "users") != 0 && std::strcmp(what, "groups") != 0))
        usageCommand("unmerge", 1);
    kebtool::Cache cache;
    int rc = cache.open(KEBTOOL_CACHE_TIMEOUT);
    if (rc != 0) return rc;
    if (!what) {
        // As in doMerge, both calls run and the result is 0 only when both succeeded.
        int users = kebtool_doUnmergeUsers(ctx, cache.get());
        int groups = kebtool_doUnmergeGroups(ctx, cache.get());
        return users | groups;
    }
    if (std::strcmp(what, "users") == 0) return kebtool_doUnmergeUsers(ctx, cache.get());
    return kebtool_doUnmergeGroups(ctx, cache.get());
}
