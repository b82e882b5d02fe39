// Users and groups stored in a cache's tables as kebcd stores them, for the
// tests, benchmarks and fuzz targets that need a filled cache. Header-only:
// the fuzz targets include it without the test support library.
#pragma once

#include <string>
#include <vector>

#include "keb/kebcache.h"

namespace keb::test {

// A user record; the strings are the directory's values as kebcd keeps them.
struct CachedUser {
    std::string upn, pw_name, uid, gid, gecos, home, shell, dn, usn;
};

// kebcache_user_add of u; *existed as it reports (may be NULL).
inline int add_cached_user(kebcache_t *cache, const CachedUser &u, int *existed = nullptr) {
    std::string upn = u.upn;  // lower-cased in place by the add
    kebcache_userinfo ui{};
    ui.upn = upn.data();
    ui.pw_name = const_cast<char *>(u.pw_name.c_str());
    ui.uid_str = const_cast<char *>(u.uid.c_str());
    ui.gid_str = const_cast<char *>(u.gid.c_str());
    ui.gecos = const_cast<char *>(u.gecos.c_str());
    ui.home = const_cast<char *>(u.home.c_str());
    ui.shell = const_cast<char *>(u.shell.c_str());
    ui.dn = const_cast<char *>(u.dn.c_str());
    ui.usn_changed_str = const_cast<char *>(u.usn.c_str());
    int dummy;
    return kebcache_user_add(cache, &ui, existed ? existed : &dummy);
}

// kebcache_group_add of a group with its members' principal names.
inline int add_cached_group(kebcache_t *cache, const std::string &name, const std::string &gid,
                            const std::vector<std::string> &members, const std::string &usn = "1") {
    std::string n = name;
    std::vector<char *> m;
    for (const auto &s : members) m.push_back(const_cast<char *>(s.c_str()));
    m.push_back(nullptr);
    kebcache_groupinfo gi{};
    gi.name = n.data();
    gi.gid_str = const_cast<char *>(gid.c_str());
    gi.usn_changed_str = const_cast<char *>(usn.c_str());
    gi.members = m.data();
    gi.member_count = int(members.size());
    return kebcache_group_add(cache, &gi);
}

}  // namespace keb::test
