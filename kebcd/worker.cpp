// The worker: the kebcd process that serves cache requests. It drops root,
// opens the cache, reads the schema, holds the computer account's library
// context and, while that context and the request socket exist (connected),
// answers one request at a time; otherwise (disconnected) clients answer
// from the cache and the worker tries again every minute.
//
// SIGTERM and SIGHUP are blocked while the worker works and taken only in
// the wait of its loop, so that the shut-down never cuts a record in half:
// a refresh that sees SIGTERM pending stops between records and returns to
// the wait, where the signal is delivered.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kebcd.h"
#include "keb/log.h"
#include "keb_internal/owners.h"
#include "worker.h"

kebcache_t *G_kebcache = nullptr;
keb_ctx_t *G_keb = nullptr;
int G_kebcd_disconnect_count = 0;
kebcache_schemainfo G_schema_info{};
std::string G_kebcd_realm;

namespace {

std::vector<const char *> g_user_attrs, g_user_attrs_no_usn;
std::vector<const char *> g_group_attrs, g_group_attrs_no_usn;

bool broken_connection(int rc) {
    return rc == EIO || rc == EACCES || rc == EPIPE || rc == ETIMEDOUT;
}

[[noreturn]] void leave(int status) {
    rqstrply_deinit();
    kebattrs_deinit(1);
    schema_deinit();
    if (G_kebcache) kebcache_deinit(G_kebcache);
    G_kebcache = nullptr;
    std::exit(status);
}

[[noreturn]] void worker_run(const char *user) {
    // Taken only inside the wait below (see the file comment).
    sigset_t blocked, wait_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGHUP);

    if (drop_privileges(user) != 0) std::exit(1);
    if (kebcache_init(&G_kebcache, nullptr, 0) != 0) {
        keb_log(2, "Unable to initialize kebcache context -- Exiting");
        std::exit(0);
    }
    if (schema_init(G_kebcache) != 0) {
        keb_log(2, "Unable to initialize schema information -- Exiting");
        leave(0);
    }
    reset_refresh_state();

    bool first_pass = true, connected = false;
    while (!G_sigterm) {
        if (!G_keb) {
            char *errmsg_raw = nullptr;
            int rc = kebattrs_init(G_kebcd_cmdline.principal, &errmsg_raw);
            keb::UniqueMalloc<char> errmsg(errmsg_raw);
            if (rc != 0 && first_pass)
                keb_log(7, "no context for %s: %s", G_kebcd_cmdline.principal,
                        errmsg ? errmsg.get() : strerror(rc));
            if (rc != 0) {
                if (first_pass) {
                    keb_log(
                        1,
                        "Make sure network is connected and that this machine is properly joined.");
                    keb_log(5, "entering disconnected state.");
                }
                rqstrply_deinit();
                connected = false;
                realms_cache(G_kebcache);
            } else {
                realms_cache(G_kebcache);
                kebattrs_init_opts();
                if (rqstrply_init() != 0) {
                    if (first_pass)
                        keb_log(
                            1,
                            "Could not bind to the IPC server socket. Make sure no other instances of kebcd are running");
                    kebattrs_deinit(0);
                } else if (!connected) {
                    keb_log(5, "entering connected state.");
                    connected = true;
                }
            }
        }
        first_pass = false;

        struct pollfd p = {G_ipc_serversocket.fd, POLLIN, 0};
        struct timespec wait = {KEBCD_LOOP_WAIT_SEC, 0};
        int r = ppoll(&p, p.fd >= 0 ? 1 : 0, &wait, &wait_mask);
        if (r < 0) {
            if (errno != EINTR) {
                keb_log(2, "select failed for ipc handler, errno = %d, exiting", errno);
                break;
            }
            if (G_sighup) {
                keb_log(6, "got SIGHUP, reloading...");
                reset_refresh_state();
                G_sighup = 0;
            }
            continue;
        }
        if (r > 0 && (p.revents & POLLIN)) {
            int rc = rqstrply_handle_fds();
            if (broken_connection(rc)) {
                keb_log(5, "entering disconnected state.");
                rqstrply_deinit();
                kebattrs_deinit(0);
                connected = false;
            }
        }
    }
    if (G_sigterm) keb_log(6, "got SIGTERM, shutting down...");
    shutdown_ipc_handler();
}

}  // namespace

