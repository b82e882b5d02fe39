// The worker's state and the refreshes it runs, shared by worker.cpp, the
// request serving and the refresh files (and their tests).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keb/ipc.h"
#include "keb/keb.h"
#include "keb/kebcache.h"

// The cache handle and the daemon's library context (NULL while
// disconnected).
extern kebcache_t *G_kebcache;
extern keb_ctx_t *G_keb;
extern int G_kebcd_disconnect_count;
extern ipc_t G_ipc_serversocket;
extern kebcache_schemainfo G_schema_info;

// The realm of the worker's context: the users' and groups' own realm.
// Set when the context is made; tests of a context without identity set it.
extern std::string G_kebcd_realm;

// Flag bit of a request that asks for a search within the blackout.
inline constexpr int KEBCD_FORCE = 0x2;
// The request socket and how long one request may take to arrive and its
// reply to leave: a local user who connects and sends nothing must not
// hold the daemon for longer.
inline constexpr int KEBCD_RQST_TIMEOUT_SEC = 2;
inline constexpr int KEBCD_RPLY_TIMEOUT_SEC = 2;
// The serving loop wakes at least this often (and tries to connect again).
inline constexpr int KEBCD_LOOP_WAIT_SEC = 60;
// Each directory result is awaited at most this long.
inline constexpr int KEBCD_DIRECTORY_TIMEOUT_SEC = 30;
// Ticket lifetime asked for the computer account.
inline constexpr int KEBCD_TICKET_LIFETIME = 43200;
inline constexpr const char *KEBCD_HOST_KEYTAB = "/etc/opt/keb/host.keytab";

// ---- refresh state (refresh_state.cpp)

// The blackout and the uSNChanged watermark of one table. The blackout runs
// on the monotonic clock: the supervisor steps the system clock.
struct RefreshState {
    int64_t next_hit_ms = 0;  // end of the blackout; 0: none
    uint64_t watermark = 0;   // one more than the highest uSNChanged seen

    // The blackout rule: 0 while in blackout and not forced; else the
    // blackout starts again (update interval) and 1.
    int is_time_to_hit(int force);
    // A stored or cached uSNChanged at or above the watermark raises it to
    // one more, so that it stays one more than the highest value seen and
    // the next search does not fetch that object again. By-name records
    // (uSNChanged 0) never move it.
    void raise(uint64_t usn) {
        if (usn != 0 && usn >= watermark) watermark = usn == UINT64_MAX ? usn : usn + 1;
    }
    void reset() {
        next_hit_ms = 0;
        watermark = 0;
    }
};
extern RefreshState G_passwd_state;
extern RefreshState G_group_state;
extern RefreshState G_nismap_state;

// uSNChanged is counted by each domain controller for itself. Called with
// every whole-table search that opened: when the search went to another
// server than the one the watermarks were counted on, every watermark is
// reset and true is returned if `used` (the watermark the search's filter
// carried) was not 0: the caller then searches again in full.
bool usn_server_moved(keb_attrs_t *attrs, uint64_t used);
// Forgets the server (the watermarks are then counted anew).
void usn_server_forget();

// A directory uSNChanged text as its 64-bit value; false when it is not one.
bool parse_usn(const char *text, uint64_t &usn);
// True when a value the account files will hold is safe: no ':' nor newline
// (and for group names and members no ',' either).
bool safe_field(const char *value, bool group_field = false);

// SIGTERM stays blocked while the worker works and is taken only inside the
// wait of its loop; refreshes ask this between records and stop storing.
bool kebcd_stop_requested();

// The context's search options as kebcd set them last; kept here because
// the library has no getter, so that a nested search can put back what the
// search around it set.
struct SearchOptions {
    std::string realm, base, scope;  // "" = not set
};
SearchOptions current_search_options();
int apply_search_options(const SearchOptions &o);
// With the context gone: nothing is set any more.
void forget_search_options();

// First value of attr in the current entry; ENOENT (absent or no value).
int first_value(keb_attrs_t *attrs, const char *attr, std::string &out);

// ---- the users (user_refresh.cpp)

int passwd_update(int flags);
int passwd_name_update(int flags, const char *upn);
void passwd_reset();
int passwd_is_time_to_hit_ldap(int force);

// ---- the groups (group_refresh.cpp)

int group_update(int flags);
int group_name_update(int flags, const char *name);
int group_gid_realm_update(int flags, const char *text);
void group_reset();
int group_is_time_to_hit_ldap(int force);

// Counters of the latest group refresh (benchmarks, tests).
struct GroupRefreshCounters {
    int searches = 0;     // directory searches opened
    int table_reads = 0;  // users-table records read for the member map
};
extern GroupRefreshCounters G_group_counters;

// ---- NIS maps and realms (nismap_refresh.cpp, realms_refresh.cpp)

int nismap_update(int flags);
void nismap_reset();
int nismap_is_time_to_hit_ldap(int force);
int is_time_to_sync();
void realms_cache(kebcache_t *cache);
// The realms schedule (monotonic ms; 0 at start).
extern int64_t G_realms_next_sync_ms;
// The NIS map container, read once per process.
extern std::string G_nismap_search_container;

// ---- the worker (worker.cpp) and serving (request_serving.cpp)

int kebattrs_init(const char *principal, char **errmsg);
int kebattrs_init_opts();
int kebattrs_deinit(int final);
int kebattrs_is_initialized();
int schema_init(kebcache_t *cache);
void schema_deinit();
// The attribute lists asked for users and groups (NULL-terminated).
const char **schema_user_attrs(bool with_usn);
const char **schema_group_attrs(bool with_usn);

// Drops root for the run-as user. 0 when the worker may go on (dropped, or
// root kept on purpose for an empty name); else a failure was logged at
// level 2 and the worker must end.
int drop_privileges(const char *user);

int rqstrply_init();
int rqstrply_deinit();
// Serves exactly one connection of the listener; the refresh's result (0
// when none ran).
int rqstrply_handle_fds();
// Dispatches one parsed request; status != 0 means: close without reply.
int rqstrply_process_ipc_rqst(ipc_buffer_t *buffer, uid_t peer_uid, int *status);
// The request socket path (tests point it elsewhere).
extern std::string G_ipc_socket_path;

// Resets the three tables' refresh state (worker start and SIGHUP).
void reset_refresh_state();
