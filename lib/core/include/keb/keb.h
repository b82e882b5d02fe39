// libkeb's public interface: the library context, its options and errors,
// name and realm conversions, and ticket acquisition and verification.
//
// Conventions of every function below:
//   - Results are 0 on success or a library code: the platform's errno values
//     (ENOENT, EIO, ENOMEM, EACCES, EFAULT, EPERM, EEXIST, EINVAL, EPIPE,
//     EWOULDBLOCK, ENETUNREACH, ETIMEDOUT), or -1 for a failure the library
//     does not map (an unmapped LDAP or password-server code, any GSS-API
//     failure). The codes are the same in every program and cross process
//     boundaries (kebcd's replies, kebtool's exit status).
//   - A function that takes a keb_ctx_t and fails records the detail of the
//     failure in the context (which layer, its code, its text); the text is
//     read back with keb_error_string.
//   - Functions named keb_ check the handle and refuse a NULL or destroyed
//     one with EINVAL without touching it. Functions named libkeb_ that say
//     "REQUIRES: a valid ctx" trust their caller.
//   - Strings handed back through char ** out-parameters are malloc'd and
//     released by the caller with free(3), unless said otherwise.
//   - One thread at a time per process: the memory-cache counter, the
//     KRB5CCNAME variable and the GSS-API mechanism's Kerberos context are
//     process-wide.
#pragma once

#include <gssapi/gssapi.h>
#include <krb5.h>
#include <stddef.h>
#include <sys/time.h>
#include <sys/types.h>

#include "keb/keb_export.h"

KEB_BEGIN_DECLS

// ============================================================== the context

// The library context: one identity (the calling user, the computer account,
// a service principal or a named user) with its Kerberos context,
// credentials cache, optional keytab, directory search options, directory
// servers and the record of the last error. Opaque; read it through the
// libkeb_ctx_ accessors below.
typedef struct keb_ctx keb_ctx_t;

// Every live context (and search session) starts with this word; it is
// cleared when the handle is destroyed.
#define KEB_MAGIC 0xdeadf00dU

// Flags given to keb_init / libkeb_alloc and kept in the context.
// (clang-format takes a comment continued under a #define for part of the macro)
// clang-format off
#define KEB_FLAG_FORWARDABLE 0x2       // initial tickets are requested forwardable
#define KEB_FLAG_MEMORY_CCACHE 0x4     // a user context keeps its credentials in a
                                       // private memory cache, not the default cache
#define KEB_FLAG_KEEP_MCACHE_NAME 0x8  // take the current memory-cache number again
                                       // instead of the next one
#define KEB_FLAG_PROXIABLE 0x10        // initial tickets are requested proxiable
#define KEB_FLAG_REINIT_CREDS 0x100    // directory sessions renew the credentials
                                       // after a connect error before they retry
// clang-format on

// Identity kinds (libkeb_ctx_identity_kind).
#define KEB_IDENTITY_CALLER 0    // no principal given: the calling user
#define KEB_IDENTITY_COMPUTER 1  // "host/", or a name whose first component is host
#define KEB_IDENTITY_SERVICE 2   // any other name with a '/'
#define KEB_IDENTITY_USER 3      // a named user (no '/')

// Memory credentials caches are named with this format and a process-wide
// counter that starts at 0.
#define KEB_MCACHE_NAME_FORMAT "MEMORY:keb-krbcc-%d"

// Builds a context for an identity and makes sure it holds a ticket-granting
// ticket.
//   principal: NULL (the calling user: the cached directory user of the real
//     uid, else the Kerberos library's default principal), "host/" (the
//     computer account: [libdefaults] computer_name_override followed by "$",
//     else this host's account name), or a principal name (a realm is added
//     from the configuration when it has none; the realm part is the
//     Kerberos realm and is upper-cased, so alice@keb.test is
//     alice@KEB.TEST, as is every principal the library parses).
//   password: NULL to use what the cache already holds (user kinds) or the
//     keytab (computer and service kinds).
//   ticket_lifetime: seconds requested for initial tickets; 0 for the
//     configuration's default.
//   flags: KEB_FLAG_* above.
// Returns 0 with *ctx_out set (destroy it with keb_deinit). On failure
// *ctx_out is NULL and, when a context had been made and errmsg is given,
// *errmsg receives a malloc'd copy of its keb_error_string (caller frees).
// Wrong password: EACCES (error kind KEB_ERROR_KRB5); no KDC reachable:
// ENETUNREACH; no valid ticket in the cache (no password): ENOENT or EIO.
// EINVAL for a NULL ctx_out.
// How long: a call that reaches the KDC waits at most kdc_timeout for each
// KDC address it tries ([libdefaults] of keb.conf, 3 seconds unless set
// there) plus about one second per further address, so with one silent KDC
// keb_init gives ENETUNREACH within about 6 seconds. The same bound holds
// for every call below that reaches a KDC (libkeb_get_ticket,
// libkeb_cred_reinitialize, the keytab and account functions);
// keb_user_set_password and the other password-set calls first need a
// ticket for the password service (the same bound), then wait up to 36
// seconds for each password server that does not answer (five tries with
// growing waits). Directory calls are bounded by the context's result
// time-out instead (keb_attrs_blocking_timeout).
KEB_EXPORT int keb_init(keb_ctx_t **ctx_out, const char *principal, const char *password,
                        int ticket_lifetime, unsigned flags, char **errmsg);

// Destroys a context made by keb_init or libkeb_alloc. destroy_ccache != 0
// destroys its memory credentials cache with the credentials in it; 0 only
// closes it (a memory cache then stays in the process for a later context
// of the same name). A cache the context did not make (the default cache,
// KRB5CCNAME's) is only closed, never destroyed. KRB5CCNAME, which a
// context with a memory cache points at that cache, gets back what the
// caller had before (or is unset again) when the last such context goes;
// a value the caller set meanwhile is left alone.
// Returns 0, or EINVAL for a NULL or destroyed context.
KEB_EXPORT int keb_deinit(keb_ctx_t *ctx, int destroy_ccache);

// Builds a context without authenticating. With full == 0 it gets only its
// Kerberos context and flags (no identity, cache or realm), for work that
// needs none; otherwise the identity is chosen as for keb_init, the realms
// cache's KDCs are preloaded into its Kerberos context, its keytab (computer
// and service kinds) is opened and its credentials cache resolved, and
// expired credentials are removed from the cache.
// Returns 0 with *ctx_out set, or a code with *ctx_out NULL (the failure's
// message is lost with the context). EINVAL for a NULL ctx_out.
KEB_EXPORT int libkeb_alloc(keb_ctx_t **ctx_out, const char *principal, unsigned flags, int full);

