// Inner ticket operations of the core (tickets.cpp), shared between its
// sources.
// REQUIRES for validate_service_ticket: a valid ctx with an identity (made by
// libkeb_alloc with full set).
#pragma once

#include <krb5.h>

#include "keb/keb.h"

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
