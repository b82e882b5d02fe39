// kebtool group: adds users to a directory group or removes them from it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "commands.h"
#include "directory.h"

namespace {

// count member names followed by the terminating NULL.
int build_members(int count, char **names, std::vector<const char *> &members) {
    // Growing the vector can throw. Turning bad_alloc into ENOMEM makes it an ordinary return
    // code, which both callers pass straight up before the directory is touched.
    try {
        members.assign(names, names + count);
        members.push_back(nullptr);
        return 0;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

// The vector borrows the name pointers from argv and copies no text, so argv must stay unchanged
// until the library call returns.
int doGroupAdd(keb_ctx_t *ctx, const char *group, int count, char **names, int quiet) {
    std::vector<const char *> members;
    if (int rc = build_members(count, names, members)) return rc;
    if (int rc = keb_group_add(ctx, group, members.data())) {
        SAY(stdout, "Could not add users from the %s group, error: %s\n", group,
            keb_error_string(ctx));
        return rc;
    }
    SAY(stdout, "The group: %s was successfully modified.\n", group);
    return 0;
}

int doGroupDelete(keb_ctx_t *ctx, const char *group, int count, char **names, int quiet) {
    std::vector<const char *> members;
    if (int rc = build_members(count, names, members)) return rc;
    if (int rc = keb_group_remove(ctx, group, members.data())) {
        SAY(stderr, "Could not remove users from the %s group, error: %s\n", group,
            keb_error_string(ctx));
        return rc;
    }
    SAY(stdout, "The group: %s was successfully modified.\n", group);
    return 0;
}

}  // namespace

struct getargs *groupArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = "group_name { add | del } name...";
    return nullptr;
}

int doGroup(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int optind = -1;
    // At least three words must remain: the group, the operation and one name. The indexing below
    // has no checks of its own and relies on usageCommand not returning.
    if (argc < 1 || getarg(nullptr, 0, argc, argv, &optind) || argc - optind < 3)
        usageCommand("group", 1);
    // With "staff add ann bob" left after the options, argc - optind is 4: group is "staff", op is
    // "add", count is 4 - 2 = 2 and names starts at "ann".
    const char *group = argv[optind];
    const char *op = argv[optind + 1];
    int count = argc - optind - 2;
    char **names = argv + optind + 2;
    if (std::strcmp(op, "add") == 0) return doGroupAdd(ctx, group, count, names, quiet);
    if (std::strcmp(op, "del") == 0) return doGroupDelete(ctx, group, count, names, quiet);
    usageCommand("group", 1);
    return 1;
}
