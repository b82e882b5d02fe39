// The login dialogue: up to five tries of a name and a password, the checks
// of a directory user, login.access, then the session.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "keb/kebcache.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"
#include "login.h"

// Last: it defines min and max as macros.
#include <roken.h>

namespace {

constexpr int kTries = 5;
// Seconds each step of a request to kebcd may take.
constexpr int kCacheTimeout = 5;
const char kLoginIncorrect[] = "Login incorrect\n";
const char kPermissionDenied[] = "Permission denied\n";

// A passwd entry that owns its strings (the system's lookups hand out
// static storage that the next lookup overwrites).
class PasswdEntry {
public:
    void set(const struct passwd &pw) {
        name_ = pw.pw_name ? pw.pw_name : "";
        const char *hash = pw.pw_passwd ? pw.pw_passwd : "";
        passwd_.assign(hash, strlen(hash));
        gecos_ = pw.pw_gecos ? pw.pw_gecos : "";
        dir_ = pw.pw_dir ? pw.pw_dir : "";
        shell_ = pw.pw_shell ? pw.pw_shell : "";
        pw_ = pw;
        pw_.pw_name = name_.data();
        pw_.pw_passwd = passwd_.str().data();
        pw_.pw_gecos = gecos_.data();
        pw_.pw_dir = dir_.data();
        pw_.pw_shell = shell_.data();
        valid_ = true;
    }
    // The local entry of name (with its shadow hash); false when none.
    bool lookup(const char *name) {
        valid_ = false;
        const struct passwd *pw = k_getpwnam(name);
        if (pw) set(*pw);
        return valid_;
    }
    // The entry a directory user gets when merged.
    bool from_directory(const kebcache_userinfo *user) {
        valid_ = false;
        char *buf = nullptr;
        size_t size = 0;
        struct passwd pw = {};
        int rc = kebcache_userinfo_to_passwd(user, &pw, &buf, &size, 1, 1);
        keb::UniqueMalloc<char> owned(buf);
        if (rc == 0) set(pw);
        return valid_;
    }
    void clear() {
        passwd_.clear();
        valid_ = false;
    }
    const struct passwd *get() const { return valid_ ? &pw_ : nullptr; }

private:
    std::string name_, gecos_, dir_, shell_;
    keb::SecretString passwd_;
    struct passwd pw_ = {};
    bool valid_ = false;
};

// The cache handle and the directory record of one try.
class TryState {
public:
    void reset() {
        user_.reset();
        cache_.reset();
        directory_ = false;
        kebcd_timed_out_ = false;
    }
    // Looks the name up in the cache, asking kebcd to search the directory
    // for it now.
    void look_up(const char *name) {
        reset();
        if (kebcache_init(cache_.out(), nullptr, kCacheTimeout) != 0) {
            cache_.reset();
            return;
        }
        int timed_out = 0;
        directory_ = kebcache_is_keb_user(cache_.get(), name, KEBCACHE_FLAG_FORCE, user_.get(),
                                          &timed_out) == 1;
        kebcd_timed_out_ = timed_out != 0;
    }
    // True when kebcd did not answer this try's lookup in time.
    bool kebcd_timed_out() const { return kebcd_timed_out_; }
    kebcache_t *cache() { return cache_.get(); }
    const kebcache_userinfo *user() const { return user_.get(); }
    bool directory() const { return directory_; }

private:
    keb::KebcachePtr cache_;
    keb::UserInfo user_;
    bool directory_ = false;
    bool kebcd_timed_out_ = false;
};

// Reads the name of a try into name. False when the try is spent.
bool read_name(char (&name)[kNameSize]) {
    int rc = read_string("login: ", name, sizeof name, 1);
    if (rc == kReadEndOfInput) exit(0);
    if (rc == kReadInterrupted) sig_handler(SIGINT);
    if (rc == kReadTooLong) {
        // A cut name could be another account's.
        fputs(kLoginIncorrect, stderr);
        return false;
    }
    return true;
}

// The checks a directory user passes before anything of theirs is merged.
// True when allowed.
bool directory_user_allowed(const kebcache_userinfo *user) {
    const login_settings &s = G_login.settings;
    if (!s.no_uidconflict_check && libkebcache_check_uid_conflict(user)) {
        syslog(LOG_ALERT, "Login was rejected for %s due to UID conflict", user->pw_name);
        fputs(
            "Your UID conflicts with another user. Please contact your administrator to "
            "resolve this situation.\n",
            stderr);
        return false;
    }
    if (user->shell && strcmp(user->shell, "/bin/false") == 0) {
        syslog(LOG_INFO, "Attempted login by %s whose shell is /bin/false", user->pw_name);
        fputs(kPermissionDenied, stderr);
        return false;
    }
    if (!s.no_access_check && libkebcache_check_host_access(user)) {
        syslog(LOG_INFO, "Attempted login by %s who does not have access", user->pw_name);
        fputs(kPermissionDenied, stderr);
        return false;
    }
    return true;
}

// Puts the allowed directory user and the directory groups into the account
// files and reads the user's entry back. False when that fails.
bool merge_directory_user(TryState &t, const char *name, PasswdEntry &entry) {
    if (libkebcache_merge_user(t.cache(), t.user()) != 0 || !entry.lookup(name)) {
        syslog(LOG_INFO, "Could not merge user: %s", name);
        fputs(kLoginIncorrect, stderr);
        return false;
    }
    // A kebcd that let the lookup time out would hold the user another
    // time-out for the group refresh: the groups then come from the cache.
    libkebcache_merge_groups(t.cache(),
                             t.kebcd_timed_out() ? KEBCACHE_FLAG_CACHE_ONLY : KEBCACHE_FLAG_FORCE);
    entry.lookup(name);  // the group rewrite leaves passwd alone
    if (G_login.settings.create_homedir) libkebcache_create_homedir(t.user());
    return true;
}

struct Terminal {
    std::string tty;
    std::string line;
};

Terminal this_terminal() {
    Terminal t;
    const char *name = ttyname(STDIN_FILENO);
    t.tty = name ? name : std::string("/dev/tty") + "??";
    t.line = t.tty.compare(0, 5, "/dev/") == 0 ? t.tty.substr(5) : t.tty;
    return t;
}

}  // namespace

