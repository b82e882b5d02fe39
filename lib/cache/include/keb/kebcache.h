// kebcache: the cached directory users, groups and NIS maps, the realms
// cache of domain-controller services and the misc settings (default realm,
// computer container, directory schema), each a table file of kebdb in one
// cache directory.
//
// A cache handle names the directory and the time-out of a request to kebcd;
// the table files are opened the first time a function needs them. Before a
// user, group or NIS map lookup reads its table, it asks kebcd to refresh
// what the caller wants (unless KEBCACHE_FLAG_CACHE_ONLY) and waits at most
// the handle's time-out at each step of the exchange. Whatever kebcd does,
// the lookup then answers from the table: a caller always gets the cached
// state when kebcd is not running or does not answer in time, and is told of
// the latter through *timed_out.
//
// Records are structures the caller provides and the lookups fill:
//   - keyed lookups (by name, uid, gid) fill them with copies the record owns
//     (owns = 1): release them with the record's free function;
//   - enumerations (get, get_next) lend strings from the table handle
//     (owns = 0), valid until the next call of the same enumeration or its
//     end function, which the caller calls after every get, whatever it
//     returned.
// User and group ids are the host's uid_t and gid_t. A cached record whose
// uid or gid text is not a full decimal number in range (or is 0) is never
// handed out: lookups and enumerations skip it.
//
// All functions return 0 or an errno value: ENOENT (not found, end of an
// enumeration), ESRCH (users, groups or NIS map table file does not exist
// yet: kebcd creates it), EBUSY (the table handle is inside an enumeration or
// update), EAGAIN (another process held the table's lock for longer than
// KEBDB_LOCK_WAIT_SECONDS: try again later), EIO (a damaged table file),
// EINVAL, ENOMEM, or the table's I/O error.
// A cache handle and its records belong to one thread at a time.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/types.h>

#include "keb/ipc.h"
#include "keb/kebdb.h"
#include "keb/keb_export.h"

KEB_BEGIN_DECLS

// The cache directory of a handle made without one.
#define KEBCACHE_DEFAULT_DIR "/var/state/keb/kebcd"

// Lookup flags, given to every lookup and enumeration. Without
// KEBCACHE_FLAG_CACHE_ONLY the whole flags word goes unchanged into the
// request to kebcd.
// (clang-format takes a comment continued under a #define for part of the macro)
// clang-format off
#define KEBCACHE_FLAG_REFRESH 0x1     // kebcd: an ordinary refresh
#define KEBCACHE_FLAG_FORCE 0x2       // kebcd: search the directory even
                                      // within its update interval
#define KEBCACHE_FLAG_CACHE_ONLY 0x4  // answer from the files; send nothing
// clang-format on

// The password field of every cached user's passwd line and of merged lines.
#define KEBCACHE_PASSWD_MARK "KEB"

// The cache handle. kebcd reads the table handles and the directory
// directly (it creates the users, groups and NIS map tables); others treat
// the fields as read-only.
typedef struct kebcache {
    kebdb_t *users;            // users.kdb; NULL until first opened
    kebdb_t *groups;           // groups.kdb
    kebdb_t *nismaps;          // nismaps.kdb
    kebdb_t *realms;           // realms.kdb
    kebdb_t *misc;             // misc.kdb
    kebcache_dbvals lastvals;  // values of the latest scan on any table
                               // (points into that table handle)
    char *cachedir;            // owned; KEBCACHE_DEFAULT_DIR by default
    int timeout;               // seconds per step of a request to kebcd; 0 or less:
                               // no limit
} kebcache_t;

// The request time-out (seconds per step) of the cache handles that the
// library and the system's programs make for their lookups.
#define KEBCACHE_DEFAULT_TIMEOUT 5

// Makes a cache handle on directory dir (KEBCACHE_DEFAULT_DIR when NULL)
// with the request time-out timeout_seconds. No file is touched.
// Returns 0 with *cache set (release with kebcache_deinit); EINVAL for a
// NULL cache; ENOMEM.
KEB_EXPORT int kebcache_init(kebcache_t **cache, const char *dir, int timeout_seconds);

// Closes every opened table handle (ending a scan still open) and frees the
// handle. Returns 0; EINVAL for NULL.
KEB_EXPORT int kebcache_deinit(kebcache_t *cache);

