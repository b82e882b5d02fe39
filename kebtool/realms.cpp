// kebtool realms: what DNS and the directory say about the realms of the
// forest, and the realms cache from which libkeb picks its domain
// controllers.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "keb_internal/owners.h"
#include "keb_internal/realms_walk.h"
#include "list.h"
#include "realms.h"

namespace {

// configure extra-realm takes "extra-realm", the realm and at most this many
// Kerberos hosts (its word list has room for 128 words).
constexpr size_t kMaxRealmHosts = 126;

// Missing text fields print as empty, because a null pointer must not reach %s. A full record
// looks like "EXAMPLE.COM/kerberos: udp/dc1.example.com:88".
void print_record(const kebcache_realminfo &ri) {
    std::printf("%s/%s: %s/%s:%u\n", ri.realm ? ri.realm : "", ri.service ? ri.service : "",
                ri.protocol ? ri.protocol : "", ri.hostname ? ri.hostname : "", unsigned(ri.port));
}

// A null realm means the context's own realm. The last argument is null because the root's DN,
// which findRealms needs, is not wanted here.
int findRootRealm(keb_ctx_t *ctx, const char *realm, int quiet) {
    char *raw = nullptr;
    int rc = libkeb_find_forest_root(ctx, realm ? realm : libkeb_ctx_realm(ctx), &raw, nullptr);
    keb::UniqueMalloc<char> root(raw);
    if (rc != 0) {
        if (!quiet)
            std::fprintf(stderr, "Could not determine the root of the tree- error = %s\n",
                         keb_error_string(ctx));
        return rc;
    }
    if (!quiet) std::printf("%s\n", root.get());
    return 0;
}

// The realms of the context's tree (tree 1) or of its whole forest.
int findRealms(keb_ctx_t *ctx, bool tree, int quiet, keb::RealmsPtr &out) {
    char *realm_raw = nullptr, *dn_raw = nullptr;
    // Both searches start from the forest root, so it is found first. The tree search takes the
    // root's realm and DN, the forest search only the DN. The two strings get owners before rc is
    // tested, so the early return frees them too.
    int rc = libkeb_find_forest_root(ctx, libkeb_ctx_realm(ctx), &realm_raw, &dn_raw);
    keb::UniqueMalloc<char> root_realm(realm_raw), root_dn(dn_raw);
    if (rc != 0) {
        if (!quiet)
            std::fprintf(stderr, "Could not lookup the root domain, err = %s.\n",
                         keb_error_string(ctx));
        return rc;
    }
    rc = tree ? libkeb_find_realms_in_tree(ctx, root_realm.get(), root_dn.get(), out.out())
              : libkeb_find_realms_in_forest(ctx, root_dn.get(), out.out());
    if (rc != 0 && !quiet)
        std::fprintf(stderr, "Could not detect the domains, err = %s.\n", keb_error_string(ctx));
    return rc;
}

// Quiet drops the list as well as the messages, leaving the return code as the result. A null list
// counts as empty.
int printRealms(keb_ctx_t *ctx, bool tree, int quiet) {
    keb::RealmsPtr realms;
    int rc = findRealms(ctx, tree, quiet, realms);
    if (rc == 0 && !quiet)
        for (char **r = realms.get(); r && *r; ++r) std::printf("%s\n", *r);
    return rc;
}

// With a realm given, ctx is not used and may be null, as doRealms passes it. Without one, the
// realms of the context's tree are searched, which needs an authenticated context.
int findRealmServices(keb_ctx_t *ctx, const char *realm, int quiet) {
    keb::RealmsPtr realms;
    std::vector<std::string> names;
    if (realm) {
        names.emplace_back(realm);
    } else {
        int rc = findRealms(ctx, true, quiet, realms);
        if (rc != 0) return rc;
        for (char **r = realms.get(); r && *r; ++r) names.emplace_back(*r);
    }
    int rc = 0;
    for (const std::string &name : names) {
        // Declared inside the loop so that each realm's records are freed before the next lookup.
        keb::RealmInfoArrayPtr records;
        rc = libkeb_find_srvs_for_realm(name.c_str(), records.out());
        if (rc != 0) {
            if (!quiet)
                std::fprintf(stderr, "Could not detect services for realm: %s, err = %s.\n",
                             name.c_str(), std::strerror(rc));
            // A realm whose lookup fails is reported and passed over, so the other realms are
            // still listed.
            continue;
        }
        for (kebcache_realminfo **r = records.get(); r && *r; ++r)
            if (!quiet) print_record(**r);
    }
    std::fflush(stdout);
    return rc;
}

int printRealmsCache(const char *realm, int quiet) {
    kebtool::Cache cache;
    int rc = cache.open(KEBCACHE_DEFAULT_TIMEOUT);
    if (rc != 0) return rc;
    rc = keb::cache::walk_realms(cache.get(), [&](const kebcache_realminfo &ri) {
        // Realm names are compared without regard to case, so "example.com" finds EXAMPLE.COM. A
        // record with no realm is printed only when no filter was given. Returning 0 tells the
        // walk to go on.
        if (!quiet && (!realm || (ri.realm && strcasecmp(ri.realm, realm) == 0))) print_record(ri);
        return 0;
    });
    std::fflush(stdout);
    if (rc != 0 && !quiet)
        std::fprintf(stderr, "Could not look up realm info, err = %s\n", std::strerror(rc));
    return rc;
}

// One of the library's realms-cache refreshes over an authenticated context;
// what failed is reported with the context's text.
int update_cache(keb_ctx_t *ctx, int quiet, int (*update)(keb_ctx_t *, kebcache *),
                 const char *failure) {
    kebtool::Cache cache;
    int rc = cache.open(KEBCACHE_DEFAULT_TIMEOUT);
    if (rc != 0) return rc;
    rc = update(ctx, cache.get());
    // failure is used as the format itself, so each caller must pass a text with exactly one %s,
    // which receives the context's error text.
    if (rc != 0 && !quiet) std::fprintf(stderr, failure, keb_error_string(ctx));
    return rc;
}

int updateRealmsCache_tree(keb_ctx_t *ctx, int quiet) {
    return update_cache(ctx, quiet, libkeb_update_realmscache_for_tree,
                        "Could not updated realms cache for the default tree, err = %s\n");
}

// realm may be null: "cache flush" without a third word passes it on to the clear call as it is.
int flush_realmscache(const char *realm, int quiet) {
    kebtool::Cache cache;
    int rc = cache.open(KEBCACHE_DEFAULT_TIMEOUT);
    if (rc != 0) {
        if (!quiet)
            std::fprintf(stderr, "Could not initialize KEB cache, err = %s\n", std::strerror(rc));
        return rc;
    }
    rc = kebcache_realminfo_clear(cache.get(), realm);
    if (rc != 0 && !quiet)
        std::fprintf(stderr, "Could not flush realms cache, err = %s\n", std::strerror(rc));
    return rc;
}

// s must not be null; the caller tests the host name before it calls.
bool contains_nocase(const std::vector<std::string> &list, const char *s) {
    for (const std::string &x : list)
        if (strcasecmp(x.c_str(), s) == 0) return true;
    return false;
}

// Writes each cached realm's Kerberos hosts into keb.conf as an extra realm.
// configure checks every word before the file is touched: a host name from
// DNS that is not a host name or address never reaches the file.
int copyRealmsToKebConf(keb_ctx_t *ctx) {
    // Two parallel lists: hosts[i] belongs to realms[i], so an entry must be added to both at
    // once.
    std::vector<std::string> realms;
    std::vector<std::vector<std::string>> hosts;
    {
        // The cache is read to the end inside this block and goes out of scope before doConfigure
        // is called below.
        kebtool::Cache cache;
        int rc = cache.open(KEBCACHE_DEFAULT_TIMEOUT);
        if (rc != 0) return rc;
        bool any = false;
        // Records are grouped by realm, ignoring case and keeping the first spelling. For example,
        // EXAMPLE.COM/kerberos on dc1, example.com/kerberos on DC1 and EXAMPLE.COM/ldap on dc2
        // give one realm with the single host dc1: the second host is a duplicate and the third is
        // another service. Hosts past the limit of 126 are left out, since with the two leading
        // words they would exceed 128.
        rc = keb::cache::walk_realms(cache.get(), [&](const kebcache_realminfo &ri) {
            any = true;
            if (ri.realm && *ri.realm) {
                size_t i = 0;
                while (i < realms.size() && strcasecmp(realms[i].c_str(), ri.realm) != 0) ++i;
                if (i == realms.size()) {
                    realms.emplace_back(ri.realm);
                    hosts.emplace_back();
                }
                if (ri.service && std::strcmp(ri.service, "kerberos") == 0 && ri.hostname &&
                    *ri.hostname && !contains_nocase(hosts[i], ri.hostname) &&
                    hosts[i].size() < kMaxRealmHosts)
                    hosts[i].emplace_back(ri.hostname);
            }
            return 0;
        });
        // An empty cache has nothing to copy.
        if (rc == 0 && !any) rc = ENOENT;
        if (rc != 0) return rc;
    }
    for (size_t i = 0; i < realms.size(); ++i) {
        // A realm seen only through other services has an entry but no hosts, so there is nothing
        // to write for it.
        if (hosts[i].empty()) continue;
        // The words point into extra, realms[i] and hosts[i] without copying them. Those strings
        // must not change or move until doConfigure returns.
        std::vector<char *> words;
        std::string extra = "extra-realm";
        words.push_back(extra.data());
        words.push_back(realms[i].data());
        for (std::string &h : hosts[i]) words.push_back(h.data());
        words.push_back(nullptr);
        // The closing null is not counted: one host makes four entries and an argc of 3. The words
        // begin with "extra-realm" itself, with no command name before it.
        doConfigure(ctx, int(words.size() - 1), words.data(), 1);
    }
    return 0;
}

bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

}  // namespace

