/*
 * libkeb's additions to the Heimdal Kerberos library, built on its public
 * interface: Kerberos contexts with the product's defaults, KDC and
 * password-server lists preloaded into one context, the PAC request in
 * initial ticket requests, the KDC's salt suggestion, string-to-key with an
 * explicit salt, the set-password protocol (RFC 3244) and the Kerberos
 * context that GSS-API calls of the process work with.
 *
 * All functions return 0 or a Kerberos error code and leave the library's
 * error text in the Kerberos context (krb5_get_error_message).
 */
#ifndef KEB_KEBKRB5_H
#define KEB_KEBKRB5_H

#include <krb5.h>
#include <stddef.h>

#include "keb/keb_export.h"

KEB_BEGIN_DECLS

/* The product's Kerberos configuration; KRB5_CONFIG (a colon-separated
 * list) replaces it for programs that are not set-uid or set-gid. */
#define KEB_KRB5_CONFIG_FILE "/etc/opt/keb/keb.conf"
/* The default keytab when neither KRB5_KTNAME (programs that are not
 * set-uid) nor [libdefaults] default_keytab_name names one. */
#define KEB_KRB5_DEFAULT_KEYTAB "ANY:FILE:/etc/opt/keb/krb5.keytab"

/* ------------------------------------------------------------- contexts */

/* Makes the process-wide defaults of the Kerberos library the product's:
 * KEB_KRB5_CONFIG_FILE becomes the library's default configuration file (for
 * every krb5_init_context of the process, the GSS-API mechanism's own
 * included) and the host-list locator below is registered. Idempotent;
 * libkeb runs it when it is loaded and keb_krb5_init_context runs it again.
 * Call it before the first GSS-API call of a program that does not load
 * libkeb as a shared library. */
KEB_EXPORT void keb_krb5_set_defaults(void);

/* Creates a Kerberos context that reads keb.conf (or KRB5_CONFIG, see
 * above). On success *context is the new context; free it with
 * keb_krb5_free_context. On failure *context is NULL. */
KEB_EXPORT krb5_error_code keb_krb5_init_context(krb5_context *context);

/* Forgets the context's preloaded host lists (and the GSS-API designation,
 * below) and frees it. NULL is accepted. Contexts that were given hosts with
 * keb_krb5_krbhst_add must be freed through this function: the lists are
 * kept beside the context, keyed by its address. */
KEB_EXPORT void keb_krb5_free_context(krb5_context context);

/* The default keytab name: KRB5_KTNAME (not for set-uid programs), else
 * [libdefaults] default_keytab_name, else KEB_KRB5_DEFAULT_KEYTAB. Use these
 * in place of krb5_kt_default_name and krb5_kt_default, whose built-in
 * fallback is Heimdal's. KRB5_CONFIG_NOTENUFSPACE when the name does not fit
 * in namesize bytes (with its NUL). */
KEB_EXPORT krb5_error_code keb_krb5_kt_default_name(krb5_context context, char *name,
                                                    size_t namesize);
/* On success *keytab is the resolved default keytab; close it with
 * krb5_kt_close. */
KEB_EXPORT krb5_error_code keb_krb5_kt_default(krb5_context context, krb5_keytab *keytab);

/* krb5_get_host_realm, with every realm upper-cased (a mapping to
 * example.com answers EXAMPLE.COM). Free *realms with krb5_free_host_realm. */
KEB_EXPORT krb5_error_code keb_krb5_get_host_realm(krb5_context context, const char *host,
                                                   krb5_realm **realms);
/* krb5_copy_host_realm that upper-cases every realm it copies. */
KEB_EXPORT krb5_error_code keb_krb5_copy_host_realm(krb5_context context, const krb5_realm *from,
                                                    krb5_realm **to);

/* ---------------------------------------------------- preloaded host lists */

/* Host types of keb_krb5_krbhst_add; the same numbers as Heimdal's
 * KRB5_KRBHST_KDC, _ADMIN, _CHANGEPW and _KRB524. */
#define KEB_KRBHST_KDC 1
#define KEB_KRBHST_ADMIN 2
#define KEB_KRBHST_CHANGEPW 3
#define KEB_KRBHST_KRB524 4

/* Appends one host to the context's list of that type for the realm (realm
 * names compared without regard to case). Every host lookup that Heimdal makes
 * with this context (krb5_krbhst_init, krb5_get_krbhst, krb5_sendto_kdc, the
 * password protocols) then returns the added hosts first, in the order added,
 * and only then the configuration's hosts and, when the configuration names
 * none, DNS SRV records. Heimdal hands such hosts out as addresses (each as
 * UDP and TCP); keb_krb5_get_krbhst_names gives the names.
 * protocol: "udp", "tcp" or "http" (case ignored); port 1..65535; host is a
 * name or an address without brackets.
 * Errors: ENOTTY "unknown krbhst type (%u)" for a type outside 1..4, EINVAL
 * for an empty realm or host, another protocol or a bad port, ENOMEM. */
KEB_EXPORT krb5_error_code keb_krb5_krbhst_add(krb5_context context, unsigned type,
                                               const char *realm, const char *host,
                                               const char *protocol, unsigned port);

/* Drops every host added to the context (all types and realms). */
KEB_EXPORT void keb_krb5_krbhst_clear(krb5_context context);

/* The realm's hosts of that type as names, in lookup order: the added hosts,
 * then those that Heimdal finds in the configuration or DNS, each written as
 * krb5_get_krbhst writes it ("host", "tcp/host", "http://host", with ":port"
 * when the port is not the type's default), duplicates dropped.
 * On success *hostlist is a NULL-terminated list with at least one host;
 * free it with krb5_free_krbhst. KRB5_KDC_UNREACH when there is none. */