// The users table's database handle, opened now when no users-table call
// has opened it yet (kebcd's group refresh reads it directly to turn member
// distinguished names into principal names). *db stays the cache handle's.
// Returns 0; EINVAL for NULL arguments; ESRCH when users.kdb does not exist;
// the open error.
KEB_EXPORT int kebcache_users_table(kebcache_t *cache, kebdb_t **db);

// ---- Users: "users.kdb", key columns userPrincipalName and uidNumber -------

// The columns every read and write of the users table names, in this order
// (NULL-terminated).
KEB_EXPORT extern const char *const kebcache_user_attrs[];

// One cached user. The upn is lower case; the *_str fields are the stored
// decimal texts, the numbers their values.
typedef struct kebcache_userinfo {
    int owns;       // 1: the strings are the record's (keyed lookups)
    char *pw_name;  // Unix login name
    char *upn;      // user principal name, lower case
    uid_t uid;
    char *uid_str;
    gid_t gid;
    char *gid_str;
    char *gecos;
    char *home;             // unixHomeDirectory
    char *shell;            // loginShell
    char *dn;               // distinguished name
    int usn_changed;        // uSNChanged (the unsigned 32-bit directory
    char *usn_changed_str;  // value's bits); 0 when the text is no number
} kebcache_userinfo;

// `timed_out`, in every lookup below, is optional; when given it is set to 1
// when the request to kebcd ended with ETIMEDOUT (kebcd did not answer in
// time, or answered ETIMEDOUT) and to 0 otherwise. The exchange's other
// failures are not reported: the table is read in every case.

// The user whose userPrincipalName equals upn exactly (callers pass it lower
// case). Unless CACHE_ONLY, first asks kebcd to refresh that user
// (PASSWD_NAM_RQST). Fills *ui with owned copies (zeroed first).
// Returns 0; EINVAL for NULL cache, upn or ui or a upn without '@' (kebcd
// is not asked); ENOENT; ESRCH.
KEB_EXPORT int kebcache_user_get_by_upn(kebcache_t *cache, const char *upn, int flags,
                                        kebcache_userinfo *ui, int *timed_out);

// The user whose pw_name equals name exactly (a walk of the whole table).
// Unless CACHE_ONLY, first asks kebcd to refresh the whole users table.
// Owned copies. Returns 0; EINVAL; ENOENT; ESRCH.
KEB_EXPORT int kebcache_user_get_by_pwname(kebcache_t *cache, const char *name, int flags,
                                           kebcache_userinfo *ui, int *timed_out);

// The user whose uidNumber is uid ("%u"); with several, the newest record.
// Unless CACHE_ONLY, first asks kebcd to refresh the whole users table.
// Owned copies. Returns 0; EINVAL; ENOENT; ESRCH.
KEB_EXPORT int kebcache_user_get_by_uid(kebcache_t *cache, uid_t uid, int flags,
                                        kebcache_userinfo *ui, int *timed_out);

// Starts an enumeration of the users table (after asking kebcd for a refresh
// of the whole table unless CACHE_ONLY) and lends the first user in *ui.
// Returns 0; EINVAL for NULL cache or ui; ENOENT for an empty table; ESRCH.
// REQUIRES: kebcache_user_get_end after every call, whatever it returned.
// Other processes' writers to the table wait until then.
KEB_EXPORT int kebcache_user_get(kebcache_t *cache, int flags, kebcache_userinfo *ui,
                                 int *timed_out);
// Zeroes *ui and lends the next user. Returns 0; ENOENT at the end; EINVAL.
KEB_EXPORT int kebcache_user_get_next(kebcache_t *cache, kebcache_userinfo *ui);
// Ends the users enumeration. Returns 0; EINVAL for NULL.
KEB_EXPORT int kebcache_user_get_end(kebcache_t *cache);

// Stores ui as the one record of its upn (lower-cased; ui's strings are not
// changed): deletes the upn's old records and adds the new one under one
// lock of the table, so that no reader misses the user and two processes
// storing the user at once leave one record. *existed is 1 when an
// old record was deleted, else 0. NULL strings are stored as ""; a NULL
// uid_str, gid_str or usn_changed_str is stored as its number in decimal.
// Returns the add's result; EINVAL for NULL arguments or a NULL upn; ESRCH;
// the error of a delete that failed (nothing is added then).
KEB_EXPORT int kebcache_user_add(kebcache_t *cache, kebcache_userinfo *ui, int *existed);

