// The group refresh: the groups table brought up to date with the
// directory's groups that carry a gid, in whole, by name, or the groups of
// one gid in one realm. Members are distinguished names; each becomes the
// user principal name of the cached user of that DN, or, for a user of
// another domain of the forest, the one that domain's directory gives.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "kebcd.h"
#include "keb/kebdb.h"
#include "keb/log.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"
#include "keb_internal/realms_walk.h"
#include "worker.h"

GroupRefreshCounters G_group_counters;

namespace {

const char *const G_group_index_keys[] = {"samAccountName", "gidNumber", nullptr};

struct GroupRecord {
    std::string name, gid_str, usn_str, dn;
    gid_t gid = 0;
    uint64_t usn = 0;
    std::vector<std::string> members;
    // Members the users table does not hold, newest first.
    std::deque<std::string> unknown;
};

// distinguishedName -> userPrincipalName of the cached users, read in one
// pass over the users table per refresh. Looking each member up by the
// non-key column would read the whole table once per member. Where two
// records share a DN, the first in the table counts, as a lookup finds it.
class MemberMap {
public:
    void load() {
        map_.clear();
        kebdb_t *db = nullptr;
        if (kebcache_users_table(G_kebcache, &db) != 0 || !db) return;
        const char *const cols[] = {"distinguishedName", "userPrincipalName", nullptr};
        kebcache_dbvals vals = nullptr;
        for (int rc = kebdb_get(db, nullptr, nullptr, cols, &vals); rc == 0;
             rc = kebdb_get_next(db, &vals)) {
            ++G_group_counters.table_reads;
            if (vals[0][0] && vals[1][0]) map_.emplace(vals[0], vals[1]);
        }
        kebdb_get_end(db);
    }
    const std::string *find(const std::string &dn) const {
        auto it = map_.find(dn);
        return it == map_.end() ? nullptr : &it->second;
    }

private:
    std::unordered_map<std::string, std::string> map_;
};

MemberMap g_members;

struct Range {
    long long high = -1;  // -1: the last part
};

// Adds the members of the current entry's part to r. *added counts them
// (found or not), *range is the part the server named.
int add_members(keb_attrs_t *attrs, GroupRecord &r, int *added, Range *range) {
    keb::StringValues v;
    long long low = 0;
    *added = 0;
    range->high = -1;
    int rc = keb_vals_get_string_range(attrs, "member", v.out(), v.count_out(), &low, &range->high);
    if (rc == ENOENT) return 0;  // a group without members
    if (rc != 0) return rc;
    for (char *dn : v) {
        if (const std::string *upn = g_members.find(dn))
            r.members.push_back(*upn);
        else
            r.unknown.push_front(dn);
    }
    *added = v.count();
    return 0;
}

// Opens a search with options o set, and puts back what was set before.
int find_with(const SearchOptions &o, const char **attr_names, const std::string &filter,
              keb_attrs_t **attrs) {
    const SearchOptions outer = current_search_options();
    int rc = apply_search_options(o);
    if (rc == 0) {
        ++G_group_counters.searches;
        rc = keb_attrs_find(G_keb, attr_names, filter.c_str(), attrs);
    }
    apply_search_options(outer);
    return rc;
}

// The further parts of a long member list, read from the group's own
// object: another group of the same gid must not lend its members. Follows
// the range each answer names; stops at the last part or a part that adds
// nothing.
void group_incremental_retrieval_of_members(GroupRecord &r, long long next) {
    if (r.dn.empty()) {
        keb_log(3, "Group %s: no distinguished name to read further members from", r.name.c_str());
        return;
    }
    SearchOptions o = current_search_options();
    o.base = r.dn;
    o.scope = "base";
    for (;;) {
        const std::string attr = "member;range=" + std::to_string(next) + "-*";
        const char *names[] = {attr.c_str(), nullptr};
        keb::KebAttrsPtr attrs;
        if (find_with(o, names, "(objectClass=*)", attrs.out()) != 0) return;
        int added = 0;
        Range range;
        int rc = add_members(attrs.get(), r, &added, &range);
        // Read the search to its end so that the connection stays clean.
        while (keb_attrs_find_continue(G_keb, attrs.get()) == 0) {
        }
        attrs.reset();
        if (rc != 0 || added == 0 || range.high < 0 || range.high + 1 <= next) return;
        next = range.high + 1;
    }
}

// value as a filter's assertion value.
int escaped(const std::string &value, std::string &out) {
    char *e = nullptr;
    if (int rc = libkeb_escape_filter_value(value.c_str(), &e)) return rc;
    out = keb::UniqueMalloc<char>(e).get();
    return 0;
}

// Members of other domains of the forest: looked up in their own domain.
// A member of the own domain that the users table lacks is left out.
void group_check_unknown_dns(GroupRecord &r) {
    for (const std::string &dn : r.unknown) {
        const char *base = nullptr;
        if (libkeb_find_search_base(dn.c_str(), &base) != 0 || !base) continue;
        char *realm_raw = nullptr;
        if (libkeb_search_base_to_realm(base, &realm_raw) != 0 || !realm_raw) continue;
        keb::UniqueMalloc<char> realm(realm_raw);
        if (strcasecmp(realm.get(), G_kebcd_realm.c_str()) == 0) continue;
        std::string value;
        if (escaped(dn, value) != 0) continue;
        const std::string filter =
            "(&(distinguishedName=" + value + ")(" + G_schema_info.uid_attr + "=*))";
        SearchOptions o;
        o.realm = realm.get();
        o.base = base;
        const char *names[] = {"userPrincipalName", nullptr};
        keb::KebAttrsPtr attrs;
        if (find_with(o, names, filter, attrs.out()) != 0) continue;
        std::string upn;
        if (first_value(attrs.get(), "userPrincipalName", upn) == 0) r.members.push_back(upn);
        while (keb_attrs_find_continue(G_keb, attrs.get()) == 0) {
        }
    }
}

// Converts the current entry with its first part of members. 0 or the code
// that rejects the group; *next is where further parts start (-1: none).
int group_keb_attrs_to_groupinfo(keb_attrs_t *attrs, const std::string &realm, GroupRecord &r,
                                 long long *next, int by_name) {
    std::string sam;
    if (int rc = first_value(attrs, "samAccountName", sam)) return rc;
    r.name = sam + "@" + realm;
    if (int rc = first_value(attrs, G_schema_info.gid_attr, r.gid_str)) return rc;
    if (!keb::parse_id(r.gid_str.c_str(), r.gid)) {
        keb_log(3, "Skipping group %s: gid \"%s\" is not a valid id", r.name.c_str(),
                r.gid_str.c_str());
        return EINVAL;
    }
    if (by_name) {
        r.usn_str = "0";
    } else {
        if (int rc = first_value(attrs, "uSNChanged", r.usn_str)) return rc;
        if (!parse_usn(r.usn_str.c_str(), r.usn)) {
            keb_log(3, "Skipping group %s: uSNChanged \"%s\" is not a number", r.name.c_str(),
                    r.usn_str.c_str());
            return EINVAL;
        }
    }
    first_value(attrs, "distinguishedName", r.dn);
    int added = 0;
    Range range;
    if (int rc = add_members(attrs, r, &added, &range)) return rc;
    *next = range.high < 0 || added == 0 ? -1 : range.high + 1;
    return 0;
}

bool group_is_safe(const GroupRecord &r) {
    if (!safe_field(r.name.c_str(), true)) return false;
    for (const auto &m : r.members)
        if (!safe_field(m.c_str(), true)) return false;
    return true;
}

int store_group(GroupRecord &r) {
    std::vector<char *> members;
    members.reserve(r.members.size() + 1);
    for (auto &m : r.members) members.push_back(m.data());
    members.push_back(nullptr);
    kebcache_groupinfo gi{};
    gi.owns = 1;
    gi.name = r.name.data();
    gi.gid = r.gid;
    gi.gid_str = r.gid_str.data();
    gi.members = members.data();
    gi.member_count = int(r.members.size());
    gi.usn_changed = int(uint32_t(r.usn));
    gi.usn_changed_str = r.usn_str.data();
    return kebcache_group_add(G_kebcache, &gi);
}

// Finishes and stores one converted group. False when storing must stop.
bool finish_and_store(GroupRecord &r, long long next) {
    if (next >= 0) group_incremental_retrieval_of_members(r, next);
    group_check_unknown_dns(r);
    if (!group_is_safe(r)) {
        keb_log(3, "Skipping group %s: its name or a member holds ':', ',' or a newline",
                r.name.c_str());
        return true;
    }
    if (int err = store_group(r)) {
        keb_log(3, "Could not store entry for group %s, error = %s", r.name.c_str(), strerror(err));
        return false;
    }
    G_group_state.raise(r.usn);
    return true;
}

// Stores the groups of the search from its current entry on. Always 0.
// Groups that need more searches (further parts of their member list,
// members of other domains) are finished after the search has ended: a
// second search must not run on the connection while this one is open.
int group_keb_attrs_find_loop(keb_attrs_t *attrs, const std::string &realm, int by_name) {
    g_members.load();
    bool storing = true;
    std::vector<std::pair<GroupRecord, long long>> later;
    do {
        if (kebcd_stop_requested()) {
            keb_log(6, "Stopping the group refresh between records for shut-down");
            return 0;
        }
        if (!storing) continue;
        GroupRecord r;
        long long next = -1;
        if (group_keb_attrs_to_groupinfo(attrs, realm, r, &next, by_name) != 0) continue;
        if (next >= 0 || !r.unknown.empty())
            later.emplace_back(std::move(r), next);
        else
            storing = finish_and_store(r, next);
    } while (keb_attrs_find_continue(G_keb, attrs) == 0);
    for (auto &[r, next] : later) {
        if (!storing) break;
        if (kebcd_stop_requested()) {
            keb_log(6, "Stopping the group refresh between records for shut-down");
            return 0;
        }
        storing = finish_and_store(r, next);
    }
    return 0;
}

// The default realm or a realm of the realms cache; anything else a client
// wrote is refused.
bool known_realm(const std::string &realm) {
    if (realm.empty()) return false;
    if (strcasecmp(realm.c_str(), G_kebcd_realm.c_str()) == 0) return true;
    char *def_raw = nullptr;
    if (kebcache_miscinfo_get(G_kebcache, KEBCACHE_MISC_DEFAULT_REALM, &def_raw) == 0) {
        keb::UniqueMalloc<char> def(def_raw);
        if (strcasecmp(def.get(), realm.c_str()) == 0) return true;
    }
    return keb::cache::walk_realms(G_kebcache, [&realm](const kebcache_realminfo &ri) {
               return ri.realm && strcasecmp(ri.realm, realm.c_str()) == 0 ? keb::cache::kWalkStop
                                                                           : 0;
           }) == keb::cache::kWalkStop;
}

}  // namespace