// As keb_deinit without the GSS name; a NULL ctx is accepted and ignored.
// Returns 0.
// REQUIRES: ctx is NULL or was made by libkeb_alloc / keb_init and not yet
// destroyed.
KEB_EXPORT int libkeb_free(keb_ctx_t *ctx, int destroy_ccache);

// ---- accessors

// 1 when ctx is a live context, else 0.
KEB_EXPORT int libkeb_ctx_is_valid(const keb_ctx_t *ctx);
// The context's Kerberos context (owned by the context). NULL for an invalid
// context.
KEB_EXPORT krb5_context libkeb_ctx_krb5_context(keb_ctx_t *ctx);
// The identity's credentials cache (owned by the context), or NULL.
KEB_EXPORT krb5_ccache libkeb_ctx_ccache(keb_ctx_t *ctx);
// The identity principal (owned by the context), or NULL.
KEB_EXPORT krb5_principal libkeb_ctx_principal(keb_ctx_t *ctx);
// The open keytab of a computer or service identity (owned), or NULL.
KEB_EXPORT krb5_keytab libkeb_ctx_keytab(keb_ctx_t *ctx);
// The identity as name@REALM, and its realm (the text after the first '@').
// Owned by the context; NULL for an invalid context or one without identity.
KEB_EXPORT const char *libkeb_ctx_principal_name(keb_ctx_t *ctx);
KEB_EXPORT const char *libkeb_ctx_realm(keb_ctx_t *ctx);
// KEB_IDENTITY_*, or -1 for an invalid context.
KEB_EXPORT int libkeb_ctx_identity_kind(keb_ctx_t *ctx);
// The flags given when the context was made (0 for an invalid context).
KEB_EXPORT unsigned libkeb_ctx_flags(keb_ctx_t *ctx);
// Seconds requested for initial tickets; 0 before the first initial exchange
// of a context made without a lifetime.
KEB_EXPORT int libkeb_ctx_ticket_lifetime(keb_ctx_t *ctx);

// ============================================================== options

// Per-context directory search options (keb_opt_set). The identifiers are
// fixed numbers.
// (clang-format takes a comment continued under a #define for part of the macro)
// clang-format off
#define KEB_OPTION_SEARCH_REALM 0        // realm whose servers answer searches, or NULL
#define KEB_OPTION_SEARCH_BASE 1         // search base DN, or NULL (the realm's DC= base)
#define KEB_OPTION_SEARCH_SCOPE 2        // "base", "one", "sub", or NULL (subtree)
#define KEB_OPTION_LDAP_SERVER_NAMES 3   // blank-separated servers (host, host:port,
                                         // ldap://host:port), or NULL to clear
#define KEB_OPTION_LDAP_SERVER_PORT 4    // decimal digits, or NULL (389)
#define KEB_OPTION_LDAP_ANONYMOUS 5      // "1" or "0": searches use unbound connections
#define KEB_OPTION_NONBLOCKING 6         // "1" or "0": directory I/O never waits
// clang-format on

// Search scopes as the context keeps them.
#define KEB_SCOPE_UNSET (-1)  // subtree
#define KEB_SCOPE_BASE 0
#define KEB_SCOPE_ONELEVEL 1
#define KEB_SCOPE_SUBTREE 2

#define KEB_LDAP_DEFAULT_PORT 389

// Sets one option; value strings are copied. Returns 0; EINVAL for an
// invalid context (nothing recorded), an unknown option or a refused value
// (recorded as an internal error); ENOMEM.
KEB_EXPORT int keb_opt_set(keb_ctx_t *ctx, int option_id, const char *value);

// Sets every option back: not anonymous, no search realm, base or scope,
// port 389, blocking, no server list (its connections closed). Returns the
// result of the last step; EINVAL for an invalid context.
KEB_EXPORT int keb_opt_reset(keb_ctx_t *ctx);

// ============================================================== errors

// Kinds of the last-error record.
#define KEB_ERROR_NONE 0      // nothing recorded yet
#define KEB_ERROR_INTERNAL 1  // the library itself (code: a library code)
#define KEB_ERROR_KRB5 2      // the Kerberos library or the password server
#define KEB_ERROR_LDAP 3      // the LDAP client or the directory server
#define KEB_ERROR_GSS 4       // the GSS-API

// A copy of the last-error record's codes. Only the fields of `kind`'s
// layer describe the latest failure; the others keep older values.
typedef struct keb_error_info {
    int kind;             // KEB_ERROR_*
    int krb5_code;        // Kerberos code, or set-password result code
    int ldap_code;        // LDAP result or client code
    OM_uint32 gss_major;  // GSS-API major status
    int internal_code;    // library code of an internal error
} keb_error_info;

// The text of the context's last error: owned by the context, valid until
// the next failure is recorded or the context is destroyed. "" for an
// invalid context; "Unknown error type- no error message" when nothing has
// been recorded. Never NULL.
KEB_EXPORT const char *keb_error_string(keb_ctx_t *ctx);

// The kind of the last error (KEB_ERROR_*), or -1 for an invalid context.
KEB_EXPORT int libkeb_error_kind(keb_ctx_t *ctx);
// Copies the last-error record's codes into *info. 0, or EINVAL for an
// invalid context or a NULL info.
KEB_EXPORT int libkeb_error_info(keb_ctx_t *ctx, keb_error_info *info);

// Recording. Each releases the previous text of its layer, sets the kind,
// stores the layer's code and text, and returns the mapped library code.

// Kind internal with the given library code; returns code (EINVAL, nothing
// recorded, for an invalid context).
KEB_EXPORT int libkeb_error_internal(keb_ctx_t *ctx, int code);
// Kind Kerberos with the Kerberos library's message for code. Code 0: 0,
// nothing recorded. EINVAL for an invalid context.
KEB_EXPORT int libkeb_error_from_krb5_error(keb_ctx_t *ctx, krb5_error_code code);
// A set-password result code (RFC 3244). 0: 0, nothing recorded. Otherwise
// kind Kerberos with the result code and its message (the table in
// get_keb_setpw_errmsg), replaced by a copy of result_string when one is
// given; returns the code of libkeb_setpw_result_to_keb_err_code. EINVAL for
// an invalid context.
KEB_EXPORT int libkeb_error_from_krb5_setpw(keb_ctx_t *ctx, int result_code,
                                            const krb5_data *result_string);
