// The directory server list of a context: filling it (option 3, the realms
// cache, the realm's KDC hosts), choosing a server for a realm and port,
// binding with SASL/GSSAPI and keeping the bound connections.
#include "servers.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "accounts.h"
#include "context.h"
#include "keb/kebcache.h"
#include "keb/kebkrb5.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"
#include "keb_internal/realms_walk.h"

namespace {

constexpr int kGlobalCatalogPort = 3268;
constexpr size_t kMaxHostLength = 255;
const char kNoServerText[] = "LDAP server in specified realm not found";

// Live connections of every context's list and their serial numbers. The
// library is used from one thread at a time.
std::unordered_map<const LDAP *, uint64_t> g_live;
uint64_t g_next_serial = 0;

LDAP *new_connection(const std::string &host, int port) {
    keb::LdapPtr ld(ldap_init(host.c_str(), port));
    if (!ld) return nullptr;
    g_live[ld.get()] = ++g_next_serial;
    return ld.release();
}

void close_connection(LDAP *&ld) {
    if (!ld) return;
    g_live.erase(ld);
    ldap_unbind(ld);
    ld = nullptr;
}

bool iequals(const std::string &a, const char *b) { return b && strcasecmp(a.c_str(), b) == 0; }

// Applies the context's blocking mode to a connection it hands out.
void apply_mode(keb_ctx_t *ctx, LDAP *ld) { ldap_nonblocking(ld, ctx->nonblocking); }

}  // namespace

keb_ldap_server_info::~keb_ldap_server_info() {
    close_connection(bound);
    close_connection(anonymous);
}