// Works without a context, so errors are worded by strerror. realm must not be null, because it
// goes into the message; doRealms calls this only when a realm word was given.
int kebtool_updateRealmsCache_realm(const char *realm, int quiet) {
    kebtool::Cache cache;
    int rc = cache.open(KEBCACHE_DEFAULT_TIMEOUT);
    if (rc != 0) return rc;
    rc = libkeb_update_realmscache_for_realm(cache.get(), realm);
    if (rc != 0 && !quiet)
        std::fprintf(stderr, "Could not update realms cache for %s, err = %s\n", realm,
                     std::strerror(rc));
    return rc;
}

int kebtool_updateRealmsCache_forest(keb_ctx_t *ctx, int quiet) {
    return update_cache(ctx, quiet, libkeb_update_realmscache_for_forest,
                        "Could not updated realms cache for forest, err = %s\n");
}

struct getargs *realmsArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail =
        "find {root | srvs | forest | tree} [realm] | cache {list | update | update-tree | "
        "update-realm [realm] | flush [realm] | tokeb} ";
    return nullptr;
}

// Picks an action from the first two words; a third, if present, is the realm. Actions that need
// credentials log in through authenticate, which fills ctx2; the others use the caller's ctx, the
// cache alone or a realm name. Branches set rc instead of returning, so that ctx2 is released in
// one place at the end.
int doRealms(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int optidx = -1;
    if (argc < 1 || getarg(nullptr, 0, argc, argv, &optidx) != 0) usageCommand("realms", 1);
    int words = argc - optidx;
    // The lower bound makes argv[optidx + 1] readable on the next line, which relies on
    // usageCommand not returning.
    if (words < 2 || words > 3) usageCommand("realms", 1);
    const char *first = argv[optidx], *second = argv[optidx + 1];
    const char *realm = words == 3 ? argv[optidx + 2] : nullptr;

    keb_ctx_t *ctx2 = nullptr;
    auto authenticate = [&] { return defaultInit(&ctx2, 0); };
    int rc;
    if (is(first, "find") && is(second, "tree")) {
        rc = authenticate() != 0 ? 1 : printRealms(ctx2, true, quiet);
    } else if (is(first, "find") && is(second, "forest")) {
        rc = authenticate() != 0 ? 1 : printRealms(ctx2, false, quiet);
    } else if (is(first, "find") && is(second, "root")) {
        rc = findRootRealm(ctx, realm, quiet);
    } else if (is(first, "find") && is(second, "srvs")) {
        // The condition groups as (!realm && login failed) ? 1 : search. With a realm the login is
        // skipped and ctx2 stays null, which findRealmServices allows.
        rc = !realm && authenticate() != 0 ? 1 : findRealmServices(ctx2, realm, quiet);
    } else if (is(first, "cache") && is(second, "list")) {
        rc = printRealmsCache(realm, quiet);
    } else if (is(first, "cache") && (is(second, "update") || is(second, "update-tree")) &&
               !realm) {
        // The root and user name checks come before the login, so a caller who fails them does not
        // authenticate first. A third word does not match this branch and ends in the usage text.
        checkRootAccess();
        checkUsernameSpecified();
        if (authenticate() != 0)
            rc = 1;
        else
            rc = is(second, "update") ? kebtool_updateRealmsCache_forest(ctx2, quiet)
                                      : updateRealmsCache_tree(ctx2, quiet);
    } else if (is(first, "cache") && is(second, "update-realm") && realm) {
        checkRootAccess();
        rc = kebtool_updateRealmsCache_realm(realm, quiet);
    } else if (is(first, "cache") && is(second, "flush")) {
        checkRootAccess();
        rc = flush_realmscache(realm, quiet);
    } else if (is(first, "cache") && is(second, "tokeb") && !realm) {
        checkRootAccess();
        rc = copyRealmsToKebConf(ctx);
    } else {
        usageCommand("realms", 1);
        rc = 1;
    }
    // ctx2 is still null when the chosen action needed no login, and the caller's ctx is left
    // alone.
    if (ctx2) defaultDeinit(ctx2);
    return rc;
}
