// kebtool flush: empties the local caches, stopping kebcd around the change
// and, unless -r, having it load the users and groups again and merging
// them into the account files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache_commands.h"
#include "commands.h"
#include "keb/kebkrb5.h"
#include "keb/kebutil.h"
#include "keb_internal/owners.h"
#include "list.h"

namespace {

int dont_rebuild = 0;

struct getargs flush_args[] = {
    {nullptr, 'r', getargs::arg_flag, &dont_rebuild, " Don't reload the caches after flushing them",
     nullptr},
};
constexpr int flush_arg_count = 1;

constexpr const char *kStateRoot = "/var/state/keb";

void progress(int quiet, const char *text) {
    if (quiet) return;
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void result_line(int quiet, int rc) {
    if (quiet) return;
    if (rc == 0)
        std::fputs("OK\n", stdout);
    else
        std::printf("FAIL, error = %s\n", std::strerror(rc));
    std::fflush(stdout);
}

// Empties one table and, when it held records, takes its users or groups
// out of the account files. A missing table counts as empty.
int flushTable(keb_ctx_t *ctx, int quiet, const char *text, int (*clear)(kebcache_t *),
               int (*unmerge)(keb_ctx_t *, kebcache_t *)) {
    progress(quiet, text);
    kebtool::Cache cache;
    int rc = cache.open(KEBTOOL_CACHE_TIMEOUT);
    if (rc == 0) {
        rc = clear(cache.get());
        if (rc == 0)
            unmerge(ctx, cache.get());
        else if (rc == ENOENT || rc == ESRCH)
            rc = 0;
    }
    result_line(quiet, rc);
    return rc;
}

int flushUsers(keb_ctx_t *ctx, int quiet) {
    return flushTable(ctx, quiet, "Flushing users cache.....", kebcache_users_clear,
                      kebtool_doUnmergeUsers);
}

int flushGroups(keb_ctx_t *ctx, int quiet) {
    return flushTable(ctx, quiet, "Flushing groups cache.....", kebcache_groups_clear,
                      kebtool_doUnmergeGroups);
}

int flushAccounts(keb_ctx_t *ctx, int quiet) {
    progress(quiet, "Flushing accounts cache.....");
    int rc = flushUsers(ctx, 1);
    if (rc == 0) rc = flushGroups(ctx, 1);
    result_line(quiet, rc);
    return rc;
}

int flushAuth(int quiet) {
    progress(quiet, "Flushing auth cache.....");
    int rc = libkebcache_clear_passwords();
    if (!quiet) {
        if (rc == 0)
            std::fputs("OK\n", stdout);
        else
            std::fprintf(stderr, "FAIL, error = %s.\n", std::strerror(rc));
    }
    return rc;
}

// The files behind a keytab name as the Kerberos library resolves it: a
// plain path, FILE:path, or an ANY: list of those (other types hold no file
// of ours).
std::vector<std::string> keytab_files(const std::string &name) {
    std::vector<std::string> files;
    std::string rest = name.rfind("ANY:", 0) == 0 ? name.substr(4) : name;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t comma = rest.find(',', start);
        std::string item =
            rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.rfind("FILE:", 0) == 0) item.erase(0, 5);
        if (!item.empty() && item[0] == '/') files.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return files;
}

// Removes every entry of one keytab file, then overwrites the file with
// zeros and removes it. A symbolic link in its place is never followed.
int clearKeytabFile(keb_ctx_t *kctx, const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : libkeb_error_internal(kctx, errno);
    if (!S_ISREG(st.st_mode))
        return libkeb_error_internal(kctx, S_ISLNK(st.st_mode) ? ELOOP : EINVAL);

    krb5_context k = libkeb_ctx_krb5_context(kctx);
    krb5_keytab kt = nullptr;
    std::string ktname = "FILE:" + path;
    krb5_error_code kret = krb5_kt_resolve(k, ktname.c_str(), &kt);
    if (kret != 0) return libkeb_error_from_krb5_error(kctx, kret);
    // Entries are collected first and removed afterwards: removing takes the
    // file's write lock, which a running walk of the same file would block.
    std::vector<krb5_keytab_entry> entries;
    krb5_kt_cursor cursor;
    kret = krb5_kt_start_seq_get(k, kt, &cursor);
    if (kret != 0) {
        krb5_kt_close(k, kt);
        return libkeb_error_from_krb5_error(kctx, kret);
    }
    krb5_keytab_entry entry;
    while (krb5_kt_next_entry(k, kt, &entry, &cursor) == 0) entries.push_back(entry);
    krb5_kt_end_seq_get(k, kt, &cursor);
    for (krb5_keytab_entry &e : entries) {
        krb5_kt_remove_entry(k, kt, &e);
        krb5_kt_free_entry(k, &e);
    }
    krb5_kt_close(k, kt);

    keb::UniqueFd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return libkeb_error_internal(kctx, errno);
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return libkeb_error_internal(kctx, EINVAL);
    int rc = libkeb_scrub_file(fd.get());
    if (rc != 0) return libkeb_error_internal(kctx, rc);
    if (unlink(path.c_str()) != 0) return libkeb_error_internal(kctx, errno);
    return 0;
}

int flushKeytab(int quiet) {
    progress(quiet, "Flushing keytab cache.....");
    keb::KebCtxPtr owned;
    int rc = libkeb_alloc(owned.out(), "host/", 0, 0);
    if (rc != 0) {
        result_line(quiet, rc);
        return rc;
    }
    keb_ctx_t *kctx = owned.get();
    char name[256];
    krb5_error_code kret =
        keb_krb5_kt_default_name(libkeb_ctx_krb5_context(kctx), name, sizeof name);
    if (kret != 0) {
        rc = libkeb_error_from_krb5_error(kctx, kret);
    } else {
        for (const std::string &file : keytab_files(name))
            if (int r = clearKeytabFile(kctx, file); r != 0 && rc == 0) rc = r;
    }
    int running = 0;
    daemon_is_running(KEBTOOL_DAEMON_NAME, &running);
    if (running) daemon_control(KEBTOOL_DAEMON_NAME, "stop", !quiet);
    if (!quiet) {
        if (rc == 0)
            std::fputs("OK\n", stdout);
        else
            std::printf("FAIL, error = %s.\n", keb_error_string(kctx));
        std::fflush(stdout);
    }
    return rc;
}

int reload(keb_ctx_t *ctx, kebcache_t *cache, int quiet, const char *text,
           int (*list)(keb_ctx_t *, int, int), int (*merge)(keb_ctx_t *, kebcache_t *)) {
    progress(quiet, text);
    sleep(1);  // kebcd has just been started
    int rc = list(ctx, 1, KEBTOOL_LIST_FORCE);
    if (rc == 0) {
        if (!quiet) std::fputs("OK\n", stdout);
        if (cache) merge(ctx, cache);
    } else if (!quiet) {
        std::printf("FAIL, error = %s\n", std::strerror(rc));
    }
    std::fflush(stdout);
    return rc;
}

int reloadUsers(keb_ctx_t *ctx, kebcache_t *cache, int quiet) {
    return reload(ctx, cache, quiet, "Rebuilding Users Cache....", kebtool_listUsersIPC,
                  kebtool_doMergeUsers);
}

int reloadGroups(keb_ctx_t *ctx, kebcache_t *cache, int quiet) {
    return reload(ctx, cache, quiet, "Rebuilding Groups Cache....", kebtool_listGroupsIPC,
                  kebtool_doMergeGroups);
}

// kebcd is stopped around a change to its tables and started again after
// it, also when the change failed; a failed start is the flush's failure.
class DaemonPause {
public:
    explicit DaemonPause(int quiet) : quiet_(quiet) {
        daemon_is_running(KEBTOOL_DAEMON_NAME, &running_);
    }
    bool running() const { return running_; }
    void stop() {
        if (running_) daemon_control(KEBTOOL_DAEMON_NAME, "stop", !quiet_);
    }
    // 0, or the start's failure (reported unless quiet).
    int start() {
        if (!running_) return 0;
        int rc = daemon_control(KEBTOOL_DAEMON_NAME, "start", !quiet_);
        if (rc != 0 && !quiet_)
            std::fprintf(stderr, "Could not start kebcd again, error = %s.\n", std::strerror(rc));
        return rc;
    }

private:
    int quiet_;
    int running_ = 0;
};

}  // namespace

