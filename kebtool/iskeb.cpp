// kebtool iskeb: tells a script through the exit status whether a name is a
// directory user (1) or not (0).
#include <cstdio>
#include <cstring>

#include "cache_commands.h"
#include "commands.h"
#include "list.h"

namespace {

// Set by doIsKEB before it calls either helper. It silences the messages only; the returned status
// is the same with or without it.
int bequiet = 0;

int doIsKEBUser(const char *name) {
    kebtool::Cache cache;
    int rc = cache.open(KEBTOOL_CACHE_TIMEOUT);
    if (rc != 0) {
        if (!bequiet) std::fprintf(stderr, "Could not initialize cache.\n");
        return rc;
    }
    keb::UserInfo ui;
    // Only a result of exactly 1 counts as yes. Any other value, an error code included, prints
    // the "not" line and becomes status 0.
    int is_keb = kebcache_is_keb_user(cache.get(), name, KEBCACHE_FLAG_REFRESH, ui.get(), nullptr);
    if (!bequiet)
        std::printf(is_keb == 1 ? "%s is a KEB user.\n" : "%s is not a KEB user.\n", name);
    return is_keb == 1 ? 1 : 0;
}

int doIsKEBGroup() {
    if (!bequiet) std::fprintf(stderr, "iskeb group is not implemented yet.\n");
    return -1;
}

}  // namespace

struct getargs *isKEBArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = "{user | group} name";
    return nullptr;
}

int doIsKEB(keb_ctx_t *, int argc, char **argv, int quiet) {
    int optidx = -1;
    // Exactly two words must remain after the options: "user ann" leaves argc - optidx at 2, while
    // a lone "user" or a third word ends in the usage text.
    if (argc < 1 || getarg(nullptr, 0, argc, argv, &optidx) != 0 || argc - optidx != 2)
        usageCommand("iskeb", 1);
    bequiet = quiet;
    if (std::strcmp(argv[optidx], "user") == 0) return doIsKEBUser(argv[optidx + 1]);
    if (std::strcmp(argv[optidx], "group") == 0) return doIsKEBGroup();
    usageCommand("iskeb", 1);
    return 1;
}
