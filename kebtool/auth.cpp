// The command's library context, made authenticated or bare, its release, and
// the password prompt.
#include <errno.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <hcrypto/ui.h>
}

#include "commands.h"
#include "keb/kebcache.h"
#include "keb/kebutil.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"

namespace {

// defaultInit prints this only when the library's error message contains "skew".
constexpr const char *kSkewHint =
    "\nThe system time can be synchronized with the server by using the\n"
    "'kebtool timesync' command.  See the kebtool man page for details.\n";

// The prompt's buffer: 255 characters and the terminating zero.
constexpr int kPasswordBufferSize = 256;

// Allocates a context without authenticating. full is the only difference between noInit (1) and
// noKrb5Init (0); reserved is not used. A failure is printed here, so callers need only pass the
// code on.
int internal_noInit(keb_ctx_t **ctx, int reserved, int full) {
    if (!ctx) return EINVAL;
    int rc = libkeb_alloc(ctx, kebtool_principal_name, 0, full);
    if (rc != 0) std::fprintf(stderr, "libkeb_alloc failed, error code = %d\n", rc);
    return rc;
}

// Both release functions call this even for a NULL context, so a password obtained before a failed
// initialization is released too.
void deinit_common() { libkeb_free_password(&kebtool_supplied_password); }

// Only a memory cache that this context made for itself may go with it: a
// bare context with -u (passwd, realms) works in the caller's default cache,
// whose tickets belong to the caller.
int ownsMemoryCache(keb_ctx_t *ctx) {
    // Any doubt gives 0, which leaves the cache alone: the flag is missing, there is no Kerberos
    // context or cache, or the cache has another type. A FILE cache gives 0 even when the flag is
    // set.
    if (!(libkeb_ctx_flags(ctx) & KEB_FLAG_MEMORY_CCACHE)) return 0;
    krb5_context kctx = libkeb_ctx_krb5_context(ctx);
    krb5_ccache cc = libkeb_ctx_ccache(ctx);
    if (!kctx || !cc) return 0;
    const char *type = krb5_cc_get_type(kctx, cc);
    return type && strcmp(type, "MEMORY") == 0;
}

// One line of standard input; its bytes are wiped wherever they were.
int readPasswordLine(char **password) {
    keb::SecretString line;
    line.str().reserve(kPasswordBufferSize);
    int c;
    while ((c = std::getc(stdin)) != EOF && c != '\n') {
        // Room is made before the string is full, because growth inside push_back would free the
        // old block with password bytes still in it. At a capacity of 256, the move to a block of
        // 512 happens once 255 characters are held.
        if (line.size() + 1 >= line.str().capacity()) {
            keb::SecretString bigger;
            bigger.str().reserve(line.str().capacity() * 2);
            bigger.str().assign(line.str());
            line = std::move(bigger);
        }
        line.str().push_back(char(c));
    }
    *password = strdup(line.c_str());
    // The newline is not part of the password, and end of input at once yields an empty one with
    // result 0. The copy belongs to the caller.
    return *password ? 0 : ENOMEM;
}

// The name that the prompt shows; empty for none. 0 or EINVAL.
int promptName(kebcache_t *cache, const char *name, std::string &shown) {
    // Without a name, the cached UPN of the effective uid is preferred, then its passwd name. If
    // neither exists, shown stays empty and the result is still 0, so the prompt is plain
    // "Password: ".
    if (!name) {
        keb::UserInfo ui;
        if (kebcache_user_get_by_uid(cache, geteuid(), KEBCACHE_FLAG_REFRESH, ui.get(), nullptr) ==
                0 &&
            ui->upn) {
            shown = ui->upn;
        } else if (struct passwd *pw = getpwuid(geteuid())) {
            shown = pw->pw_name;
        }
        return 0;
    }
    if (strchr(name, '@')) {
        shown = name;
        return 0;
    }
    char *upn_raw = nullptr;
    // A short name is first looked up in the cache, since its UPN need not be the name joined to
    // the default realm. Only a miss leads to the bare context below, where "jdoe" becomes "jdoe@"
    // plus that realm.
    int found = libkebcache_user_to_upn(cache, name, &upn_raw);
    keb::UniqueMalloc<char> upn(upn_raw);
    if (found == 0 && upn) {
        shown = upn.get();
        return 0;
    }
    keb::KebCtxPtr bare;
    if (libkeb_alloc(bare.out(), nullptr, 0, 1) != 0 || !libkeb_ctx_realm(bare.get())) {
        std::fprintf(stderr,
                     "Could not load the default realm, please ensure that your realm is "
                     "properly configured.\n");
        return EINVAL;
    }
    shown = std::string(name) + "@" + libkeb_ctx_realm(bare.get());
    return 0;
}

}  // namespace

