// kebtool's command contract. Every command is one row of the command table
// (dispatch.cpp) and, in a file named after it, an args function that hands
// out its option table and a run function:
//   run(ctx, argc, argv, quiet): argv holds the words after the command name;
//   quiet 1 when another command reuses it (it then prints nothing of its
//   own); the result is 0 or an error code and becomes the exit status.
#pragma once

#include <getarg.h>

#include "keb/keb.h"

using kebtool_args_fn = struct getargs *(*)(int *count, const char **usage_tail);
using kebtool_init_fn = int (*)(keb_ctx_t **ctx, int reserved);
using kebtool_run_fn = int (*)(keb_ctx_t *ctx, int argc, char **argv, int quiet);
using kebtool_deinit_fn = void (*)(keb_ctx_t *ctx);

#define KEBTOOL_COMMAND(args, run)                                   \
    struct getargs *args(int *count, const char **usage_tail);       \
    int run(keb_ctx_t *ctx, int argc, char **argv, int quiet)

KEBTOOL_COMMAND(attrsArgs, doAttrs);
KEBTOOL_COMMAND(configureArgs, doConfigure);
KEBTOOL_COMMAND(createArgs, doCreate);
KEBTOOL_COMMAND(deleteArgs, doDelete);
KEBTOOL_COMMAND(flushArgs, doFlush);
KEBTOOL_COMMAND(groupArgs, doGroup);
KEBTOOL_COMMAND(isKEBArgs, doIsKEB);
KEBTOOL_COMMAND(joinArgs, doJoin);
KEBTOOL_COMMAND(kinitArgs, doKEBInit);
KEBTOOL_COMMAND(klistArgs, doKList);
KEBTOOL_COMMAND(kdestroyArgs, doKEBDeinit);
KEBTOOL_COMMAND(listArgs, doList);
KEBTOOL_COMMAND(loadArgs, doLoad);
KEBTOOL_COMMAND(mergeArgs, doMerge);
KEBTOOL_COMMAND(nis_importArgs, doNISImport);
KEBTOOL_COMMAND(nssArgs, doNSS);
KEBTOOL_COMMAND(passwordArgs, doPassword);
KEBTOOL_COMMAND(realmsArgs, doRealms);
KEBTOOL_COMMAND(schemaArgs, doSchema);
KEBTOOL_COMMAND(searchArgs, doSearch);
KEBTOOL_COMMAND(timesyncArgs, doTimesync);
KEBTOOL_COMMAND(unconfigureArgs, doUnconfigure);
KEBTOOL_COMMAND(unjoinArgs, doUnjoin);
KEBTOOL_COMMAND(unmergeArgs, doUnmerge);
KEBTOOL_COMMAND(ypcatArgs, doYPCat);

// The frame (dispatch.cpp, auth.cpp): contexts, their release, the password
// prompt and the usage printers, for commands that authenticate or check
// later themselves.
int defaultInit(keb_ctx_t **ctx, int reserved);
int noInit(keb_ctx_t **ctx, int reserved);
int noKrb5Init(keb_ctx_t **ctx, int reserved);
void defaultDeinit(keb_ctx_t *ctx);
void noDeinit(keb_ctx_t *ctx);
int readPassword(const char *name, char **password);
[[noreturn]] void usage(int status);
void usageCommand(const char *name, int status); // returns only for a NULL name
void checkRootAccess();
void checkUsernameSpecified();

// Process-wide option state, set while the command line is parsed.
extern char *kebtool_principal_name;
extern char *kebtool_supplied_password;
extern int kebtool_read_password_from_stdin;
