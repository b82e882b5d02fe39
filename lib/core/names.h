// Name helpers the core's own sources share: handing strings out through the
// C interface, and the escaping of values placed into DNs and filters.
#pragma once

#include <krb5.h>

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

// krb5_parse_name, with the realm part upper-cased: an Active Directory
// realm is its DNS domain in upper case, and the directory, the users cache
// and people write alice@keb.test, which the KDC accepts but answers for
// alice@KEB.TEST; every later comparison with the issued tickets (cache
// owner, verified host ticket, GSS-API name) would then fail.
// Returns the Kerberos code of the parse; *out is none on failure.
krb5_error_code parse_principal(krb5_context kc, const char *name, krb5_principal *out);

}  // namespace keb
