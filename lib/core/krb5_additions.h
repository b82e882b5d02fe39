// Internal side of libkeb's Kerberos additions (keb/kebkrb5.h).
#pragma once

#include <krb5.h>

#include <string>
#include <vector>

namespace keb {

// The hosts added to the context for the realm and type, formatted as
// krb5_get_krbhst formats hosts; empty when there are none.
std::vector<std::string> added_host_names(krb5_context context, const char *realm, unsigned type);

}  // namespace keb
