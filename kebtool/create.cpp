// kebtool create: a user, a group, this host's or a named computer object.
//
// No account is ever left usable with a password that others know: a user
// made with the default initial password is always marked to change it at
// first login (and stays disabled when that cannot be marked), and -x is
// taken only together with a password the caller gave.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "directory.h"
#include "keb/kebcache.h"
#include "keb/kebutil.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"

namespace {

using kebtool::kCacheTimeout;
// The initial password of users made without one; keb.conf may set another
// ([kebtool] default_initial_password).
constexpr const char *kDefaultInitialPassword = "Rotate.Up";

// getarg writes through the pointers in create_args, so the options live in variables that outlast
// one command; reset_options clears them before each parse. A null container is passed on as null,
// and kebtool_create_computer then looks up the default container to record it.
char *container = nullptr;
char *password = nullptr;
char *info_string = nullptr;
int create_group = 0;
int no_forced_password_change = 0;

struct getargs create_args[] = {
    {nullptr, 'c', getargs::arg_string, &container,
     "LDAP DN of the container where the object will be created", "container"},
    {nullptr, 'p', getargs::arg_string, &password, "Password for created user or computer",
     "password"},
    {nullptr, 'i', getargs::arg_string, &info_string, "Information string for user or group",
     "info"},
    {nullptr, 'g', getargs::arg_flag, &create_group,
     "Interpret name as a group name and create a group", "group"},
    {nullptr, 'x', getargs::arg_flag, &no_forced_password_change,
     "Don't make user change password during initial login", nullptr},
};
constexpr int kCreateArgs = sizeof create_args / sizeof create_args[0];

// -p's value, moved out of the argument vector as soon as it is parsed.
keb::SecretString given_password;
// Kept apart from the text so that choose_password can tell whether -p was used without looking at
// the password's length.
bool password_given = false;

// The string belongs to the Kerberos configuration or is the constant, so the caller copies it and
// must not free it.
const char *default_initial_password(keb_ctx_t *ctx) {
    krb5_context kc = libkeb_ctx_krb5_context(ctx);
    if (!kc) return kDefaultInitialPassword;
    return krb5_config_get_string_default(kc, nullptr, kDefaultInitialPassword, "kebtool",
                                          "default_initial_password", nullptr);
}

// The new user's password: -p, else one read from standard input (-s) or
// the terminal when -s or -x asks for it, else the default initial one.
int choose_password(const char *name, keb::SecretString &pw, bool &caller_given, keb_ctx_t *ctx,
                    int quiet) {
    // caller_given steers the order in doCreateUser. With -x a password is either given or read
    // here, so -x does not meet the default one.
    if (password_given) {
        pw.assign(given_password.c_str(), given_password.size());
        caller_given = true;
        return 0;
    }
    if (kebtool_read_password_from_stdin || no_forced_password_change) {
        char *raw = nullptr;
        if (int rc = readPassword(name, &raw)) return rc;
        pw.assign(raw ? raw : "", raw ? std::strlen(raw) : 0);
        libkeb_free_password(&raw);
        if (pw.empty()) {
            SAY(stderr, "No password was given for the new user %s.\n", name);
            return EINVAL;
        }
        caller_given = true;
        return 0;
    }
    const char *def = default_initial_password(ctx);
    pw.assign(def, std::strlen(def));
    caller_given = false;
    return 0;
}

// The password is chosen and the information line checked before the object is created, so a
// cancelled prompt or a wrong line leaves nothing in the directory. Once the user exists each
// return is 0, and the messages say what is left to do by hand.
int doCreateUser(keb_ctx_t *ctx, const char *name, int quiet) {
    if (std::strchr(name, '@')) {
        SAY(stderr, "Users can only be created in the default domain.\n");
        return EINVAL;
    }
    keb::SecretString pw;
    bool caller_given = false;
    if (int rc = choose_password(name, pw, caller_given, ctx, quiet)) return rc;

    kebcache_t *raw_cache = nullptr;
    if (int rc = kebcache_init(&raw_cache, nullptr, kCacheTimeout)) {
        SAY(stderr, "Could initialize the kebcache.\n");
        return rc;
    }
    kebtool::UniqueCache cache(raw_cache);

    // The line is parsed in a copy: the argument vector stays as it was.
    std::string info = info_string ? info_string : "";
    struct passwd entry {};
    if (info_string) {
        // The size includes the string's closing NUL. entry has no room for text of its own, so
        // info has to live until libkeb_user_create has used it.
        if (libkebc_nssparse_line_to_passwd(info.data(), info.size() + 1, &entry) != 0) {
            SAY(stderr, "Invalid user information string.\n");
            return EINVAL;
        }
        // The directory would otherwise get a name from the command line and attributes from a
        // line about another user.
        if (std::strcmp(entry.pw_name, name) != 0) {
            SAY(stderr, "Specified user name does not match supplied information.\n");
            return EINVAL;
        }
    }
    char *upn_raw = nullptr;
    if (int rc = libkebcache_user_to_upn(cache.get(), name, &upn_raw)) {
        SAY(stderr, "Could not generate UPN for user name %s, error = %s\n", name,
            std::strerror(rc));
        return rc;
    }
    keb::UniqueMalloc<char> upn(upn_raw);
    char *dn_raw = nullptr;
    if (int rc = libkeb_user_create(ctx, upn.get(), container, info_string ? &entry : nullptr,
                                    &dn_raw)) {
        SAY(stderr, "Failed to create %s, error: %s\n", upn.get(), keb_error_string(ctx));
        return rc;
    }
    keb::UniqueMalloc<char> dn(dn_raw);
    SAY(stdout, "Successfully created user %s.\n", upn.get());

    // The password is set before the account is enabled, so a failure here leaves a disabled
    // account and not one without a known password.
    if (keb_user_set_password(ctx, upn.get(), pw.c_str()) != 0) {
        SAY(stderr,
            "Could not set user password, error = %s\nUser %s is disabled- Please manually enable the user and set "
            "the user's password.\n",
            keb_error_string(ctx), upn.get());
        return 0;
    }
    SAY(stdout, "The password of %s was set.\n", upn.get());

    // The result matters only for the default password, where false stops the enabling. After a
    // password from the caller, a failure is just reported.
    auto force_change = [&]() {
        if (libkeb_user_force_password_change(ctx, dn.get(), upn.get()) != 0) {
            SAY(stderr,
                "Could not force the user to change their password at next login, err = %s\nPlease manually force "
                "the user to Change their password.\n",
                keb_error_string(ctx));
            return false;
        }
        SAY(stdout, "%s will be forced to change this password at first login attempt.\n",
            upn.get());
        return true;
    };
    // The default password is known to others: the mark comes before the
    // account is enabled, and without it the account stays disabled.
    if (!caller_given && !force_change()) {
        SAY(stderr, "User %s stays disabled: it holds the default initial password.\n", upn.get());
        return 0;
    }
    // A password from the caller needs no mark before this point: the account is enabled first and
    // marked afterwards, unless -x was given. The mark is tried even when enabling failed.
    if (libkeb_user_enable(ctx, dn.get()) != 0)
        SAY(stderr, "Could not enable the user, error = %s\nPlease manually enable the user.\n",
            keb_error_string(ctx));
    if (caller_given && !no_forced_password_change) force_change();
    return 0;
}

// The information line is optional, but its name has to equal the name given. Lack of memory
// returns ENOMEM without a message, so that it is not reported as an invalid line.
int doCreateGroup(keb_ctx_t *ctx, const char *name, int quiet) {
    kebtool::GroupLine line;
    if (info_string) {
        int rc = kebtool::parse_group_line(info_string, line);
        if (rc == ENOMEM) return ENOMEM;
        if (rc != 0) {
            SAY(stderr, "Invalid group information string.\n");
            return EINVAL;
        }
        if (std::strcmp(line.record.gr_name, name) != 0) {
            SAY(stderr, "Specified group name does not match supplied information.\n");
            return EINVAL;
        }
    }
    if (int rc = libkeb_group_create(ctx, name, container, info_string ? &line.record : nullptr)) {
        SAY(stderr, "Group creation failed with error: %s\n", keb_error_string(ctx));
        return rc;
    }
    SAY(stdout, "The %s group was successfully created.\n", name);
    return 0;
}

int doCreateService(keb_ctx_t *, const char *, int quiet) {
    SAY(stderr, "Creating services is not supported yet...\n");
    return 0;
}

// -p leaves the argument vector before anything else happens.
int take_password(int argc, char **argv, int end) {
    char *copy = nullptr;
    // end limits how far the arguments are searched for -p. copy is a separate buffer, which is
    // moved into given_password and then released.
    int rc = kebtool_take_secret_option(create_args, kCreateArgs, argc, argv, 0, end, 'p', &copy);
    // getarg left this pointing into the argument vector, where the password no longer belongs.
    password = nullptr;
    if (rc == 0 && copy) {
        given_password.assign(copy, std::strlen(copy));
        password_given = true;
    }
    libkeb_free_password(&copy);
    return rc;
}

// Without this a second command in the same process would inherit the first one's container, flags
// or password.
void reset_options() {
    container = password = info_string = nullptr;
    create_group = no_forced_password_change = 0;
    given_password.clear();
    password_given = false;
}

}  // namespace