namespace keb {

struct timeval directory_timeout(const keb_ctx_t *ctx) {
    if (!ctx->timeout_ptr) return {kDirectoryDefaultTimeoutSec, 0};
    // A zero time-out looks at what has arrived without waiting; the LDAP
    // client takes that as its shortest wait.
    if (ctx->timeout.tv_sec == 0 && ctx->timeout.tv_usec == 0) return {0, 1};
    return ctx->timeout;
}

int wanted_port(const keb_ctx_t *ctx) {
    return ctx->ldap_port > 0 ? ctx->ldap_port : KEB_LDAP_DEFAULT_PORT;
}

bool valid_server_host(std::string_view host) {
    if (host.empty() || host.size() > kMaxHostLength) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

int ldap_url_to_keb_ldap_server_info(const keb_ctx_t *ctx, std::string_view item,
                                     keb_ldap_server_info &entry) {
    constexpr std::string_view kScheme = "ldap://";
    if (item.size() >= kScheme.size() &&
        strncasecmp(item.data(), kScheme.data(), kScheme.size()) == 0)
        item.remove_prefix(kScheme.size());
    size_t colon = item.find(':');
    size_t slash = item.find('/');
    std::string_view host = item.substr(0, colon != std::string_view::npos ? colon : slash);
    int port = wanted_port(ctx);
    if (colon != std::string_view::npos) {
        std::string_view text = item.substr(colon + 1);
        if (size_t s = text.find('/'); s != std::string_view::npos) text = text.substr(0, s);
        unsigned p = 0;
        if (!parse_decimal(std::string(text).c_str(), p) || p == 0 || p > 65535) return EINVAL;
        port = static_cast<int>(p);
    }
    if (!valid_server_host(host)) return EINVAL;
    entry.host.assign(host);
    entry.port = port;
    entry.realm.reset();
    return 0;
}

int append_server(keb_ctx_t *ctx, const char *realm, std::string_view host, int port) {
    if (!valid_server_host(host) || port <= 0 || port > 65535) return EINVAL;
    // Made whole aside, then moved in: running out of memory halfway leaves
    // no entry without a host in the list.
    keb_ldap_server_list made(1);
    keb_ldap_server_info &e = made.back();
    e.host.assign(host);
    e.port = port;
    if (realm) e.realm = realm;
    ctx->servers.splice(ctx->servers.end(), made);
    return 0;
}

bool server_fits(const keb_ctx_t *ctx, const keb_ldap_server_info &e, const char *realm, int port) {
    if (e.port != port) return false;
    if (!e.realm) return true;
    if (iequals(*e.realm, realm)) return true;
    return e.port == kGlobalCatalogPort && iequals(*e.realm, ctx_realm(ctx));
}

uint64_t connection_serial(const LDAP *ld) {
    auto it = g_live.find(ld);
    return it == g_live.end() ? 0 : it->second;
}

bool connection_alive(const LDAP *ld, uint64_t serial) {
    return serial != 0 && connection_serial(ld) == serial;
}

int record_ldap_connection(keb_ctx_t *ctx, LDAP *ld) {
    // A failure that left no code behind must not read as success.
    if (ldap_get_lderrno(ld, nullptr, nullptr) <= 0)
        return record_ldap_code(ctx, LDAP_SOCKET_ERROR);
    return libkeb_error_from_ldap_error(ctx, ld);
}

}  // namespace keb

using keb::ctx_valid;

// ------------------------------------------------------------ filling the list

extern "C" KEB_EXPORT int libkeb_ldap_serverinfo_free(keb_ctx_t *ctx) {
    if (!ctx_valid(ctx)) return EINVAL;
    ctx->servers.clear();
    return 0;
}

extern "C" KEB_EXPORT int libkeb_ldap_set_server_names(keb_ctx_t *ctx, const char *list) {
    if (!ctx_valid(ctx)) return EINVAL;
    ctx->servers.clear();
    if (!list) return 0;
    return keb::guard(ctx, [&] {
        std::string_view rest(list);
        while (!rest.empty()) {
            size_t blank = rest.find(' ');
            std::string_view item = rest.substr(0, blank);
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
            if (item.empty()) continue;  // several blanks in a row
            keb_ldap_server_info parsed;
            if (int rc = keb::ldap_url_to_keb_ldap_server_info(ctx, item, parsed))
                return keb::record_internal(ctx, rc);
            const char *realm = ctx->principal_text.empty() ? nullptr : keb::ctx_realm(ctx);
            if (int rc = keb::append_server(ctx, realm, parsed.host, parsed.port))
                return keb::record_internal(ctx, rc);
        }
        return 0;
    });
}

extern "C" KEB_EXPORT int libkeb_set_ldap_server_info_from_cache(keb_ctx_t *ctx) {
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::guard(ctx, [&] {
        return keb::walk_realms_cache([&](const kebcache_realminfo &ri) {
            bool directory = ri.service && (strcasecmp(ri.service, "ldap") == 0 ||
                                            strcasecmp(ri.service, "gc") == 0);
            // A record that names no usable host or port is no server.
            if (directory && ri.hostname && keb::valid_server_host(ri.hostname))
                keb::append_server(ctx, ri.realm, ri.hostname, ri.port);
            return 0;
        });
    });
}

namespace {

// Appends the KDC hosts of realm (preloaded hosts first) as servers of that
// realm on port. 0; ENOENT when there is no usable host.
int append_kdc_hosts(keb_ctx_t *ctx, const char *realm, int port) {
    char **hosts = nullptr;
    if (!*realm || keb_krb5_get_krbhst_names(ctx->krb, realm, KEB_KRBHST_KDC, &hosts) != 0 ||
        !hosts)
        return ENOENT;
    keb::KrbHostList owned(ctx->krb, hosts);
    bool added = false;
    for (char **h = hosts; *h; ++h) {
        std::string_view host(*h);
        if (host.rfind("tcp/", 0) == 0 || host.rfind("udp/", 0) == 0) host.remove_prefix(4);
        host = host.substr(0, host.find(':'));
        // Entries are made from the host names themselves: nothing a host
        // string holds can add a server or a port.
        if (!keb::valid_server_host(host)) continue;
        if (keb::append_server(ctx, realm, host, port) == 0) added = true;
    }
    return added ? 0 : ENOENT;
}

}  // namespace

extern "C" KEB_EXPORT int libkeb_ldap_set_server_names_from_conf(keb_ctx_t *ctx, const char *realm,
                                                                 int port) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (!realm) realm = keb::ctx_realm(ctx);
    ctx->servers.clear();
    // The entries serve the realm whose KDCs they are.
    return keb::guard(ctx, [&] { return append_kdc_hosts(ctx, realm, port); });
}

// ------------------------------------------------------------ binding

extern "C" KEB_EXPORT int libkeb_gss_acquire_my_cred(keb_ctx_t *ctx, OM_uint32 *minor,
                                                     gss_cred_usage_t usage, gss_cred_id_t *cred) {
    if (!ctx_valid(ctx) || !minor || !cred) return EINVAL;
    *cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = gss_acquire_cred(minor, ctx->gss_name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                       usage, cred, nullptr, nullptr);
    return GSS_ERROR(major) ? static_cast<int>(major) : 0;
}

extern "C" KEB_EXPORT int libkeb_ldap_bind(keb_ctx_t *ctx, LDAP *ld) {
    if (!ctx_valid(ctx) || !ld) return EINVAL;
    keb::GssCred cred;
    // Contexts made without keb_init have no GSS name: they bind with the
    // process's default credentials, which follow KRB5CCNAME.
    if (ctx->gss_name != GSS_C_NO_NAME) {
        OM_uint32 minor = 0;
        if (libkeb_gss_acquire_my_cred(ctx, &minor, GSS_C_INITIATE, cred.out()) != 0)
            return keb::record_ldap_code(ctx, LDAP_INVALID_CREDENTIALS);
    }
    struct timeval tv = keb::directory_timeout(ctx);
    if (ldap_gsssasl_bind_s(ld, cred.get(), &tv) != LDAP_SUCCESS)
        return keb::record_ldap_connection(ctx, ld);
    return 0;
}

