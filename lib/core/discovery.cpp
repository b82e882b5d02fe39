// Realm, forest and server discovery: DNS SRV records of a realm, the forest
// root from a domain controller's rootDSE, the domains of a forest from its
// crossRef objects.
#include "discovery.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "context.h"
#include "keb/kebcache.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"
#include "names.h"
#include "servers.h"

// Heimdal's resolver header names a member `class`.
#define class rr_class
#include <resolve.h>
#undef class

namespace {

// Turns DNS and LDAP answers into lists of servers and realms. SRV lookups go through
// service_lookup, whose sorted answers either become realms-cache records (process_dns) or the
// server list for a query of find_forest_root. The LDAP parts run on the caller's own context, so
// a SavedOptions must exist before search options or servers are changed, and its destructor puts
// them back. The exported functions clear their outputs first, build results in owning C++ objects
// inside keb::guard, and hand over malloc'ed, NULL-terminated arrays as the last step, so a
// failure leaves the outputs NULL and leaks nothing already built.
constexpr unsigned kSrvType = 33;

// The two labels of an SRV name without their underscores; service_lookup adds those, so {"ldap",
// "tcp"} asks for _ldap._tcp.
struct Service {
    const char *service;
    const char *protocol;
};
// The order in which a realm's services are looked up and cached.
constexpr Service kRealmServices[] = {
    {"ldap", "tcp"}, {"gc", "tcp"}, {"kerberos", "udp"}, {"kpasswd", "udp"}};

// The reply is one allocation tree: records and their targets die with it, which is why
// service_lookup copies each target into a std::string.
struct DnsReplyFree {
    void operator()(rk_dns_reply *r) const { rk_dns_free_data(r); }
};
using DnsReply = std::unique_ptr<rk_dns_reply, DnsReplyFree>;

// Independent of the DNS reply, so it may outlive it. The port is used for cache records only;
// find_forest_root takes the target and sets the default LDAP port.
struct SrvAnswer {
    std::string target;
    unsigned port;
};

// The SRV answers of _service._protocol.domain sorted by priority and
// weight; only records of type SRV whose target is a valid host string.
// ENOENT when there is none.
int service_lookup(const char *service, const char *protocol, const char *domain,
                   std::vector<SrvAnswer> &out) {
    // Cleared before the query, so that a caller reusing the vector sees no earlier answers when
    // this returns ENOENT.
    out.clear();
    std::string name = std::string("_") + service + "._" + protocol + "." + domain;
    DnsReply reply(rk_dns_lookup(name.c_str(), "SRV"));
    if (!reply) return ENOENT;
    // Reorders the reply's linked list in place. The loop below keeps that order in out, and
    // process_dns passes it on to the records.
    rk_dns_srv_order(reply.get());
    for (rk_resource_record *rr = reply->head; rr; rr = rr->next) {
        // A reply can also carry other records, such as addresses of the targets. The type is
        // tested first because u is a union and u.srv has a meaning only for an SRV record.
        if (rr->type != kSrvType || !rr->u.srv) continue;
        std::string target = rr->u.srv->target;
        // DNS writes absolute names with a final dot: "dc1.example.com." becomes
        // "dc1.example.com", the form that the comparisons in order_servers expect.
        if (!target.empty() && target.back() == '.') target.pop_back();
        // A target becomes a server entry as it is; a name that is not a
        // host name is no server (and could not become several).
        if (!keb::valid_server_host(target)) continue;
        out.push_back({target, rr->u.srv->port});
    }
    return out.empty() ? ENOENT : 0;
}

using Records = std::vector<keb::RealmInfoPtr>;

// A string the record owns; no memory is std::bad_alloc, as for the rest.
char *dup(const char *s) {
    char *p = strdup(s);
    if (!p) throw std::bad_alloc();
    return p;
}

// A realms-cache record owning its strings.
keb::RealmInfoPtr srvrecord_to_realminfo(const char *realm, const char *service,
                                         const char *protocol, const SrvAnswer &a) {
    keb::RealmInfoPtr ri(
        static_cast<kebcache_realminfo *>(std::calloc(1, sizeof(kebcache_realminfo))));
    if (!ri) throw std::bad_alloc();
    // Set before the first dup, so that the record already counts as the owner of its strings if a
    // later dup throws.
    ri->owns = 1;
    char port[16];
    std::snprintf(port, sizeof port, "%u", a.port);
    // The temporary string from realm_of_host lives until the end of this full expression, long
    // enough for dup to copy it. With realm NULL, a target "gc1.sub.example.com" gives the realm
    // "sub.example.com".
    ri->realm = dup(realm ? realm : keb::realm_of_host(a.target).c_str());
    ri->service = dup(service);
    ri->protocol = dup(protocol);
    ri->hostname = dup(a.target.c_str());
    ri->port = static_cast<int>(a.port);
    ri->port_str = dup(port);
    return ri;
}

// The records as the NULL-terminated array libkeb_realminfo_array_free frees.
kebcache_realminfo **hand_out_records(Records &records) {
    // One slot more than there are records; calloc leaves it NULL as the terminator. An empty
    // input gives an array holding only the terminator, though the callers here return ENOENT
    // before that.
    auto **out = static_cast<kebcache_realminfo **>(
        std::calloc(records.size() + 1, sizeof(kebcache_realminfo *)));
    if (!out) throw std::bad_alloc();
    // Ownership moves only after the allocation has succeeded. Until then the vector still frees
    // the records, and release() cannot throw halfway through.
    for (size_t i = 0; i < records.size(); ++i) out[i] = records[i].release();
    return out;
}

// Appends one record per SRV answer of service under domain (realm NULL: the
// realm of each host). ENOENT when there was none.
int process_dns(Records &records, const char *domain, const char *realm, const char *service,
                const char *protocol) {
    std::vector<SrvAnswer> answers;
    // Returns before records is touched, so a service without answers leaves what earlier calls
    // appended.
    if (int rc = service_lookup(service, protocol, domain, answers)) return rc;
    for (const auto &a : answers)
        records.push_back(srvrecord_to_realminfo(realm, service, protocol, a));
    return 0;
}

// The realms as the NULL-terminated array libkeb_realms_free frees.
char **hand_out_realms(const std::vector<std::string> &realms) {
    // The zeroed slots keep a partly filled array NULL-terminated, so the owner can free it
    // correctly if dup throws in the middle.
    keb::RealmsPtr out(static_cast<char **>(std::calloc(realms.size() + 1, sizeof(char *))));
    if (!out) throw std::bad_alloc();
    for (size_t i = 0; i < realms.size(); ++i) out.get()[i] = dup(realms[i].c_str());
    return out.release();
}

// The caller's search options and server list, put aside while discovery
// runs queries of its own and given back afterwards, connections included.
class SavedOptions {
public:
    explicit SavedOptions(keb_ctx_t *ctx)
        : ctx_(ctx),
          realm_(ctx->search_realm),
          base_(ctx->search_base),
          port_(ctx->ldap_port),
          scope_(ctx->scope),
          anonymous_(ctx->anonymous),
          nonblocking_(ctx->nonblocking) {
        // splice moves the list nodes without copying them, so the server entries keep their
        // identity and their state. The context is left with an empty list for discovery to fill.
        servers_.splice(servers_.end(), ctx->servers);
        // Discovery reads its answers to the end in one call.
        ctx->nonblocking = 0;
    }
    // Runs on early returns and exceptions alike. The error record is not among the saved fields,
    // so a failure recorded during discovery is still there afterwards.
    ~SavedOptions() {
        // Drops the servers that discovery added; without this the caller's list would be appended
        // behind them.
        ctx_->servers.clear();
        ctx_->servers.splice(ctx_->servers.end(), servers_);
        ctx_->search_realm = std::move(realm_);
        ctx_->search_base = std::move(base_);
        ctx_->ldap_port = port_;
        ctx_->scope = scope_;
        ctx_->anonymous = anonymous_;
        ctx_->nonblocking = nonblocking_;
    }
    SavedOptions(const SavedOptions &) = delete;
    SavedOptions &operator=(const SavedOptions &) = delete;

private:
    keb_ctx_t *ctx_;
    std::optional<std::string> realm_, base_;
    int port_, scope_, anonymous_, nonblocking_;
    keb_ldap_server_list servers_;
};

// Reads a session's entries to its end; f(attrs) for each.
template <typename F>
int each_entry(keb_ctx_t *ctx, const char **attrs, const char *filter, F f) {
    // The owner ends the session also when f throws.
    keb::KebAttrsPtr s;
    int rc = keb_attrs_find(ctx, attrs, filter, s.out());
    // Only a code other than 0 ends the loop, so the result is never 0, even after a complete
    // listing. Callers judge success by what f collected and use the code just to explain an empty
    // result.
    while (rc == 0) {
        f(s.get());
        rc = keb_attrs_find_continue(ctx, s.get());
    }
    return rc;
}

// Needs a SavedOptions in the caller, since it overwrites the search base and scope. The realm,
// port and bind setting stay as the caller had them. For "DC=example,DC=com" the base is
// "CN=Partitions,CN=Configuration,DC=example,DC=com", and the crossRef objects are its direct
// children, hence the one-level scope.
int forest_realms(keb_ctx_t *ctx, const char *forest_dn, std::vector<std::string> &realms) {
    std::string base = std::string("CN=Partitions,CN=Configuration,") + forest_dn;
    ctx->search_base = base;
    ctx->scope = KEB_SCOPE_ONELEVEL;
    const char *attrs[] = {"nCName", nullptr};
    int rc = each_entry(ctx, attrs, "(objectClass=crossRef)", [&](keb_attrs_t *s) {
        keb::StringValues vals;
        // An entry without a readable nCName is passed over; the return leaves the lambda, not the
        // listing.
        if (keb_vals_get_string(s, "nCName", vals.out(), vals.count_out()) != 0 ||
            vals.count() == 0)
            return;
        std::string realm;
        // Configuration, Schema and anything else that is not a DC= name
        // names no domain.
        if (keb::realm_of_search_base(vals[0], realm) == 0 && !realm.empty() &&
            !keb::is_dns_zone_partition(realm))
            realms.push_back(std::move(realm));
    });
    // A listing that broke off still gives the realms found so far.
    if (realms.empty()) return rc == 0 ? ENOENT : rc;
    return 0;
}

}  // namespace

