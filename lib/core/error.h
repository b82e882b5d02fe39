// The one way lib/core records a failure in a context: which layer failed
// (the kind), that layer's code, and a message text, as Heimdal's own
// context keeps its last error. Every core function that fails goes through
// the recorders here (or their C forms in keb/keb.h) and returns what they
// return: the mapped library code, never the layer's raw code.
//
//     if (krb5_error_code kr = krb5_cc_get_principal(...))
//         return keb::record_krb5(ctx, kr);          // EACCES, EIO, ...
//     if (rc != LDAP_SUCCESS)
//         return keb::record_ldap_result(ctx, rc, server_text);
//     return keb::record_internal(ctx, ENOENT);      // "Object does not exist"
//
// The recorders take a valid context (checked by the caller's entry point).
#pragma once

#include <gssapi/gssapi.h>
#include <krb5.h>

#include <new>
#include <string>

#include "keb/keb.h"
#include "keb_internal/boundary.h"

namespace keb {

// The last-error record of a context. Only the fields of `kind`'s layer
// describe the latest failure; the other layers keep older values.
struct ErrorRecord {
    int kind = KEB_ERROR_NONE;
    int krb5_code = 0;
    std::string krb5_text;  // owned copy of the library's or server's text
    int ldap_code = 0;
    std::string ldap_text;
    OM_uint32 gss_major = 0;
    int internal_code = 0;
};

// Kind internal; returns code.
int record_internal(keb_ctx_t *ctx, int code);
// Kind Kerberos with the Kerberos library's message for code (taken from the
// context's Kerberos context); returns the mapped code. 0 records nothing.
int record_krb5(keb_ctx_t *ctx, krb5_error_code code);
// As record_krb5 with a text of the caller's (a code of the library's own
// that it has no message for, or a message with detail of our own).
int record_krb5_text(keb_ctx_t *ctx, krb5_error_code code, std::string text);
// Kind LDAP with the code and the LDAP client's default message.
int record_ldap_code(keb_ctx_t *ctx, int ldap_code);
// Kind LDAP with the code and the server's diagnostic text (NULL: "").
int record_ldap_result(keb_ctx_t *ctx, int ldap_code, const char *server_text);
// A password server's result code that is not 0: records it with the
// server's own text when it sent readable text (Samba explains a refused
// password there), else with code_text (the Kerberos library's text for the
// code); returns the mapped code (EFAULT for a soft error, ...).
int record_setpw_result(keb_ctx_t *ctx, int result_code, const krb5_data *server_text,
                        const krb5_data *code_text);
// Kind GSS; returns -1.
int record_gss(keb_ctx_t *ctx, OM_uint32 major);

// The LDAP client's message for a code when the server sent none
// (libldap_get_default_errmsg): "No such attribute" (16), "Invalid
// credentials" (49), else "No error string defined for error code: %d".
std::string ldap_default_message(int ldap_code);

// The guard of the core's exported functions that take a context (see
// keb_internal/boundary.h): a std::bad_alloc is recorded as ENOMEM, any other
// exception as EIO, and that code is returned.
// REQUIRES: ctx is valid (checked before the guarded body runs).
template <typename F>
int guard(keb_ctx_t *ctx, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return record_internal(ctx, ENOMEM);
    } catch (...) {
        return record_internal(ctx, EIO);
    }
}

}  // namespace keb