int group_is_time_to_hit_ldap(int force) { return G_group_state.is_time_to_hit(force); }

int group_update(int flags) {
    if (!group_is_time_to_hit_ldap(flags & KEBCD_FORCE)) return 0;
    G_group_counters = {};
    passwd_update(0);
    const std::string gid = G_schema_info.gid_attr, uid = G_schema_info.uid_attr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint64_t used = G_group_state.watermark;
        const std::string filter =
            used == 0
                ? "(&(" + gid + "=*)(!(" + uid + "=*)))"
                : "(&(" + gid + "=*)(uSNChanged>=" + std::to_string(used) + ")(!(" + uid + "=*)))";
        keb::KebAttrsPtr attrs;
        ++G_group_counters.searches;
        int rc = keb_attrs_find(G_keb, schema_group_attrs(true), filter.c_str(), attrs.out());
        // Nothing changed since the watermark is a refresh that succeeded.
        if (rc == ENOENT) return 0;
        if (rc != 0) return rc;
        if (usn_server_moved(attrs.get(), used)) continue;
        group_keb_attrs_find_loop(attrs.get(), G_kebcd_realm, 0);
        return 0;
    }
    return 0;
}

int group_name_update(int flags, const char *name) {
    if (!name || !*name) return EINVAL;
    if (!group_is_time_to_hit_ldap(flags & KEBCD_FORCE)) return 0;
    G_group_counters = {};
    std::string value;
    if (escaped(name, value)) return ENOMEM;
    const std::string filter =
        "(&(samAccountName=" + value + ")(" + G_schema_info.gid_attr + "=*))";
    keb::KebAttrsPtr attrs;
    ++G_group_counters.searches;
    int rc = keb_attrs_find(G_keb, schema_group_attrs(false), filter.c_str(), attrs.out());
    if (rc != 0) return rc;
    group_keb_attrs_find_loop(attrs.get(), G_kebcd_realm, 1);
    return 0;
}