namespace keb {

// The valid targets are split into two lists that each keep the given order, then joined. For
// domain "example.com" and the targets "dc1.other.net", "dc2.example.com", "DC2.example.com", the
// result is "dc2.example.com", "dc1.other.net". A host one level deeper, such as
// "dc3.sub.example.com", counts as outside.
std::vector<std::string> order_servers(std::string_view domain,
                                       const std::vector<std::string> &targets) {
    std::vector<std::string> inside, outside;
    // Looks in both lists and ignores case, as DNS names do. The spelling that came first is the
    // one kept.
    auto seen = [&](const std::string &t) {
        for (const auto &v : {&inside, &outside})
            for (const auto &x : *v)
                if (strcasecmp(x.c_str(), t.c_str()) == 0) return true;
        return false;
    };
    for (const auto &t : targets) {
        if (!valid_server_host(t) || seen(t)) continue;
        std::string r = realm_of_host(t);
        // The sizes are compared first because a string_view need not end in a NUL; strncasecmp
        // then stays within both.
        bool in = r.size() == domain.size() && strncasecmp(r.data(), domain.data(), r.size()) == 0;
        (in ? inside : outside).push_back(t);
    }
    inside.insert(inside.end(), outside.begin(), outside.end());
    return inside;
}

// An empty root contains nothing. The dot test keeps whole labels apart: for root "example.com"
// (11 characters), "sub.example.com" (15) gives at = 4 and a dot at index 3, so it matches, while
// "myexample.com" has a 'y' before the suffix and does not.
bool realm_in_tree(std::string_view realm, std::string_view root) {
    if (root.empty()) return false;
    if (realm.size() == root.size())
        return strncasecmp(realm.data(), root.data(), root.size()) == 0;
    // At least one character must stand before the dot, so ".example.com" is refused; this also
    // keeps the subtraction below from wrapping.
    if (realm.size() <= root.size() + 1) return false;
    size_t at = realm.size() - root.size();
    return realm[at - 1] == '.' && strncasecmp(realm.data() + at, root.data(), root.size()) == 0;
}

// A prefix test, because the forest or domain name follows: "DC=ForestDnsZones,DC=example,DC=com"
// yields the realm "ForestDnsZones.example.com".
bool is_dns_zone_partition(std::string_view realm) {
    for (std::string_view p :
         {std::string_view("ForestDnsZones"), std::string_view("DomainDnsZones")})
        if (realm.size() >= p.size() && strncasecmp(realm.data(), p.data(), p.size()) == 0)
            return true;
    return false;
}

// "dc1.example.com" gives "example.com". A name without a dot gives "", which order_servers then
// treats as outside a non-empty domain.
std::string realm_of_host(std::string_view host) {
    size_t dot = host.find('.');
    return dot == std::string_view::npos ? std::string() : std::string(host.substr(dot + 1));
}

}  // namespace keb

