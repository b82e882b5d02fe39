// kebtool attrs: chosen attributes of one object, named as a user or
// service principal, a group name or a DN. The name goes into a filter only
// escaped, so that "star*user" finds that one user and no pattern.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "directory.h"

namespace {

// getarg stores into these four flags through the pointers in attrs_args, so their values outlive
// a call of doAttrs. It clears them before each parse; otherwise a second run in the same process
// would inherit the first run's choice. When several options are given, the order of the tests in
// doAttrs decides: user, service, group, then DN.
int interpret_as_user_principal = 0;
int interpret_as_service_principal = 0;
int interpret_as_group = 0;
int interpret_as_dn = 0;

struct getargs attrs_args[] = {
    {nullptr, 'u', getargs::arg_flag, &interpret_as_user_principal,
     " Interpret the objectname as a kerberos user principal name", "user"},
    {nullptr, 's', getargs::arg_flag, &interpret_as_service_principal,
     " Interpret the objectname as a kerberos service principal name", "service"},
    {nullptr, 'g', getargs::arg_flag, &interpret_as_group,
     " Interpret the objectname as a group name", "group name"},
    {nullptr, 'd', getargs::arg_flag, &interpret_as_dn, " Interpret the objectname as an LDAP DN",
     "dn"},
};
constexpr int kAttrsArgs = sizeof attrs_args / sizeof attrs_args[0];

// Prints the requested attributes of every entry the session yields.
int dump_session(keb_ctx_t *ctx, bool by_principal, const char *what, const char **names,
                 int quiet) {
    keb::KebAttrsPtr session;
    // by_principal picks the opening call here and its matching continue call in the loop below,
    // so a session is advanced by the family that opened it.
    int rc = by_principal ? keb_attrs_get(ctx, what, names, session.out())
                          : keb_attrs_find(ctx, names, what, session.out());
    if (rc != 0) {
        // No object at all is reported, but is no failure of the command.
        SAY(stderr, "Could not read attributes, error = %s, err code = %i\n", keb_error_string(ctx),
            rc);
        return rc == ENOENT ? 0 : rc;
    }
    // The session already stands on its first entry, so printing comes before advancing. With
    // quiet set the entries are still walked, and an error on a later one still reaches the
    // caller. An attribute that cannot be read is reported and skipped without changing the
    // result; ENOENT from a continue call is the normal end.
    while (rc == 0) {
        for (const char **n = names; *n && !quiet; ++n)
            if (kebtool_dump_attrs(stdout, session.get(), *n) != 0)
                std::fprintf(stderr, "Could not read values for attribute: %s.\n", *n);
        rc = by_principal ? keb_attrs_get_continue(ctx, session.get())
                          : keb_attrs_find_continue(ctx, session.get());
    }
    return rc == ENOENT ? 0 : rc;
}

}  // namespace

int kebtool_dump_attrs(FILE *stream, keb_attrs_t *session, const char *name) {
    keb::StringValues values;
    int rc = keb_vals_get_string(session, name, values.out(), values.count_out());
    // EAGAIN counts as success here: the values delivered with it are printed and the caller gets
    // 0.
    if (rc == 0 || rc == EAGAIN) {
        // The indent is the width of the name plus ": ", so further values line up under the
        // first. For "mail" it is 4 + 2 = 6 spaces.
        const int indent = static_cast<int>(std::strlen(name)) + 2;
        for (int i = 0; i < values.count(); ++i) {
            if (i == 0)
                std::fprintf(stream, "%s: %s\n", name, values[i]);
            else
                std::fprintf(stream, "%*s%s\n", indent, "", values[i]);
        }
    }
    return rc == EAGAIN ? 0 : rc;
}

int kebtool_doAttrs_get(keb_ctx_t *ctx, const char *principal, const char **names, int quiet) {
    return dump_session(ctx, true, principal, names, quiet);
}

int kebtool_doAttrs_find(keb_ctx_t *ctx, const char *filter, const char **names, int quiet) {
    return dump_session(ctx, false, filter, names, quiet);
}

struct getargs *attrsArgs(int *count, const char **usage_tail) {
    *count = kAttrsArgs;
    *usage_tail = "objectname attributes...";
    return attrs_args;
}

int doAttrs(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    interpret_as_user_principal = interpret_as_service_principal = interpret_as_group =
        interpret_as_dn = 0;
    // getarg begins at the word after this index, so -1 makes it start with argv[0], which is
    // already the first word after the command name. It leaves the index of the object name here.
    int optind = -1;
    if (argc < 1 || getarg(attrs_args, kAttrsArgs, argc, argv, &optind) || optind >= argc)
        usageCommand("attrs", 1);
    const char *name = argv[optind];
    std::vector<const char *> names;
    try {
        // The list borrows the words of argv and ends with a null pointer, which is what stops the
        // loop in dump_session. "jdoe mail uid" gives mail, uid, null; without attribute words
        // only the terminator remains and no values are printed.
        names.assign(argv + optind + 1, argv + argc);
        names.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        SAY(stderr, "Out of memory");
        return ENOMEM;
    }
    if (!interpret_as_user_principal && !interpret_as_service_principal && !interpret_as_group &&
        !interpret_as_dn) {
        // The prefix is compared without regard to case: "HOST/web1" is taken as a service, while
        // "http/web1" needs -s or it is looked up as a user.
        if (strncasecmp(name, "host/", 5) == 0)
            interpret_as_service_principal = 1;
        else
            interpret_as_user_principal = 1;
    }

    kebcache_t *raw_cache = nullptr;
    keb::SchemaInfo schema;
    int rc = kebcache_init(&raw_cache, nullptr, kebtool::kCacheTimeout);
    // Ownership is taken before rc is examined, so each return below releases the handle. The
    // schema is loaded for all four interpretations, although only the group filter uses it; a
    // failure therefore ends the command before the directory is asked.
    kebtool::UniqueCache cache(raw_cache);
    if (rc == 0) rc = kebcache_schemainfo_get(cache.get(), schema.get());
    if (rc) {
        SAY(stderr, "Could not load schema info out of cache, error = %s\n", std::strerror(rc));
        return rc;
    }
    try {
        // filter_value throws bad_alloc when escaping fails, hence its place inside the try. The
        // user branch passes the raw name instead, because there it is a principal argument and
        // not part of a filter built here.
        const std::string value = kebtool::filter_value(name);
        if (interpret_as_user_principal) {
            rc = kebtool_doAttrs_get(ctx, name, names.data(), quiet);
        } else if (interpret_as_service_principal) {
            // The temporary string lives until the whole call has returned, so its c_str() stays
            // valid throughout the search.
            rc = kebtool_doAttrs_find(ctx, ("(servicePrincipalName=" + value + ")").c_str(),
                                      names.data(), quiet);
        } else if (interpret_as_group) {
            // A group is an object of that name with a gid and without a uid.
            std::string filter = "(&(samAccountName=" + value + ")(" + schema->gid_attr + "=*)(!(" +
                                 schema->uid_attr + "=*)))";
            // With the schema attributes gidNumber and uidNumber, "staff" becomes
            // (&(samAccountName=staff)(gidNumber=*)(!(uidNumber=*))).
            rc = kebtool_doAttrs_find(ctx, filter.c_str(), names.data(), quiet);
        } else {
            rc = kebtool_doAttrs_find(ctx, ("(distinguishedName=" + value + ")").c_str(),
                                      names.data(), quiet);
        }
    } catch (const std::bad_alloc &) {
        SAY(stderr, "Out of memory");
        rc = ENOMEM;
    }
    return rc;
}
