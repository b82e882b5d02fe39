// kebtool's command contract. Every command is one row of the command table
// (dispatch.cpp) and, in a file named after it, an args function that hands
// out its option table and a run function:
//   run(ctx, argc, argv, quiet): argv holds the words after the command name;
//   quiet 1 when another command reuses it (it then prints nothing of its
//   own); the result is 0 or an error code and becomes the exit status.
#pragma once

// getarg.h has no C++ guard of its own.
extern "C" {
#include <getarg.h>
}

#include "keb/keb.h"

using kebtool_args_fn = struct getargs *(*)(int *count, const char **usage_tail);
using kebtool_init_fn = int (*)(keb_ctx_t **ctx, int reserved);
using kebtool_run_fn = int (*)(keb_ctx_t *ctx, int argc, char **argv, int quiet);
using kebtool_deinit_fn = void (*)(keb_ctx_t *ctx);

#define KEBTOOL_COMMAND(args, run)                             \
    struct getargs *args(int *count, const char **usage_tail); \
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
[[noreturn]] void usageCommands(int status);
void usageCommand(const char *name, int status);  // returns only for a NULL name
void checkRootAccess();
void checkUsernameSpecified();

// Process-wide option state, set while the command line is parsed.
// kebtool_supplied_password is kebtool's own heap copy (never a word of the
// argument vector); the release of the command's context wipes and frees it.
extern char *kebtool_principal_name;
extern char *kebtool_supplied_password;
extern int kebtool_read_password_from_stdin;

// The entry point behind main: global options, then the command. Returns the
// command's result (the exit status is its low 8 bits).
int processCommandLine(int argc, char **argv);

// Passwords never stay in the argument vector, where process listings show
// them. A command with a password option calls this right after its getarg,
// before any other work: it copies the last value of the string option
// `letter` among argv[first..end) into *copy (malloc'd; release it with
// libkeb_free_password) and overwrites every value of that option there with
// zero bytes. table/count are the getarg table the words were parsed with
// (it tells which letters take a value). *copy stays NULL when the option is
// absent. Returns 0, or ENOMEM (nothing copied; the values are wiped anyway).
int kebtool_take_secret_option(const struct getargs *table, size_t count, int argc, char **argv,
                               int first, int end, char letter, char **copy);

// ---- keb.conf editing (configure.cpp)

// Sets the default realm (is_default 1) or an extra realm with its servers
// in keb.conf's [libdefaults], [realms] and [domain_realm]. Every value is
// checked before the file is touched. 0 or an errno code.
int doKEBConfig(keb_ctx_t *ctx, const char *realm, int is_default, int server_count, char **servers,
                int quiet);
// Sets key = value as the first line of [section], or removes every line of
// key there (value NULL). ctx is not used and may be NULL. 0 or an errno code.
int doKEBConfig_section(keb_ctx_t *ctx, const char *section, const char *key, const char *value,
                        int quiet);

// A default-realm change empties the user, group and offline-password caches
// (without reloading them) before keb.conf names the new realm. The flush
// command supplies it; the frame's stand-in does nothing and returns ENOSYS.
// The caller ignores the result.
int kebtool_flush_for_realm_change(keb_ctx_t *ctx, int quiet);

// configure samba / samba2 with the words after it; the join commands
// supply it (a stand-in says it is not available).
int doConfigSamba(keb_ctx_t *ctx, int argc, char **argv, int quiet);

// ---- the cache daemon (daemon.cpp)

// The daemon's name, which is also the name of its init script.
#define KEBTOOL_DAEMON_NAME "kebcd"

// Sets *running to 1 when the process named in the daemon's pid file lives
// (kill(pid, 0) succeeds or fails with EPERM); never clears it, so callers
// set it to 0 first. name is the daemon's name ("kebcd"). Returns 0 (also
// without a pid file), or EINVAL for an unknown name or NULL running.
int daemon_is_running(const char *name, int *running);
// Runs the daemon's init script ("/etc/init.d/<name>", else
// "/etc/rc.d/init.d/<name>") with action ("start", "stop" or "restart"),
// without a shell, and waits for it. With echo its output is copied to
// standard output. Returns 0 when the script exited with status 0; ENOENT
// when neither script exists (nothing runs); ETIMEDOUT when it had not ended
// after kebtool_init_script_timeout seconds (its process group is killed);
// EIO when it failed (exit status not 0, or killed by a signal): then a line
// naming the script, the action and the status, and the script's output
// unless echo already showed it, go to standard error. ENOMEM; the errno of
// starting it.
extern int kebtool_init_script_timeout;  // seconds; 60
int daemon_control(const char *name, const char *action, int echo);

// ---- configure man / unconfigure man (config_man.cpp)
int doConfigMan(keb_ctx_t *ctx, int argc, char **argv, int quiet, int configure);