using keb::ctx_valid;

// Frees the contents, then the struct, which came from calloc in srvrecord_to_realminfo, then the
// array. NULL is accepted.
extern "C" KEB_EXPORT void libkeb_realminfo_array_free(kebcache_realminfo **records) {
    if (!records) return;
    for (kebcache_realminfo **r = records; *r; ++r) {
        kebcache_realminfo_free(*r);
        std::free(*r);
    }
    std::free(records);
}

extern "C" KEB_EXPORT void libkeb_realms_free(char **realms) {
    if (!realms) return;
    for (char **r = realms; *r; ++r) std::free(*r);
    std::free(realms);
}

// Takes no context, so failures are only returned, not recorded. The records come grouped by
// service in the order of kRealmServices, and within a service in SRV order.
extern "C" KEB_EXPORT int libkeb_find_srvs_for_realm(const char *realm,
                                                     kebcache_realminfo ***records) {
    if (records) *records = nullptr;
    if (!realm || !*realm || !records) return EINVAL;
    return keb::guard([&] {
        Records found;
        // A service without records is no failure: the others may have some.
        for (const auto &s : kRealmServices)
            process_dns(found, realm, realm, s.service, s.protocol);
        // Reached with no record only if none of the lookups above gave one; a single service with
        // answers is enough for success.
        if (found.empty()) return ENOENT;
        *records = hand_out_records(found);
        return 0;
    });
}

