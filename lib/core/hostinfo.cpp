// This host's names, and the first KDC of the default realm.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "context.h"
#include "keb/keb.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/owners.h"
#include "krb5conf.h"
#include "names.h"

extern "C" KEB_EXPORT int libkeb_info_gethostname(char *buffer, size_t size, const char *domain) {
    if (!buffer || size == 0) return EINVAL;
    std::memset(buffer, 0, size);
    if (gethostname(buffer, size) != 0) return errno;
    buffer[size - 1] = '\0';  // gethostname need not terminate a cut name
    if (!domain || std::strchr(buffer, '.')) return 0;
    size_t n = std::strlen(buffer);
    size_t d = std::strlen(domain);
    if (n + 1 + d + 1 > size) return ENAMETOOLONG;
    buffer[n] = '.';
    std::memcpy(buffer + n + 1, domain, d + 1);
    for (char *p = buffer; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return 0;
}

extern "C" KEB_EXPORT int libkeb_localhost_to_service(krb5_context krb5ctx, char **name,
                                                      krb5_principal *principal) {
    if (!name) return -1;
    *name = nullptr;
    if (principal) *principal = nullptr;
    if (!krb5ctx) return -1;
    char *realm = nullptr;
    if (krb5_get_default_realm(krb5ctx, &realm) != 0) return -1;
    keb::ScopeExit free_realm([&] { krb5_xfree(realm); });
    char host[256];
    if (const char *override_name =
            krb5_config_get_string(krb5ctx, nullptr, "libdefaults", "computer_name_override",
                                   nullptr)) {
        if (std::strlen(override_name) >= sizeof host) return -1;
        std::strcpy(host, override_name);
    } else if (libkeb_info_gethostname(host, sizeof host, nullptr) != 0) {
        return -1;
    }
    char *made = nullptr;
    if (libkeb_pname_from_hostname(host, realm, &made) != 0) return -1;
    if (principal && keb::parse_principal(krb5ctx, made, principal) != 0) {
        *principal = nullptr;
        std::free(made);
        return -1;
    }
    *name = made;
    return 0;
}

extern "C" KEB_EXPORT int libkeb_info_server_hostname(keb_ctx_t *ctx, char **host) {
    bool have_ctx = keb::ctx_valid(ctx);
    keb::KebKrbContext temporary;
    krb5_context kc = have_ctx ? ctx->krb : nullptr;
    if (!kc) {
        krb5_context made = nullptr;
        if (keb::new_krb5_context(&made)) return EINVAL;
        temporary.reset(made);
        kc = made;
    }
    auto fail = [&](krb5_error_code kr) { return have_ctx ? keb::record_krb5(ctx, kr) : EINVAL; };

    krb5_realm *realms = nullptr;
    if (krb5_error_code kr = krb5_get_default_realms(kc, &realms)) return fail(kr);
    keb::ScopeExit free_realms([&] { krb5_free_host_realm(kc, realms); });
    if (!realms[0]) return EINVAL;

    keb::KrbHostList hosts(kc);
    if (krb5_error_code kr = keb::krb5_kdc_host_names(kc, realms[0], hosts.out())) return fail(kr);
    if (!hosts.get() || !hosts.get()[0]) return EINVAL;

    try {
        // Host strings are "name", "tcp/name", "http://name", each perhaps
        // with ":port": an IPv4 address or a name, never a bracketed IPv6
        // address.
        std::string h = hosts.get()[0];
        if (h.rfind("tcp/", 0) == 0)
            h.erase(0, 4);
        else if (h.rfind("http://", 0) == 0)
            h.erase(0, 7);
        h = h.substr(0, h.find(':'));
        if (h.empty()) return EINVAL;
        if (!host) return 0;
        return keb::hand_out(h, host);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}