// Deletes the user's records. Returns 0; EINVAL for NULL arguments or a upn
// without '@'; ENOENT when there was none; ESRCH.
KEB_EXPORT int kebcache_user_remove_by_upn(kebcache_t *cache, const char *upn);

// Empties the users table (the columns stay). Returns 0, also for an empty
// table; EINVAL; ESRCH.
KEB_EXPORT int kebcache_users_clear(kebcache_t *cache);

// Reserved. Always returns EINVAL.
KEB_EXPORT int kebcache_get_user_attribute(void);

// Frees the strings of a record that owns them; a lent record is left as it
// is (nothing is cleared). Returns 0, also for NULL.
KEB_EXPORT int kebcache_userinfo_free(kebcache_userinfo *ui);

// Writes "name:KEB:uid:gid:gecos:home:shell\n" to fp, name being pw_name
// when use_pw_name is nonzero, else the upn; NULL strings print as "".
// Nothing for a NULL fp or ui.
KEB_EXPORT void kebcache_userinfo_print(FILE *fp, const kebcache_userinfo *ui, int use_pw_name);

// Fills pw_name (pw_name, or the upn when use_pw_name is 0), pw_passwd
// "KEB", pw_uid, pw_gid, pw_gecos, pw_dir and pw_shell of *pw, copying the
// strings one after the other into *buf (*bufsize bytes; the other members
// of *pw are left as they are). The buffer needs the lengths of the five
// strings (name, "KEB", gecos, home, shell) plus their 5 NULs. When *bufsize
// is smaller: ENOMEM,
// unless may_grow, in which case *buf is realloc'd to exactly the size needed
// and *bufsize updated (ENOMEM when that fails; *buf then unchanged).
// Returns 0; EINVAL for NULL ui, pw, buf or bufsize.
KEB_EXPORT int kebcache_userinfo_to_passwd(const kebcache_userinfo *ui, struct passwd *pw,
                                           char **buf, size_t *bufsize, int use_pw_name,
                                           int may_grow);

// Turns a login name into a lower-case user principal name: a name holding
// '@' is copied, any other becomes name@<misc "defaultRealm">. *upn (when
// upn is not NULL) receives a malloc'd string that the caller frees.
// Returns 0; EINVAL for NULL cache or name; ENOMEM; the misc table's error
// (ENOENT when no default realm is stored).
KEB_EXPORT int libkebcache_user_to_upn(kebcache_t *cache, const char *name, char **upn);

// 1 when name is a directory user, else 0 (also for NULL arguments). A name
// that /etc/passwd holds (compared without regard to case) with a password
// field other than "KEB" is a local account: 0 without a lookup. Otherwise
// the name is turned into a upn (libkebcache_user_to_upn) and looked up with
// kebcache_user_get_by_upn and the given flags, which fills *ui (owned;
// release with kebcache_userinfo_free; ui may be NULL). *timed_out (optional)
// is 1 only when that lookup's request timed out.
KEB_EXPORT int kebcache_is_keb_user(kebcache_t *cache, const char *name, int flags,
                                    kebcache_userinfo *ui, int *timed_out);

// 1 when no /etc/passwd line with that uid has a password field other than
// "KEB" and kebcache_user_get_by_uid finds the uid (filling *ui; ui may be
// NULL); else 0. timed_out as above.
KEB_EXPORT int kebcache_is_keb_uid(kebcache_t *cache, uid_t uid, int flags, kebcache_userinfo *ui,
                                   int *timed_out);

// ---- Groups: "groups.kdb", key columns samAccountName and gidNumber -------

// "samAccountName", "gidNumber", "member", "uSNChanged".
KEB_EXPORT extern const char *const kebcache_group_attrs[];

// One cached group. name is the group name joined to its realm with '@',
// lower case; the members are user principal names.
// The member storage is always the record's own (also when enumerated):
// member_buf holds the member strings one after the other, each with its
// NUL; members points at them (member_count entries, then NULL).
// kebcd fills a record for kebcache_group_add by appending strings at
// member_cursor (member_buf_size bytes in all) and counting them in
// member_count; members may then stay NULL.
typedef struct kebcache_groupinfo {
    int owns;    // 1: name, gid_str and usn_changed_str are the
                 // record's (keyed lookups); 0: lent
    char *name;  // samAccountName: "group@realm"
    gid_t gid;
    char *gid_str;
    char **members;          // owned; NULL-terminated
    char *member_buf;        // owned
    char *member_cursor;     // next free byte of member_buf
    size_t member_buf_size;  // bytes of member_buf
    int member_count;
    int usn_changed;
    char *usn_changed_str;
} kebcache_groupinfo;

