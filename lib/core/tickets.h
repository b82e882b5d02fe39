// Inner ticket operations of the core, shared between its sources.
// REQUIRES for each: a valid ctx with an identity (made by libkeb_alloc with
// full set), except get_next_mcache_name, which needs only the flags.
#pragma once

#include <krb5.h>

#include "keb/keb.h"

// Walks the context's cache and removes every credential whose end time has
// passed (after the walk, not during it). *has_valid_tgt (may be NULL)
// becomes 1 when the cache held the identity's own ticket-granting ticket
// for its realm and it had not expired. 0, or a recorded Kerberos error
// when the cache cannot be read; throws std::bad_alloc.
int clean_ticket_cache(keb_ctx_t *ctx, int *has_valid_tgt);

// The next memory-cache name "MEMORY:keb-krbcc-%d" (the current one again
// with KEB_FLAG_KEEP_MCACHE_NAME). 0 with *name malloc'd; EINVAL for a NULL
// name; ENOMEM.
int get_next_mcache_name(keb_ctx_t *ctx, char **name);

// Proves that the KDC which issued creds shares the host's key: the
// credentials are checked against the default keytab for the service
// principal, and a missing key, a key the ticket does not decrypt with or a
// service ticket that cannot be had all fail. A caller other than root
// whose default keytab file exists but cannot be read by it is let through
// (it cannot prove anything, and the host does not depend on it); root
// always needs the key. 0 or a recorded Kerberos error (its mapped code).
int validate_service_ticket(keb_ctx_t *ctx, const char *service, krb5_creds *creds);

// True when server is the ticket-granting service of realm: krbtgt/<realm>
// in realm, its instance compared without regard to case (a KDC names the
// ticket with the instance as it was asked for, so a kinit of
// alice@keb.test holds krbtgt/keb.test@KEB.TEST).
bool is_realm_tgs(krb5_context kc, krb5_const_principal server, const char *realm);
