// unconfigure: undoes configure man; PAM, NSS and IRS are not configured on
// this platform.
#include <cstdio>
#include <cstring>

#include "commands.h"

// Acts on the word after unconfigure: man is passed to doConfigMan, irs, pam and nss are refused
// with 1, and no word at all succeeds without doing anything.
struct getargs *unconfigureArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = "[nss | pam [service...]";
    return nullptr;
}

int doUnconfigure(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int optind = -1;
    if (getarg(nullptr, 0, argc, argv, &optind) != 0) usageCommand("unconfigure", 1);
    if (optind >= argc) return 0;
    const char *sub = argv[optind];
    static const struct {
        const char *word;
        const char *name;
    } unsupported[] = {{"irs", "IRS"}, {"pam", "PAM"}, {"nss", "NSS"}};
    for (const auto &u : unsupported) {
        if (strcmp(sub, u.word) != 0) continue;
        if (!quiet) {
            std::fprintf(stderr, "%s is not supported on this platform.\n", u.name);
            std::fflush(stderr);
        }
        return 1;
    }
    // The word itself is dropped from the arguments: with argc 3 and optind 0, doConfigMan gets 2
    // arguments, starting at argv[1].
    if (strcmp(sub, "man") == 0)
        return doConfigMan(ctx, argc - optind - 1, argv + optind + 1, quiet, 0);
    usageCommand("unconfigure", 1);
    return 1;
}
