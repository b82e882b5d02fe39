// Service principals of a joined host. A service principal is a further
// servicePrincipalName of the host's computer object, so the KDC encrypts
// its tickets with the computer account's keys: the service keytab gets
// those keys (the host keytab's current ones, at the account's key version)
// under the service principal's name, and is proved by decrypting a ticket
// that the KDC issues for the service now.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "accounts.h"
#include "context.h"
#include "names.h"
#include "error.h"
#include "keb/kebutil.h"
#include "keb_internal/owners.h"

namespace keb {
namespace {

// LDAP result attributeOrValueExists.
constexpr int kAttributeOrValueExists = 20;

// The host keytab's entries of principal at its highest key version.
int current_host_keys(keb_ctx_t *ctx, krb5_const_principal host_principal,
                      std::vector<krb5_keytab_entry> &out) {
    krb5_context kc = ctx->krb;
    KrbKeytab kt(kc);
    if (krb5_error_code kr =
            krb5_kt_resolve(kc, (std::string("FILE:") + kHostKeytabPath).c_str(), kt.out()))
        return record_krb5(ctx, kr);
    krb5_kt_cursor cur;
    if (krb5_kt_start_seq_get(kc, kt.get(), &cur) != 0)
        return record_krb5_text(ctx, ENOENT, std::string("No host keytab ") + kHostKeytabPath);
    krb5_keytab_entry e;
    while (krb5_kt_next_entry(kc, kt.get(), &e, &cur) == 0) {
        if (!krb5_principal_compare(kc, e.principal, host_principal) ||
            (!out.empty() && e.vno < out[0].vno)) {
            krb5_kt_free_entry(kc, &e);
            continue;
        }
        if (!out.empty() && e.vno > out[0].vno) {
            for (auto &old : out) krb5_kt_free_entry(kc, &old);
            out.clear();
        }
        out.push_back(e);
    }
    krb5_kt_end_seq_get(kc, kt.get(), &cur);
    if (out.empty())
        return record_krb5_text(ctx, ENOENT, "The host keytab holds no keys of this host");
    return 0;
}

// The KDC's ticket for principal must decrypt with the keytab.
int prove_service_keytab(keb_ctx_t *ctx, krb5_keytab keytab, krb5_const_principal principal) {
    krb5_context kc = ctx->krb;
    KrbCredsPtr st(kc);
    if (int rc = fresh_service_ticket(ctx, principal, st)) return rc;
    KrbAuthContext client_ac(kc), server_ac(kc);
    KrbData ap_req;
    if (krb5_error_code kr =
            krb5_mk_req_extended(kc, client_ac.out(), 0, nullptr, st.get(), ap_req.get()))
        return record_krb5(ctx, kr);
    KrbTicket ticket(kc);
    if (krb5_error_code kr = krb5_rd_req(kc, server_ac.out(), ap_req.get(), principal, keytab,
                                         nullptr, ticket.out()))
        return record_krb5(ctx, kr);
    return 0;
}

int write_service_keytab(keb_ctx_t *ctx, const char *service_principal, const std::string &host) {
    const std::string path = keytab_path_for_principal(service_principal);
    if (libkeb_access(path.c_str(), F_OK) == 0 && libkeb_access(path.c_str(), W_OK) != 0)
        return EACCES;

    krb5_context kc = ctx->krb;
    KrbPrincipal principal(kc), host_principal(kc);
    if (krb5_error_code kr = parse_principal(kc, service_principal, principal.out()))
        return record_krb5(ctx, kr);
    krb5_principal_set_type(kc, principal.get(), KRB5_NT_PRINCIPAL);
    if (krb5_error_code kr = parse_principal(kc, ("host/" + host).c_str(), host_principal.out()))
        return record_krb5(ctx, kr);

    std::vector<krb5_keytab_entry> keys;
    ScopeExit free_keys([&] {
        for (auto &e : keys) krb5_kt_free_entry(kc, &e);
    });
    if (int rc = current_host_keys(ctx, host_principal.get(), keys)) return rc;

    KrbKeytab keytab(kc);
    if (krb5_error_code kr = krb5_kt_resolve(kc, ("FILE:" + path).c_str(), keytab.out()))
        return record_krb5(ctx, kr);
    ScopeExit protect([&] {
        keytab.reset();
        keytab_mode_0600(path.c_str());
    });
    if (int rc = remove_principal_entries(ctx, keytab.get(), principal.get())) return rc;
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    for (const krb5_keytab_entry &k : keys) {
        krb5_keytab_entry e = k;  // borrowed key: the add copies it
        e.principal = principal.get();
        e.timestamp = now;
        if (krb5_error_code kr = krb5_kt_add_entry(kc, keytab.get(), &e))
            return record_krb5(ctx, kr);
    }
    return prove_service_keytab(ctx, keytab.get(), principal.get());
}

int this_host(keb_ctx_t *ctx, std::string &host) {
    char buf[256];
    if (int rc = libkeb_info_gethostname(buf, sizeof buf, ctx_realm(ctx)))
        return record_internal(ctx, rc);
    host = buf;
    return 0;
}

int create_service(keb_ctx_t *ctx, const char *service_principal, const char *hostname) {
    std::string dn;
    if (computer_dn(ctx, hostname, dn) != 0) return ENOENT;
    // The directory keeps service principal names without realm.
    std::string spn(service_principal);
    spn = spn.substr(0, spn.find('@'));
    int code = set_attribute(ctx, dn, LDAP_MOD_ADD, "servicePrincipalName", {spn});
    // 20: the name is there already.
    if (code != 0 && code != kAttributeOrValueExists) return record_ldap_code(ctx, code);
    return write_service_keytab(ctx, service_principal, hostname);
}

}  // namespace
}  // namespace keb

using keb::ctx_valid;

extern "C" KEB_EXPORT int libkeb_service_set_password(keb_ctx_t *ctx, const char *service_principal,
                                                      const char *password) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (!service_principal || !*service_principal) return keb::record_internal(ctx, EINVAL);
    // The keys are the computer account's; a password of the service's own
    // would give keys that no ticket is encrypted with.
    if (password) return keb::record_internal(ctx, EINVAL);
    return keb::guard(ctx, [&] {
        std::string host;
        if (int rc = keb::this_host(ctx, host)) return rc;
        return keb::write_service_keytab(ctx, service_principal, host);
    });
}

extern "C" KEB_EXPORT int libkeb_service_create(keb_ctx_t *ctx, const char *service_principal,
                                                const char *hostname) {
    if (!ctx_valid(ctx) || !service_principal || !*service_principal || !hostname || !*hostname)
        return EINVAL;
    return keb::guard(ctx, [&] { return keb::create_service(ctx, service_principal, hostname); });
}

extern "C" KEB_EXPORT int keb_service_create(keb_ctx_t *ctx, const char *service_principal) {
    if (!ctx_valid(ctx) || !service_principal || !*service_principal) return EINVAL;
    return keb::guard(ctx, [&] {
        std::string host;
        if (int rc = keb::this_host(ctx, host)) return rc;
        return keb::create_service(ctx, service_principal, host.c_str());
    });
}

extern "C" KEB_EXPORT int keb_service_delete(keb_ctx_t *, const char *) { return EINVAL; }
