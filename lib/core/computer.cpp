// Computer objects in the directory: made or reused for a host, given the
// attributes of a workstation account, found by account name and deleted.
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "accounts.h"
#include "context.h"
#include "error.h"
#include "names.h"

namespace keb {
namespace {

// A null hostname means this host, whose name is looked up with the context's realm. An empty
// string is not treated as null: it gives EINVAL.
int host_or_this(keb_ctx_t *ctx, const char *hostname, std::string &host) {
    if (hostname) {
        host = hostname;
        return host.empty() ? EINVAL : 0;
    }
    char buf[256];
    if (int rc = libkeb_info_gethostname(buf, sizeof buf, ctx_realm(ctx)))
        return record_internal(ctx, rc);
    host = buf;
    return 0;
}

// The result is 0 or 1, not a directory code, and only the last two attributes decide it. For the
// host pc1.example.com they become dNSHostName pc1.example.com and servicePrincipalName
// host/pc1.example.com.
int set_attributes(keb_ctx_t *ctx, const std::string &host, const std::string &dn) {
    struct utsname u;
    std::string os = "Unknown Operating System", version = "Unknown Version";
    // If uname fails, the placeholder texts above are written instead, so both attributes still
    // get a value.
    if (uname(&u) == 0) {
        os = u.sysname;
        version = u.version;
    }
    // The first four are best effort: a directory that refuses one still
    // has a usable account.
    set_attribute(ctx, dn, LDAP_MOD_REPLACE, "operatingSystem", {os});
    set_attribute(ctx, dn, LDAP_MOD_REPLACE, "operatingSystemVersion", {version});
    set_attribute(ctx, dn, LDAP_MOD_REPLACE, "userAccountControl", {std::to_string(kComputerUac)});
    set_attribute(ctx, dn, LDAP_MOD_REPLACE, "msDS-SupportedEncryptionTypes",
                  {std::to_string(kComputerEnctypes)});
    // If the host name is refused, the service principal name is not tried.
    if (set_attribute(ctx, dn, LDAP_MOD_REPLACE, "dNSHostName", {host}) != 0) return 1;
    if (set_attribute(ctx, dn, LDAP_MOD_REPLACE, "servicePrincipalName", {"host/" + host}) != 0)
        return 1;
    return 0;
}

// Looks the account up first and adds an object only when there is none, then writes the
// attributes either way, so a second call for the same host refreshes the account.
int create_computer(keb_ctx_t *ctx, const char *hostname, const char *container) {
    std::string host;
    if (int rc = host_or_this(ctx, hostname, host)) return rc;
    std::string dn;
    bool created = false;
    int rc = computer_dn(ctx, host, dn);
    // Only ENOENT leads to a new object. After any other search error it is unknown whether the
    // account exists, so the call ends there.
    if (rc == ENOENT) {
        // The container matters only for a new object; an account that was found stays where it
        // is.
        if (int r = hostname_to_dn(ctx, host.c_str(), container, dn))
            return record_internal(ctx, r);
        ModList mods;
        computer_add_mods(cn_of_host(host), sam_name_of_host(host), mods);
        if ((rc = add_object(ctx, dn, mods))) return rc;
        created = true;
    } else if (rc != 0) {
        return rc;
    }
    rc = set_attributes(ctx, host, dn);
    // Only an object this call made is taken back: an account that existed
    // before (another host's, perhaps) is never deleted.
    if (rc != 0 && created) {
        // The deletion works through the same context and can overwrite its error record. The copy
        // put back afterwards keeps the reason the attributes failed, and rc still carries that
        // failure whatever the deletion did.
        ErrorRecord kept = ctx->err;
        libkeb_ldap_delete_object(ctx, dn.c_str());
        ctx->err = std::move(kept);
    }
    return rc;
}

int delete_computer_object(keb_ctx_t *ctx, const std::string &host) {
    std::string dn;
    if (int rc = computer_dn(ctx, host, dn)) return record_internal(ctx, rc);
    return libkeb_ldap_delete_object(ctx, dn.c_str());
}

}  // namespace

// The search goes by account name, not by host name: two hosts for which sam_name_of_host gives
// the same name share one account here.
int computer_dn(keb_ctx_t *ctx, const std::string &host, std::string &dn) {
    return find_dn(ctx, sam_account_filter(sam_name_of_host(host)), dn);
}

}  // namespace keb

