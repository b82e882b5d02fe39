// The login-time decisions about a directory user: the offline password
// check, the host access lists, uid conflicts and the home directory.
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "acctfile.h"
#include "authcache.h"
#include "homedir.h"
#include "keb/kebcache.h"
#include "keb/kebutil.h"
#include "keb/log.h"
#include "keb_internal/boundary.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"
#include "offline.h"

namespace keb::offline {

// Answers login questions with 0 for success or permission and a nonzero value for refusal or
// failure. The exported functions test their arguments first, then run the real work inside a
// guard that turns an exception into the failure result. The host and uid checks open their own
// cache handle on each call, in the directory the shared settings name, so a changed setting takes
// effect at the next call. The password functions pass the principal and the current time to
// authcache, and do so only for effective uid 0.
Settings &settings() {
    static Settings s{KEBCACHE_USERS_ALLOW, KEBCACHE_USERS_DENY, ""};
    return s;
}

}  // namespace keb::offline

namespace {

// The result of the init call is not kept: callers recognise a failure by the empty pointer.
keb::KebcachePtr open_default_cache() {
    keb::KebcachePtr c;
    const std::string &dir = keb::offline::settings().cache_dir;
    kebcache_init(c.out(), dir.empty() ? nullptr : dir.c_str(), KEBCACHE_DEFAULT_TIMEOUT);
    return c;
}

// What one list says about one user. The flags stay separate because the caller ranks a user entry
// above a group entry and a group entry above a realm entry.
struct ListResult {
    bool readable = true;  // false: the file exists but cannot be read
    bool empty = true;
    bool user = false;
    bool group = false;
    bool realm = false;
};

// Reads one access list for principal upn with primary group gid.
ListResult read_list(const char *path, kebcache_t *cache, const char *upn, gid_t gid) {
    ListResult r;
    const char *at = std::strchr(upn, '@');
    if (!at) return r;
    // The "e" in the mode sets close-on-exec, so a program started from the login process does not
    // inherit the list.
    keb::UniqueFile f(std::fopen(path, "re"));
    if (!f) {
        // Only a list that is not there counts as empty; one that exists but
        // cannot be read must not open the host to everybody.
        if (errno != ENOENT) r.readable = false;
        return r;
    }
    std::string text;
    while (keb::acct::read_line(f.get(), text)) {
        const char *line = text.c_str();
        libkeb_skipWhitespace(&line);
        if (*line == '\0' || *line == '#') continue;
        r.empty = false;
        if (*line == '@') {
            if (!r.realm && strcasecmp(line, at) == 0) r.realm = true;
            continue;
        }
        // Once a group has matched, further names need no lookup, but reading goes on because a
        // later line may name the user, which outranks the group.
        if (r.group || std::strchr(line, '@')) {
            if (strcasecmp(line, upn) == 0) {
                r.user = true;
                break;
            }
            continue;
        }
        keb::GroupInfo gi;
        if (kebcache_group_get_by_name(cache, line, KEBCACHE_FLAG_CACHE_ONLY, gi.get(), nullptr) ==
            0) {
            // The primary group is compared by gid, since a member list need not name the users
            // who have the group as their primary one.
            bool match = gi->gid == gid;
            for (int i = 0; !match && gi->members && gi->members[i]; ++i)
                match = strcasecmp(gi->members[i], upn) == 0;
            if (match) r.group = true;
        }
    }
    // A read error ends the loop just as the end of the file does; without this test a deny list
    // cut short would pass for a complete one.
    if (std::ferror(f.get())) r.readable = false;
    return r;
}

}  // namespace