// Kind LDAP with the connection's last result code and a copy of its
// message text (LDAP *, keb/ldap.h). EINVAL for an invalid context or a
// NULL connection.
struct ldap;
KEB_EXPORT int libkeb_error_from_ldap_error(keb_ctx_t *ctx, struct ldap *ld);
// Kind LDAP with the code and the LDAP client's default message for it.
// EINVAL for an invalid context.
KEB_EXPORT int libkeb_error_from_ldap_error_code(keb_ctx_t *ctx, int ldap_code);
// Kind LDAP with the code and a copy of the server's diagnostic text (""
// when server_text is NULL). EINVAL for an invalid context.
KEB_EXPORT int libkeb_error_from_ldap_result(keb_ctx_t *ctx, int ldap_code,
                                             const char *server_text);
// Kind GSS with the major status; returns -1. EINVAL for an invalid context.
KEB_EXPORT int libkeb_error_from_gssapi_error(keb_ctx_t *ctx, OM_uint32 major);

// Drop the layer's recorded text (the code stays). Nothing for an invalid
// context.
KEB_EXPORT void free_previous_krb5_err_msg(keb_ctx_t *ctx);
KEB_EXPORT void free_previous_ldap_err_msg(keb_ctx_t *ctx);

// ---- code tables

// Kerberos code -> library code: 0..256 pass unchanged; KDC_ERR_POLICY,
// KDC_ERR_PREAUTH_FAILED, KRB_AP_ERR_BAD_INTEGRITY, KRB_AP_ERR_MODIFIED give
// EACCES; KRB5_KDC_UNREACH gives ENETUNREACH; every other code EIO.
KEB_EXPORT int krb5_err_code_to_keb_err_code(krb5_error_code code);
// LDAP code -> library code: 0 -> 0; 10, 16, 32 -> ENOENT; 49 -> EACCES;
// 51 -> EWOULDBLOCK; 68 -> EEXIST; 70, 83, 84 -> EIO; 81, 91 -> EPIPE;
// 89 -> EINVAL; 90 -> ENOMEM; any other -> -1.
KEB_EXPORT int ldap_err_code_to_keb_err_code(int ldap_code);
// Set-password result -> library code: 0 -> 0; 1, 2, 3, 6 -> EINVAL;
// 4 -> EFAULT; 5, 7 -> EPERM; any other -> -1.
KEB_EXPORT int libkeb_setpw_result_to_keb_err_code(int result_code);
// Message of an internal code: ENOENT "Object does not exist", EPIPE "Could
// not connect to KEB server", EACCES "Could not get ticket to access the KEB
// Server", EIO "A network error occurred", ENOMEM "System is out of memory";
// every other code the library returns (ETIMEDOUT, EWOULDBLOCK, ENETUNREACH,
// EINVAL, EEXIST, EFAULT, EPERM, EBADF, ENOTTY, ERANGE, -1) a text naming
// its meaning; any other "Unknown KEB Error". Static text.
KEB_EXPORT const char *get_keb_errmsg(int code);
// Message of a set-password result code 1..7 (static text), or NULL for any
// other code.
KEB_EXPORT const char *get_keb_setpw_errmsg(int result_code);

// ============================================================== names

// Principal name kinds (libkeb_pname_type).
#define KEB_PNAME_USER 1     // no '/'
#define KEB_PNAME_HOST 2     // begins with "host/" in any case
#define KEB_PNAME_SERVICE 3  // any other name with a '/'

// KEB_PNAME_* of name; EINVAL for NULL.
KEB_EXPORT int libkeb_pname_type(const char *name);
// The host part of a host principal (after the first '/' up to the first '@'
// or the end). 0; 1 when name is not of kind KEB_PNAME_HOST; ENOMEM.
KEB_EXPORT int libkeb_pname_to_hostname(const char *name, char **host);
// The short name of a host: the text before its first '.', upper-cased.
// 0; EINVAL for NULL arguments; ENOMEM.
KEB_EXPORT int libkeb_hostname_to_cn(const char *host, char **cn);
// The account name (sAMAccountName) of a host: its short name followed by
// "$". 0; 1 when memory runs out or an argument is NULL.
KEB_EXPORT int libkeb_hostname_to_sam_name(const char *host, char **sam);
// "host/" followed by host as given. 0; 1 for NULL arguments or no memory.
KEB_EXPORT int libkeb_hostname_to_princ_norealm(const char *host, char **principal);
// "host/" followed by the short name of host. With principal NULL the result
// is only checked and freed. 0; 1 with errno ENOMEM when it cannot be made.
KEB_EXPORT int libkeb_hostname_to_samprinc_norealm(const char *host, char **principal);
// The user CN of a principal: the text before the first '@', case kept.
// 0; EINVAL for NULL arguments; ENOMEM.
KEB_EXPORT int libkeb_pname_to_user_cn(const char *name, char **cn);
// The search base of the principal's realm (the text after its first '@').
// 0; EINVAL without '@'; ENOMEM.
KEB_EXPORT int libkeb_pname_to_search_base(const char *principal, char **base);
// Realm a.b.c -> "DC=a,DC=b,DC=c" (labels keep their case). 0; EINVAL for a
// NULL or empty realm or an empty label; ENOMEM.
KEB_EXPORT int libkeb_realm_to_search_base(const char *realm, char **base);
// "DC=a,DC=b,DC=c" -> a.b.c. Every component must be DC= (any case) right
// at the start or right after a comma. 0 (an empty base gives ""); EINVAL
// for NULL or another component; ENOMEM.
KEB_EXPORT int libkeb_search_base_to_realm(const char *base, char **realm);
// *base points into dn at the first component after an unescaped comma
// (blanks after the comma skipped) that begins with "DC=" in any case; the
// first component is never taken. 0; ENOENT (*base NULL) when there is none;
// EINVAL for NULL arguments. *base is not to be freed.
KEB_EXPORT int libkeb_find_search_base(const char *dn, const char **base);
// "CN=Users," / "CN=Computers," followed by the principal's search base.
// 0; EINVAL without '@'; ENOMEM.
KEB_EXPORT int libkeb_default_users_container(const char *principal, char **dn);
KEB_EXPORT int libkeb_default_computer_container(const char *principal, char **dn);
// DN of a user principal (CN = user CN, default container CN=Users) or of a
// host principal (CN = short name of its host part, default CN=Computers).
// The CN is escaped as an RFC 4514 attribute value. 0; EINVAL for a service
// principal (even with a container) or NULL arguments; ENOMEM.
KEB_EXPORT int libkeb_pname_to_dn(const char *principal, const char *container, char **dn);
// DN of the computer object of a host (NULL: this host, qualified with the
// context realm) in the context realm. 0; the errno of gethostname; EINVAL;
// ENOMEM.
// REQUIRES: a valid ctx with an identity.
KEB_EXPORT int libkeb_hostname_to_dn(keb_ctx_t *ctx, const char *host, const char *container,
                                     char **dn);