// The group name@<misc "defaultRealm">, lower-cased (the realm is appended
// also to a name holding '@'). Unless CACHE_ONLY, first asks kebcd to
// refresh the group by name (as given). Owned copies.
// Returns 0; EINVAL for NULL cache, name or gi; ENOENT; the misc table's
// error (ENOENT) when no default realm is stored; ENOMEM; ESRCH.
KEB_EXPORT int kebcache_group_get_by_name(kebcache_t *cache, const char *name, int flags,
                                          kebcache_groupinfo *gi, int *timed_out);

// The group whose gidNumber is gid; unless CACHE_ONLY, first asks kebcd to
// refresh the whole groups table. Owned copies. Returns 0; EINVAL; ENOENT;
// ESRCH.
KEB_EXPORT int kebcache_group_get_by_gid(kebcache_t *cache, gid_t gid, int flags,
                                         kebcache_groupinfo *gi, int *timed_out);

// Like kebcache_group_get_by_gid, but the request asks kebcd to refresh only
// the groups of that gid in realm ("%u@%s"). The lookup itself is by gid
// alone. EINVAL also for a NULL realm.
KEB_EXPORT int kebcache_group_get_by_gid_realm(kebcache_t *cache, gid_t gid, const char *realm,
                                               int flags, kebcache_groupinfo *gi, int *timed_out);

// With gi: zeroes it, starts an enumeration of the groups table (after
// asking kebcd for a refresh of the whole table unless CACHE_ONLY) and
// returns the first group (lent strings, owned member storage). Returns 0;
// ENOENT when empty; ESRCH; EINVAL for a NULL cache.
// REQUIRES: kebcache_group_get_end after every call with gi, whatever it
// returned.
// Without gi: only the request is sent (unless CACHE_ONLY); the result is
// kebcd's reply code, the transport error, or 0 when nothing was sent;
// timed_out is not written.
KEB_EXPORT int kebcache_group_get(kebcache_t *cache, int flags, kebcache_groupinfo *gi,
                                  int *timed_out);
// Frees the member storage of the previous group in *gi (and its strings if
// it owns them), zeroes *gi and returns the next group. Returns 0; ENOENT at
// the end; EINVAL.
KEB_EXPORT int kebcache_group_get_next(kebcache_t *cache, kebcache_groupinfo *gi);
// Ends the groups enumeration. Returns 0; EINVAL for NULL. The last record's
// member storage stays the caller's to free (kebcache_groupinfo_free).
KEB_EXPORT int kebcache_group_get_end(kebcache_t *cache);

// Reserved. Always returns EINVAL.
KEB_EXPORT int kebcache_group_get_attribute(void);

// Stores gi as the one record of its name (lower-cased; gi->name is not
// changed), under one lock of the table as kebcache_user_add: joins the
// members with newline characters into one value (a copy: the
// record's member storage is not changed), deletes the name's old records
// and adds the new one. The members are members[0..member_count-1] when
// members is set, else the first member_count strings of member_buf. A NULL
// gid_str or usn_changed_str is stored as its number in decimal.
// Returns the add's result; EINVAL for NULL arguments, a NULL name, a member
// count the storage does not hold or a member name with a newline; ENOMEM;
// ESRCH.
KEB_EXPORT int kebcache_group_add(kebcache_t *cache, kebcache_groupinfo *gi);

// Empties the groups table. Returns 0, also when it was empty; EINVAL; ESRCH.
KEB_EXPORT int kebcache_groups_clear(kebcache_t *cache);

// Frees the member storage always, and name, gid_str and usn_changed_str
// when the record owns them; then zeroes the record. Returns 0, also for
// NULL.
KEB_EXPORT int kebcache_groupinfo_free(kebcache_groupinfo *gi);

// Writes "name:KEB:gid:member,member,...\n" to fp. With strip_realm the name
// and each member are written only up to their first '@'. Nothing for a
// NULL fp or gi.
KEB_EXPORT void kebcache_groupinfo_print(FILE *fp, const kebcache_groupinfo *gi, int strip_realm);