// The realm is passed as NULL because global catalogs found under one domain may belong to
// different realms of the forest; each record takes its realm from its host name.
extern "C" KEB_EXPORT int libkeb_find_gc_in_tree(keb_ctx_t *ctx, const char *domain,
                                                 kebcache_realminfo ***records) {
    if (records) *records = nullptr;
    if (!ctx_valid(ctx) || !domain || !records) return EINVAL;
    return keb::guard(ctx, [&] {
        Records found;
        if (int rc = process_dns(found, domain, nullptr, "gc", "tcp"))
            return keb::record_internal(ctx, rc);
        *records = hand_out_records(found);
        return 0;
    });
}

namespace {

// Builds a server list for the realm, from DNS or else from the configuration, and reads one
// attribute through it. The outputs count only when 0 is returned.
int find_forest_root(keb_ctx_t *ctx, const char *realm, std::string &forest_realm,
                     std::string &forest_dn) {
    // Copied before SavedOptions and the assignments below change the context that ctx_realm reads
    // from.
    std::string r = realm ? realm : keb::ctx_realm(ctx);
    if (r.empty()) return keb::record_internal(ctx, EINVAL);
    SavedOptions saved(ctx);

    std::vector<SrvAnswer> answers;
    if (service_lookup("ldap", "tcp", r.c_str(), answers) == 0) {
        std::vector<std::string> targets;
        for (const auto &a : answers) targets.push_back(a.target);
        for (const auto &host : keb::order_servers(r, targets))
            if (int rc = keb::append_server(ctx, r.c_str(), host, KEB_LDAP_DEFAULT_PORT))
                return keb::record_internal(ctx, rc);
    } else if (int rc =
                   libkeb_ldap_set_server_names_from_conf(ctx, r.c_str(), KEB_LDAP_DEFAULT_PORT)) {
        return keb::record_internal(ctx, rc);
    }
    // The rootDSE of any of the realm's domain controllers, unbound.
    ctx->ldap_port = KEB_LDAP_DEFAULT_PORT;
    // These settings need no undoing here: saved restores the caller's values on the way out, also
    // after an error.
    ctx->search_realm = r;
    ctx->search_base = std::string();
    ctx->scope = KEB_SCOPE_BASE;
    ctx->anonymous = 1;
    const char *attrs[] = {"rootDomainNamingContext", nullptr};
    std::optional<std::string> dn;
    int rc = each_entry(ctx, attrs, "(objectclass=*)", [&](keb_attrs_t *s) {
        keb::StringValues vals;
        if (!dn &&
            keb_vals_get_string(s, "rootDomainNamingContext", vals.out(), vals.count_out()) == 0 &&
            vals.count() > 0)
            dn = vals[0];
    });
    // The value decides, not rc, since each_entry does not return 0. ENOENT is recorded here;
    // another code is returned without touching the error record.
    if (!dn) return rc == ENOENT ? keb::record_internal(ctx, ENOENT) : rc;
    if (int crc = keb::realm_of_search_base(*dn, forest_realm))
        return keb::record_internal(ctx, crc);
    forest_dn = std::move(*dn);
    return 0;
}

}  // namespace

