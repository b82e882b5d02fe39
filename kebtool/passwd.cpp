// kebtool passwd: a user's own password change, an administrator's reset,
// or (-c, root only) the password kept for offline logins.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <hcrypto/ui.h>
}

#include "commands.h"
#include "keb/kebcache.h"
#include "keb_internal/secret.h"
#include "keb_internal/owners.h"
#include "list.h"

namespace {

// Changes or sets one account's password by one of three routes. doPassword parses the flags into
// these two variables, settles which principal is meant and passes it on: doChangePassword proves
// the old password and sends the new one, while doSetPassword either resets the password through
// an authenticated context or, with -c, stores it in the local cache. The flags are read again
// inside those functions, so getarg must have run before either is called. Passwords stay in
// PasswordBuffer objects, which wipe themselves on every return path.
int read_from_stdin = 0;
int cache_password = 0;

struct getargs passwd_args[] = {
    {nullptr, 's', getargs::arg_flag, &read_from_stdin,
     " Read input from stdin- a user name must be specified.", nullptr},
    {nullptr, 'c', getargs::arg_flag, &cache_password,
     " Set a user's cached password- a user name must be specified.", nullptr},
};

// Password buffers hold 255 characters: a longer password is refused, never
// cut (a cut password would be set or sent as another one).
constexpr size_t kPasswordSize = 256;

// A password buffer, zeroed when made and wiped when it goes.
class PasswordBuffer {
public:
    PasswordBuffer() { std::memset(buf_, 0, sizeof buf_); }
    // Copying is barred so that a password does not spread into a second buffer by accident.
    PasswordBuffer(const PasswordBuffer &) = delete;
    PasswordBuffer &operator=(const PasswordBuffer &) = delete;
    ~PasswordBuffer() { keb::wipe(buf_, sizeof buf_); }
    char *get() { return buf_; }
    static constexpr size_t size() { return kPasswordSize; }

private:
    char buf_[kPasswordSize];
};

// One line of stream into buffer without its newline; 1 at end of input,
// on an error or for a line that does not fit.
int my_readpw(FILE *stream, PasswordBuffer &buffer) {
    char *b = buffer.get();
    // fgets stores at most 255 characters and counts the newline among them, so the longest line
    // ended by a newline that fits is a password of 254. An empty line is accepted and gives an
    // empty password.
    if (!std::fgets(b, int(buffer.size()), stream)) return 1;
    size_t n = std::strlen(b);
    if (n > 0 && b[n - 1] == '\n') {
        b[n - 1] = '\0';
        return 0;
    }
    // No newline: the end of input right after the password, or a line
    // longer than the buffer.
    if (std::feof(stream)) return 0;
    // The part already read is wiped, then the rest of the long line is skipped. Without the skip,
    // the next call would take the tail of this line as the next password.
    keb::wipe(b, buffer.size());
    int c;
    while ((c = std::getc(stream)) != EOF && c != '\n') {
    }
    return 1;
}

// The terminal prompt without echo; with verify it asks twice.
int read_pw(PasswordBuffer &buffer, const std::string &prompt, int verify) {
    // Passing 255 of the 256 bytes keeps the last byte out of the prompt's reach; the constructor
    // has zeroed it, so the text stays terminated.
    int rc = UI_UTIL_read_pw_string(buffer.get(), int(buffer.size()) - 1, prompt.c_str(), verify);
    if (rc != 0) keb::wipe(buffer.get(), buffer.size());
    return rc;
}

// Gives the callers their message and their return value of 1 in one expression; quiet drops the
// text but not the 1.
int fail(int quiet, const char *text) {
    if (!quiet) std::fputs(text, stderr);
    return 1;
}

int doChangePassword(const char *principal, int quiet) {
    PasswordBuffer current, fresh, again;
    if (read_from_stdin) {
        // Standard input must carry three lines in this order: the current password, the new one,
        // and the new one again. The comparison of the last two stands in for the verify prompt of
        // the terminal branch.
        if (my_readpw(stdin, current) != 0)
            return fail(quiet,
                        "Password change failed: Could not read current password from stdin.\n");
        if (my_readpw(stdin, fresh) != 0 || my_readpw(stdin, again) != 0 ||
            std::strcmp(fresh.get(), again.get()) != 0)
            return fail(quiet,
                        "Password change failed: Could not read in new password from stdin.\n");
    } else {
        if (read_pw(current, std::string("Current password for ") + principal + ": ", 0) != 0)
            return fail(quiet, "Password change failed: Could not read current password.\n");
        if (read_pw(fresh, "New password: ", 1) != 0)
            return fail(quiet, "Password change failed: Could not read in new password.\n");
    }
    char *message = nullptr;
    int rc = keb_user_change_password(principal, current.get(), fresh.get(), &message);
    // Takes ownership of the message as soon as the call returns, so it is freed whatever rc is.
    // Its text is not shown; the wording is chosen from rc below.
    keb::UniqueMalloc<char> unused_message(message);
    if (!quiet) {
        const char *text;
        switch (rc) {
        case 0:
            text = "The password was successfully changed.\n";
            break;
        case 1:
            text = "You do not have permission to change your password for this account.\n";
            break;
        case EBADF:
            text = "Password is incorrect.\n";
            break;
        case EFAULT:
            text =
                "This new password does not meet your domain's password policy requirements.\n"
                "Contact your Administrator for information on the minimum password length, password "
                "complexity, and password history requirements.\n";
            break;
        default:
            text =
                "The authentication server policy does not allow you to change your password at this time.\n";
        }
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
    return rc;
}

// ctx may be null when cache_password is set, since doPassword then makes no authenticated
// context. The cache branch must therefore return before the call that uses ctx.
int doSetPassword(keb_ctx_t *ctx, const char *upn, int quiet) {
    PasswordBuffer password;
    if (read_pw(password, std::string("New password for ") + upn + ": ", 1) != 0)
        return fail(quiet, "Could not read the password.\n");
    if (cache_password) {
        kebtool::Cache cache;
        if (cache.open(KEBCACHE_DEFAULT_TIMEOUT) != 0)
            return fail(quiet, "Could not initialize user cache.\n");
        keb::UserInfo ui;
        // The store call below takes a user record, not a name, so the user has to be found first;
        // if this lookup fails, nothing is stored.
        if (kebcache_user_get_by_upn(cache.get(), upn, KEBCACHE_FLAG_CACHE_ONLY, ui.get(),
                                     nullptr) != 0) {
            if (!quiet) std::fprintf(stderr, "Could not find user: %s\n", upn);
            return 1;
        }
        int rc = libkebcache_store_password(ui.get(), password.get());
        if (!quiet) {
            if (rc != 0)
                std::fprintf(stderr, "Could not store cached password, error = %s\n",
                             std::strerror(rc));
            else
                std::printf("Upated cached password.\n");
        }
        return rc;
    }
    int rc = keb_user_set_password(ctx, upn, password.get());
    if (!quiet) {
        if (rc != 0)
            std::fprintf(stderr, "Could not set the password, error = %s.\n",
                         keb_error_string(ctx));
        else
            std::printf("The password was set successfully.\n");
    }
    return rc;
}

}  // namespace

// The count must equal the number of entries in passwd_args, and doPassword passes the same 2 to
// getarg: change all three together.
struct getargs *passwordArgs(int *count, const char **usage_tail) {
    *count = 2;
    *usage_tail = "[user_name]";
    return passwd_args;
}

int doPassword(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int optidx = -1;
    if (argc > 0 && getarg(passwd_args, 2, argc, argv, &optidx) != 0) usageCommand("passwd", 1);
    // With no words getarg is skipped and optidx would stay -1, making words 1 and argv[-1] the
    // name. Setting it to 0 gives words 0, the caller's own password.
    if (argc == 0) optidx = 0;
    int words = argc - optidx;
    if ((read_from_stdin || cache_password) && words != 1) usageCommand("passwd", 1);
    // The root check comes before the prompt and before the cache is opened.
    if (cache_password) checkRootAccess();

    // With -s or -c exactly one word was required above, so this route prompts on the terminal.
    if (words != 1) {
        const char *self = libkeb_ctx_principal_name(ctx);
        if (!self) {
            if (!quiet) std::fprintf(stderr, "Could not determine your principal name.\n");
            return 1;
        }
        return doChangePassword(self, quiet);
    }
    keb_ctx_t *ctx2 = nullptr;
    // Only the administrator's reset needs an authenticated context: -s proves itself with the
    // current password, and -c works on the local cache.
    if (!read_from_stdin && !cache_password && defaultInit(&ctx2, 0) != 0) return 1;
    // Releases the context on each return below, including the failed name lookups. The null test
    // covers -s and -c, where none was made.
    struct Release {
        keb_ctx_t *ctx;
        ~Release() {
            if (ctx) defaultDeinit(ctx);
        }
    } release{ctx2};

    std::string upn = argv[optidx];
    if (upn.find('@') == std::string::npos) {
        kebtool::Cache cache;
        int rc = cache.open(KEBCACHE_DEFAULT_TIMEOUT);
        if (rc != 0) {
            if (!quiet)
                std::fprintf(stderr, "Could not initialize cache, err = %s.\n", std::strerror(rc));
            return rc;
        }
        char *u = nullptr;
        rc = libkebcache_user_to_upn(cache.get(), upn.c_str(), &u);
        keb::UniqueMalloc<char> made(u);
        if (rc != 0) {
            if (!quiet) std::fprintf(stderr, "could not create upn, err = %s\n", std::strerror(rc));
            return rc;
        }
        upn = made.get();
    }
    if (read_from_stdin) return doChangePassword(upn.c_str(), quiet);
    return doSetPassword(ctx2, upn.c_str(), quiet);
}
