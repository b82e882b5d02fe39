// kebtool delete: users, groups, computer objects, NIS map objects and
// objects named by their DN, several names in one run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.h"
#include "directory.h"
#include "keb/kebcache.h"
#include "keb_internal/owners.h"

namespace {

using kebtool::kCacheTimeout;

// Turns each name on the command line into one delete call on the directory. doDelete parses the
// switches into the three flags below and hands every name to delete_one, which picks a worker
// from the flags or, with none set, from the form of the name. The workers share one calling form:
// they print their own outcome through SAY and return 0 or an error code, from which doDelete
// forms the result of the run.
int delete_group = 0;
int delete_nismap = 0;
int delete_dn = 0;

// Each row points at the flag that getarg sets for it. kDeleteArgs is computed from the table, so
// a new row needs no count changed, but its flag must be reset in doDelete too.
struct getargs delete_args[] = {
    {nullptr, 'g', getargs::arg_flag, &delete_group, " Interpret the names as a group name",
     "group"},
    {nullptr, 'n', getargs::arg_flag, &delete_nismap, " Interpret the names as NIS maps",
     "NIS Map"},
    {nullptr, 'd', getargs::arg_flag, &delete_dn, " Interpret the names as Distinguished Names",
     "DN"},
};
constexpr int kDeleteArgs = sizeof delete_args / sizeof delete_args[0];

int deleteUser(keb_ctx_t *ctx, const char *name, int quiet) {
    char *raw = nullptr;
    int rc = libkeb_pname_from_username(ctx, name, &raw);
    // Takes ownership before rc is looked at, so that the string is freed on every return.
    keb::UniqueMalloc<char> principal(raw);
    if (rc == 0) rc = keb_user_delete(ctx, principal.get());
    if (rc) {
        SAY(stderr, "Could not delete user: %s, the error: %s\n", name, keb_error_string(ctx));
        return rc;
    }
    SAY(stdout, "User: %s was successfully deleted.\n", name);
    return 0;
}

int deleteGroup(keb_ctx_t *ctx, const char *name, int quiet) {
    if (int rc = keb_group_delete(ctx, name)) {
        SAY(stderr, "Could not delete group: %s, the error: %s\n", name, keb_error_string(ctx));
        return rc;
    }
    SAY(stdout, "Group: %s was successfully deleted.\n", name);
    return 0;
}

int deleteComputer(keb_ctx_t *ctx, const char *name, int quiet) {
    // The name reaches the account-name filter and the keytab: a host name
    // only.
    if (name && !kebtool::valid_computer_name(name)) {
        SAY(stderr, "Invalid computer name: %s\n", name);
        return EINVAL;
    }
    if (int rc = keb_computer_delete(ctx, name)) {
        // An error of the Kerberos kind is reported as a keytab failure, other kinds as a failure
        // to delete the object; the code returned is the same either way.
        if (libkeb_error_kind(ctx) == KEB_ERROR_KRB5)
            SAY(stderr, "Could not clear the keytab, the error is: %s\n", keb_error_string(ctx));
        else
            SAY(stderr, "Could not delete the computer, the error is: %s\n", keb_error_string(ctx));
        return rc;
    }
    SAY(stdout, "The computer principal was successfully deleted.\n");
    return 0;
}

// The map's DN is CN=<name escaped as a DN value>,<computer container>.
int nismap_dn(keb_ctx_t *ctx, const char *name, keb::UniqueMalloc<char> &dn) {
    keb::KebcachePtr cache;
    if (int rc = kebcache_init(cache.out(), nullptr, kCacheTimeout)) return rc;
    char *where = nullptr;
    int rc = kebcache_miscinfo_get(cache.get(), KEBCACHE_MISC_COMPUTER_CONTAINER, &where);
    // The cache is needed for the container only and is closed before the DN is built.
    cache.reset();
    keb::UniqueMalloc<char> container(where);
    if (rc) return rc;
    char *raw = nullptr;
    rc = libkeb_nismap_to_dn(ctx, name, container.get(), &raw);
    dn.reset(raw);
    return rc;
}

int deleteNISMap(keb_ctx_t *ctx, const char *name, int quiet) {
    keb::UniqueMalloc<char> dn;
    int rc = nismap_dn(ctx, name, dn);
    if (rc)
        rc = libkeb_error_internal(ctx, rc);
    else
        rc = libkeb_ldap_delete_object(ctx, dn.get());
    if (rc) {
        SAY(stderr, "Could not delete the %s NIS Map, error: %s\n", name, keb_error_string(ctx));
        return rc;
    }
    SAY(stdout, "NIS Map: %s was deleted.\n", name);
    return 0;
}

int deleteDN(keb_ctx_t *ctx, const char *name, int quiet) {
    // The name goes to LDAP as it was typed: it must already be a complete, escaped DN.
    if (int rc = libkeb_ldap_delete_object(ctx, name)) {
        SAY(stderr, "Could not delete DN, error = %s\n", keb_error_string(ctx));
        return rc;
    }
    SAY(stdout, "DN: %s was successfully deleted.\n", name);
    return 0;
}

int deleteService(keb_ctx_t *, const char *, int quiet) {
    SAY(stderr, "Deleting services is not available yet.\n");
    return 1;
}

// The flags come before the form of the name: with -g, a name such as host/a is taken as a group.
int delete_one(keb_ctx_t *ctx, const char *name, int quiet) {
    if (delete_group) return deleteGroup(ctx, name, quiet);
    if (delete_nismap) return deleteNISMap(ctx, name, quiet);
    if (delete_dn) return deleteDN(ctx, name, quiet);
    switch (libkeb_pname_type(name)) {
    case KEB_PNAME_USER:
        return deleteUser(ctx, name, quiet);
    case KEB_PNAME_HOST:
        // "host/" alone has 5 characters, so anything shorter than 6 names no host and the worker
        // gets null, which requires root. "host/a" has 6 and passes on "a".
        if (std::strlen(name) < 6) {
            checkRootAccess();
            return deleteComputer(ctx, nullptr, quiet);
        }
        return deleteComputer(ctx, name + 5, quiet);
    case KEB_PNAME_SERVICE:
        return deleteService(ctx, name, quiet);
    default:
        SAY(stderr, "Unkown principal type: %s\n", name);
        // Ends the process with status 1, so the return after it is not reached.
        usageCommand("delete", 1);
        return 1;
    }
}

}  // namespace