int noInit(keb_ctx_t **ctx, int reserved) { return internal_noInit(ctx, reserved, 1); }

int noKrb5Init(keb_ctx_t **ctx, int reserved) { return internal_noInit(ctx, reserved, 0); }

int defaultInit(keb_ctx_t **ctx, int reserved) {
    // An explicit principal gets a memory cache, which keeps its tickets out of the caller's
    // default cache; ownsMemoryCache recognizes it again at release.
    const unsigned flags = kebtool_principal_name ? KEB_FLAG_MEMORY_CCACHE : 0;
    keb::UniqueMalloc<char> message;
    char *raw = nullptr;
    int rc = keb_init(ctx, kebtool_principal_name, kebtool_supplied_password, 0, flags, &raw);
    message.reset(raw);
    if (rc == 0) return 0;

    // Only a user may be asked for a password: host and service principals
    // authenticate from their keytab.
    if (!kebtool_supplied_password &&
        (!kebtool_principal_name || libkeb_pname_type(kebtool_principal_name) == KEB_PNAME_USER)) {
        // reset() frees the first message while raw still points to it. raw must be cleared as
        // well, or a failed readPassword would hand the freed pointer back to message and it would
        // be freed twice.
        message.reset();
        raw = nullptr;
        // The password goes into the process-wide variable, so deinit_common releases it later.
        // The user is asked once; a second refusal falls through to the error.
        if (readPassword(kebtool_principal_name, &kebtool_supplied_password) == 0)
            rc = keb_init(ctx, kebtool_principal_name, kebtool_supplied_password, 0, flags, &raw);
        message.reset(raw);
        if (rc == 0) return 0;
    }
    std::fprintf(stderr, "Could not authenticate, error = %s.\n",
                 message ? message.get() : "no error message supplied");
    if (message && strstr(message.get(), "skew")) std::fputs(kSkewHint, stderr);
    std::fflush(stderr);
    return 1;
}

void defaultDeinit(keb_ctx_t *ctx) {
    // ownsMemoryCache inspects the context, and as an argument it is evaluated before keb_deinit
    // releases that context.
    if (ctx) keb_deinit(ctx, ownsMemoryCache(ctx));
    deinit_common();
}

void noDeinit(keb_ctx_t *ctx) {
    // Counterpart of the libkeb_alloc in internal_noInit, as keb_deinit is of keb_init.
    if (ctx) libkeb_free(ctx, ownsMemoryCache(ctx));
    deinit_common();
}

int readPassword(const char *name, char **password) {
    keb::KebcachePtr cache;
    int rc = kebcache_init(cache.out(), nullptr, KEBCACHE_DEFAULT_TIMEOUT);
    if (rc != 0) return rc;

    if (kebtool_read_password_from_stdin) {
        std::printf("Waiting for input from stdin....\n");
        std::fflush(stdout);
        rc = readPasswordLine(password);
        cache.reset();
        return rc;
    }

    std::string shown;
    rc = promptName(cache.get(), name, shown);
    // The cache is closed before the terminal read, so its handle is not held while the user
    // types.
    cache.reset();
    if (rc != 0) return rc;
    std::string prompt = shown.empty() ? "Password: " : "Password for " + shown + ": ";

    keb::UniqueMalloc<char> buffer(static_cast<char *>(std::calloc(1, kPasswordBufferSize)));
    if (!buffer) return ENOMEM;
    // The reader is told one byte less than the zeroed buffer holds, so the last byte remains a
    // terminator. The final 0 asks for a single entry without a repeat to verify it.
    rc = UI_UTIL_read_pw_string(buffer.get(), kPasswordBufferSize - 1, prompt.c_str(), 0);
    if (rc != 0) {
        // An interrupted read may have left part of the password behind.
        keb::wipe(buffer.get(), kPasswordBufferSize);
        *password = nullptr;
        std::fprintf(stderr, "could not read in password\n");
        std::fflush(stderr);
        // buffer is freed on this return, which is why it had to be wiped first; the caller sees a
        // NULL password and the reader's code.
        return rc;
    }
    *password = buffer.release();
    return 0;
}
