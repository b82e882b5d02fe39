// How lib/core makes and frees its Kerberos contexts: always through the
// product's additions (keb/kebkrb5.h), so that every context reads keb.conf
// and its preloaded host lists are released with it.
#pragma once

#include <krb5.h>

#include <memory>
#include <type_traits>

#include "keb/kebkrb5.h"

namespace keb {

inline krb5_error_code new_krb5_context(krb5_context *out) { return keb_krb5_init_context(out); }
inline void free_krb5_context(krb5_context c) { keb_krb5_free_context(c); }

// The KDC host strings of realm in lookup order (preloaded hosts first);
// free with krb5_free_krbhst.
inline krb5_error_code krb5_kdc_host_names(krb5_context c, const char *realm, char ***hosts) {
    return keb_krb5_get_krbhst_names(c, realm, KEB_KRBHST_KDC, hosts);
}

struct KebKrbContextFree {
    void operator()(krb5_context c) const { free_krb5_context(c); }
};
using KebKrbContext = std::unique_ptr<std::remove_pointer_t<krb5_context>, KebKrbContextFree>;

}  // namespace keb