struct getargs *createArgs(int *count, const char **usage_tail) {
    *count = kCreateArgs;
    *usage_tail = "name";
    return create_args;
}

// Used by doCreate and by doConfigSamba. A null name means this host, and "host/" without a name
// is turned into null. The caller's pw goes to the account unchanged, which lets doConfigSamba put
// the same password into Samba's secrets.
int kebtool_create_computer(keb_ctx_t *ctx, const char *name, const char *pw, int quiet) {
    if (name && strcasecmp(name, "host/") == 0) name = nullptr;
    // The name becomes the object's CN and account name: nothing but a host
    // name may reach the DN and the filters.
    if (name && !kebtool::valid_computer_name(name)) {
        SAY(stderr, "Invalid computer name: %s\n", name);
        return EINVAL;
    }
    if (int rc = libkeb_computer_create(ctx, name, container)) {
        SAY(stderr, "Computer principal creation failed with error: %s\n", keb_error_string(ctx));
        return rc;
    }
    // The object has to exist before its password can be set. If this step fails the object stays,
    // and the cache and the daemon are left alone.
    if (int rc = libkeb_computer_set_password(ctx, name, pw)) {
        SAY(stderr, "Could not set computer password, error = %s.\n", keb_error_string(ctx));
        return rc;
    }
    SAY(stdout, "The computer principal was created.\n");

    int result = 0;
    kebcache_t *raw_cache = nullptr;
    if (kebcache_init(&raw_cache, nullptr, kCacheTimeout) == 0) {
        kebtool::UniqueCache cache(raw_cache);
        // Owns the default container's name. It is declared before where, which may point into it
        // and is still needed by the call below.
        keb::UniqueMalloc<char> computed;
        const char *where = container;
        if (!where) {
            char *dn = nullptr;
            if (libkeb_default_computer_container(libkeb_ctx_principal_name(ctx), &dn) == 0)
                computed.reset(dn);
            where = computed.get();
        }
        // The account is already complete here, so a failure only warns and turns the result into
        // 1. The warning is printed even when quiet is set. A cache that cannot be opened skips
        // the whole block and leaves 0.
        if (!where ||
            kebcache_miscinfo_set(cache.get(), KEBCACHE_MISC_COMPUTER_CONTAINER, where) != 0) {
            std::fprintf(
                stderr,
                "Warning- the computer container location could not be stored in the KEB information "
                "cache.\nThis could result in some undefined behavior.\n");
            result = 1;
        }
    }
    int running = 0;
    if (daemon_is_running(KEBTOOL_DAEMON_NAME, &running) == 0 && running)
        daemon_control(KEBTOOL_DAEMON_NAME, "restart", !quiet);
    // Returned only after the restart, so a running daemon is restarted even when the container
    // could not be stored.
    return result;
}

