// configure: the realm and its domain controllers, extra realms, the
// computer-name override and any key of keb.conf; Samba and MANPATH are
// handed over to their own configurators.
#include <ctype.h>
#include <errno.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "keb/kebcache.h"
#include "kebconf.h"
#include "keb_internal/keb_owners.h"

namespace {

constexpr const char *kUsageTail =
    "{realm {realm} [servers...] | extra-realm {realm} servers... | computer-name [name] | "
    "samba [smb.conf path] [workgroup] | nss | pam [service...] | keb {section} {key} [value] }";

// The text of a refused value as it may be shown on a terminal.
std::string printable(const char *text) {
    std::string shown;
    for (const char *p = text; *p; p++)
        shown += (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) ? '?' : *p;
    return shown;
}

// Returns EINVAL with or without the message, so callers can return its result directly. The value
// passes through printable() first, which keeps control characters in it from acting on the
// terminal.
int refuse(int quiet, const char *what, const char *value) {
    if (!quiet) {
        std::fprintf(stderr, "configure: \"%s\" is not a valid %s.\n", printable(value).c_str(),
                     what);
        std::fflush(stderr);
    }
    return EINVAL;
}

// Changes the caller's argument itself, so doConfigure later stores the lower-case realm in the
// cache. The cast matters because tolower is undefined for negative char values.
void lowerInPlace(char *s) {
    for (; *s; s++) *s = char(tolower(static_cast<unsigned char>(*s)));
}

std::string upper(const char *s) {
    std::string u;
    for (; *s; s++) u += char(toupper(static_cast<unsigned char>(*s)));
    return u;
}

int notSupported(int quiet, const char *what, int result) {
    if (!quiet) {
        std::fprintf(stderr, "%s is not supported on this platform.\n", what);
        std::fflush(stderr);
    }
    return result;
}

int doConfigPAM(keb_ctx_t *, int, char **, int quiet) { return notSupported(quiet, "PAM", EINVAL); }
int doConfigNSS(keb_ctx_t *, int, char **, int quiet) { return notSupported(quiet, "NSS", EINVAL); }

// The realm differs from the one the context was made with (ignoring case):
// the cached users and groups belong to the old realm.
void flushOnRealmChange(keb_ctx_t *ctx, const char *realm, int quiet) {
    krb5_context kctx = ctx ? libkeb_ctx_krb5_context(ctx) : nullptr;
    if (!kctx) return;
    krb5_realm old = nullptr;
    if (krb5_get_default_realm(kctx, &old) != 0 || !old) return;
    bool changes = strcasecmp(old, realm) != 0;
    // The comparison has to come before this release, since old belongs to the Kerberos library
    // and is gone afterwards.
    krb5_xfree(old);
    if (!changes) return;
    if (!quiet) {
        std::printf("Default realm is changing- the kebcd cache will be flushed.\n");
        std::fflush(stdout);
    }
    kebtool_flush_for_realm_change(ctx, quiet);
}

}  // namespace

// Checks the realm, the server count and each server before flushing or writing, so a refused word
// leaves everything as it was. The file gets the realm in upper case: "example.com" is stored as
// "EXAMPLE.COM". is_default also decides whether the host name is looked up and the cache is
// flushed.
int doKEBConfig(keb_ctx_t *ctx, const char *realm, int is_default, int server_count, char **servers,
                int quiet) {
    if (!realm || !kebtool::valid_word(realm))
        return refuse(quiet, "realm name", realm ? realm : "");
    // The negative count is ruled out before the cast to size_t, which would turn it into a huge
    // number.
    if (server_count < 0 || size_t(server_count) > kebtool::kMaxRealmServers) {
        if (!quiet) {
            std::fprintf(stderr, "configure: at most %zu servers can be given for a realm.\n",
                         kebtool::kMaxRealmServers);
            std::fflush(stderr);
        }
        return EINVAL;
    }
    kebtool::RealmEdit edit;
    edit.realm = upper(realm);
    edit.is_default = is_default != 0;
    for (int i = 0; i < server_count; i++) {
        if (!kebtool::valid_server(servers[i]))
            return refuse(quiet, "server (a host name or IPv4 address, with an optional :port)",
                          servers[i]);
        edit.servers.push_back(servers[i]);
    }
    // An extra realm skips this block, because it changes neither the default realm nor what the
    // cached users and groups belong to.
    if (edit.is_default) {
        std::string domain;
        for (const char *p = realm; *p; p++)
            domain += char(tolower(static_cast<unsigned char>(*p)));
        char host[256];
        // On failure edit.host stays empty. The lower-case realm serves as the domain for the
        // lookup.
        if (libkeb_info_gethostname(host, sizeof host, domain.c_str()) == 0) edit.host = host;
        // A host name that could not go into the file is left out of it.
        if (!kebtool::valid_word(edit.host)) edit.host.clear();
        flushOnRealmChange(ctx, realm, quiet);
    }
    return kebtool::rewrite_kebconf(
        [&edit](const std::string &old) { return kebtool::filter_realm(old, edit); }, quiet);
}