// Fills gr_name (the name up to '@'), gr_passwd "KEB", gr_gid and gr_mem (a
// NULL-terminated array, aligned for pointers inside *buf, of the member
// names each up to '@'), copying every string into *buf (*bufsize bytes).
// When *bufsize is smaller than needed: ENOMEM, unless may_grow, in which
// case *buf is realloc'd to the size needed and *bufsize updated.
// Returns 0; EINVAL for NULL gi, gr, buf or bufsize; ENOMEM.
KEB_EXPORT int kebcache_groupinfo_to_group(const kebcache_groupinfo *gi, struct group *gr,
                                           char **buf, size_t *bufsize, int may_grow);

// ---- NIS maps: "nismaps.kdb", key column nisMapName -----------------------

// "nisMapName", "nisMapEntry", "uSNChanged".
KEB_EXPORT extern const char *const kebcache_nismap_attrs[];

typedef struct kebcache_nismapinfo {
    int owns;     // 1: the strings are the record's
    char *name;   // nisMapName
    char *entry;  // nisMapEntry
    int usn_changed;
    char *usn_changed_str;
} kebcache_nismapinfo;

// The map named name; unless CACHE_ONLY, first asks kebcd to refresh the
// NIS maps table. Owned copies. Returns 0; EINVAL for NULL cache, name or
// ni; ENOENT; ESRCH.
KEB_EXPORT int kebcache_nismap_get_by_name(kebcache_t *cache, const char *name, int flags,
                                           kebcache_nismapinfo *ni, int *timed_out);
// Enumeration of all maps with lent strings, as for users.
// REQUIRES: kebcache_nismap_get_end after every kebcache_nismap_get.
KEB_EXPORT int kebcache_nismap_get(kebcache_t *cache, int flags, kebcache_nismapinfo *ni,
                                   int *timed_out);
KEB_EXPORT int kebcache_nismap_get_next(kebcache_t *cache, kebcache_nismapinfo *ni);
KEB_EXPORT int kebcache_nismap_get_end(kebcache_t *cache);
// Replaces the records of ni->name by {name, entry, uSNChanged text}, under
// one lock of the table.
// Returns the add's result; EINVAL for NULL arguments or name; ESRCH.
KEB_EXPORT int kebcache_nismap_add(kebcache_t *cache, const kebcache_nismapinfo *ni);
// Deletes the map's records. Returns 0; ENOENT when none; EINVAL; ESRCH.
KEB_EXPORT int kebcache_nismap_remove_by_name(kebcache_t *cache, const char *name);
// Frees the strings when owned and clears owns. Returns 0, also for NULL.
KEB_EXPORT int kebcache_nismapinfo_free(kebcache_nismapinfo *ni);

// ---- Realms cache: "realms.kdb", key column realmName ----------------------
// Realms and misc tables are created (with the cache directory) on first
// use and never involve kebcd.

// "realmName", "service", "hostname", "port", "protocol".
KEB_EXPORT extern const char *const kebcache_realm_attrs[];

// One service of one domain controller of a realm.
typedef struct kebcache_realminfo {
    int owns;     // 1: the strings are the record's
    char *realm;  // realmName
    char *service;
    char *hostname;
    char *protocol;
    int port;
    char *port_str;
} kebcache_realminfo;

// Zeroes *ri, starts an enumeration of every realm record and lends the
// first. Returns 0; ENOENT when empty; EINVAL for NULL arguments.
// REQUIRES: kebcache_realminfo_get_end after every call.
KEB_EXPORT int kebcache_realminfo_get(kebcache_t *cache, kebcache_realminfo *ri);
KEB_EXPORT int kebcache_realminfo_get_next(kebcache_t *cache, kebcache_realminfo *ri);
KEB_EXPORT int kebcache_realminfo_get_end(kebcache_t *cache);
// Appends one record {realm, service, hostname, port text, protocol}: the
// port text is port_str, or port in decimal when port_str is NULL. Existing
// records stay. Returns the add's result; EINVAL for NULL arguments or realm.
KEB_EXPORT int kebcache_realminfo_add(kebcache_t *cache, const kebcache_realminfo *ri);
// Replaces every record of realm (realmName equal to it exactly) by the
// records of the NULL-terminated array, under one lock of the table: two
// refreshes of one realm at once leave one set of its records, and a reader
// never sees the realm without servers. Returns 0; EINVAL for NULL
// arguments or a record without realm; ENOMEM; the table's error.
KEB_EXPORT int kebcache_realminfo_replace(kebcache_t *cache, const char *realm,
                                          const kebcache_realminfo *const *records);
