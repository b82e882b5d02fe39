// The one place where lib/core makes and frees Kerberos contexts, so that
// every context reads the product's configuration.
#pragma once

#include <krb5.h>

#include <memory>
#include <type_traits>

namespace keb {

// A new Kerberos context reading /etc/opt/keb/keb.conf (or KRB5_CONFIG for a
// program that is not set-uid). 0 or a Kerberos code; *out NULL on failure.
krb5_error_code new_krb5_context(krb5_context *out);
// Frees a context made by new_krb5_context (NULL accepted).
void free_krb5_context(krb5_context c);

// The KDC host strings of realm in lookup order (krb5_get_krbhst's form);
// free with krb5_free_krbhst.
krb5_error_code krb5_kdc_host_names(krb5_context c, const char *realm, char ***hosts);

struct KebKrbContextFree {
    void operator()(krb5_context c) const { free_krb5_context(c); }
};
using KebKrbContext = std::unique_ptr<std::remove_pointer_t<krb5_context>, KebKrbContextFree>;

}  // namespace keb