int doCreate(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    reset_options();
    int optind = -1;
    int bad = getarg(create_args, kCreateArgs, argc, argv, &optind);
    // Runs before the usage check, so that -p is taken out of the arguments even when the command
    // line is wrong. After a parse error the search goes one word further and covers the argument
    // at which getarg stopped.
    if (int rc = take_password(argc, argv, bad ? optind + 1 : optind)) return rc;
    if (bad || argc - optind != 1) usageCommand("create", 1);
    const char *word = argv[optind];
    int rc = 0;
    // -g wins over the form of the word: with it, a name that looks like a host or a service still
    // makes a group.
    if (create_group) {
        rc = doCreateGroup(ctx, word, quiet);
    } else {
        switch (libkeb_pname_type(word)) {
        case KEB_PNAME_USER:
            rc = doCreateUser(ctx, word, quiet);
            break;
        case KEB_PNAME_HOST:
            checkRootAccess();
            // A computer always gets a random password, whatever -p says.
            rc = kebtool_create_computer(ctx, std::strlen(word) < 6 ? nullptr : word + 5, nullptr,
                                         quiet);
            break;
        case KEB_PNAME_SERVICE:
            checkRootAccess();
            rc = doCreateService(ctx, word, quiet);
            break;
        default:
            usageCommand("create", 1);
        }
    }
    // Drops the password as soon as the command is done and not only at the next reset_options.
    given_password.clear();
    return rc;
}
