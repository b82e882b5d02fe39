// Commands that this build does not carry yet. Each definition is weak: the
// file that implements a command replaces it by defining the same function.
#include <cerrno>
#include <cstdio>

#include "commands.h"

namespace {
struct getargs *no_args(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = "";
    return nullptr;
}
int not_available(const char *name) {
    std::fprintf(stderr, "kebtool %s: not available in this build.\n", name);
    return 1;
}
}  // namespace

#define KEBTOOL_UNAVAILABLE(args, run, name)                                          \
    __attribute__((weak)) struct getargs *args(int *count, const char **usage_tail) { \
        return no_args(count, usage_tail);                                            \
    }                                                                                 \
    __attribute__((weak)) int run(keb_ctx_t *, int, char **, int) { return not_available(name); }

KEBTOOL_UNAVAILABLE(attrsArgs, doAttrs, "attrs")
KEBTOOL_UNAVAILABLE(createArgs, doCreate, "create")
KEBTOOL_UNAVAILABLE(deleteArgs, doDelete, "delete")
KEBTOOL_UNAVAILABLE(flushArgs, doFlush, "flush")
KEBTOOL_UNAVAILABLE(groupArgs, doGroup, "group")
KEBTOOL_UNAVAILABLE(isKEBArgs, doIsKEB, "iskeb")
KEBTOOL_UNAVAILABLE(joinArgs, doJoin, "join")
KEBTOOL_UNAVAILABLE(kinitArgs, doKEBInit, "kinit")
KEBTOOL_UNAVAILABLE(klistArgs, doKList, "klist")
KEBTOOL_UNAVAILABLE(kdestroyArgs, doKEBDeinit, "kdestroy")
KEBTOOL_UNAVAILABLE(listArgs, doList, "list")
KEBTOOL_UNAVAILABLE(loadArgs, doLoad, "load")
KEBTOOL_UNAVAILABLE(mergeArgs, doMerge, "merge")
KEBTOOL_UNAVAILABLE(nis_importArgs, doNISImport, "nis-import")
KEBTOOL_UNAVAILABLE(nssArgs, doNSS, "nss")
KEBTOOL_UNAVAILABLE(passwordArgs, doPassword, "passwd")
KEBTOOL_UNAVAILABLE(realmsArgs, doRealms, "realms")
KEBTOOL_UNAVAILABLE(schemaArgs, doSchema, "schema")
KEBTOOL_UNAVAILABLE(searchArgs, doSearch, "search")
KEBTOOL_UNAVAILABLE(unjoinArgs, doUnjoin, "unjoin")
KEBTOOL_UNAVAILABLE(unmergeArgs, doUnmerge, "unmerge")
KEBTOOL_UNAVAILABLE(ypcatArgs, doYPCat, "ypcat")

// Entry points of the frame that other commands' files supply. They live
// here, in the stand-ins' own archive, so that the supplying file wins even
// when nothing else pulls it into the link.
__attribute__((weak)) int doConfigSamba(keb_ctx_t *, int, char **, int quiet) {
    if (quiet) return 1;
    return not_available("configure samba");
}
__attribute__((weak)) int kebtool_flush_for_realm_change(keb_ctx_t *, int) { return ENOSYS; }