// "CN=<cn>,<container>", cn escaped as an RFC 4514 value; default container
// CN=Users (groups) or CN=Computers (NIS maps) of the context's realm.
// 0; EINVAL for an empty or NULL cn; ENOMEM.
// REQUIRES: a valid ctx with an identity.
KEB_EXPORT int libkeb_group_to_dn(keb_ctx_t *ctx, const char *cn, const char *container, char **dn);
KEB_EXPORT int libkeb_nismap_to_dn(keb_ctx_t *ctx, const char *cn, const char *container,
                                   char **dn);
// The host principal of a host. host NULL: this host qualified with domain.
// A host with a '.', or any host without domain, is taken as it is; else
// "host.domain" lower-cased. Result "host/<host>@<domain>" with a domain
// (the domain's case kept), else "host/<host>". 0; the errno of
// gethostname; EINVAL; ENOMEM.
KEB_EXPORT int libkeb_pname_from_hostname(const char *host, const char *domain, char **principal);
// The full principal name of a user, lower case: a name without realm gets
// the default realm. ctx may be NULL (a temporary Kerberos context is used).
// 0; a parse failure is recorded (Kerberos) when ctx is given, else EINVAL;
// ENOMEM.
KEB_EXPORT int libkeb_pname_from_username(keb_ctx_t *ctx, const char *name, char **principal);
// userPrincipalName of the directory user whose uid attribute (the stored
// schema's "uidNumberLDAPDisplayName", default uidNumber) is uid.
// 0; ENOENT when no entry or value; search errors. REQUIRES: a valid ctx.
KEB_EXPORT int libkeb_pname_from_uid(keb_ctx_t *ctx, char **upn, uid_t uid);
// userPrincipalName of the object with that DN; with require_first_attr the
// object must also have attr_names[0]. The context's search realm and base
// options are unset afterwards. 0; EINVAL when dn has no DC= base; ENOENT.
// REQUIRES: a valid ctx.
KEB_EXPORT int libkeb_upn_from_dn(keb_ctx_t *ctx, const char **attr_names, int require_first_attr,
                                  const char *dn, char **upn);
// distinguishedName of the NIS map object named map. 0; ENOENT; search
// errors. REQUIRES: a valid ctx.
KEB_EXPORT int libkeb_dn_for_nismap(keb_ctx_t *ctx, const char *map, char **dn);

// ---- escaping

// value escaped as an RFC 4515 assertion value (* ( ) \ NUL as \2a \28 \29
// \5c \00), for placing into a search filter. 0; EINVAL; ENOMEM.
KEB_EXPORT int libkeb_escape_filter_value(const char *value, char **escaped);
// value escaped as an RFC 4514 attribute value (, + " \ < > ; = with a
// backslash, and a leading '#' or space and a trailing space), for placing
// into a DN. 0; EINVAL; ENOMEM.
KEB_EXPORT int libkeb_escape_dn_value(const char *value, char **escaped);

// ============================================================== tickets

// Checks that the context's credentials cache belongs to the context's
// identity and holds a ticket-granting ticket of the identity's realm that
// has not expired. 0; ENOENT when there is none (or the cache belongs to
// another principal); EIO when it has expired; the mapped Kerberos code when
// the cache cannot be read. Recorded as a Kerberos error.
// REQUIRES: a valid ctx with an identity.
KEB_EXPORT int libkeb_cred_check(keb_ctx_t *ctx);
// Removes expired credentials; when no valid ticket-granting ticket is left
// and reacquire is set, obtains one (libkeb_get_ticket with password, which
// may be NULL for keytab identities). 0 or a library code.
// REQUIRES: a valid ctx with an identity.
KEB_EXPORT int libkeb_cred_reinitialize(keb_ctx_t *ctx, const char *password, int reacquire);

// Obtains tickets for the context:
//   password given: an initial exchange for the identity with the password,
//     for service (NULL: the ticket-granting service);
//   no password, computer or service identity: an initial exchange from the
//     context's keytab, always for the ticket-granting service;
//   no password, user identity: a ticket for service from the cached
//     ticket-granting ticket.
// service "host/" (any case) stands for this host's own service principal.
// With verify set and a service given, the new ticket must be verifiable
// with the host's default keytab before anything is stored: the KDC that
// answered must share the host key. A caller other than root whose default
// keytab cannot be read is let through; root always needs the key.
// Initial tickets replace a cache that belonged to another principal.
// 0; EINVAL (nothing recorded) for no service, no password and a user
// identity; EACCES for a wrong password or a host key that does not match;
// ENETUNREACH when no KDC answers; other mapped Kerberos codes (EIO for a
// host key that is missing).
// REQUIRES: a valid ctx with an identity.
KEB_EXPORT int libkeb_get_ticket(keb_ctx_t *ctx, const char *password, const char *service,
                                 int verify);

// The path of a principal's keytab: "/etc/opt/keb/<name>.keytab" with every
// '/' of name replaced by '.' and a '/' that ends name dropped ("host/" ->
// /etc/opt/keb/host.keytab). 0; EINVAL; ENOMEM.
KEB_EXPORT int libkeb_keytab_for_principal(const char *name, char **path);
// Closes the context's keytab, then opens name's keytab when the caller can
// read it, else (use_default set) the default keytab. 0 or the mapped code
// of the last failing step (recorded).
// REQUIRES: a valid ctx.
KEB_EXPORT int libkeb_load_keytab(keb_ctx_t *ctx, const char *name, int use_default);
// Preloads the realms cache's "kerberos" and "kpasswd" records into the
// Kerberos context krb5ctx as KDCs and password servers. 0 or the code of
// the first failure.
KEB_EXPORT int libkeb_realm_load_krb5_context_from_cache(keb_ctx_t *ctx, krb5_context krb5ctx);