// A null value is allowed, skips the value check and reaches filter_section as null;
// "computer-name" without a name uses this. Section and key are required, and a null one is
// refused as an empty word.
int doKEBConfig_section(keb_ctx_t *, const char *section, const char *key, const char *value,
                        int quiet) {
    if (!section || !kebtool::valid_word(section))
        return refuse(quiet, "section name", section ? section : "");
    if (!key || !kebtool::valid_word(key)) return refuse(quiet, "key", key ? key : "");
    if (value && !kebtool::valid_value(value)) return refuse(quiet, "value", value);
    return kebtool::rewrite_kebconf(
        [&](const std::string &old) { return kebtool::filter_section(old, section, key, value); },
        quiet);
}

struct getargs *configureArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = kUsageTail;
    // No options of its own: the null table and zero count match the getarg call in doConfigure.
    return nullptr;
}

int doConfigure(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int optind = -1;
    if (argc < 1 || getarg(nullptr, 0, argc, argv, &optind) != 0 || optind >= argc)
        usageCommand("configure", 1);
    const char *sub = argv[optind];
    int nargs = argc - optind - 1;
    char **args = argv + optind + 1;

    if (strcmp(sub, "pam") == 0) return doConfigPAM(ctx, nargs, args, quiet);
    if (strcmp(sub, "nss") == 0) return doConfigNSS(ctx, nargs, args, quiet);
    if (strcmp(sub, "realm") == 0) {
        // Servers are optional for the default realm, whereas "extra-realm" needs at least one and
        // so asks for two words.
        if (nargs < 1) usageCommand("configure", 1);
        lowerInPlace(args[0]);
        int rc = doKEBConfig(ctx, args[0], 1, nargs - 1, args + 1, quiet);
        if (rc == 0) {
            // Best effort: the cache learns the realm again from kebcd.
            keb::KebcachePtr cache;
            // The cache is told only after keb.conf was rewritten, and a failure here does not
            // change rc.
            if (kebcache_init(cache.out(), nullptr, KEBCACHE_DEFAULT_TIMEOUT) == 0)
                kebcache_miscinfo_set(cache.get(), "defaultRealm", args[0]);
        }
        return rc;
    }
    if (strcmp(sub, "extra-realm") == 0) {
        if (nargs < 2) usageCommand("configure", 1);
        lowerInPlace(args[0]);
        return doKEBConfig(ctx, args[0], 0, nargs - 1, args + 1, quiet);
    }
    if (strcmp(sub, "computer-name") == 0) {
        if (nargs > 1) usageCommand("configure", 1);
        if (nargs == 1 && !kebtool::valid_word(args[0]))
            return refuse(quiet, "computer name", args[0]);
        // Goes through the same path as "keb libdefaults computer_name_override", so the name is
        // also checked as a value there.
        return doKEBConfig_section(ctx, "libdefaults", "computer_name_override",
                                   nargs == 1 ? args[0] : nullptr, quiet);
    }
    if (strcmp(sub, "samba") == 0 || strcmp(sub, "samba2") == 0)
        return doConfigSamba(ctx, nargs, args, quiet);
    if (strcmp(sub, "samba3") == 0) {
        if (!quiet) {
            std::fprintf(stderr, "Sorry, configuring Samba 3.x is not supported yet.\n");
            std::fflush(stderr);
        }
        return 1;
    }
    if (strcmp(sub, "man") == 0) return doConfigMan(ctx, nargs, args, quiet, 1);
    if (strcmp(sub, "keb") == 0) {
        // More words than section, key and value would be dropped silently.
        if (nargs < 2 || nargs > 3) usageCommand("configure", 1);
        return doKEBConfig_section(ctx, args[0], args[1], nargs == 3 ? args[2] : nullptr, quiet);
    }
    usageCommand("configure", 1);
    return 1;
}
