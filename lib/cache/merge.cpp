// Merging directory users and groups into /etc/passwd and /etc/group, and
// removing them again (with their /etc/shadow lines).
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "acctfile.h"
#include "keb/kebcache.h"
#include "keb/log.h"
#include "keb_internal/boundary.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"

namespace {

using keb::acct::AccountLock;
using keb::acct::paths;
using keb::acct::Rewrite;

constexpr std::string_view kMark = KEBCACHE_PASSWD_MARK;

std::string_view first_field(std::string_view line) { return keb::acct::field(line, 0); }

// 0 is root's; (id_t)-1 is what setuid, setgid and chown read as "leave the
// id as it is". The users table never hands out either, but a caller of
// libkebcache_merge_user fills the record itself.
bool usable_id(unsigned id) { return id != 0 && id != unsigned(-1); }

// Why a user's line must not be written, or nullptr.
const char *user_refusal(const kebcache_userinfo &ui) {
    static_assert(sizeof(uid_t) == sizeof(unsigned) && sizeof(gid_t) == sizeof(unsigned));
    if (!usable_id(ui.uid) || !usable_id(ui.gid)) return "its uid or gid is 0 or -1";
    if (!keb::acct::safe_user_name(ui.pw_name) ||
        !keb::acct::safe_field(ui.gecos ? ui.gecos : "") ||
        !keb::acct::safe_field(ui.home ? ui.home : "") ||
        !keb::acct::safe_field(ui.shell ? ui.shell : ""))
        return "its name or a field cannot be written safely into the account file";
    return nullptr;
}

void log_refusal(const kebcache_userinfo &ui, const char *why) {
    keb_log(LOG_WARNING, "not merging directory user \"%s\": %s", ui.upn ? ui.upn : "", why);
}

// The group's name and members as written: each cut at '@'.
bool group_is_writable(const kebcache_groupinfo &gi) {
    auto cut_ok = [](const char *s) {
        if (!s) return false;
        std::string n(s, std::strcspn(s, "@"));
        return keb::acct::safe_group_name(n.c_str());
    };
    if (!cut_ok(gi.name)) return false;
    for (int i = 0; gi.members && gi.members[i]; ++i)
        if (!cut_ok(gi.members[i])) return false;
    return true;
}

// Lines that are not ours are copied byte for byte, a NUL inside included.
void put_line(FILE *out, const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
}

int write_error(FILE *out) { return std::ferror(out) ? (errno ? errno : EIO) : 0; }

// Copies the target's lines that are not marked; collects the names of the
// local (unmarked) accounts so that no directory account is added beside one.
int copy_unmarked(Rewrite &rw, std::unordered_set<std::string> *local_names,
                  bool *dropped = nullptr) {
    std::string line;
    while (keb::acct::read_line(rw.in(), line)) {
        if (keb::acct::password_field_is(line, kMark)) {
            if (dropped) *dropped = true;
            continue;
        }
        if (local_names && keb::acct::is_candidate(line)) local_names->emplace(first_field(line));
        put_line(rw.out(), line);
    }
    if (std::ferror(rw.in())) return errno ? errno : EIO;
    return write_error(rw.out());
}

// Writes the line of every cached user that may be merged. The table's
// enumeration (and its lock) ends before the file is finished. 0 or the
// enumeration's error.
int put_users(kebcache_t *cache, FILE *out, const std::unordered_set<std::string> &local) {
    keb::ScopeExit end([cache] { kebcache_user_get_end(cache); });
    kebcache_userinfo ui{};
    int rc = kebcache_user_get(cache, KEBCACHE_FLAG_REFRESH, &ui, nullptr);
    for (; rc == 0; rc = kebcache_user_get_next(cache, &ui)) {
        if (const char *why = user_refusal(ui))
            log_refusal(ui, why);
        else if (local.count(ui.pw_name))
            keb_log(LOG_WARNING, "not merging directory user %s: a local account has that name",
                    ui.pw_name);
        else
            kebcache_userinfo_print(out, &ui, 1);
    }
    return rc == ENOENT ? 0 : rc;
}

// The same for the groups, enumerated with flags.
int put_groups(kebcache_t *cache, int flags, FILE *out,
               const std::unordered_set<std::string> &local) {
    keb::ScopeExit end([cache] { kebcache_group_get_end(cache); });
    keb::GroupInfo gi;  // the member storage is the record's, also when lent
    int rc = kebcache_group_get(cache, flags, gi.get(), nullptr);
    for (; rc == 0; rc = kebcache_group_get_next(cache, gi.get())) {
        const char *name = gi->name ? gi->name : "";
        std::string short_name(name, std::strcspn(name, "@"));
        if (!group_is_writable(*gi.get()))
            keb_log(LOG_WARNING,
                    "not merging directory group \"%s\": a name holds ':', ',' or a newline", name);
        else if (local.count(short_name))
            keb_log(LOG_WARNING, "not merging directory group %s: a local group has that name",
                    short_name.c_str());
        else
            kebcache_groupinfo_print(out, gi.get(), 1);
    }
    return rc == ENOENT ? 0 : rc;
}

// Rewrites target with its unmarked lines, then the marked lines that
// put(out, local names) writes, under the account-file lock.
template <typename Put>
int merge_into(const std::string &target, Put put) {
    AccountLock lock;
    if (int rc = lock.acquire()) return rc;
    Rewrite rw;
    if (int rc = rw.start(target)) return rc;
    std::unordered_set<std::string> local;
    if (int rc = copy_unmarked(rw, &local)) return rc;
    if (int rc = put(rw.out(), local)) return rc;
    if (int e = write_error(rw.out())) return e;
    return rw.finish();
}

}  // namespace