// This host's service principal "host/<host>@<REALM>": the host is
// [libdefaults] computer_name_override or the local host name, qualified
// with the default realm in lower case when it has no '.'. *name is
// malloc'd; with principal given it is also parsed into *principal (freed
// with krb5_free_principal). 0, or -1 with *name (and *principal) NULL.
KEB_EXPORT int libkeb_localhost_to_service(krb5_context krb5ctx, char **name,
                                           krb5_principal *principal);

// ============================================================== host information

// This host's name (gethostname) into buffer of size bytes; a name without
// '.' gets "." and domain appended and the whole lower-cased; a qualified
// name, or any name without domain, stays as the system gave it.
// 0; the errno of gethostname; EINVAL for a NULL buffer or size 0;
// ENAMETOOLONG when the qualified name does not fit.
KEB_EXPORT int libkeb_info_gethostname(char *buffer, size_t size, const char *domain);
// The first KDC host of the default realm (hosts preloaded from the realms
// cache come first), without "tcp/" or "http://" prefix and without port.
// ctx may be NULL. Host strings are IPv4 addresses or host names. *host is
// malloc'd (freed when host is NULL). 0; EINVAL (no context could be made,
// no host); ENOMEM; a recorded Kerberos error.
KEB_EXPORT int libkeb_info_server_hostname(keb_ctx_t *ctx, char **host);

// ============================================================== accounts

// Computer accounts, users, groups and service principals. The operations
// work with the context's credentials (normally an administrator's) and its
// directory connections. Keytabs are written with AES256-CTS, AES128-CTS and
// RC4-HMAC keys, mode 0600.

// The host keytab.
#define KEB_HOST_KEYTAB "/etc/opt/keb/host.keytab"

// Fills buf with size-1 random characters and a NUL: from the alphanumeric
// alphabet when alphanumeric_only is non-zero, else from the 91 printable
// characters without blank, quotes and backslash. Where the length allows,
// the result holds an upper-case letter, a lower-case letter and a digit.
// Nothing for a NULL buf or size 0.
KEB_EXPORT void libkeb_random_password(char *buf, unsigned size, int alphanumeric_only);

// The key version of principal's current key, read from a service ticket
// that the KDC issues now with the context's credentials (never a cached
// one). *kvno is always written: -1 when it cannot be read. 0 or the mapped
// recorded Kerberos code; EINVAL for an invalid context or NULL arguments.
KEB_EXPORT int libkeb_get_kvno(keb_ctx_t *ctx, const char *principal, int *kvno);

// Sets the computer account's password (password cut at 32 characters, or
// NULL for a random one of 32) through the set-password protocol, then
// writes the host keytab: for HOST$@<default realm> and
// host/<hostname>@<default realm>, one entry per key type, all at the
// account's key version (0 when it cannot be read) with one timestamp,
// after every earlier entry of both is removed. The keys come from the
// default salt of host/<hostname> and, when the KDC refuses them and
// suggests a salt, from that salt. hostname NULL: this host, completed with
// the context realm; a given name is cut at 255 characters.
// 0; EACCES (nothing recorded) when the keytab exists and is not writable;
// EACCES (recorded) when the KDC refused the keys twice (the keytab keeps
// the last ones); ENETUNREACH when no password server answered (keytab
// untouched); the password server's refusal as a password result; EINVAL
// for an invalid context.
KEB_EXPORT int libkeb_computer_set_password(keb_ctx_t *ctx, const char *hostname,
                                            const char *password);
// Removes every entry of host/<hostname>@<context realm> (NULL: this host)
// from the host keytab; the HOST$ entries stay. 0 (also when there were
// none); EACCES (nothing recorded) when the keytab is missing or not
// writable; a recorded Kerberos failure; EINVAL for an invalid context.
KEB_EXPORT int libkeb_computer_delete_keytab_entry(keb_ctx_t *ctx, const char *hostname);

// Sets principal's password (a name without realm: the default realm) with
// the context's credentials through the set-password protocol. The password
// service's ticket does not enter the context's cache. 0; a password
// result (EFAULT: the domain's policy refused it; EPERM; EINVAL); ENETUNREACH;
// EINVAL for an invalid context or missing strings.
KEB_EXPORT int keb_user_set_password(keb_ctx_t *ctx, const char *principal,
                                     const char *new_password);
// The user changes his own password with the current one, in a private
// context and memory cache. user: a principal name, or a bare name completed
// with the default realm. 0; EBADF for a wrong current password; ENOENT for
// an unknown user; EACCES for a disabled or locked account; EFAULT when the
// domain's policy refuses the new password; 1 when the exchange failed
// without a code of its own; EINVAL for missing strings. On failure *errmsg
// (when given) receives a malloc'd copy of the Kerberos or password
// server's message, or NULL when there was none.
KEB_EXPORT int keb_user_change_password(const char *user, const char *old_password,
                                        const char *new_password, char **errmsg);

// ---- computer objects

// The computer object of a host: CN = the host's short name upper-cased,
// sAMAccountName HOST$, in container (NULL: CN=Computers of the context
// realm). An object of that account name that exists is reused: no add is
// sent. Then libkeb_computer_setAttributes. When the directory refuses the
// DNS name or the service principal name, an object that this call made is
// deleted again (never one that existed before) and 1 is returned with the
// directory's refusal as the last error. hostname NULL: this host completed
// with the context realm. 0; 1; EEXIST; EPIPE; the server's codes; EINVAL
// for an invalid context.
KEB_EXPORT int libkeb_computer_create(keb_ctx_t *ctx, const char *hostname, const char *container);
KEB_EXPORT int keb_computer_create(keb_ctx_t *ctx, const char *hostname);
// 1 when an object with sAMAccountName HOST$ exists (*dn, when dn is given,
// receives a malloc'd copy of its DN), else 0 (also for an invalid context,
// no host name or a failed search).
KEB_EXPORT int libkeb_computer_exists(keb_ctx_t *ctx, const char *hostname, char **dn);
// Replaces operatingSystem, operatingSystemVersion (uname's system name and
// version), userAccountControl (69632: workstation trust account, password
// never expires) and msDS-SupportedEncryptionTypes (28: RC4, AES128,
// AES256), whose refusals are not looked at, then dNSHostName (the host name
// as given) and servicePrincipalName (host/<hostname>). dn NULL: looked up
// by account name. 0; 1 when the directory refused one of the last two;
// ENOENT; EINVAL.
KEB_EXPORT int libkeb_computer_setAttributes(keb_ctx_t *ctx, const char *hostname, const char *dn);
// Deletes the object whose sAMAccountName is HOST$. 0; ENOENT; the server's
// codes; EINVAL.
KEB_EXPORT int libkeb_computer_delete_ldapObject(keb_ctx_t *ctx, const char *hostname);
// Deletes the computer object, then (only when that succeeded) the host/
// entries of the host keytab. hostname NULL: [libdefaults]
// computer_name_override, else this host. The result of the last step run;
// EINVAL for an invalid context.
KEB_EXPORT int keb_computer_delete(keb_ctx_t *ctx, const char *hostname);