// Either output may be NULL when the caller does not want it. The strings handed out are malloc'ed
// and belong to the caller.
extern "C" KEB_EXPORT int libkeb_find_forest_root(keb_ctx_t *ctx, const char *realm,
                                                  char **forest_realm, char **forest_dn) {
    if (forest_realm) *forest_realm = nullptr;
    if (forest_dn) *forest_dn = nullptr;
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::guard(ctx, [&] {
        std::string fr, dn;
        if (int rc = find_forest_root(ctx, realm, fr, dn)) return rc;
        // Both copies are made before either output is set, so if the second one fails the first
        // is freed and the caller sees two NULLs.
        keb::UniqueMalloc<char> realm_out, dn_out;
        char *made = nullptr;
        if (forest_realm) {
            if (keb::hand_out(fr, &made)) return keb::record_internal(ctx, ENOMEM);
            realm_out.reset(made);
        }
        if (forest_dn) {
            if (keb::hand_out(dn, &made)) return keb::record_internal(ctx, ENOMEM);
            dn_out.reset(made);
        }
        if (forest_realm) *forest_realm = realm_out.release();
        if (forest_dn) *forest_dn = dn_out.release();
        return 0;
    });
}

// The array is freed with libkeb_realms_free. A forest without usable domains is ENOENT, not an
// empty array.
extern "C" KEB_EXPORT int libkeb_find_realms_in_forest(keb_ctx_t *ctx, const char *forest_dn,
                                                       char ***realms) {
    if (realms) *realms = nullptr;
    if (!ctx_valid(ctx) || !forest_dn || !realms) return EINVAL;
    return keb::guard(ctx, [&] {
        SavedOptions saved(ctx);
        std::vector<std::string> found;
        if (int rc = forest_realms(ctx, forest_dn, found)) return keb::record_internal(ctx, rc);
        *realms = hand_out_realms(found);
        return 0;
    });
}

// The same listing as libkeb_find_realms_in_forest, narrowed by realm_in_tree: for the root
// "example.com", "example.com" and "sub.example.com" stay and "other.net" goes.
extern "C" KEB_EXPORT int libkeb_find_realms_in_tree(keb_ctx_t *ctx, const char *tree_root,
                                                     const char *forest_dn, char ***realms) {
    if (realms) *realms = nullptr;
    if (!ctx_valid(ctx) || !tree_root || !forest_dn || !realms) return EINVAL;
    return keb::guard(ctx, [&] {
        SavedOptions saved(ctx);
        std::vector<std::string> found, kept;
        if (int rc = forest_realms(ctx, forest_dn, found)) return keb::record_internal(ctx, rc);
        for (const auto &r : found)
            if (keb::realm_in_tree(r, tree_root)) kept.push_back(r);
        // Realms were found in the forest but none in this tree; this too is ENOENT, so success
        // means at least one realm.
        if (kept.empty()) return keb::record_internal(ctx, ENOENT);
        *realms = hand_out_realms(kept);
        return 0;
    });
}