struct getargs *deleteArgs(int *count, const char **usage_tail) {
    *count = kDeleteArgs;
    *usage_tail = "name...";
    return delete_args;
}

int doDelete(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    // The flags are globals that getarg only sets, so a switch from an earlier call in the same
    // process would otherwise still count.
    delete_group = delete_nismap = delete_dn = 0;
    // Parsing starts at the word after optind: -1 makes that argv[0], since the command name has
    // already been removed.
    int optind = -1;
    if (argc < 1 || getarg(delete_args, kDeleteArgs, argc, argv, &optind) || optind >= argc ||
        (delete_group && delete_nismap))
        usageCommand("delete", 1);
    // Every name is tried; the first failure is the result, so that a later
    // success cannot hide it.
    int result = 0;
    const char *first_failed = nullptr;
    int failed = 0;
    for (int i = optind; i < argc; ++i) {
        int rc = delete_one(ctx, argv[i], quiet);
        if (rc && !first_failed) {
            result = rc;
            first_failed = argv[i];
        }
        if (rc) ++failed;
    }
    // With three names of which the last two fail with 2 and 22, this reports 2 of 3 and the
    // result is 2. A single name needs no summary, as its worker has already reported it.
    if (failed && argc - optind > 1)
        SAY(stderr, "%d of %d names could not be deleted, the first of them: %s\n", failed,
            argc - optind, first_failed);
    return result;
}