// ---- users

struct passwd;
struct group;

// A disabled user (userAccountControl 514) for upn: CN and sAMAccountName
// the text before '@', DN in container (NULL: CN=Users of the principal's
// realm). With entry: uidNumber, gidNumber (the whole ids), gecos,
// unixHomeDirectory and loginShell too; name and displayName are the gecos
// when not empty, else the CN. On success *dn (when given) receives the
// malloc'd DN. 0; EEXIST; EPIPE; EINVAL for an invalid context or a name
// without '@'.
KEB_EXPORT int libkeb_user_create(keb_ctx_t *ctx, const char *upn, const char *container,
                                  const struct passwd *entry, char **dn);
KEB_EXPORT int keb_user_create(keb_ctx_t *ctx, const char *upn);
// Enables the user (userAccountControl 512). 0 or the mapped directory
// code. REQUIRES: a valid ctx.
KEB_EXPORT int libkeb_user_enable(keb_ctx_t *ctx, const char *dn);
// 1 when an object with that userPrincipalName exists (*dn as above), else
// 0 (also for an invalid context, a name without '@' or a failed search).
KEB_EXPORT int libkeb_user_exists(keb_ctx_t *ctx, const char *upn, char **dn);
// Makes the user change the password at the next logon (pwdLastSet 0); dn
// NULL: the user of upn. 0; ENOENT; 1 when the directory refused it.
// REQUIRES: a valid ctx.
KEB_EXPORT int libkeb_user_force_password_change(keb_ctx_t *ctx, const char *dn, const char *upn);
// Deletes principal's object (a user by userPrincipalName, a host or
// service by servicePrincipalName). 0; ENOENT; the server's codes; EINVAL.
KEB_EXPORT int keb_user_delete(keb_ctx_t *ctx, const char *principal);

// ---- groups

// A group (objectClass group) named name in container (NULL: CN=Users of
// the context realm). With entry: gidNumber (the whole gid) and, when it
// has members (principal names), their DNs as member. A member that no
// object has fails the whole creation with ENOENT and nothing is made.
// 0; EEXIST; ENOENT; EPIPE; EINVAL. REQUIRES: a valid ctx.
KEB_EXPORT int libkeb_group_create(keb_ctx_t *ctx, const char *name, const char *container,
                                   const struct group *entry);
// As libkeb_group_create in the default container, with gid -1 for none.
// EINVAL for an invalid context or another gid below 1.
KEB_EXPORT int keb_group_create(keb_ctx_t *ctx, const char *name, int gid);
// Adds or removes the members (a NULL-terminated array of principal names)
// in one change. A member that no object has fails the call with ENOENT and
// nothing changes. 0; ENOENT (no such group or member); the directory's
// refusal (EEXIST for a member already there, -1 for codes without a
// mapping); EINVAL for an invalid context, no group name or no members.
KEB_EXPORT int keb_group_add(keb_ctx_t *ctx, const char *group_name, const char **members);
KEB_EXPORT int keb_group_remove(keb_ctx_t *ctx, const char *group_name, const char **members);
// Deletes the group. 0; ENOENT (also for an object of that name that is not
// a group); the server's codes; EINVAL.
KEB_EXPORT int keb_group_delete(keb_ctx_t *ctx, const char *group_name);

// ---- service principals

// Adds service_principal (without its realm) to the servicePrincipalName of
// hostname's computer object (already there: not an error) and writes the
// service keytab /etc/opt/keb/<principal with '/' as '.'>.keytab. The KDC
// encrypts the service's tickets with the computer account's keys, so the
// keytab gets the host keytab's current host/<hostname> keys under the
// service's name, at the account's key version; it is proved by decrypting
// a ticket that the KDC issues for the service now. 0; ENOENT (no computer
// object, or no keys of the host in the host keytab); EACCES for a keytab
// that exists and is not writable; the directory's and Kerberos' recorded
// codes; EINVAL. keb_service_create: this host.
KEB_EXPORT int libkeb_service_create(keb_ctx_t *ctx, const char *service_principal,
                                     const char *hostname);
KEB_EXPORT int keb_service_create(keb_ctx_t *ctx, const char *service_principal);
// Writes the service keytab of this host's service as above. password must
// be NULL (the keys are the computer account's): EINVAL otherwise.
KEB_EXPORT int libkeb_service_set_password(keb_ctx_t *ctx, const char *service_principal,
                                           const char *password);
// Removes nothing: EINVAL whatever it is given.
KEB_EXPORT int keb_service_delete(keb_ctx_t *ctx, const char *service_principal);
// ============================================================== directory servers

// Each context keeps a list of directory servers (domain controllers and
// global catalogs) and the connections bound to them. Host strings are IPv4
// addresses or host names (letters, digits, '-' and '.'); IPv6 is not
// supported. Every bind and every wait for a directory result is bounded by
// the context's result time-out (keb_attrs_blocking_timeout), or by 30
// seconds when none is set.

struct ldap;      // LDAP, keb/ldap.h
struct kebcache;  // kebcache_t, keb/kebcache.h
struct kebcache_realminfo;

