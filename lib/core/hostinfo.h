// This host's names as the core's sources use them: the inner forms of the
// exported host functions of hostinfo.cpp.
#pragma once

#include <krb5.h>

#include <string>

namespace keb {

// The longest host name the core works with (a DNS name's limit).
constexpr size_t kMaxHostNameLength = 255;

// libkeb_info_gethostname: this host's name; with domain, a name without a
// dot gets ".domain" and the whole is lower-cased. 0, gethostname's errno,
// or ENAMETOOLONG past kMaxHostNameLength characters.
int host_name(const char *domain, std::string &out);

// libkeb_localhost_to_service: "host/<name>@<default realm>", the name being
// computer_name_override of [libdefaults] or this host's name. 0, or -1
// without a default realm or a name. Throws std::bad_alloc.
int localhost_service_name(krb5_context kc, std::string &name);

}  // namespace keb
