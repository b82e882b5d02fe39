// kebtool list: cached or directory users and groups in passwd and group
// line form.
#include <cstdio>
#include <cstring>

#include "cache_commands.h"
#include "commands.h"
#include "list.h"

namespace {

// getarg sets these four through list_args. The -a switch sets only the first; doList then turns
// on use_ldap for it.
int list_nonkeb_objects = 0;
int use_ldap = 0;
int no_ipc = 0;
int force_update = 0;

struct getargs list_args[] = {
    {nullptr, 'a', getargs::arg_flag, &list_nonkeb_objects,
     " List all users or groups, including non-Unix enabled ones- implies -l", nullptr},
    {nullptr, 'l', getargs::arg_flag, &use_ldap, " Bypass kebcd cache and use ldap lookups",
     nullptr},
    {nullptr, 'c', getargs::arg_flag, &no_ipc,
     " Read straight from cache without sending the update IPC", nullptr},
    {nullptr, 'f', getargs::arg_flag, &force_update, " Force kebcd to update it's cache", nullptr},
};
// listArgs and doList share this count, so an added option needs no second change.
constexpr int list_arg_count = sizeof(list_args) / sizeof(list_args[0]);

}  // namespace

struct getargs *listArgs(int *count, const char **usage_tail) {
    *count = list_arg_count;
    *usage_tail = "{ users | user {username} | groups | group {groupname} }";
    return list_args;
}

int doList(keb_ctx_t *, int argc, char **argv, int quiet) {
    int optidx = -1;
    // After parsing, optidx is the index of the first word that is not an option; reaching argc
    // means that only options were given.
    if (argc < 1 || getarg(list_args, list_arg_count, argc, argv, &optidx) != 0 || optidx >= argc)
        usageCommand("list", 1);
    // With both -c and -f given, -c wins. The mode matters only to the IPC calls; the LDAP ones do
    // not take it.
    int mode = no_ipc         ? KEBTOOL_LIST_CACHE_ONLY
               : force_update ? KEBTOOL_LIST_FORCE
                              : KEBTOOL_LIST_REFRESH;
    const char *what = argv[optidx];
    // Counts the words after the object type: for "-l user alice", argc is 3 and optidx 1, which
    // leaves 1.
    int words = argc - optidx - 1;
    const char *name = words >= 1 ? argv[optidx + 1] : nullptr;
    bool single = std::strcmp(what, "user") == 0 || std::strcmp(what, "group") == 0;
    // Computers and services count as known so that they get their own message below instead of
    // the usage text.
    bool known = single || std::strcmp(what, "users") == 0 || std::strcmp(what, "groups") == 0 ||
                 std::strcmp(what, "computers") == 0 || std::strcmp(what, "services") == 0;
    // The single forms need exactly one name, while extra words after the plural forms are
    // ignored.
    if (!known || (single && words != 1)) usageCommand("list", 1);

    keb_ctx_t *ctx = nullptr;
    // Only directory lookups need a context. On the IPC path ctx stays null and is passed on that
    // way.
    if (use_ldap || list_nonkeb_objects) {
        if (defaultInit(&ctx, 0) != 0) return 1;
        // Makes -a imply -l, so the choices below need to test use_ldap alone.
        use_ldap = 1;
    }
    int rc;
    if (std::strcmp(what, "users") == 0)
        rc = use_ldap ? kebtool::listUsersLDAP(ctx, quiet, list_nonkeb_objects)
                      : kebtool_listUsersIPC(ctx, quiet, mode);
    else if (std::strcmp(what, "user") == 0)
        rc = use_ldap ? kebtool::listUserLDAP(ctx, name, quiet, list_nonkeb_objects)
                      : kebtool::listUserIPC(name, quiet, mode);
    else if (std::strcmp(what, "groups") == 0)
        rc = use_ldap ? kebtool::listGroupsLDAP(ctx, quiet, list_nonkeb_objects)
                      : kebtool_listGroupsIPC(ctx, quiet, mode);
    else if (std::strcmp(what, "group") == 0)
        rc = use_ldap ? kebtool::listGroupLDAP(ctx, name, quiet, list_nonkeb_objects)
                      : kebtool::listGroupIPC(name, quiet, mode);
    else {
        // quiet drops the message, but the result is still 1.
        if (!quiet)
            std::fputs(std::strcmp(what, "computers") == 0
                           ? "Listing computers is not supported.\n"
                           : "Listing of service principals is not supported.\n",
                       stderr);
        rc = 1;
    }
    if (ctx) defaultDeinit(ctx);
    return rc;
}
