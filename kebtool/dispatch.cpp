// The command line: global options, the command table, the root and -u
// checks, and the run of one command between its context and its release.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "keb/kebutil.h"
#include "progname.h"

// Takes a command line from its global options to the exit code of one command. processCommandLine
// parses the options, moves the password out of the argument vector, answers help and version
// requests, and passes the rest to processCommand. That looks the command up in the table, checks
// its privileges, then runs its init, run and deinit functions in this order. The three globals
// here carry the user name and the password settings to the commands. The usage functions print
// help from the same tables and end the process.
char *kebtool_principal_name = nullptr;
char *kebtool_supplied_password = nullptr;
int kebtool_read_password_from_stdin = 0;

namespace {

constexpr const char *kVersion = "KEB 2.1.1";

char *help_command = nullptr;
int version_flag = 0;
// What getarg stored for -w: a word of the argument vector, copied and wiped
// before anything else happens.
char *password_word = nullptr;

// -u and -p store into the same variable, so the later one on the line counts. The strings stored
// are pointers into argv, not copies.
struct getargs kebtoolArgs[] = {
    {nullptr, 'h', getargs::arg_string, &help_command,
     "Display this message, or help for a given command", "[command]"},
    {nullptr, 'v', getargs::arg_flag, &version_flag, "Display kebtool version and exit", nullptr},
    {nullptr, 'u', getargs::arg_string, &kebtool_principal_name, "User to perform commands as",
     "username"},
    {nullptr, 'p', getargs::arg_string, &kebtool_principal_name,
     "User to perform commands as. (Deprecated)", "username"},
    {nullptr, 'w', getargs::arg_string, &password_word, "Password to use in authentication",
     "password"},
    {nullptr, 's', getargs::arg_flag, &kebtool_read_password_from_stdin,
     "Read passwords from stdin", nullptr},
};
constexpr int kKebtoolArgCount = sizeof kebtoolArgs / sizeof kebtoolArgs[0];

// One row of the command table: how the command is listed, what is checked before it, and the
// functions that processCommand and usageCommand call for it.
struct CommandEntry {
    const char *name;
    const char *description;
    // Only leaves the command out of the printed list; findCommand still finds it, so it can be
    // run and has help.
    int hidden;
    // Requires an effective user id of 0 before init. Together with a null init it also requires
    // -u, as for unjoin.
    int needs_root;
    kebtool_args_fn args;
    kebtool_init_fn init;  // nullptr: the default rule of processCommand
    kebtool_run_fn run;
    kebtool_deinit_fn deinit;  // nullptr: defaultDeinit
};

// The order is the order of the command list.
const CommandEntry kebtoolCommands[] = {
    {"attrs", "List a principal's attribute(s)", 0, 0, attrsArgs, nullptr, doAttrs, nullptr},
    {"configure", "Update configuration files to use the KEB components.", 0, 1, configureArgs,
     noKrb5Init, doConfigure, noDeinit},
    {"create", "Create a user, group, or a computer object", 0, 0, createArgs, nullptr, doCreate,
     nullptr},
    {"delete", "Delete a user, computer, group, or NIS Map", 0, 0, deleteArgs, nullptr, doDelete,
     nullptr},
    {"flush", "Flush cached client daemon information", 0, 1, flushArgs, noKrb5Init, doFlush,
     noDeinit},
    {"group", "Modify group membership", 0, 0, groupArgs, nullptr, doGroup, nullptr},
    {"iskeb", "Check to see if a given user or group belongs to KEB", 0, 0, isKEBArgs, noKrb5Init,
     doIsKEB, noDeinit},
    {"join", "Join the computer to the domain.", 0, 1, joinArgs, noKrb5Init, doJoin, noDeinit},
    {"kinit", "Perform kinit functions - obtain a tickets for service(s)", 0, 0, kinitArgs, nullptr,
     doKEBInit, nullptr},
    {"klist", "Perform klist functions - show credentials cache", 0, 0, klistArgs, noInit, doKList,
     noDeinit},
    {"kdestroy", "Perform kdestroy functions- destroys all existing tickets", 0, 0, kdestroyArgs,
     noInit, doKEBDeinit, noDeinit},
    {"list", "List users or groups and their attributes", 0, 0, listArgs, noInit, doList, noDeinit},
    {"load", "Import users and groups from a file", 0, 0, loadArgs, nullptr, doLoad, nullptr},
    {"merge", "Merge KEB users and groups into /etc/passwd and /etc/group.", 0, 1, mergeArgs,
     noKrb5Init, doMerge, noDeinit},
    {"nis-import", "Loads NIS Maps into the directory", 0, 0, nis_importArgs, nullptr, doNISImport,
     nullptr},
    {"nss", "Executes nss functions", 0, 0, nssArgs, noKrb5Init, doNSS, noDeinit},
    {"passwd", "Change your password, or reset another user's password", 0, 0, passwordArgs, noInit,
     doPassword, nullptr},
    {"realms", "Update or print the realms cache", 0, 0, realmsArgs, noInit, doRealms, nullptr},
    {"schema", "Detect what schema to use", 1, 0, schemaArgs, noInit, doSchema, noDeinit},
    {"search", "Perform LDAP searches", 0, 0, searchArgs, nullptr, doSearch, nullptr},
    {"timesync", "Synchronize the system clock with an SNTP server.", 0, 0, timesyncArgs,
     noKrb5Init, doTimesync, noDeinit},
    {"unconfigure", "Update configuration files to not use the KEB components.", 0, 1,
     unconfigureArgs, noKrb5Init, doUnconfigure, noDeinit},
    {"unjoin", "Remove the local computer from the domain.", 0, 1, unjoinArgs, nullptr, doUnjoin,
     nullptr},
    {"unmerge", "Remove KEB users and groups from /etc/passwd and /etc/group.", 0, 1, unmergeArgs,
     noKrb5Init, doUnmerge, noDeinit},
    {"ypcat", "Provides functionality similar to ypcat", 0, 0, ypcatArgs, noInit, doYPCat,
     noDeinit},
};

// The name must match a row exactly, without abbreviations. The row returned lives in the static
// table.
const CommandEntry *findCommand(const char *name) {
    for (const CommandEntry &row : kebtoolCommands)
        if (strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

void printCommands(FILE *out) {
    // The column counts the hidden rows too, so that it does not move when a
    // command is hidden or shown.
    size_t width = 0;
    for (const CommandEntry &row : kebtoolCommands) width = std::max(width, strlen(row.name));
    // The longest name, unconfigure, has 11 characters, which makes the width 14: it is followed
    // by 3 spaces and join by 10, so the descriptions line up.
    width += 3;
    std::fprintf(out, "Available commands:\n");
    for (const CommandEntry &row : kebtoolCommands) {
        if (row.hidden) continue;
        std::fprintf(out, "   %s:%*s%s\n", row.name, int(width - strlen(row.name)), "",
                     row.description);
    }
}

// std::exit does not unwind the stack, so callers must release what they hold, such as the
// password copy, before they come here.
[[noreturn]] void finish(int status) {
    std::fflush(stderr);
    std::fflush(stdout);
    std::exit(status);
}


// Which letters of a getarg table take a word of their own.
bool takesValue(const struct getargs *table, size_t count, char letter) {
    for (size_t i = 0; i < count; i++)
        if (table[i].short_name == letter)
            return table[i].type != getargs::arg_flag &&
                   table[i].type != getargs::arg_negative_flag &&
                   table[i].type != getargs::arg_counter;
    // A letter that is not in the table counts as a flag, so the scan goes on to the next letter
    // of the word.
    return false;
}

int processCommand(int argc, char **argv) {
    const CommandEntry *row = findCommand(argv[0]);
    if (!row) {
        std::fprintf(stderr, "Unknown kebtool command: %s\n", argv[0]);
        // Does not return, so row is not null from here on.
        usage(1);
    }
    if (row->needs_root) checkRootAccess();

    keb_ctx_t *ctx = nullptr;
    int rc;
    if (row->init) {
        rc = row->init(&ctx, 0);
    } else {
        if (row->needs_root && !kebtool_principal_name) checkUsernameSpecified();
        rc = defaultInit(&ctx, 0);
    }
    // The context is released whenever init succeeded, whatever run returned; after a failed init
    // neither run nor deinit is called.
    if (rc == 0) {
        // The command name is dropped: "delete -g staff" reaches doDelete as the two words -g and
        // staff.
        rc = row->run(ctx, argc - 1, argv + 1, 0);
        (row->deinit ? row->deinit : defaultDeinit)(ctx);
    }
    std::fflush(stderr);
    std::fflush(stdout);
    return rc;
}

}  // namespace

// Copies the value of the option named by letter into *copy, which the caller then owns, and
// overwrites each such value in argv so that the password does not stay in the process's
// arguments. Returns 0 or ENOMEM; without the option it returns 0 and *copy stays null.
int kebtool_take_secret_option(const struct getargs *table, size_t count, int argc, char **argv,
                               int first, int end, char letter, char **copy) {
    *copy = nullptr;
    int rc = 0;
    // The caller passes optind + 1 after a failed parse, which can lie past the last word.
    if (end > argc) end = argc;
    // The same reading of the words as getarg's: "-abc" is a run of letters,
    // the first letter that takes a value takes the rest of the word, or the
    // next word when nothing follows it.
    for (int i = first; i < end; i++) {
        char *word = argv[i];
        if (word[0] != '-' || word[1] == '\0' || word[1] == '-') continue;
        for (char *p = word + 1; *p; p++) {
            if (!takesValue(table, count, *p)) continue;
            bool secret = *p == letter;
            // For "-wabc" the value is "abc" in the same word; for "-sw abc" it is the next word,
            // and advancing i keeps that word from being read as options. The next word may lie at
            // or beyond end, so it is checked against argc.
            char *value = p[1] ? p + 1 : (i + 1 < argc ? argv[++i] : nullptr);
            if (secret && value) {
                // The last one wins, as for getarg.
                libkeb_free_password(copy);
                *copy = strdup(value);
                if (!*copy) rc = ENOMEM;
                // Wiped even when strdup failed. The compiler may drop a plain memset whose result
                // is not read, but not this call.
                explicit_bzero(value, strlen(value));
            }
            // The rest of the word belonged to the value: the w in "-uwill" is part of a user
            // name, not an option.
            break;
        }
    }
    // Once a copy has failed, rc keeps ENOMEM even if a later -w was copied, so that copy is
    // released here.
    if (rc != 0) libkeb_free_password(copy);
    return rc;
}

// Returns only for an effective user id of 0 and ends the process otherwise, so callers need no
// result to check.
void checkRootAccess() {
    if (geteuid() != 0) {
        std::fprintf(stderr, "You must have root access to run this command.\n");
        std::fflush(stderr);
        std::exit(1);
    }
}

void checkUsernameSpecified() {
    if (!kebtool_principal_name) {
        std::fprintf(stderr,
                     "Please specify a user to run the kebtool command as using the -u option.\n");
        std::fflush(stderr);
        std::exit(1);
    }
}

void usageCommands(int status) {
    printCommands(status == 0 ? stdout : stderr);
    finish(status);
}

// Never returns; callers rely on this and go on as if their check had passed.
void usage(int status) {
    arg_printusage(kebtoolArgs, kKebtoolArgCount, kebtool_progname(), "command [args]");
    printCommands(stdout);
    finish(status);
}

// Returns only for a null name. An unknown name gets the general usage and status 1, whatever
// status was asked for.
void usageCommand(const char *name, int status) {
    if (!name) return;
    const CommandEntry *row = findCommand(name);
    if (!row) usage(1);
    int count = 0;
    const char *tail = "";
    // The command's args function only hands out its option table and the text for its operands;
    // nothing of the command is run.
    struct getargs *table = row->args(&count, &tail);
    char program[1024];
    std::snprintf(program, sizeof program, "kebtool %s", name);
    arg_printusage(table, size_t(count), program, tail ? tail : "");
    finish(status);
}

int processCommandLine(int argc, char **argv) {
    int optind = 0;
    int parse = getarg(kebtoolArgs, kKebtoolArgCount, argc, argv, &optind);
    // The -w words go before anything else, failure or not. On failure
    // optind names the word that broke parsing; a -w value before it is
    // wiped all the same.
    char *password = nullptr;
    int copy = kebtool_take_secret_option(kebtoolArgs, kKebtoolArgCount, argc, argv, 1,
                                          parse ? optind + 1 : optind, 'w', &password);
    password_word = nullptr;
    if (parse != 0) {
        libkeb_free_password(&password);
        usage(1);
    }
    // Help comes before the version and before the test for a missing command, so "-h delete"
    // works without a command word.
    if (help_command) {
        libkeb_free_password(&password);
        usageCommand(help_command, 0);
    }
    if (version_flag) {
        libkeb_free_password(&password);
        std::printf("kebtool from %s\n", kVersion);
        std::fflush(stdout);
        std::exit(0);
    }
    if (optind >= argc) {
        libkeb_free_password(&password);
        usage(1);
    }
    // A failed copy is reported only here, because help, version and usage do not need the
    // password.
    if (copy != 0) {
        std::fprintf(stderr, "Out of memory.\n");
        return 1;
    }
    // Ownership passes to the global, so the copy is not freed in this function.
    kebtool_supplied_password = password;
    return processCommand(argc - optind, argv + optind);
}
