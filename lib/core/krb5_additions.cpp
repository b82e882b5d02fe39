// Product defaults of the Kerberos library, per-context host lists and the
// GSS-API mechanism's context, on stock Heimdal.
//
// Heimdal has no per-context host lists, so the lists live in a side table
// keyed by the context's address, and a locate plugin registered in-process
// answers from it. Heimdal calls the plugin's init with the context that does
// the lookup, and asks located hosts before the configuration and DNS, which
// gives "added hosts, then configuration, then DNS" for every lookup of the
// context, the library's own included (sendto_kdc, change_password).
#include "krb5_additions.h"  // first: it declares Heimdal's ASN.1 codecs as C
#include "keb/kebkrb5.h"

#include <gssapi/gssapi_krb5.h>
#include <krb5/locate_plugin.h>
#include <netdb.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "keb_internal/boundary.h"
#include "keb_internal/owners.h"

namespace keb {
namespace {

struct Host {
    std::string protocol;  // "udp", "tcp", "http"
    std::string name;
    unsigned port;
};

struct RealmHosts {
    std::string realm;
    std::vector<Host> hosts;
};

struct ContextHosts {
    std::array<std::vector<RealmHosts>, 4> lists;  // KEB_KRBHST_KDC .. _KRB524
};

// Set while keb_krb5_get_krbhst_names asks Heimdal for its own sources.
thread_local bool locator_off = false;

struct HostTable {
    std::mutex mu;
    std::map<krb5_context, ContextHosts> contexts;
    // The context whose hosts answer the lookups of contexts libkeb did not
    // make (the GSS-API mechanism's own, above all).
    krb5_context gss_context = nullptr;
};

HostTable &table() {
    static HostTable *t = new HostTable;  // never destroyed: lookups may run at exit
    return *t;
}

constexpr unsigned kDefaultPorts[4] = {88, 749, 464, 4444};

RealmHosts *find_realm(std::vector<RealmHosts> &list, const char *realm) {
    for (auto &r : list)
        if (strcasecmp(r.realm.c_str(), realm) == 0) return &r;
    return nullptr;
}

// The locator's host type for Heimdal's service, 0 for none.
unsigned type_of_service(enum locate_service_type s) {
    switch (s) {
    case locate_service_kdc:
        return KEB_KRBHST_KDC;
    case locate_service_kadmin:
        return KEB_KRBHST_ADMIN;
    case locate_service_kpasswd:
        return KEB_KRBHST_CHANGEPW;
    case locate_service_krb524:
        return KEB_KRBHST_KRB524;
    default:
        return 0;  // master KDC: leave it to the configuration
    }
}

krb5_error_code KRB5_CALLCONV locator_init(krb5_context context, void **plugctx) {
    *plugctx = context;
    return 0;
}

void KRB5_CALLCONV locator_fini(void *) {}

struct AddrInfoFree {
    void operator()(struct addrinfo *ai) const { freeaddrinfo(ai); }
};
using AddrInfo = std::unique_ptr<struct addrinfo, AddrInfoFree>;

krb5_error_code KRB5_CALLCONV locator_lookup(void *plugctx, unsigned long,
                                             enum locate_service_type service, const char *realm,
                                             int socktype, int family,
                                             int (*add)(void *, int, struct sockaddr *),
                                             void *addctx) {
    unsigned type = type_of_service(service);
    if (!type || !realm || locator_off) return KRB5_PLUGIN_NO_HANDLE;
    std::vector<Host> hosts;
    {
        HostTable &t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        auto it = t.contexts.find(static_cast<krb5_context>(plugctx));
        if (it == t.contexts.end() && t.gss_context) it = t.contexts.find(t.gss_context);
        if (it == t.contexts.end()) return KRB5_PLUGIN_NO_HANDLE;
        RealmHosts *r = find_realm(it->second.lists[type - 1], realm);
        if (!r) return KRB5_PLUGIN_NO_HANDLE;
        hosts = r->hosts;
    }
    int added = 0;
    for (const Host &h : hosts) {
        struct addrinfo hints {};
        hints.ai_family = family ? family : AF_UNSPEC;
        hints.ai_socktype = socktype ? socktype : (h.protocol == "udp" ? SOCK_DGRAM : SOCK_STREAM);
        std::string port = std::to_string(h.port);
        struct addrinfo *ai = nullptr;
        // A host that does not resolve is skipped, as the configuration's are.
        if (getaddrinfo(h.name.c_str(), port.c_str(), &hints, &ai) != 0) continue;
        AddrInfo owned(ai);
        for (struct addrinfo *a = ai; a; a = a->ai_next)
            if (add(addctx, a->ai_socktype, a->ai_addr) == 0) ++added;
    }
    return added ? 0 : KRB5_PLUGIN_NO_HANDLE;
}

krb5plugin_service_locate_ftable locator = {
    KRB5_PLUGIN_LOCATE_VERSION_2, locator_init, locator_fini, nullptr, locator_lookup,
};

std::once_flag defaults_once;

void set_defaults_once() {
    krb5_config_file = KEB_KRB5_CONFIG_FILE;
    // Registration is process-wide; Heimdal needs no context for it.
    krb5_plugin_register(nullptr, PLUGIN_TYPE_DATA, KRB5_PLUGIN_LOCATE, &locator);
}

// libkeb's programs make Kerberos contexts with krb5_init_context as well;
// they get the product's configuration from the moment libkeb is loaded.
__attribute__((constructor)) void load_defaults() { keb_krb5_set_defaults(); }

void upper_realms(krb5_realm *realms) {
    for (krb5_realm *r = realms; r && *r; ++r)
        for (char *p = *r; *p; ++p) *p = char(std::toupper(static_cast<unsigned char>(*p)));
}

std::string format_host(const Host &h, unsigned type) {
    std::string s;
    if (h.protocol == "tcp")
        s = "tcp/";
    else if (h.protocol == "http")
        s = "http://";
    s += h.name;
    if (h.port != kDefaultPorts[type - 1]) s += ":" + std::to_string(h.port);
    return s;
}

// The product's defaults for what the configuration leaves unsaid. Heimdal
// waits 30 seconds for each KDC and asks DNS TXT records for a host's realm
// (an answer a spoofer can steer); the configuration's own values win.
const char kProductDefaults[] =
    "[libdefaults]\n"
    "\tkdc_timeout = 3\n"
    "\tdns_lookup_realm = false\n";

bool configured(krb5_context c, const char *key) {
    return krb5_config_get_string(c, nullptr, "libdefaults", key, nullptr) != nullptr;
}

// Heimdal reads its settings only from files: the defaults go in as one
// more file behind the context's own list (later files lose to earlier
// ones), an anonymous memory file that only this process can name.
void apply_product_defaults(krb5_context c) {
    if (configured(c, "kdc_timeout") && configured(c, "dns_lookup_realm")) return;
    char **files = nullptr;
    if (krb5_get_default_config_files(&files) != 0) return;
    ScopeExit free_files([&] { krb5_free_config_files(files); });
    UniqueFd fd(memfd_create("keb-krb5-defaults", MFD_CLOEXEC));
    if (!fd) return;
    const size_t len = sizeof kProductDefaults - 1;
    if (::write(fd.get(), kProductDefaults, len) != ssize_t(len)) return;
    std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    std::vector<char *> list;
    for (char **f = files; f && *f; ++f) list.push_back(*f);
    list.push_back(path.data());
    list.push_back(nullptr);
    // On failure Heimdal keeps the context's settings as they were.
    krb5_set_config_files(c, list.data());
}

}  // namespace

std::vector<std::string> added_host_names(krb5_context context, const char *realm, unsigned type) {
    std::vector<std::string> out;
    if (type < 1 || type > 4 || !realm) return out;
    HostTable &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.contexts.find(context);
    if (it == t.contexts.end()) return out;
    if (RealmHosts *r = find_realm(it->second.lists[type - 1], realm))
        for (const Host &h : r->hosts) out.push_back(format_host(h, type));
    return out;
}

}  // namespace keb