// Deletes every record of realm, or every record for NULL. Returns 0, also
// when nothing was there; EINVAL for a NULL cache.
KEB_EXPORT int kebcache_realminfo_clear(kebcache_t *cache, const char *realm);
// Frees the strings when owned. Returns 0; EINVAL for NULL.
KEB_EXPORT int kebcache_realminfo_free(kebcache_realminfo *ri);

// ---- Misc settings: "misc.kdb", key column parameter ------------------------

// "parameter", "value".
KEB_EXPORT extern const char *const kebcache_misc_attrs[];

// Parameter names the system stores.
#define KEBCACHE_MISC_DEFAULT_REALM "defaultRealm"
#define KEBCACHE_MISC_COMPUTER_CONTAINER "computerContainer"
#define KEBCACHE_MISC_UID_ATTR "uidNumberLDAPDisplayName"
#define KEBCACHE_MISC_GID_ATTR "gidNumberLDAPDisplayName"
#define KEBCACHE_MISC_GECOS_ATTR "gecosLDAPDisplayName"
#define KEBCACHE_MISC_HOME_ATTR "unixHomeDirectoryLDAPDisplayName"
#define KEBCACHE_MISC_SHELL_ATTR "loginShellLDAPDisplayName"
#define KEBCACHE_MISC_USE_GC "useGlobalCatalog"

// *value = a malloc'd copy of the parameter's value (the caller frees it).
// Returns 0; ENOENT when absent; EINVAL for NULL arguments; ENOMEM.
KEB_EXPORT int kebcache_miscinfo_get(kebcache_t *cache, const char *name, char **value);
// Replaces the parameter's records by {name, value}, under one lock of the
// table. Returns the add's
// result; EINVAL for NULL arguments.
KEB_EXPORT int kebcache_miscinfo_set(kebcache_t *cache, const char *name, const char *value);
// Empties the misc table. Returns 0; EINVAL.
KEB_EXPORT int kebcache_miscinfo_clear(kebcache_t *cache);

// ---- Directory schema (kept in the misc table) -----------------------------

// The directory attribute names that hold uid, gid, gecos, home directory
// and login shell, and whether searches go to the global catalog.
typedef struct kebcache_schemainfo {
    char *uid_attr;    // default "uidNumber"
    char *gid_attr;    // default "gidNumber"
    char *gecos_attr;  // default "gecos"
    char *home_attr;   // default "unixHomeDirectory"
    char *shell_attr;  // default "loginShell"
    int use_gc;        // 1 when "useGlobalCatalog" is "true"
} kebcache_schemainfo;

// Zeroes *si and reads the schema; each name that is not stored gets its
// default, use_gc is 0 unless stored as "true". The five strings are owned
// (kebcache_schemainfo_free). Returns 0; EINVAL for NULL arguments; ENOMEM
// (nothing left allocated).
KEB_EXPORT int kebcache_schemainfo_get(kebcache_t *cache, kebcache_schemainfo *si);
// Stores the five names and then "useGlobalCatalog" ("true"/"false"); stops
// at and returns the first error. EINVAL for NULL arguments or names.
KEB_EXPORT int kebcache_schemainfo_set(kebcache_t *cache, const kebcache_schemainfo *si);
// Frees the five strings and zeroes the record. Returns 0, also for NULL.
KEB_EXPORT int kebcache_schemainfo_free(kebcache_schemainfo *si);

// ---- Offline passwords, host access, uid conflicts, home directories -------
//
// Decisions about a directory user that login makes without the directory.
// The check_ functions return 0 when the check passes and 1 when it fails.

// Offline password cache: KEBCACHE_AUTHCACHE_DIR (mode 0700) holding
// authcache.kdb (mode 0600), key column userPrincipalName. Its "sha1hash"
// column holds a salted crypt(3) verifier of the password last verified
// online, never the password or a plain digest of it.
#define KEBCACHE_AUTHCACHE_DIR "/var/state/keb/authcache"
// Seconds a stored verifier stays valid (30 days).
#define KEBCACHE_AUTHCACHE_VALID 2592000
// The host access lists.
#define KEBCACHE_USERS_ALLOW "/etc/opt/keb/users.allow"
#define KEBCACHE_USERS_DENY "/etc/opt/keb/users.deny"
// Uids below this never conflict (system accounts are local by design).
#define KEBCACHE_FIRST_CONFLICT_UID 1000

