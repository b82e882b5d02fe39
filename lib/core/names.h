// Name helpers the core's own sources share: handing strings out through the
// C interface, and the escaping of values placed into DNs and filters.
#pragma once

#include <krb5.h>

#include "keb/keb.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace keb {

// *out = a malloc'd copy of s. 0, or ENOMEM (*out then NULL).
int hand_out(std::string_view s, char **out);

// s with ASCII letters lower- or upper-cased.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// RFC 4515 assertion value: * ( ) \ and NUL become \2a \28 \29 \5c \00.
std::string escape_filter_value(std::string_view value);
// RFC 4514 attribute value: , + " \ < > ; get a backslash, and so do a
// leading '#' or space and a trailing space; NUL becomes \00.
std::string escape_dn_value(std::string_view value);
// Reverses escape_dn_value and the \XX hex form. false for a dangling
// backslash or a bad hex pair.
bool unescape_dn_value(std::string_view value, std::string &out);

// True when the character at dn[pos] is preceded by an odd number of
// backslashes, i.e. is itself escaped.
bool dn_char_escaped(std::string_view dn, size_t pos);

// The inner forms of the exported name conversions (the exported function
// named beside each hands the result out as a malloc'd copy). They throw
// std::bad_alloc.

// libkeb_hostname_to_cn: the upper-cased first label; with "$" the account
// name (libkeb_hostname_to_sam_name).
std::string cn_of_host(std::string_view host);
std::string sam_name_of_host(std::string_view host);
// libkeb_default_users_container and _computer_container: prefix ("CN=Users,"
// or "CN=Computers,") and the search base of the principal's realm. 0;
// EINVAL for a principal without a realm or a realm with an empty label.
int default_container(std::string_view principal, const char *prefix, std::string &dn);
// libkeb_search_base_to_realm: "DC=a,DC=b" to "a.b". 0; EINVAL for anything
// but DC= components.
int realm_of_search_base(std::string_view base, std::string &realm);
// libkeb_realm_to_search_base: "a.b" to "DC=a,DC=b". 0; EINVAL for an empty
// realm or label.
int realm_to_search_base(std::string_view realm, std::string &base);
// libkeb_pname_from_username: the lower-cased full principal of name (the
// default realm added when it has none). ctx NULL: a Kerberos context of
// its own. 0; EINVAL; a Kerberos failure recorded in ctx when there is one.
int pname_from_username(keb_ctx_t *ctx, const char *name, std::string &principal);
// libkeb_pname_to_dn: the DN of a user or host principal in container (NULL:
// its default container). 0; EINVAL.
int pname_to_dn(const char *principal, const char *container, std::string &dn);
// libkeb_pname_from_hostname: "host/<host>[@<domain>]"; host NULL: this
// host's name. 0, or libkeb_info_gethostname's code.
int pname_from_hostname(const char *host, const char *domain, std::string &principal);
// libkeb_group_to_dn and libkeb_hostname_to_dn (host NULL: this host).
// REQUIRES: a valid ctx for hostname_to_dn.
int group_to_dn(keb_ctx_t *ctx, const char *cn, const char *container, std::string &dn);
int hostname_to_dn(keb_ctx_t *ctx, const char *host, const char *container, std::string &dn);

// krb5_parse_name, with the realm part upper-cased: an Active Directory
// realm is its DNS domain in upper case, and the directory, the users cache
// and people write alice@keb.test, which the KDC accepts but answers for
// alice@KEB.TEST; every later comparison with the issued tickets (cache
// owner, verified host ticket, GSS-API name) would then fail.
// Returns the Kerberos code of the parse; *out is none on failure.
krb5_error_code parse_principal(krb5_context kc, const char *name, krb5_principal *out);

}  // namespace keb