using keb::ctx_valid;

// The caller's pointer is cleared before any check, so it is null after an early 0. When dn is
// given, 1 also means that the copy was handed out.
extern "C" KEB_EXPORT int libkeb_computer_exists(keb_ctx_t *ctx, const char *hostname, char **dn) {
    if (dn) *dn = nullptr;
    if (!ctx_valid(ctx) || !hostname || !*hostname) return 0;
    // A boolean: every failure, running out of memory too, is "not found".
    return keb::guard_with(0, 0, [&] {
        std::string found;
        if (keb::computer_dn(ctx, hostname, found) != 0) return 0;
        if (dn && keb::hand_out(found, dn) != 0) return 0;
        return 1;
    });
}

extern "C" KEB_EXPORT int libkeb_computer_setAttributes(keb_ctx_t *ctx, const char *hostname,
                                                        const char *dn) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (!hostname || !*hostname) return keb::record_internal(ctx, EINVAL);
    return keb::guard(ctx, [&] {
        std::string target = dn ? dn : "";
        // A null dn and an empty one both mean that the object is searched for by the host's
        // account name.
        if (target.empty()) {
            if (int rc = keb::computer_dn(ctx, hostname, target))
                return keb::record_internal(ctx, rc);
        }
        return keb::set_attributes(ctx, hostname, target);
    });
}

extern "C" KEB_EXPORT int libkeb_computer_create(keb_ctx_t *ctx, const char *hostname,
                                                 const char *container) {
    // The host name is not checked here because null is a legal value that create_computer
    // resolves to this host.
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::guard(ctx, [&] { return keb::create_computer(ctx, hostname, container); });
}

extern "C" KEB_EXPORT int keb_computer_create(keb_ctx_t *ctx, const char *hostname) {
    return libkeb_computer_create(ctx, hostname, nullptr);
}

extern "C" KEB_EXPORT int libkeb_computer_delete_ldapObject(keb_ctx_t *ctx, const char *hostname) {
    if (!ctx_valid(ctx)) return EINVAL;
    // Unlike creation, this call does not fall back to this host: the object to delete must be
    // named.
    if (!hostname || !*hostname) return keb::record_internal(ctx, EINVAL);
    return keb::guard(ctx, [&] { return keb::delete_computer_object(ctx, hostname); });
}

extern "C" KEB_EXPORT int keb_computer_delete(keb_ctx_t *ctx, const char *hostname) {
    if (!ctx_valid(ctx)) return EINVAL;
    // The name comes from the argument, else from computer_name_override, else from this host. An
    // empty argument does not move on to the next source but ends in EINVAL.
    return keb::guard(ctx, [&] {
        std::string host;
        if (hostname) {
            host = hostname;
        } else if (const char *o = krb5_config_get_string(ctx->krb, nullptr, "libdefaults",
                                                          "computer_name_override", nullptr)) {
            host = o;
        } else {
            char buf[256];
            // A failed lookup leaves host empty, which the check below turns into EINVAL.
            if (libkeb_info_gethostname(buf, sizeof buf, keb::ctx_realm(ctx)) == 0) host = buf;
        }
        if (host.empty()) return keb::record_internal(ctx, EINVAL);
        // The directory object goes first. If that fails, even because there is no such account,
        // the keytab entries stay.
        if (int rc = keb::delete_computer_object(ctx, host)) return rc;
        return libkeb_computer_delete_keytab_entry(ctx, host.c_str());
    });
}