struct getargs *flushArgs(int *count, const char **usage_tail) {
    *count = flush_arg_count;
    *usage_tail = "[accounts | auth | keytab | users | groups | statedir]";
    return flush_args;
}

int doFlush(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int optidx = -1;
    if (argc > 0 && getarg(flush_args, flush_arg_count, argc, argv, &optidx) != 0)
        usageCommand("flush", 1);
    if (argc == 0) optidx = 0;
    if (argc - optidx > 1) usageCommand("flush", 1);
    std::string word = argc - optidx == 1 ? argv[optidx] : "";
    static const char *const known[] = {"",       "accounts", "users",  "groups", "auth",
                                        "keytab", "statedir", "realms", "misc"};
    bool ok = false;
    for (const char *k : known) ok = ok || word == k;
    if (!ok) usageCommand("flush", 1);

    kebtool::Cache cache;
    cache.open(KEBTOOL_CACHE_TIMEOUT);  // the steps that need it fail without it
    DaemonPause daemon(quiet);
    int rc = 0;

    if (word == "realms" || word == "misc") {
        rc = !cache.get()       ? ENOMEM
             : word == "realms" ? kebcache_realminfo_clear(cache.get(), nullptr)
                                : kebcache_miscinfo_clear(cache.get());
        if (rc != 0 && !quiet)
            std::fprintf(stderr, "Could not flush %s cache, err = %s\n", word.c_str(),
                         std::strerror(rc));
        return rc;
    }
    if (word == "auth") return flushAuth(quiet);

    daemon.stop();
    bool reload_users = false, reload_groups = false;
    if (word.empty()) {
        int accounts = flushAccounts(ctx, quiet);
        int auth = flushAuth(quiet);
        rc = (accounts || auth) ? 1 : 0;
        reload_users = reload_groups = true;  // also after a failed flush
    } else if (word == "accounts") {
        rc = flushAccounts(ctx, quiet);
        reload_users = reload_groups = rc == 0;
    } else if (word == "users") {
        rc = flushUsers(ctx, quiet);
        reload_users = rc == 0;
    } else if (word == "groups") {
        rc = flushGroups(ctx, quiet);
        reload_groups = rc == 0;
    } else if (word == "keytab") {
        rc = flushKeytab(quiet);
    } else if (word == "statedir") {
        // Walked by descriptor: a link planted by the daemon user leads
        // nowhere outside the state directory.
        rc = libkeb_file_clear_directory(kStateRoot, 0);
    }
    if (daemon.start() != 0 && rc == 0) rc = 1;
    if (daemon.running() && !dont_rebuild) {
        if (reload_users && reloadUsers(ctx, cache.get(), quiet) != 0) rc = 1;
        if (reload_groups && reloadGroups(ctx, cache.get(), quiet) != 0) rc = 1;
    }
    return rc;
}

int kebtool_flush_for_realm_change(keb_ctx_t *ctx, int quiet) {
    char r[] = "-r";
    char *words[] = {r, nullptr};
    return doFlush(ctx, 1, words, quiet);
}