// A connection to a server of realm (NULL: the context realm) on the port
// option (default 389). The first call fills the list (option 3, else the
// realms cache's "ldap" and "gc" records, with the realm's KDC hosts added
// when none of those serves realm), then
// tries the fitting servers in order: the first that accepts a SASL/GSSAPI
// bind with the context's credentials gives the connection, which later calls
// reuse. A server fits when it has no realm, serves realm, or is a global
// catalog (3268) of the context realm. Under the anonymous option every call
// makes a new unbound handle (closing the server's previous one).
// Returns 0 with *ld owned by the list (do not unbind it; it lives until the
// list is replaced, the context destroyed or libkeb_ldap_unbind_ld drops it);
// EPIPE with "LDAP server in specified realm not found" recorded when no
// server fits, answers and binds; EINVAL.
KEB_EXPORT int libkeb_ldap_get_bound_ld(keb_ctx_t *ctx, const char *realm, struct ldap **ld);
// Closes ld when it is a connection of the list (the next request binds
// again). Always 0; NULL is accepted.
KEB_EXPORT int libkeb_ldap_unbind_ld(keb_ctx_t *ctx, struct ldap *ld);
// Replaces the list (closing every connection) with the blank-separated
// items of list, each "host", "host:port" or "ldap://host[:port][/]"; an
// item without port takes the port option (default 389); every entry serves
// the context realm. Empty items are skipped. NULL empties the list.
// 0; EINVAL (recorded) for an item whose host is not a valid host string or
// whose port is not 1..65535, keeping the entries before it; ENOMEM.
KEB_EXPORT int libkeb_ldap_set_server_names(keb_ctx_t *ctx, const char *list);
// Replaces the list with the KDC hosts of realm (NULL: the context realm;
// preloaded hosts first) on port, serving that realm. 0; ENOENT when the
// realm has no usable host; ENOMEM.
KEB_EXPORT int libkeb_ldap_set_server_names_from_conf(keb_ctx_t *ctx, const char *realm, int port);
// Appends the realms cache's "ldap" and "gc" records, in table order. 0
// (also for an empty cache); ENOMEM; the cache's errors.
KEB_EXPORT int libkeb_set_ldap_server_info_from_cache(keb_ctx_t *ctx);
// Empties the list and closes every connection. 0; EINVAL.
KEB_EXPORT int libkeb_ldap_serverinfo_free(keb_ctx_t *ctx);
// SASL/GSSAPI bind of ld with the context's credentials (a context made by
// libkeb_alloc: the default credentials). 0; EACCES when the credentials
// cannot be acquired (LDAP 49 recorded); the bind's recorded failure.
KEB_EXPORT int libkeb_ldap_bind(keb_ctx_t *ctx, struct ldap *ld);
// gss_acquire_cred for the context's GSS name, indefinite lifetime, default
// mechanisms. 0 with *cred (gss_release_cred), else the GSS major status;
// EINVAL for missing arguments.
KEB_EXPORT int libkeb_gss_acquire_my_cred(keb_ctx_t *ctx, OM_uint32 *minor, gss_cred_usage_t usage,
                                          gss_cred_id_t *cred);
// Deletes the object dn through a connection of the context realm. 0; the
// server's code with its text recorded (ENOENT, EACCES...); ETIMEDOUT.
KEB_EXPORT int libkeb_ldap_delete_object(keb_ctx_t *ctx, const char *dn);

// ============================================================== search sessions

// A directory search session: one paged search (1000 entries a page) on a
// connection of the context's server list, holding the current entry, and a
// queue of changes for keb_attrs_set. Opaque.
typedef struct keb_attrs keb_attrs_t;

// One binary value: the same layout as the LDAP client's struct berval.
typedef struct keb_bval {
    unsigned int length;
    char *data;
} keb_bval;

// Opens a search for filter (as written: the caller escapes the values it
// places into it) with the context's options (search realm, base, scope) and
// returns its first entry. attr_names: NULL-terminated, NULL for all.
// Returns 0 with *attrs (keb_attrs_free); EWOULDBLOCK (non-blocking: *attrs
// is kept, call keb_attrs_find_continue when the descriptors of
// keb_attrs_nonblocking_get_fds are ready); any other code with *attrs NULL
// and the code recorded as an internal error: ENOENT (no entry), ETIMEDOUT,
// EPIPE (no server). EINVAL for an invalid context, no filter or no attrs.
KEB_EXPORT int keb_attrs_find(keb_ctx_t *ctx, const char **attr_names, const char *filter,
                              keb_attrs_t **attrs);
// The next entry, fetching the next page when one ends. 0; ENOENT at the end
// (the last entry stays readable); EWOULDBLOCK; ETIMEDOUT (the search ends and
// its connection is closed); a lost connection is bound again and the search
// restarted from its first page, three attempts in all, then EPIPE; other
// recorded failures. EINVAL for an invalid context or session.
KEB_EXPORT int keb_attrs_find_continue(keb_ctx_t *ctx, keb_attrs_t *attrs);
// A session on the object of principal: userPrincipalName for a user
// principal, servicePrincipalName for a host or service principal (a name
// without '@' gets the default realm and is lower-cased), searched in the
// principal's realm (on port 3268: the context realm). The principal of the
// current entry is kept on the session. Results as keb_attrs_find, except
// that failures stay recorded as the lower layer recorded them.
KEB_EXPORT int keb_attrs_get(keb_ctx_t *ctx, const char *principal, const char **attr_names,
                             keb_attrs_t **attrs);
KEB_EXPORT int keb_attrs_get_continue(keb_ctx_t *ctx, keb_attrs_t *attrs);
// Writes the changes queued on attrs (keb_vals_set_*) to principal's object
// in one ModifyRequest. 0; EWOULDBLOCK (call keb_attrs_set_continue); ENOENT
// when there is no such object; the server's code with its text recorded;
// ETIMEDOUT; EINVAL for an invalid session or no principal.
KEB_EXPORT int keb_attrs_set(keb_ctx_t *ctx, const char *principal, keb_attrs_t *attrs);
KEB_EXPORT int keb_attrs_set_continue(keb_ctx_t *ctx, keb_attrs_t *attrs);
// An empty session for queuing changes. 0 or ENOMEM (EINVAL for NULL).
KEB_EXPORT int keb_attrs_alloc(keb_attrs_t **attrs);
KEB_EXPORT int libkeb_attrs_alloc(keb_attrs_t **attrs);
// Frees the session and everything it owns. A search still running is
// abandoned on its connection (when that connection still lives: a session
// may outlast the context or the connection it used), so that its results
// do not collect on a shared connection. 0; EINVAL when attrs is not a live
// session.
KEB_EXPORT int keb_attrs_free(keb_attrs_t *attrs);
// Sessions opened from now on wait at most *timeout for each result
// (NULL: back to the 30-second default). 0; EINVAL for an invalid context or
// a negative time-out.
KEB_EXPORT int keb_attrs_blocking_timeout(keb_ctx_t *ctx, const struct timeval *timeout);
// The descriptors to wait on in non-blocking mode: for each connection of
// the list that is reading (read_fd) or sending (write_fd), the last one's;
// -1 when none. 0; EINVAL unless the context is valid and non-blocking.
KEB_EXPORT int keb_attrs_nonblocking_get_fds(keb_ctx_t *ctx, int *read_fd, int *write_fd);
// The server ("host:port") whose connection the session's search uses, as
// a malloc'd string in *server. Values such as uSNChanged are local to one
// domain controller: a caller that keeps them between searches tells by
// this when its searches moved to another server. 0; ENOENT when the
// session has no live connection; ENOMEM; EINVAL for invalid arguments.
KEB_EXPORT int libkeb_attrs_server(keb_ctx_t *ctx, const keb_attrs_t *attrs, char **server);
// The principal of the current entry of a keb_attrs_get session (owned by
// the session), or NULL.
KEB_EXPORT const char *libkeb_attrs_principal(const keb_attrs_t *attrs);