// 0 when the offline cache holds a verifier for ui->upn that matches
// password and was stored at most KEBCACHE_AUTHCACHE_VALID seconds ago;
// else 1 with errno ENOENT (NULL ui), EPERM (effective uid not 0), ESRCH
// (no authcache.kdb) or the open error. A wrong or expired password gives 1.
KEB_EXPORT int libkebcache_check_password(const kebcache_userinfo *ui, const char *password);

// Replaces ui->upn's verifier by one of password made now; a NULL password
// only removes it. The first store creates KEBCACHE_AUTHCACHE_DIR (0700) and
// authcache.kdb (0600). Returns 0; EINVAL for a NULL ui; 1 when the effective
// uid is not 0 (nothing touched); else the error of creating, opening or
// adding (errno set too).
KEB_EXPORT int libkebcache_store_password(const kebcache_userinfo *ui, const char *password);

// Empties authcache.kdb (a missing file is success). Returns 0; EPERM when
// the effective uid is not 0 (nothing happens); else the error.
KEB_EXPORT int libkebcache_clear_passwords(void);

// 0 when users.allow / users.deny admit ui, else 1. Lines: "@realm",
// a user principal name, or a group name (looked up in the cache only).
// A missing list counts as empty; a list that exists but cannot be read,
// or a cache that cannot be opened, refuses.
KEB_EXPORT int libkebcache_check_host_access(const kebcache_userinfo *ui);

// 1 when ui's uid conflicts: its uid text is not a valid non-zero number,
// or the uid is KEBCACHE_FIRST_CONFLICT_UID or more and another cached user
// (another upn) or a local account of another name has it. Else 0.
KEB_EXPORT int libkebcache_check_uid_conflict(const kebcache_userinfo *ui);

// Creates ui's missing home directory from /etc/skel, owned by the user,
// mode 0700; links in the skeleton are copied as links, never followed.
// Returns 0 when created; 1 when it cannot be created (also for a home that
// is not absolute or holds a ".." component); EIO when copying the skeleton
// failed; EEXIST when the home exists or its status cannot be read.
KEB_EXPORT int libkebcache_create_homedir(const kebcache_userinfo *ui);

// ---- Merge into the system account files -----------------------------------
//
// Directory users and groups are written into /etc/passwd and /etc/group as
// lines whose password field is KEBCACHE_PASSWD_MARK; all other lines are
// kept byte for byte. Each rewrite holds the system's account-file lock,
// writes a temporary file beside the target (the target's owner, group and
// mode), syncs it and renames it over the target: on any error the target
// is untouched and the temporary file removed. A record with ':' or a
// newline in a field (or ',' in a group name or member, or a name that is
// empty or begins with '+' or '-') is skipped and logged, never written.
// All return 0 or an error code.

// Rewrites /etc/passwd with one marked line per cached user (enumerated
// with flags 0x1: kebcd is asked for a refresh first) in place of the old
// marked lines. A user whose name is an unmarked local account is skipped.
// EINVAL for a NULL cache; ESRCH without a users table; other errors leave
// the file unchanged.
KEB_EXPORT int libkebcache_merge_users(kebcache_t *cache);

// Replaces the first marked line of ui->pw_name in /etc/passwd with ui's
// line, or appends it. EEXIST when /etc/passwd holds an unmarked (local)
// account of that name; EINVAL for NULL arguments, a uid or gid of 0 or
// (id_t)-1, or a record that cannot be written safely (a name with ':',
// a control character, white space at either end, or a leading '+', '-' or
// '#'; a field with ':' or a newline).
KEB_EXPORT int libkebcache_merge_user(kebcache_t *cache, const kebcache_userinfo *ui);

// Removes the lines of directory user name (all directory users for NULL)
// from /etc/passwd and /etc/shadow; each file is replaced only when a line
// was removed from it. EINVAL for a NULL cache; the open error of a missing
// /etc/shadow (nothing changed).
KEB_EXPORT int libkebcache_unmerge_user(kebcache_t *cache, const char *name);

// Rewrites /etc/group with one marked line per cached group (enumerated with
// flags) in place of the old marked lines, realms cut from names and members.
KEB_EXPORT int libkebcache_merge_groups(kebcache_t *cache, int flags);

// Removes every marked line from /etc/group; the file is replaced only when
// a line was removed.
KEB_EXPORT int libkebcache_unmerge_groups(kebcache_t *cache);

KEB_END_DECLS