void login_tries(const char *first_name) {
    char name[kNameSize] = {};
    bool name_given = first_name != nullptr;
    bool first_name_fits = name_given && strlen(first_name) < sizeof name;
    if (first_name_fits) memcpy(name, first_name, strlen(first_name) + 1);
    TryState t;
    PasswdEntry entry;

    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (attempt == 0 && name_given) {
            if (!first_name_fits) {
                fputs(kLoginIncorrect, stderr);
                G_login.preauthenticated = 0;
                continue;
            }
            syslog(LOG_INFO, "Not prompting for user: %s", name);
        } else {
            G_login.preauthenticated = 0;
            if (!read_name(name)) continue;
            if (name[0] == '\0') {
                --attempt;  // an empty line asks again
                continue;
            }
        }

        t.look_up(name);
        entry.clear();
        G_login.auth = 0;
        if (G_login.id) krb5_cc_destroy(G_login.context, G_login.id);
        G_login.id = nullptr;
        if (t.directory()) {
            entry.from_directory(t.user());
        } else {
            // A name that is no longer a directory user loses its old
            // merged line.
            if (t.cache()) libkebcache_unmerge_user(t.cache(), name);
            entry.lookup(name);
        }

        char password[kPasswordSize] = {};
        keb::ScopeExit wipe([&] { explicit_bzero(password, sizeof password); });
        if (!G_login.preauthenticated) {
            std::string prompt = "Password: ";
            if (G_login.settings.realm_prompt && t.directory())
                prompt = std::string("Password for ") + t.user()->upn + ": ";
            int rc = read_string(prompt.c_str(), password, sizeof password, 0);
            if (rc == kReadEndOfInput) continue;
            if (rc == kReadInterrupted) sig_handler(SIGINT);
            if (rc == kReadTooLong) {
                fputs(kLoginIncorrect, stderr);
                continue;
            }
        }

        if (!entry.get()) {
            fputs(kLoginIncorrect, stderr);
            syslog(LOG_INFO, "could not get passwd entry for user: %s", name);
            continue;
        }
        if (!G_login.preauthenticated) {
            int refused = t.directory()
                              ? keb_verify(t.user(), password, G_login.settings.no_disconnected)
                              : check_password(entry.get(), password);
            if (refused) {
                fputs(kLoginIncorrect, stderr);
                continue;
            }
        }
        if (t.directory() && !directory_user_allowed(t.user())) continue;

        Terminal term = this_terminal();
        const char *origin = G_login.remote_host ? G_login.remote_host : term.line.c_str();
        if (!login_access(entry.get(), origin)) {
            fputs(kPermissionDenied, stderr);
            if (G_login.remote_host)
                syslog(LOG_NOTICE, "%s LOGIN REFUSED FROM %s", name, G_login.remote_host);
            else
                syslog(LOG_NOTICE, "%s LOGIN REFUSED ON %s", name, term.line.c_str());
            exit(1);
        }
        if (t.directory() && !merge_directory_user(t, name, entry)) continue;

        alarm(0);
        t.reset();
        do_login(entry.get(), term.line.c_str(), term.tty.c_str());
    }
    exit(1);
}