pid_t fork_ipc_handler_process(int do_fork, const char *user) {
    G_ipc_handler = 0;
    if (do_fork) {
        pid_t pid = fork();
        if (pid != 0) return pid;  // the supervisor, or -1
    }
    G_ipc_handler = 1;
    // Only a forked worker gives up root (-d keeps it).
    worker_run(do_fork ? user : "");
}

void shutdown_ipc_handler() {
    rqstrply_deinit();
    schema_deinit();
    if (G_kebcache) kebcache_deinit(G_kebcache);
    G_kebcache = nullptr;
    kebattrs_deinit(1);
    keb_log(6, "kebcd ipc handler exiting");
    keb_log_deinit();
    _exit(0);
}

int kebattrs_init(const char *principal, char **errmsg) {
    if (G_keb) return 0;
    unsigned flags = KEB_FLAG_REINIT_CREDS;
    if (G_kebcd_disconnect_count <= 1) flags |= KEB_FLAG_KEEP_MCACHE_NAME;
    int rc = keb_init(&G_keb, principal, nullptr, KEBCD_TICKET_LIFETIME, flags, errmsg);
    if (rc != 0) {
        G_keb = nullptr;
        return rc;
    }
    if (G_kebcd_disconnect_count > 1) G_kebcd_disconnect_count = 0;
    struct timeval tv = {KEBCD_DIRECTORY_TIMEOUT_SEC, 0};
    keb_attrs_blocking_timeout(G_keb, &tv);
    const char *realm = libkeb_ctx_realm(G_keb);
    G_kebcd_realm = realm ? realm : "";
    return 0;
}

int kebattrs_init_opts() {
    if (G_schema_info.use_gc) keb_opt_set(G_keb, KEB_OPTION_LDAP_SERVER_PORT, "3268");
    return 0;
}

int kebattrs_deinit(int final) {
    if (!G_keb) return 0;
    if (final) G_kebcd_disconnect_count = 2;
    const int destroy = G_kebcd_disconnect_count >= 1;
    ++G_kebcd_disconnect_count;
    int rc = keb_deinit(G_keb, destroy);
    G_keb = nullptr;
    forget_search_options();
    return rc;
}

int kebattrs_is_initialized() { return G_keb != nullptr; }

int schema_init(kebcache_t *cache) {
    if (!cache) return EINVAL;
    schema_deinit();
    if (int rc = kebcache_schemainfo_get(cache, &G_schema_info)) return rc;
    const kebcache_schemainfo &s = G_schema_info;
    g_user_attrs = {s.uid_attr,          s.gid_attr,   s.gecos_attr,
                    s.home_attr,         s.shell_attr, "userPrincipalName",
                    "distinguishedName", "uSNChanged", nullptr};
    g_user_attrs_no_usn = g_user_attrs;
    g_user_attrs_no_usn[7] = nullptr;
    // distinguishedName: the further parts of a long member list are read
    // from the group's own object.
    g_group_attrs = {"samAccountName",    s.gid_attr,   "member;range=0-*",
                     "distinguishedName", "uSNChanged", nullptr};
    g_group_attrs_no_usn = g_group_attrs;
    g_group_attrs_no_usn[4] = nullptr;
    return 0;
}

void schema_deinit() {
    g_user_attrs.clear();
    g_user_attrs_no_usn.clear();
    g_group_attrs.clear();
    g_group_attrs_no_usn.clear();
    kebcache_schemainfo_free(&G_schema_info);
}

const char **schema_user_attrs(bool with_usn) {
    return const_cast<const char **>((with_usn ? g_user_attrs : g_user_attrs_no_usn).data());
}

const char **schema_group_attrs(bool with_usn) {
    return const_cast<const char **>((with_usn ? g_group_attrs : g_group_attrs_no_usn).data());
}