using namespace keb;

extern "C" {

KEB_EXPORT void keb_krb5_set_defaults(void) { std::call_once(defaults_once, set_defaults_once); }

KEB_EXPORT krb5_error_code keb_krb5_init_context(krb5_context *context) {
    if (!context) return EINVAL;
    *context = nullptr;
    keb_krb5_set_defaults();
    krb5_context c = nullptr;
    krb5_error_code ret = krb5_init_context(&c);
    if (ret) return ret;
    UniqueKrbContext made(c);
    ret = guard([&] {
        apply_product_defaults(c);
        HostTable &t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        // A context freed with plain krb5_free_context may have left lists
        // under this address: the new context starts with none.
        t.contexts[c] = ContextHosts{};
        return 0;
    });
    if (ret) return ret;
    *context = made.release();
    return 0;
}

KEB_EXPORT void keb_krb5_free_context(krb5_context context) {
    if (!context) return;
    {
        HostTable &t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        t.contexts.erase(context);
        if (t.gss_context == context) t.gss_context = nullptr;
    }
    krb5_free_context(context);
}

KEB_EXPORT krb5_error_code keb_krb5_kt_default_name(krb5_context context, char *name,
                                                    size_t namesize) {
    if (!context || !name) return EINVAL;
    // secure_getenv: Heimdal too ignores KRB5_KTNAME in set-uid programs.
    const char *n = secure_getenv("KRB5_KTNAME");
    if (!n)
        n = krb5_config_get_string(context, nullptr, "libdefaults", "default_keytab_name", nullptr);
    if (!n) n = KEB_KRB5_DEFAULT_KEYTAB;
    size_t len = std::strlen(n);
    if (len >= namesize) {
        krb5_clear_error_message(context);
        return KRB5_CONFIG_NOTENUFSPACE;
    }
    std::memcpy(name, n, len + 1);
    return 0;
}

KEB_EXPORT krb5_error_code keb_krb5_kt_default(krb5_context context, krb5_keytab *keytab) {
    if (!context || !keytab) return EINVAL;
    char name[1024];
    krb5_error_code ret = keb_krb5_kt_default_name(context, name, sizeof name);
    if (ret) return ret;
    return krb5_kt_resolve(context, name, keytab);
}

KEB_EXPORT krb5_error_code keb_krb5_get_host_realm(krb5_context context, const char *host,
                                                   krb5_realm **realms) {
    if (!context || !realms) return EINVAL;
    krb5_error_code ret = krb5_get_host_realm(context, host, realms);
    if (ret == 0) upper_realms(*realms);
    return ret;
}

KEB_EXPORT krb5_error_code keb_krb5_copy_host_realm(krb5_context context, const krb5_realm *from,
                                                    krb5_realm **to) {
    if (!context || !from || !to) return EINVAL;
    krb5_error_code ret = krb5_copy_host_realm(context, from, to);
    if (ret == 0) upper_realms(*to);
    return ret;
}

KEB_EXPORT krb5_error_code keb_krb5_krbhst_add(krb5_context context, unsigned type,
                                               const char *realm, const char *host,
                                               const char *protocol, unsigned port) {
    if (!context) return EINVAL;
    if (type < 1 || type > 4) {
        krb5_set_error_message(context, ENOTTY, "unknown krbhst type (%u)", type);
        return ENOTTY;
    }
    if (!realm || !*realm || !host || !*host || !protocol) {
        krb5_set_error_message(context, EINVAL, "krbhst: realm, host and protocol are required");
        return EINVAL;
    }
    std::string proto = protocol;
    for (char &ch : proto) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (proto != "udp" && proto != "tcp" && proto != "http") {
        krb5_set_error_message(context, EINVAL, "krbhst: unknown protocol %s", protocol);
        return EINVAL;
    }
    if (port < 1 || port > 65535) {
        krb5_set_error_message(context, EINVAL, "krbhst: bad port %u for %s", port, host);
        return EINVAL;
    }
    for (const char *p = host; *p; ++p)
        if (std::isspace(static_cast<unsigned char>(*p)) || *p == '/') {
            krb5_set_error_message(context, EINVAL, "krbhst: bad host name %s", host);
            return EINVAL;
        }
    keb_krb5_set_defaults();
    krb5_error_code ret = guard([&] {
        HostTable &t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        auto &list = t.contexts[context].lists[type - 1];
        RealmHosts *r = find_realm(list, realm);
        if (!r) {
            list.push_back(RealmHosts{realm, {}});
            r = &list.back();
        }
        r->hosts.push_back(Host{proto, host, port});
        return 0;
    });
    if (ret == ENOMEM) krb5_set_error_message(context, ENOMEM, "malloc: out of memory");
    return ret;
}

KEB_EXPORT void keb_krb5_krbhst_clear(krb5_context context) {
    if (!context) return;
    HostTable &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.contexts.find(context);
    if (it != t.contexts.end()) it->second = ContextHosts{};
}

KEB_EXPORT krb5_error_code keb_krb5_get_krbhst_names(krb5_context context, const char *realm,
                                                     unsigned type, char ***hostlist) {
    if (!context || !realm || !hostlist) return EINVAL;
    *hostlist = nullptr;
    if (type < 1 || type > 4) {
        krb5_set_error_message(context, ENOTTY, "unknown krbhst type (%u)", type);
        return ENOTTY;
    }
    return guard([&]() -> krb5_error_code {
        std::vector<std::string> names = added_host_names(context, realm, type);
        {
            locator_off = true;
            ScopeExit restore([] { locator_off = false; });
            KrbKrbhst h(context);
            if (krb5_krbhst_init(context, realm, type, h.out()) == 0) {
                char buf[1024];
                while (krb5_krbhst_next_as_string(context, h.get(), buf, sizeof buf) == 0) {
                    bool dup = false;
                    for (const auto &n : names) dup = dup || n == buf;
                    if (!dup) names.emplace_back(buf);
                }
            }
        }
        if (names.empty()) {
            krb5_set_error_message(context, KRB5_KDC_UNREACH, "no hosts for realm %s", realm);
            return KRB5_KDC_UNREACH;
        }
        // Laid out as krb5_get_krbhst does, so that krb5_free_krbhst frees it.
        KrbHostList out(context,
                        static_cast<char **>(std::calloc(names.size() + 1, sizeof(char *))));
        if (!out) return ENOMEM;
        for (size_t i = 0; i < names.size(); ++i)
            if (!(out.get()[i] = strdup(names[i].c_str()))) return ENOMEM;
        *hostlist = out.release();
        return 0;
    });
}

KEB_EXPORT krb5_error_code keb_krb5_get_init_creds_opt_set_preauth_list(
    krb5_context context, krb5_get_init_creds_opt *opt, const krb5_preauthtype *list, int len) {
    if (!context || !opt || (!list && len > 0)) return EINVAL;
    bool pac = false;
    for (int i = 0; i < len && list[i] != 0; ++i) {
        switch (list[i]) {
        case KRB5_PADATA_ENC_TIMESTAMP:
            break;  // Heimdal's own choice anyway
        case KRB5_PADATA_PA_PAC_REQUEST:
            pac = true;
            break;
        default:
            krb5_set_error_message(context, KRB5_PREAUTH_BAD_TYPE, "pre-auth type %d not supported",
                                   int(list[i]));
            return KRB5_PREAUTH_BAD_TYPE;
        }
    }
    if (!pac) return 0;
    return krb5_get_init_creds_opt_set_pac_request(context, opt, TRUE);
}

KEB_EXPORT krb5_error_code keb_gssapi_krb5_init_context(krb5_context context) {
    keb_krb5_set_defaults();
    {
        HostTable &t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        t.gss_context = context;
    }
    if (!context) return 0;
    char *realm = nullptr;
    if (krb5_get_default_realm(context, &realm) == 0 && realm) {
        UniqueMalloc<char> owned(realm);
        gsskrb5_set_default_realm(realm);
    }
    int32_t sec = 0, usec = 0;
    if (krb5_get_kdc_sec_offset(context, &sec, &usec) == 0) gsskrb5_set_time_offset(int(sec));
    return 0;
}

}  // extern "C"
