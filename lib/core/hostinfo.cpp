// This host's names, and the first KDC of the default realm.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "context.h"
#include "keb/keb.h"
#include "hostinfo.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/owners.h"
#include "krb5conf.h"
#include "names.h"

// Reads the system's host name, turns it into this host's Kerberos service principal, and
// separately picks the first KDC host of the default realm. Control runs from
// libkeb_localhost_to_service through localhost_service_name, which prefers the configured
// override, to host_name and then the buffer-based function here. The KDC lookup stands apart and
// also works without a library context. The functions share no state of their own.
extern "C" KEB_EXPORT int libkeb_info_gethostname(char *buffer, size_t size, const char *domain) {
    if (!buffer || size == 0) return EINVAL;
    std::memset(buffer, 0, size);
    if (gethostname(buffer, size) != 0) return errno;
    buffer[size - 1] = '\0';  // gethostname need not terminate a cut name
    if (!domain || std::strchr(buffer, '.')) return 0;
    size_t n = std::strlen(buffer);
    size_t d = std::strlen(domain);
    // Counts the dot and the NUL: "pc1" with "keb.test" needs 3 + 1 + 8 + 1 = 13 bytes. On
    // ENAMETOOLONG the buffer still holds the short name.
    if (n + 1 + d + 1 > size) return ENAMETOOLONG;
    buffer[n] = '.';
    std::memcpy(buffer + n + 1, domain, d + 1);
    // Reached only after a domain was appended, so a name returned earlier keeps its case.
    for (char *p = buffer; *p; ++p)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    return 0;
}

namespace keb {

int host_name(const char *domain, std::string &out) {
    char buf[kMaxHostNameLength + 1];
    if (int rc = libkeb_info_gethostname(buf, sizeof buf, domain)) return rc;
    out = buf;
    return 0;
}

int localhost_service_name(krb5_context kc, std::string &name) {
    char *realm = nullptr;
    if (krb5_get_default_realm(kc, &realm) != 0) return -1;
    UniqueMalloc<char> owned_realm(realm);
    std::string host;
    if (const char *override_name =
            krb5_config_get_string(kc, nullptr, "libdefaults", "computer_name_override", nullptr)) {
        // The override bypasses host_name and its fixed buffer, so the same length limit is
        // applied here.
        if (std::strlen(override_name) > kMaxHostNameLength) return -1;
        host = override_name;
    } else if (host_name(nullptr, host) != 0) {
        return -1;
    }
    return pname_from_hostname(host.c_str(), realm, name) ? -1 : 0;
}

}  // namespace keb

extern "C" KEB_EXPORT int libkeb_localhost_to_service(krb5_context krb5ctx, char **name,
                                                      krb5_principal *principal) {
    if (!name) return -1;
    *name = nullptr;
    if (principal) *principal = nullptr;
    if (!krb5ctx) return -1;
    return keb::guard_with(-1, -1, [&] {
        std::string made;
        if (keb::localhost_service_name(krb5ctx, made)) return -1;
        keb::KrbPrincipal parsed(krb5ctx);
        // Parsing comes before either result is handed out, and parsed keeps ownership until
        // hand_out has succeeded, so a failure leaves both outputs NULL.
        if (principal && keb::parse_principal(krb5ctx, made.c_str(), parsed.out()) != 0) return -1;
        if (keb::hand_out(made, name)) return -1;
        if (principal) *principal = parsed.release();
        return 0;
    });
}

extern "C" KEB_EXPORT int libkeb_info_server_hostname(keb_ctx_t *ctx, char **host) {
    bool have_ctx = keb::ctx_valid(ctx);
    // Declared before realms and hosts so that it is destroyed after them, since both are built on
    // the Kerberos context it may own.
    keb::KebKrbContext temporary;
    krb5_context kc = have_ctx ? ctx->krb.get() : nullptr;
    if (!kc) {
        krb5_context made = nullptr;
        if (keb::new_krb5_context(&made)) return EINVAL;
        temporary.reset(made);
        kc = made;
    }
    auto fail = [&](krb5_error_code kr) { return have_ctx ? keb::record_krb5(ctx, kr) : EINVAL; };

    keb::KrbRealms realms(kc);
    if (krb5_error_code kr = krb5_get_default_realms(kc, realms.out())) return fail(kr);
    if (!realms.get()[0]) return EINVAL;

    keb::KrbHostList hosts(kc);
    if (krb5_error_code kr = keb::krb5_kdc_host_names(kc, realms.get()[0], hosts.out()))
        return fail(kr);
    if (!hosts.get() || !hosts.get()[0]) return EINVAL;

    auto body = [&] {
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
    };
    return have_ctx ? keb::guard(ctx, body) : keb::guard(body);
}