extern "C" KEB_EXPORT int libkeb_ldap_unbind_ld(keb_ctx_t *ctx, LDAP *ld) {
    if (!ctx_valid(ctx) || !ld) return 0;
    for (auto &e : ctx->servers) {
        if (e.bound == ld) close_connection(e.bound);
        if (e.anonymous == ld) close_connection(e.anonymous);
    }
    return 0;
}

extern "C" KEB_EXPORT int libkeb_ldap_get_bound_ld(keb_ctx_t *ctx, const char *realm, LDAP **ld) {
    if (!ld) return EINVAL;
    *ld = nullptr;
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::guard(ctx, [&] { return keb::bound_connection(ctx, realm, *ld); });
}

namespace keb {

int bound_connection(keb_ctx_t *ctx, const char *realm, LDAP *&ld) {
    int port = keb::wanted_port(ctx);
    if (!realm) realm = keb::ctx_realm(ctx);

    for (auto &e : ctx->servers) {
        if (e.bound && keb::server_fits(ctx, e, realm, port)) {
            ld = e.bound;
            return 0;
        }
    }
    // A source that yields nothing leaves the list empty: only the final
    // failure below is reported.
    if (ctx->servers.empty()) {
        libkeb_set_ldap_server_info_from_cache(ctx);
        // A cache that knows other realms only must not hide this one's KDCs.
        bool any = false;
        for (const auto &e : ctx->servers) any = any || keb::server_fits(ctx, e, realm, port);
        if (!any) append_kdc_hosts(ctx, realm, port);
    }

    for (auto &e : ctx->servers) {
        if (!keb::server_fits(ctx, e, realm, port)) continue;
        if (ctx->anonymous) {
            close_connection(e.anonymous);
            e.anonymous = new_connection(e.host, e.port);
            if (!e.anonymous) continue;
            apply_mode(ctx, e.anonymous);
            ld = e.anonymous;
            return 0;
        }
        e.bound = new_connection(e.host, e.port);
        if (!e.bound) continue;
        if (libkeb_ldap_bind(ctx, e.bound) != 0) {
            // Refused or unreachable: later requests go straight to the next.
            close_connection(e.bound);
            continue;
        }
        apply_mode(ctx, e.bound);
        ld = e.bound;
        return 0;
    }
    return keb::record_ldap_result(ctx, LDAP_CONNECT_ERROR, kNoServerText);
}

}  // namespace keb

extern "C" KEB_EXPORT int libkeb_ldap_delete_object(keb_ctx_t *ctx, const char *dn) {
    if (!ctx_valid(ctx) || !dn) return EINVAL;
    return keb::guard(ctx, [&] {
        int ldap_code = 0;
        return keb::directory_request(
            ctx, LDAP_RES_DELETE,
            [dn](LDAP *ld, int *msgid) { return ldap_delete_ext(ld, dn, nullptr, nullptr, msgid); },
            &ldap_code);
    });
}

// ------------------------------------------------------------ descriptors

extern "C" KEB_EXPORT int keb_attrs_nonblocking_get_fds(keb_ctx_t *ctx, int *read_fd,
                                                        int *write_fd) {
    if (read_fd) *read_fd = -1;
    if (write_fd) *write_fd = -1;
    if (!ctx_valid(ctx) || !read_fd || !write_fd || !ctx->nonblocking) return EINVAL;
    int rc = 0;
    for (auto &e : ctx->servers) {
        LDAP *ld = e.bound ? e.bound : e.anonymous;
        if (!ld) continue;
        int r = -1, w = -1;
        if (int lrc = ldap_nonblocking_get_fds(ld, &r, &w)) {
            rc = keb::record_ldap_code(ctx, lrc);
            continue;
        }
        if (r >= 0) *read_fd = r;
        if (w >= 0) *write_fd = w;
    }
    return rc;
}

namespace keb {

int apply_nonblocking_to_servers(keb_ctx_t *ctx) {
    int rc = 0;
    for (auto &e : ctx->servers) {
        for (LDAP *ld : {e.bound, e.anonymous}) {
            if (!ld) continue;
            int lrc = ldap_nonblocking(ld, ctx->nonblocking);
            rc = lrc ? record_ldap_code(ctx, lrc) : 0;
        }
    }
    return rc;
}

}  // namespace keb
