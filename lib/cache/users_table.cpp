// The users table ("users.kdb"): lookups by principal name, login name and
// uid, the enumeration kebcd and kebtool walk, stores and removals, the
// passwd-style views of a user, and the local-account test that keeps a
// local account from being taken for a directory user.

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "acctfile.h"
#include "cache_internal.h"
#include "keb/kebcache.h"
#include "keb/kebutil.h"
#include "keb_internal/boundary.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"

using namespace keb::cache;

extern "C" {
const char *const kebcache_user_attrs[] = {
    "pw_name",    "uidNumber",         "gidNumber",         "gecos",      "unixHomeDirectory",
    "loginShell", "userPrincipalName", "distinguishedName", "uSNChanged", nullptr};
}

namespace {

// Positions in kebcache_user_attrs.
enum { kPwName, kUid, kGid, kGecos, kHome, kShell, kUpn, kDn, kUsn, kUserAttrCount };

constexpr const char *kUpnColumn = "userPrincipalName";
constexpr const char *kUidColumn = "uidNumber";
constexpr const char *kPwNameColumn = "pw_name";

// Fills ui from one record's values; kSkipRecord for a record whose uid or
// gid is not a valid id (it must never reach a caller as uid 0).
int fill_user(kebcache_dbvals vals, kebcache_userinfo *ui, bool owned) {
    std::memset(ui, 0, sizeof *ui);
    uid_t uid;
    gid_t gid;
    if (!keb::parse_id(vals[kUid], uid) || !keb::parse_id(vals[kGid], gid)) return kSkipRecord;
    char **const fields[kUserAttrCount] = {&ui->pw_name, &ui->uid_str, &ui->gid_str,
                                           &ui->gecos,   &ui->home,    &ui->shell,
                                           &ui->upn,     &ui->dn,      &ui->usn_changed_str};
    if (owned) {
        if (copy_strings(fields, vals) != 0) return ENOMEM;
    } else {
        for (int i = 0; i < kUserAttrCount; ++i) *fields[i] = vals[i];
    }
    ui->owns = owned ? 1 : 0;
    ui->uid = uid;
    ui->gid = gid;
    ui->usn_changed = int(parse_count(vals[kUsn]));
    return 0;
}

void start_timed_out(int *timed_out) {
    if (timed_out) *timed_out = 0;
}

int refresh_table(kebcache_t *cache, int flags, int *timed_out) {
    return ask_kebcd(cache, flags, timed_out, [flags](ipc_buffer_t *b) {
        return libkebcache_ipc_build_passwd_update_rqst(flags, b);
    });
}

int lookup_user(kebcache_t *cache, const char *column, const char *value, kebcache_userinfo *ui) {
    std::memset(ui, 0, sizeof *ui);
    kebdb_t *db;
    int rc = open_table(cache, Table::Users, &db);
    if (rc != 0) return rc;
    return lookup(cache, db, column, value, kebcache_user_attrs,
                  [ui](kebcache_dbvals v) { return fill_user(v, ui, true); });
}

// Field `field` of a ':'-separated line (the line itself when it has fewer
// fields), up to the next ':'; false when no ':' follows it.
bool line_field(std::string_view line, int field, std::string_view &out) {
    std::string_view rest = line;
    for (int i = 0; i < field; ++i) {
        size_t colon = rest.find(':');
        if (colon == std::string_view::npos) {
            rest = line;
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    size_t end = rest.find(':');
    if (end == std::string_view::npos) return false;
    out = rest.substr(0, end);
    return true;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// True when the passwd file at path has a line for the account (by name,
// compared without regard to case, or by uid with a NULL name) whose
// password field is not the directory mark: a local account, which the
// directory must not shadow. Every login asks, so the file is read in large
// blocks and scanned in place.
bool is_local_account(const std::string &path, const char *name, uid_t uid) {
    keb::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    const std::string key = name ? std::string(name) : std::to_string(uid);
    const int field = name ? 0 : 2;
    // Every matching line counts: a local line is not hidden by a merged one
    // of the same name or uid before it.
    auto local_line = [&](std::string_view line) {
        std::string_view f;
        if (!line_field(line, field, f) || !same_ignoring_case(f, key)) return false;
        std::string_view pw = line.substr(line.find(':') + 1);
        pw = pw.substr(0, pw.find(':'));
        return pw != KEBCACHE_PASSWD_MARK;
    };
    constexpr size_t kChunk = 64 * 1024;
    std::string buf;
    size_t start = 0;  // first byte of the line not yet scanned
    for (;;) {
        const size_t have = buf.size();
        buf.resize(have + kChunk);
        ssize_t n = ::read(fd.get(), buf.data() + have, kChunk);
        if (n < 0 && errno == EINTR) {
            buf.resize(have);
            continue;
        }
        buf.resize(have + size_t(n > 0 ? n : 0));
        const bool at_end = n <= 0;
        std::string_view all(buf);
        for (;;) {
            size_t nl = all.find('\n', start);
            if (nl == std::string_view::npos) break;
            if (local_line(all.substr(start, nl - start))) return true;
            start = nl + 1;
        }
        if (at_end) return start < all.size() && local_line(all.substr(start));
        buf.erase(0, start);
        start = 0;
    }
}

}  // namespace

int keb::cache::user_to_upn(kebcache_t *cache, const char *name, std::string &upn) {
    if (std::strchr(name, '@')) {
        upn = name;
    } else {
        std::string realm;
        if (int rc = misc_get(cache, KEBCACHE_MISC_DEFAULT_REALM, realm)) return rc;
        upn = std::string(name) + "@" + realm;
    }
    lower_in_place(upn.data());
    return 0;
}

extern "C" {

KEB_EXPORT int kebcache_user_get_by_upn(kebcache_t *cache, const char *upn, int flags,
                                        kebcache_userinfo *ui, int *timed_out) {
    start_timed_out(timed_out);
    if (!cache || !upn || !ui || !std::strchr(upn, '@')) return EINVAL;
    ask_kebcd(cache, flags, timed_out, [upn, flags](ipc_buffer_t *b) {
        return libkebcache_ipc_build_passwd_name_rqst(upn, flags, b);
    });
    return lookup_user(cache, kUpnColumn, upn, ui);
}

KEB_EXPORT int kebcache_user_get_by_pwname(kebcache_t *cache, const char *name, int flags,
                                           kebcache_userinfo *ui, int *timed_out) {
    start_timed_out(timed_out);
    if (!cache || !name || !ui) return EINVAL;
    refresh_table(cache, flags, timed_out);
    return lookup_user(cache, kPwNameColumn, name, ui);
}

KEB_EXPORT int kebcache_user_get_by_uid(kebcache_t *cache, uid_t uid, int flags,
                                        kebcache_userinfo *ui, int *timed_out) {
    start_timed_out(timed_out);
    if (!cache || !ui) return EINVAL;
    refresh_table(cache, flags, timed_out);
    return keb::guard(
        [&] { return lookup_user(cache, kUidColumn, std::to_string(uid).c_str(), ui); });
}

KEB_EXPORT int kebcache_user_get(kebcache_t *cache, int flags, kebcache_userinfo *ui,
                                 int *timed_out) {
    start_timed_out(timed_out);
    if (!cache || !ui) return EINVAL;
    refresh_table(cache, flags, timed_out);
    std::memset(ui, 0, sizeof *ui);
    kebdb_t *db;
    int rc = open_table(cache, Table::Users, &db);
    if (rc != 0) return rc;
    return scan_first(cache, db, kebcache_user_attrs,
                      [ui](kebcache_dbvals v) { return fill_user(v, ui, false); });
}

KEB_EXPORT int kebcache_user_get_next(kebcache_t *cache, kebcache_userinfo *ui) {
    if (!cache || !ui) return EINVAL;
    std::memset(ui, 0, sizeof *ui);
    if (!cache->users) return EINVAL;
    return scan_next(cache, cache->users,
                     [ui](kebcache_dbvals v) { return fill_user(v, ui, false); });
}

KEB_EXPORT int kebcache_user_get_end(kebcache_t *cache) {
    return cache ? end_scan(cache, cache->users) : EINVAL;
}

KEB_EXPORT int kebcache_user_add(kebcache_t *cache, kebcache_userinfo *ui, int *existed) {
    if (!cache || !ui || !existed || !ui->upn) return EINVAL;
    *existed = 0;
    return keb::guard([&] {
        kebdb_t *db;
        int rc = open_table(cache, Table::Users, &db);
        if (rc != 0) return rc;
        // The caller's strings are never written to (they may be literals).
        const std::string upn = lower(ui->upn);
        // A record without its number texts is stored from its numbers.
        const std::string uid = ui->uid_str ? ui->uid_str : std::to_string(ui->uid);
        const std::string gid = ui->gid_str ? ui->gid_str : std::to_string(ui->gid);
        const std::string usn =
            ui->usn_changed_str ? ui->usn_changed_str : std::to_string(uint32_t(ui->usn_changed));
        const char *values[kUserAttrCount + 1] = {ui->pw_name, uid.c_str(), gid.c_str(), ui->gecos,
                                                  ui->home,    ui->shell,   upn.c_str(), ui->dn,
                                                  usn.c_str(), nullptr};
        for (int i = 0; i < kUserAttrCount; ++i)
            if (!values[i]) values[i] = "";
        // One lock for the delete and the add: two processes storing the same
        // user at once leave one record of it.
        return kebdb_replace(db, kUpnColumn, upn.c_str(), kebcache_user_attrs, values, existed);
    });
}

KEB_EXPORT int kebcache_user_remove_by_upn(kebcache_t *cache, const char *upn) {
    if (!cache || !upn || !std::strchr(upn, '@')) return EINVAL;
    kebdb_t *db;
    int rc = open_table(cache, Table::Users, &db);
    return rc != 0 ? rc : kebdb_del(db, kUpnColumn, upn);
}

KEB_EXPORT int kebcache_users_clear(kebcache_t *cache) {
    if (!cache) return EINVAL;
    kebdb_t *db;
    int rc = open_table(cache, Table::Users, &db);
    return rc != 0 ? rc : kebdb_del(db, nullptr, nullptr);
}

KEB_EXPORT int kebcache_get_user_attribute(void) { return EINVAL; }

KEB_EXPORT int kebcache_userinfo_free(kebcache_userinfo *ui) {
    if (!ui || !ui->owns) return 0;
    for (char **s : {&ui->pw_name, &ui->upn, &ui->uid_str, &ui->gid_str, &ui->gecos, &ui->home,
                     &ui->shell, &ui->dn, &ui->usn_changed_str}) {
        std::free(*s);
        // No dangling pointers: a second free of the record is harmless.
        *s = nullptr;
    }
    ui->owns = 0;
    return 0;
}

KEB_EXPORT void kebcache_userinfo_print(FILE *fp, const kebcache_userinfo *ui, int use_pw_name) {
    if (!fp || !ui) return;
    auto s = [](const char *p) { return p ? p : ""; };
    std::fprintf(fp, "%s:" KEBCACHE_PASSWD_MARK ":%u:%u:%s:%s:%s\n",
                 s(use_pw_name ? ui->pw_name : ui->upn), unsigned(ui->uid), unsigned(ui->gid),
                 s(ui->gecos), s(ui->home), s(ui->shell));
}

KEB_EXPORT int kebcache_userinfo_to_passwd(const kebcache_userinfo *ui, struct passwd *pw,
                                           char **buf, size_t *bufsize, int use_pw_name,
                                           int may_grow) {
    if (!ui || !pw || !buf || !bufsize) return EINVAL;
    const char *strings[] = {use_pw_name ? ui->pw_name : ui->upn, KEBCACHE_PASSWD_MARK, ui->gecos,
                             ui->home, ui->shell};
    size_t need = 0;
    for (const char *&s : strings) {
        if (!s) s = "";
        need += std::strlen(s) + 1;
    }
    if (!*buf || *bufsize < need) {
        if (!may_grow) return ENOMEM;
        char *p = static_cast<char *>(std::realloc(*buf, need));
        if (!p) return ENOMEM;
        *buf = p;
        *bufsize = need;
    }
    char *out[5];
    char *at = *buf;
    for (int i = 0; i < 5; ++i) {
        const size_t n = std::strlen(strings[i]) + 1;
        std::memcpy(at, strings[i], n);
        out[i] = at;
        at += n;
    }
    pw->pw_name = out[0];
    pw->pw_passwd = out[1];
    pw->pw_uid = ui->uid;
    pw->pw_gid = ui->gid;
    pw->pw_gecos = out[2];
    pw->pw_dir = out[3];
    pw->pw_shell = out[4];
    return 0;
}

KEB_EXPORT int libkebcache_user_to_upn(kebcache_t *cache, const char *name, char **upn) {
    if (!cache || !name) return EINVAL;
    return keb::guard([&] {
        std::string result;
        int rc = user_to_upn(cache, name, result);
        if (rc == 0 && upn && !(*upn = dup(result))) rc = ENOMEM;
        return rc;
    });
}

KEB_EXPORT int kebcache_is_keb_user(kebcache_t *cache, const char *name, int flags,
                                    kebcache_userinfo *ui, int *timed_out) {
    start_timed_out(timed_out);
    if (!cache || !name) return 0;
    // Anything that goes wrong makes no directory user of the name.
    return keb::guard_with(0, 0, [&] {
        if (is_local_account(keb::acct::paths().passwd, name, 0)) return 0;
        std::string upn;
        if (user_to_upn(cache, name, upn) != 0) return 0;
        keb::UserInfo local;
        return kebcache_user_get_by_upn(cache, upn.c_str(), flags, ui ? ui : local.get(),
                                        timed_out) == 0
                   ? 1
                   : 0;
    });
}

KEB_EXPORT int kebcache_is_keb_uid(kebcache_t *cache, uid_t uid, int flags, kebcache_userinfo *ui,
                                   int *timed_out) {
    start_timed_out(timed_out);
    if (!cache) return 0;
    return keb::guard_with(0, 0, [&] {
        if (is_local_account(keb::acct::paths().passwd, nullptr, uid)) return 0;
        keb::UserInfo local;
        return kebcache_user_get_by_uid(cache, uid, flags, ui ? ui : local.get(), timed_out) == 0
                   ? 1
                   : 0;
    });
}

}  // extern "C"
