// The user refresh: the users table brought up to date with the directory's
// user objects that carry the Unix attributes, in whole (a full search, or
// the objects changed since the watermark) or one user by principal name.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "kebcd.h"
#include "keb/log.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/numbers.h"
#include "worker.h"

namespace {

const char *const G_passwd_index_keys[] = {"userPrincipalName", "uidNumber", nullptr};

// One user as converted, owning its strings; `info` points into them.
struct UserRecord {
    std::string pw_name, upn, uid_str, gid_str, gecos, home, shell, dn, usn_str;
    uid_t uid = 0;
    gid_t gid = 0;
    uint64_t usn = 0;

    kebcache_userinfo info() {
        kebcache_userinfo ui{};
        ui.owns = 1;
        ui.pw_name = pw_name.data();
        ui.upn = upn.data();
        ui.uid = uid;
        ui.uid_str = uid_str.data();
        ui.gid = gid;
        ui.gid_str = gid_str.data();
        ui.gecos = gecos.data();
        ui.home = home.data();
        ui.shell = shell.data();
        ui.dn = dn.data();
        ui.usn_changed = int(uint32_t(usn));
        ui.usn_changed_str = usn_str.data();
        return ui;
    }
};

std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Converts the current entry. 0, or the code that rejects it: a missing
// attribute (the library's code), EINVAL for a value that does not parse or
// that would break an account-file line (logged).
int kebcd_keb_attrs_to_userinfo(keb_attrs_t *attrs, UserRecord &r, int by_name) {
    const kebcache_schemainfo &s = G_schema_info;
    if (int rc = first_value(attrs, "userPrincipalName", r.upn)) return rc;
    const size_t at = r.upn.find('@');
    // A name without realm cannot be told from a local login name.
    if (at == std::string::npos || at == 0) {
        keb_log(3, "Skipping user %s: the user principal name has no realm", r.upn.c_str());
        return EINVAL;
    }
    r.pw_name = r.upn.substr(0, at);
    if (int rc = first_value(attrs, s.uid_attr, r.uid_str)) return rc;
    if (int rc = first_value(attrs, s.gid_attr, r.gid_str)) return rc;
    if (int rc = first_value(attrs, s.gecos_attr, r.gecos)) return rc;
    if (int rc = first_value(attrs, s.home_attr, r.home)) return rc;
    if (int rc = first_value(attrs, s.shell_attr, r.shell)) return rc;
    if (int rc = first_value(attrs, "distinguishedName", r.dn)) return rc;
    if (by_name) {
        r.usn_str = "0";
        r.usn = 0;
    } else {
        if (int rc = first_value(attrs, "uSNChanged", r.usn_str)) return rc;
        if (!parse_usn(r.usn_str.c_str(), r.usn)) {
            keb_log(3, "Skipping user %s: uSNChanged \"%s\" is not a number", r.upn.c_str(),
                    r.usn_str.c_str());
            return EINVAL;
        }
    }
    if (!keb::parse_id(r.uid_str.c_str(), r.uid) || !keb::parse_id(r.gid_str.c_str(), r.gid)) {
        keb_log(3, "Skipping user %s: uid \"%s\" or gid \"%s\" is not a valid id", r.upn.c_str(),
                r.uid_str.c_str(), r.gid_str.c_str());
        return EINVAL;
    }
    for (const std::string *f : {&r.upn, &r.gecos, &r.home, &r.shell}) {
        if (!safe_field(f->c_str())) {
            keb_log(3, "Skipping user %s: a value holds ':' or a newline", r.upn.c_str());
            return EINVAL;
        }
    }
    return 0;
}

// Stores the entries of the search from its current entry on. The result is
// 0 at the normal end, else the search's error; by_name reports through
// *converted whether the (one) entry could be converted.
int passwd_keb_attrs_find_loop(keb_attrs_t *attrs, int by_name, bool *converted = nullptr) {
    bool storing = true;
    int rc = 0;
    do {
        if (kebcd_stop_requested()) {
            keb_log(6, "Stopping the user refresh between records for shut-down");
            return 0;
        }
        if (storing) {
            UserRecord r;
            if (kebcd_keb_attrs_to_userinfo(attrs, r, by_name) == 0) {
                if (converted) *converted = true;
                kebcache_userinfo ui = r.info();
                int existed = 0;
                if (int err = kebcache_user_add(G_kebcache, &ui, &existed)) {
                    keb_log(3, "Could not store entry for user %s, error = %s", r.upn.c_str(),
                            strerror(err));
                    storing = false;
                } else {
                    G_passwd_state.raise(r.usn);
                }
            }
        }
        rc = by_name ? keb_attrs_get_continue(G_keb, attrs) : keb_attrs_find_continue(G_keb, attrs);
    } while (rc == 0);
    return rc == ENOENT ? 0 : rc;
}

}  // namespace

int passwd_is_time_to_hit_ldap(int force) { return G_passwd_state.is_time_to_hit(force); }

int passwd_update(int flags) {
    if (!passwd_is_time_to_hit_ldap(flags & KEBCD_FORCE)) return 0;
    const char *uid = G_schema_info.uid_attr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const uint64_t used = G_passwd_state.watermark;
        std::string filter =
            used == 0 ? "(" + std::string(uid) + "=*)"
                      : "(&(" + std::string(uid) + "=*)(uSNChanged>=" + std::to_string(used) + "))";
        keb::KebAttrsPtr attrs;
        int rc = keb_attrs_find(G_keb, schema_user_attrs(true), filter.c_str(), attrs.out());
        // Nothing changed since the watermark is a refresh that succeeded.
        if (rc == ENOENT) return 0;
        if (rc != 0) return rc;
        if (usn_server_moved(attrs.get(), used)) continue;
        return passwd_keb_attrs_find_loop(attrs.get(), 0);
    }
    return 0;
}

int passwd_name_update(int flags, const char *upn) {
    if (!upn || !*upn) return EINVAL;
    if (!passwd_is_time_to_hit_ldap(flags & KEBCD_FORCE)) return 0;
    // The cache keys users by lower-case principal names; a bare name is the
    // default realm's, as the directory lookup takes it.
    std::string key = lower(upn);
    if (key.find('@') == std::string::npos) key += "@" + lower(G_kebcd_realm);
    keb::KebAttrsPtr attrs;
    int rc = keb_attrs_get(G_keb, upn, schema_user_attrs(false), attrs.out());
    if (rc == ENOENT) {
        kebcache_user_remove_by_upn(G_kebcache, key.c_str());
        return ENOENT;
    }
    if (rc != 0) return rc;
    bool converted = false;
    rc = passwd_keb_attrs_find_loop(attrs.get(), 1, &converted);
    attrs.reset();
    if (rc == 0 && !converted) {
        // The object lost what makes it a Unix user: it must not stay cached.
        kebcache_user_remove_by_upn(G_kebcache, key.c_str());
        return ENOENT;
    }
    return rc;
}

void passwd_reset() {
    G_passwd_state.reset();
    kebcache_userinfo ui{};
    int rc = kebcache_user_get(G_kebcache, KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr);
    if (rc == ESRCH) {
        kebcache_user_get_end(G_kebcache);
        if (int err = kebdb_create(G_kebcache->cachedir, "users.kdb", G_passwd_index_keys, 0644))
            keb_log(2, "Couldn't create users db, err = %s", strerror(err));
        return;
    }
    while (rc == 0) {
        uint64_t usn = 0;
        if (parse_usn(ui.usn_changed_str, usn)) G_passwd_state.raise(usn);
        rc = kebcache_user_get_next(G_kebcache, &ui);
    }
    kebcache_user_get_end(G_kebcache);
}
