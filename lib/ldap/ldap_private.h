// Internal interface between the LDAP client's layers. The C functions of
// keb/ldap.h take whole-second budgets as the callers hand them over; inside,
// every wait runs against one monotonic deadline so that the steps of one
// call share its budget exactly.
#pragma once

#include "keb/ldap.h"
#include "keb_internal/clock.h"

namespace keb::ldap {

// Deadline for a whole-second budget (NULL: none); the inverse writes back
// what is left, rounded up so that a step that finished in time never leaves
// a budget of 0 behind (0 means "ran out").
Deadline deadline_from_seconds(const int *seconds);
void seconds_from_deadline(const Deadline &d, int *seconds);

int socket_connect(struct ldapsocket *sock, int nonblocking, const char *host, int port,
                   const Deadline &deadline);
int socket_send(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped,
                const Deadline &deadline);
int socket_recv(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped,
                const Deadline &deadline, unsigned max);

}  // namespace keb::ldap
