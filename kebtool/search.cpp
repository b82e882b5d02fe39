// kebtool search: an LDAP search with the filter as the administrator wrote
// it, printing the DN and the chosen attributes of every entry.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "commands.h"
#include "directory.h"

namespace {

// Runs one directory search and prints the entries as they arrive. The option table points at
// static variables: doSearch clears them, getarg fills them, and set_options copies them into the
// context. That must happen before keb_attrs_find, which starts the search and yields the session
// that the print loop then advances.
char *search_scope = nullptr;
char *baseDN = nullptr;
char *hostname = nullptr;
int port = 0;

struct getargs search_args[] = {
    {nullptr, 's', getargs::arg_string, &search_scope, " Search scope- base, one, or sub", nullptr},
    {nullptr, 'b', getargs::arg_string, &baseDN, " Base DN to perform search from", nullptr},
    {nullptr, 'h', getargs::arg_string, &hostname, " Server name to perform search against",
     nullptr},
    {nullptr, 'p', getargs::arg_integer, &port, " Port to connect to", nullptr},
};
constexpr int kSearchArgs = sizeof search_args / sizeof search_args[0];
constexpr const char *kDnAttr = "distinguishedName";

int set_options(keb_ctx_t *ctx, int quiet) {
    // 0 means that no port was given and leaves the context's setting alone. The largest int,
    // 2147483647, needs 11 bytes with its terminator, so text is long enough.
    if (port > 0) {
        char text[13];
        std::snprintf(text, sizeof text, "%d", port);
        if (int rc = keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_PORT, text)) {
            SAY(stderr, "Could not set the port option.\n");
            return rc;
        }
    }
    if (hostname) keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_NAMES, hostname);
    if (baseDN)
        if (int rc = keb_opt_set(ctx, KEB_OPTION_SEARCH_BASE, baseDN)) {
            SAY(stderr, "Could not set the search base option.\n");
            return rc;
        }
    if (search_scope)
        if (int rc = keb_opt_set(ctx, KEB_OPTION_SEARCH_SCOPE, search_scope)) {
            SAY(stderr, "Could not set the search scope option.\n");
            return rc;
        }
    return 0;
}

}  // namespace

struct getargs *searchArgs(int *count, const char **usage_tail) {
    *count = kSearchArgs;
    *usage_tail = "filter attributes...";
    return search_args;
}

int doSearch(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    // The variables are static, so values from an earlier call would otherwise carry over into
    // this search.
    search_scope = baseDN = hostname = nullptr;
    port = 0;
    int optind = -1;
    if (getarg(search_args, kSearchArgs, argc, argv, &optind) || optind >= argc)
        usageCommand("search", 1);
    const char *filter = argv[optind];
    std::vector<const char *> names;
    try {
        // The DN comes first and is not repeated when asked for by this exact spelling: "cn
        // distinguishedName mail" becomes distinguishedName, cn, mail. The closing null ends the
        // print loop.
        names.push_back(kDnAttr);
        for (int i = optind + 1; i < argc; ++i)
            if (std::strcmp(argv[i], kDnAttr) != 0) names.push_back(argv[i]);
        names.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        return libkeb_error_internal(ctx, ENOMEM);
    }
    if (int rc = set_options(ctx, quiet)) return rc;

    keb::KebAttrsPtr session;
    int rc = keb_attrs_find(ctx, names.data(), filter, session.out());
    int printed = 0;
    while (rc == 0) {
        // An attribute that cannot be read is reported and skipped; the entry and the search go
        // on.
        for (const char **n = names.data(); *n && !quiet; ++n)
            if (kebtool_dump_attrs(stdout, session.get(), *n) != 0)
                std::fprintf(stderr, "Could not read attribute: %s\n", *n);
        SAY(stdout, "\n");
        ++printed;
        rc = keb_attrs_find_continue(ctx, session.get());
    }
    if (rc != 0 && printed == 0) SAY(stderr, "search failed, error = %s\n", keb_error_string(ctx));
    // ENOENT after the last entry is the normal end and becomes 0. Other codes are returned even
    // if entries were printed before them.
    return rc == ENOENT ? 0 : rc;
}