int group_gid_realm_update(int flags, const char *text) {
    const char *at = text ? std::strchr(text, '@') : nullptr;
    if (!at) return EINVAL;
    const std::string gid_text(text, size_t(at - text)), realm(at + 1);
    gid_t gid = 0;
    // Client text: a gid and a realm this host knows, or nothing is searched.
    if (!keb::parse_id(gid_text.c_str(), gid) || !known_realm(realm)) return EINVAL;
    if (!group_is_time_to_hit_ldap(flags & KEBCD_FORCE)) return 0;
    G_group_counters = {};
    char *base = nullptr;
    if (int rc = libkeb_realm_to_search_base(realm.c_str(), &base)) return rc;
    const SearchOptions outer = current_search_options();
    SearchOptions o = outer;
    o.realm = realm;
    o.base = keb::UniqueMalloc<char>(base).get();
    const std::string filter = "(&(" + std::string(G_schema_info.gid_attr) + "=" + gid_text +
                               ")(!(" + G_schema_info.uid_attr + "=*)))";
    int rc = apply_search_options(o);
    keb::KebAttrsPtr attrs;
    if (rc == 0) {
        ++G_group_counters.searches;
        rc = keb_attrs_find(G_keb, schema_group_attrs(false), filter.c_str(), attrs.out());
    }
    if (rc == 0) group_keb_attrs_find_loop(attrs.get(), realm, 1);
    attrs.reset();
    apply_search_options(outer);
    return rc;
}

void group_reset() {
    G_group_state.reset();
    keb::GroupInfo gi;
    int rc = kebcache_group_get(G_kebcache, KEBCACHE_FLAG_CACHE_ONLY, gi.get(), nullptr);
    if (rc == ESRCH) {
        kebcache_group_get_end(G_kebcache);
        if (int err = kebdb_create(G_kebcache->cachedir, "groups.kdb", G_group_index_keys, 0644))
            keb_log(2, "Couldn't create groups db, err = %s", strerror(err));
        return;
    }
    while (rc == 0) {
        uint64_t usn = 0;
        if (gi->usn_changed_str && parse_usn(gi->usn_changed_str, usn)) G_group_state.raise(usn);
        rc = kebcache_group_get_next(G_kebcache, gi.get());
    }
    kebcache_group_get_end(G_kebcache);
}
