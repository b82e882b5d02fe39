// The directory server list of a context and the connections bound to its
// servers, as the core's sources share them.
#pragma once

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keb/keb.h"
#include "keb/kebcache.h"
#include "keb/ldap.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/realms_walk.h"

// One directory server (domain controller or global catalog) of a context,
// with the connections opened to it. Owns both handles.
struct keb_ldap_server_info {
    LDAP *bound = nullptr;      // ldap_init + SASL/GSSAPI bind
    LDAP *anonymous = nullptr;  // latest unbound handle under the anonymous option
    std::optional<std::string> realm;
    std::string host;  // IPv4 address or host name
    int port = 0;

    keb_ldap_server_info() = default;
    keb_ldap_server_info(const keb_ldap_server_info &) = delete;
    keb_ldap_server_info &operator=(const keb_ldap_server_info &) = delete;
    ~keb_ldap_server_info();
};

// Tried from the front; entries are appended at the back.
using keb_ldap_server_list = std::list<keb_ldap_server_info>;

namespace keb {

// Each wait of a bind or of a directory session lasts at most the context's
// result time-out (keb_attrs_blocking_timeout) or, when none is set, this
// long: a domain controller that accepts the connection and then says
// nothing must not hang a login or the daemon.
constexpr int kDirectoryDefaultTimeoutSec = 30;
struct timeval directory_timeout(const keb_ctx_t *ctx);

// The port asked for: the context's port option when set, else 389.
int wanted_port(const keb_ctx_t *ctx);

// A host as a server entry may name it: letters, digits, '-' and '.', not
// empty, at most 255 characters. Host names from DNS and from option 3 pass
// through this before anything connects to them.
bool valid_server_host(std::string_view host);

// Parses one item of a server list ("host", "host:port", "ldap://host:port/")
// into entry (realm left unset). 0; EINVAL for an empty host, a host that is
// not valid_server_host, or a port that is not 1..65535.
int ldap_url_to_keb_ldap_server_info(const keb_ctx_t *ctx, std::string_view item,
                                     keb_ldap_server_info &entry);

// Appends a server entry for an already checked host. 0 or EINVAL (host
// not valid); throws std::bad_alloc with the list as it was.
int append_server(keb_ctx_t *ctx, const char *realm, std::string_view host, int port);

// Does entry serve (realm, port) for ctx? (No realm: every realm; a global
// catalog of the context realm: every realm on 3268.)
bool server_fits(const keb_ctx_t *ctx, const keb_ldap_server_info &entry, const char *realm,
                 int port);

// Connections handed out by the server list carry a serial number for as long
// as they live, so that a session can tell whether the connection it used is
// still the same one (another session may have dropped and replaced it).
// 0 for a handle that is not alive.
uint64_t connection_serial(const LDAP *ld);
bool connection_alive(const LDAP *ld, uint64_t serial);

// libkeb_ldap_get_bound_ld: a connection of the list serving realm (NULL:
// the context realm) on the wanted port, bound (or anonymous under the
// anonymous option) and in the context's blocking mode, made from the
// first server entry that answers. 0 with ld set; a recorded failure.
int bound_connection(keb_ctx_t *ctx, const char *realm, LDAP *&ld);

// Applies the context's blocking mode to every connection of its list.
// 0, or the recorded code of the last connection that refused it.
int apply_nonblocking_to_servers(keb_ctx_t *ctx);

// Records a connection's last result and text (kind LDAP) and returns the
// mapped code.
int record_ldap_connection(keb_ctx_t *ctx, LDAP *ld);

// The realms cache's walk (keb::cache::walk_realms) over a handle of its
// own. Returns 0 after the last record, f's code, or the cache's failure.
template <typename F>
int walk_realms_cache(F &&f) {
    KebcachePtr cache;
    if (int rc = kebcache_init(cache.out(), nullptr, KEBCACHE_DEFAULT_TIMEOUT)) return rc;
    return cache::walk_realms(cache.get(), static_cast<F &&>(f));
}

}  // namespace keb