// ---- values of the current entry

// Each sets *values NULL and *count 0 first. An attribute present without
// values gives 0 with count 0. EINVAL for an invalid session, missing
// out-parameters or no current entry; ENOENT when the entry lacks the
// attribute.
// Copies of the string values (keb_vals_free_string). EAGAIN when the server
// sent one range of a longer list (attr;range=...), with those values.
KEB_EXPORT int keb_vals_get_string(keb_attrs_t *attrs, const char *attr_name, char ***values,
                                   int *count);
// keb_vals_get_string for a value list that the server may send in parts:
// besides the values, *low and *high give the range of this part as the
// server named it ("attr;range=low-high"); *high is -1 for the last part
// ("low-*"). A list sent whole (plain "attr") gives 0 with *low 0 and *high
// -1. Returns 0 (also for a part: no EAGAIN here); ENOENT when the entry has
// neither form; EINVAL as keb_vals_get_string, or for a range the server
// wrote that is not "digits-digits" or "digits-*" (no values then).
KEB_EXPORT int keb_vals_get_string_range(keb_attrs_t *attrs, const char *attr_name, char ***values,
                                         int *count, long long *low, long long *high);
// An array of count values (keb_vals_free_binary), in the server's order.
KEB_EXPORT int keb_vals_get_binary(keb_attrs_t *attrs, const char *attr_name, keb_bval **values,
                                   int *count);
// An array of count ints (keb_vals_free_integer). ERANGE when a value is not
// a decimal number in the range of int (no array then): read 64-bit counters
// such as uSNChanged with keb_vals_get_string.
KEB_EXPORT int keb_vals_get_integer(keb_attrs_t *attrs, const char *attr_name, int **values,
                                    int *count);
// 0; EINVAL for NULL or a negative count.
KEB_EXPORT int keb_vals_free_string(char **values, int count);
KEB_EXPORT int keb_vals_free_binary(keb_bval *values, int count);
KEB_EXPORT int keb_vals_free_integer(int *values, int count);

// ---- queued changes

// Queue a replace of attr_name by the values (count 0 or NULL values: delete
// the attribute). attr_name and, for strings and binary values, the values
// are the caller's and must stay valid until keb_attrs_set has run and the
// session is freed; integers are formatted into the session. 0; EINVAL for
// an invalid session or no attr_name; ENOMEM, which discards every change
// queued on the session.
KEB_EXPORT int keb_vals_set_string(keb_attrs_t *attrs, const char *attr_name, char **values,
                                   int count);
KEB_EXPORT int keb_vals_set_binary(keb_attrs_t *attrs, const char *attr_name, keb_bval **values,
                                   int count);
KEB_EXPORT int keb_vals_set_integer(keb_attrs_t *attrs, const char *attr_name, const int *values,
                                    int count);

// ============================================================== discovery

// Realms-cache records of a realm's SRV records, in the order ldap (tcp),
// gc (tcp), kerberos (udp), kpasswd (udp), each sorted by priority and
// weight. Only targets that are valid host strings are taken. 0 with a
// NULL-terminated array (libkeb_realminfo_array_free); ENOENT when no SRV
// record answered; ENOMEM; EINVAL.
KEB_EXPORT int libkeb_find_srvs_for_realm(const char *realm, struct kebcache_realminfo ***records);
// The global catalogs under _gc._tcp.<domain>, each record's realm the part
// of its host name after the first '.' ("" without one). 0; ENOENT, ENOMEM
// recorded.
KEB_EXPORT int libkeb_find_gc_in_tree(keb_ctx_t *ctx, const char *domain,
                                      struct kebcache_realminfo ***records);
// Frees a record array of the two functions above. NULL is ignored.
KEB_EXPORT void libkeb_realminfo_array_free(struct kebcache_realminfo **records);
// The forest root of realm (NULL: the context realm), read anonymously from
// the rootDSE (rootDomainNamingContext) of one of its domain controllers
// (_ldap._tcp SRV targets of the realm, those inside the realm first; else
// its KDC hosts on 389). *forest_realm and *forest_dn (either may be NULL)
// are malloc'd. The context's options are reset afterwards (keb_opt_reset),
// whatever happened. 0; the search's code; EINVAL.
KEB_EXPORT int libkeb_find_forest_root(keb_ctx_t *ctx, const char *realm, char **forest_realm,
                                       char **forest_dn);
// The realms of the forest (crossRef objects under CN=Partitions of the
// configuration of forest_dn), without the ForestDnsZones and DomainDnsZones
// partitions, in the order found. 0 with a NULL-terminated array of
// malloc'd strings (libkeb_realms_free); ENOENT when none; EINVAL.
KEB_EXPORT int libkeb_find_realms_in_forest(keb_ctx_t *ctx, const char *forest_dn, char ***realms);
// The realms of the forest in the tree of tree_root: the realm equal to it
// or ending in "." and it, compared without case. Options reset afterwards.
// 0; ENOENT (recorded) when none; EINVAL.
KEB_EXPORT int libkeb_find_realms_in_tree(keb_ctx_t *ctx, const char *tree_root,
                                          const char *forest_dn, char ***realms);
// Frees a NULL-terminated realm array. NULL is ignored.
KEB_EXPORT void libkeb_realms_free(char **realms);
// Refreshes the realms cache from DNS: for each realm that has SRV records,
// its old records are replaced by the new ones; a realm without any keeps
// its records. For one realm, for the realms of the tree of the context
// realm's forest root, or for every realm of that forest.
// 0; ENOENT when no realm answered; the first failure of a cache write or of
// the discovery; EINVAL for missing arguments or an invalid context.
KEB_EXPORT int libkeb_update_realmscache_for_realm(struct kebcache *cache, const char *realm);
KEB_EXPORT int libkeb_update_realmscache_for_tree(keb_ctx_t *ctx, struct kebcache *cache);
KEB_EXPORT int libkeb_update_realmscache_for_forest(keb_ctx_t *ctx, struct kebcache *cache);

KEB_END_DECLS
