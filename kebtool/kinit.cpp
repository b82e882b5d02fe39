// kebtool kinit and kdestroy: service tickets into the command's cache, and
// the destruction of the credentials cache.
#include <cstdio>
#include <string>

#include "commands.h"

struct getargs *kinitArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = "[service] ...";
    return nullptr;
}

struct getargs *kdestroyArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail = "";
    return nullptr;
}

// Every word is a service principal; one that fails does not stop the rest.
int doKEBInit(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int result = 0;
    for (int i = 0; i < argc; ++i) {
        int rc = libkeb_get_ticket(ctx, nullptr, argv[i], 0);
        if (rc != 0 && !quiet)
            std::fprintf(stderr, "Could not get ticket for service %s, error = %s.\n", argv[i],
                         keb_error_string(ctx));
        result |= rc;
    }
    return result;
}

int doKEBDeinit(keb_ctx_t *ctx, int, char **, int quiet) {
    krb5_context k = libkeb_ctx_krb5_context(ctx);
    krb5_ccache held = libkeb_ctx_ccache(ctx);
    krb5_ccache cc = nullptr;
    krb5_error_code ret;
    // The cache is destroyed through a handle of its own: the context keeps
    // (and later closes) the one it holds, which stays safe to close.
    if (held) {
        char *full = nullptr;
        ret = krb5_cc_get_full_name(k, held, &full);
        if (ret == 0) {
            ret = krb5_cc_resolve(k, full, &cc);
            krb5_xfree(full);
        }
    } else {
        ret = krb5_cc_default(k, &cc);
    }
    if (ret != 0) {
        int rc = libkeb_error_from_krb5_error(ctx, ret);
        if (!quiet)
            std::fprintf(stderr, "Could not locate credentials cache, error = %s.\n",
                         keb_error_string(ctx));
        return rc;
    }
    const char *name = krb5_cc_get_name(k, cc);
    if (!name || !*name) {
        if (!quiet) std::fprintf(stderr, "No credentials cache is configured.\n");
        krb5_cc_close(k, cc);
        return 0;
    }
    std::string copy = name;
    ret = krb5_cc_destroy(k, cc);
    if (ret != 0) {
        int rc = libkeb_error_from_krb5_error(ctx, ret);
        if (!quiet)
            std::fprintf(stderr, "Could not destroy credentials cache, error = %s.\n",
                         keb_error_string(ctx));
        return rc;
    }
    if (!quiet) std::printf("Successfully destroyed the credentials cache: %s.\n", copy.c_str());
    return 0;
}