extern "C" {

KEB_EXPORT int libkebcache_merge_users(kebcache_t *cache) {
    if (!cache) return EINVAL;
    return keb::guard([cache] {
        return merge_into(paths().passwd,
                          [cache](FILE *out, const std::unordered_set<std::string> &local) {
                              return put_users(cache, out, local);
                          });
    });
}

KEB_EXPORT int libkebcache_merge_user(kebcache_t *cache, const kebcache_userinfo *ui) {
    if (!cache || !ui) return EINVAL;
    if (const char *why = user_refusal(*ui)) {
        log_refusal(*ui, why);
        return EINVAL;
    }
    return keb::guard([ui] {
        AccountLock lock;
        if (int rc = lock.acquire()) return rc;
        Rewrite rw;
        if (int rc = rw.start(paths().passwd)) return rc;
        std::string_view name(ui->pw_name);
        bool replaced = false;
        std::string line;
        while (keb::acct::read_line(rw.in(), line)) {
            if (keb::acct::is_candidate(line) && first_field(line) == name) {
                if (!keb::acct::password_field_is(line, kMark)) {
                    keb_log(LOG_WARNING,
                            "not merging directory user %s: a local account has that name",
                            ui->pw_name);
                    return EEXIST;
                }
                if (!replaced) {
                    kebcache_userinfo_print(rw.out(), ui, 1);
                    replaced = true;
                    continue;
                }
            }
            put_line(rw.out(), line);
        }
        if (std::ferror(rw.in())) return errno ? errno : EIO;
        if (!replaced) kebcache_userinfo_print(rw.out(), ui, 1);
        if (int e = write_error(rw.out())) return e;
        return rw.finish();
    });
}

KEB_EXPORT int libkebcache_unmerge_user(kebcache_t *cache, const char *name) {
    if (!cache) return EINVAL;
    return keb::guard([name] {
        AccountLock lock;
        if (int rc = lock.acquire()) return rc;
        Rewrite pw, sh;
        if (int rc = pw.start(paths().passwd)) return rc;
        if (int rc = sh.start(paths().shadow)) return rc;

        // The shadow file's marked users: their passwd lines carry "x".
        std::unordered_set<std::string> shadow_marked;
        std::string line;
        std::vector<std::string> shadow_lines;
        while (keb::acct::read_line(sh.in(), line)) {
            if (keb::acct::password_field_is(line, kMark)) {
                std::string n(first_field(line));
                for (auto &c : n) c = char(std::tolower((unsigned char)c));
                shadow_marked.insert(n);
            }
            shadow_lines.push_back(line);
        }
        if (std::ferror(sh.in())) return errno ? errno : EIO;

        bool passwd_dropped = false;
        while (keb::acct::read_line(pw.in(), line)) {
            bool ours = keb::acct::is_candidate(line) && (!name || first_field(line) == name);
            if (ours && keb::acct::password_field_is(line, kMark)) {
                passwd_dropped = true;
                continue;
            }
            if (ours && keb::acct::field(line, 1) == "x") {
                std::string n(first_field(line));
                for (auto &c : n) c = char(std::tolower((unsigned char)c));
                if (shadow_marked.count(n)) {
                    passwd_dropped = true;
                    continue;
                }
            }
            put_line(pw.out(), line);
        }
        if (std::ferror(pw.in())) return errno ? errno : EIO;

        bool shadow_dropped = false;
        for (const auto &l : shadow_lines) {
            bool keep = !keb::acct::is_candidate(l) || (name && first_field(l) != name) ||
                        !keb::acct::password_field_is(l, kMark);
            if (!keep) {
                shadow_dropped = true;
                continue;
            }
            put_line(sh.out(), l);
        }

        int rc = 0;
        if (passwd_dropped) {
            if (int e = write_error(pw.out())) return e;
            rc = pw.finish();
        } else {
            pw.drop();
        }
        if (shadow_dropped) {
            if (int e = write_error(sh.out())) return e;
            int src = sh.finish();
            if (src != 0 || rc != 0) return src ? src : rc;
        } else {
            sh.drop();
        }
        return rc;
    });
}

KEB_EXPORT int libkebcache_merge_groups(kebcache_t *cache, int flags) {
    if (!cache) return EINVAL;
    return keb::guard([cache, flags] {
        return merge_into(paths().group,
                          [cache, flags](FILE *out, const std::unordered_set<std::string> &local) {
                              return put_groups(cache, flags, out, local);
                          });
    });
}

KEB_EXPORT int libkebcache_unmerge_groups(kebcache_t *cache) {
    if (!cache) return EINVAL;
    return keb::guard([] {
        AccountLock lock;
        if (int rc = lock.acquire()) return rc;
        Rewrite rw;
        if (int rc = rw.start(paths().group)) return rc;
        bool dropped = false;
        if (int rc = copy_unmarked(rw, nullptr, &dropped)) return rc;
        if (!dropped) return 0;  // the file stays as it was (same inode)
        return rw.finish();
    });
}

}  // extern "C"