KEB_EXPORT krb5_error_code keb_krb5_get_krbhst_names(krb5_context context, const char *realm,
                                                     unsigned type, char ***hostlist);

/* --------------------------------------------------- initial ticket options */

/* The pre-authentication list of an initial ticket request, walked up to
 * len entries or a 0 entry: 2 (encrypted timestamp) is what Heimdal does
 * anyway, 128 asks for the PAC (the request then carries PA-DATA 128 with
 * the bytes 30 05 A0 03 01 01 FF); any other type fails with
 * KRB5_PREAUTH_BAD_TYPE "pre-auth type %d not supported" before anything is
 * sent.
 * REQUIRES: opt comes from krb5_get_init_creds_opt_alloc (Heimdal refuses
 * the PAC request with EINVAL on options made by krb5_get_init_creds_opt_init). */
KEB_EXPORT krb5_error_code keb_krb5_get_init_creds_opt_set_preauth_list(
    krb5_context context, krb5_get_init_creds_opt *opt, const krb5_preauthtype *list, int len);

/* -------------------------------------------------------- salts and keys */

/* An initial ticket request for client with its key from keytab. When the KDC
 * refuses the pre-authentication (KRB5KDC_ERR_PREAUTH_FAILED) and announces
 * salts (PA-ETYPE-INFO2 or PA-ETYPE-INFO in the error's METHOD-DATA), *salt
 * is a NUL-terminated copy of the last one; otherwise NULL. Free it with
 * free(). With 0 and creds given, *creds holds the credentials (free the
 * contents with krb5_free_cred_contents). in_tkt_service and creds may be
 * NULL; options may be NULL. */
KEB_EXPORT krb5_error_code keb_krb5_get_init_creds_keytab_suggest_pw_salt(
    krb5_context context, krb5_creds *creds, krb5_principal client, krb5_keytab keytab,
    krb5_deltat start_time, const char *in_tkt_service, krb5_get_init_creds_opt *options,
    char **salt);

/* A key from a password and an explicit salt string (a pw-salt of the
 * string's bytes). On success *key holds the key; free its contents with
 * krb5_free_keyblock_contents. */
KEB_EXPORT krb5_error_code keb_krb5_string_to_key_use_pwsalt(krb5_context context,
                                                             krb5_enctype enctype,
                                                             const char *password, const char *salt,
                                                             krb5_keyblock *key);
KEB_EXPORT krb5_error_code keb_krb5_string_to_key_data_use_pwsalt(krb5_context context,
                                                                  krb5_enctype enctype,
                                                                  krb5_data password,
                                                                  const char *salt,
                                                                  krb5_keyblock *key);

/* ------------------------------------------------------------ set-password */

/* Set-password result codes (RFC 3244). */
#define KEB_KPASSWD_SUCCESS 0
#define KEB_KPASSWD_MALFORMED 1
#define KEB_KPASSWD_HARDERROR 2
#define KEB_KPASSWD_AUTHERROR 3
#define KEB_KPASSWD_SOFTERROR 4
#define KEB_KPASSWD_ACCESSDENIED 5
#define KEB_KPASSWD_BAD_VERSION 6
#define KEB_KPASSWD_INITIAL_FLAG_NEEDED 7

/* Returned when no reply could be used and no more specific error applies
 * (a reply too short for its own header, or a KRB-ERROR without result). */
#define KEB_KPASSWD_NO_RESULT 1

/* Sets targprinc's password to newpw with the credentials in ccache (the
 * kadmin/changepw ticket it obtains is stored there). Heimdal has its own
 * krb5_set_password with another signature; this is the RFC 3244 client
 * that libkeb uses.
 * Returns 0 when a reply was understood: *result_code is then the password
 * server's result code, *result_code_string Heimdal's text for that code and
 * *result_string the server's text (both without a NUL; free each with
 * krb5_data_free). Only a reply that authenticates itself (an AP-REP and a
 * KRB-PRIV that decrypts) can give result code 0; a KRB-ERROR reply can only
 * report a failure. Otherwise a Kerberos error: KRB5_KDC_UNREACH with
 * "unable to reach any changepw server  in realm %s" when no password server
 * answered, KEB_KPASSWD_NO_RESULT, or the error of the failing step.
 * result_code_string and result_string may be NULL. */
KEB_EXPORT krb5_error_code keb_krb5_set_password(krb5_context context, krb5_ccache ccache,
                                                 const char *newpw, krb5_principal targprinc,
                                                 int *result_code, krb5_data *result_code_string,
                                                 krb5_data *result_string);

/* ----------------------------------------------------------------- GSS-API */

/* Heimdal's GSS-API mechanism keeps a Kerberos context of its own, which
 * cannot be replaced. This makes it behave as if it worked on `context`: its
 * context reads the same configuration (keb_krb5_set_defaults), gets
 * context's default realm and KDC time offset, and its host lookups answer
 * with context's preloaded hosts. NULL forgets the designated context.
 * Credentials must reach GSS-API through gss_krb5_import_cred with the
 * context's credentials cache or keytab (MEMORY caches are process-wide),
 * not through KRB5CCNAME, which Heimdal ignores in set-uid programs. */
KEB_EXPORT krb5_error_code keb_gssapi_krb5_init_context(krb5_context context);

KEB_END_DECLS

#endif /* KEB_KEBKRB5_H */