extern "C" {

KEB_EXPORT int libkebcache_check_password(const kebcache_userinfo *ui, const char *password) {
    if (!ui) {
        errno = ENOENT;
        return 1;
    }
    if (geteuid() != 0) {
        errno = EPERM;
        return 1;
    }
    if (!ui->upn || !password) {
        errno = EINVAL;
        return 1;
    }
    // The result alone does not tell a refusal from an exception; for an exception errno is set to
    // ENOMEM or EIO.
    return keb::guard_errno(
        1, [&] { return keb::authcache::check(ui->upn, password, std::time(nullptr)); });
}

KEB_EXPORT int libkebcache_store_password(const kebcache_userinfo *ui, const char *password) {
    if (!ui || !ui->upn) return EINVAL;
    if (geteuid() != 0) return 1;
    return keb::guard([&] { return keb::authcache::store(ui->upn, password, std::time(nullptr)); });
}

KEB_EXPORT int libkebcache_clear_passwords(void) {
    if (geteuid() != 0) {
        errno = EPERM;
        return EPERM;
    }
    return keb::guard([] { return keb::authcache::clear(); });
}

KEB_EXPORT int libkebcache_check_host_access(const kebcache_userinfo *ui) {
    if (!ui || !ui->upn) return 1;
    // A check that cannot be made refuses.
    return keb::guard_with(1, 1, [ui] {
        keb::KebcachePtr cache = open_default_cache();
        if (!cache) return 1;
        const keb::offline::Settings &paths = keb::offline::settings();
        ListResult allow = read_list(paths.users_allow.c_str(), cache.get(), ui->upn, ui->gid);
        if (!allow.readable) {
            keb_log(LOG_ERR, "cannot read %s: access refused", paths.users_allow.c_str());
            return 1;
        }
        // The order of these tests is the policy. An allowed user wins over everything in the deny
        // list, and an allowed group wins over a denied group or realm. An allowed realm loses to
        // a denied group: with "@example.com" allowed and the user's group denied, the answer is
        // 1.
        if (allow.user) return 0;
        ListResult deny = read_list(paths.users_deny.c_str(), cache.get(), ui->upn, ui->gid);
        if (!deny.readable) {
            keb_log(LOG_ERR, "cannot read %s: access refused", paths.users_deny.c_str());
            return 1;
        }
        if (deny.user) return 1;
        if (allow.group) return 0;
        if (allow.realm && !deny.group) return 0;
        // An allow list without entries admits whoever the deny list does not match by user, group
        // or realm.
        if (allow.empty && !deny.group && !deny.realm) return 0;
        return 1;
    });
}

KEB_EXPORT int libkebcache_check_uid_conflict(const kebcache_userinfo *ui) {
    if (!ui) return 1;
    uid_t uid = ui->uid;
    // When the text form is present it replaces the numeric field, and text that does not parse
    // counts as a conflict.
    if (ui->uid_str && !keb::parse_id(ui->uid_str, uid)) return 1;
    // A directory account must never become root or another system id.
    if (uid == 0) return 1;
    if (uid < KEBCACHE_FIRST_CONFLICT_UID) return 0;
    // A check that cannot be made counts as a conflict.
    return keb::guard_with(1, 1, [ui, uid] {
        keb::KebcachePtr cache = open_default_cache();
        if (cache) {
            // Declared after the cache handle, so it is destroyed first and the scan ends while
            // the handle is still open, also on the early return.
            keb::ScopeExit end([&cache] { kebcache_user_get_end(cache.get()); });
            kebcache_userinfo other{};
            for (int rc = kebcache_user_get(cache.get(), KEBCACHE_FLAG_CACHE_ONLY, &other, nullptr);
                 rc == 0; rc = kebcache_user_get_next(cache.get(), &other))
                if (other.uid == uid && other.upn && ui->upn && strcasecmp(other.upn, ui->upn) != 0)
                    return 1;
        }
        struct passwd pw, *res = nullptr;
        std::string buf(16384, '\0');
        if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res &&
            (!ui->pw_name || std::strcmp(res->pw_name, ui->pw_name) != 0))
            return 1;
        return 0;
    });
}

KEB_EXPORT int libkebcache_create_homedir(const kebcache_userinfo *ui) {
    if (!ui || !ui->home) return 1;
    return keb::guard_with(1, 1, [ui] { return keb::home::create(ui->home, ui->uid, ui->gid); });
}

}  // extern "C"
