// Recording failures in a context and turning them back into text.
#include "error.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "context.h"
#include "keb/ldap.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/owners.h"

namespace {

// Stores the latest failure in ctx->err and translates the codes of Kerberos, LDAP, GSS-API and
// the password protocol into the library's own, which are mostly errno values. A recorder sets the
// kind, that layer's code and, for Kerberos and LDAP, a text, then returns the mapped code; the
// exported forms check the context first and hand on to the keb:: ones or write the record
// themselves. The readers choose by kind, so they must be called before another recorder
// overwrites it. Running out of memory for a text costs the text but not the code.
const char kNoErrorMessage[] = "Unknown error type- no error message";
const char kGssMessage[] = "TODO: define error strings for gss errors";

// One row per library code, found by a linear scan in get_keb_errmsg, so the order of rows has no
// effect as long as the codes differ.
struct InternalMessage {
    int code;
    const char *text;
};
// A new library code needs a row here, or its text is kUnknownInternal. The row for -1 serves the
// value that the LDAP and password tables give for an unlisted code and that record_gss returns.
const InternalMessage kInternalMessages[] = {
    {ENOENT, "Object does not exist"},
    {EPIPE, "Could not connect to KEB server"},
    {EACCES, "Could not get ticket to access the KEB Server"},
    {EIO, "A network error occurred"},
    {ENOMEM, "System is out of memory"},
    // The other codes the library returns, each named by its meaning here.
    {ETIMEDOUT, "The directory did not answer in time"},
    {EWOULDBLOCK, "The operation is not finished: continue it"},
    {ENETUNREACH, "No Kerberos server could be reached"},
    {EINVAL, "Invalid argument or request"},
    {EEXIST, "Object already exists"},
    {EFAULT, "The password does not meet the domain's policy"},
    {EPERM, "The password server refused the request"},
    {EBADF, "The current password is wrong"},
    {ENOTTY, "Unknown host list type"},
    {ERANGE, "Value out of range"},
    {-1, "Unmapped directory, password-server or GSS-API failure"},
};
const char kUnknownInternal[] = "Unknown KEB Error";

// RFC 3244 result codes 1..7.
struct SetpwResult {
    // Text and mapped code share a row, so get_keb_setpw_errmsg and
    // libkeb_setpw_result_to_keb_err_code know the same set of codes. Result 4, for one, maps to
    // EFAULT, which get_keb_errmsg words as a password that does not meet the policy.
    int code;
    const char *text;
    int keb_code;
};
const SetpwResult kSetpwResults[] = {
    {1, "Failed due to being malformed", EINVAL},
    {2, "Failed due to \"hard\" error in processing the request", EINVAL},
    {3, "Failed due to an error in authentication processing", EINVAL},
    {4, "Failed due to \"soft\" error in processing the request", EFAULT},
    {5, "Requestor not authorized", EPERM},
    {6, "Protocol version unsupported", EINVAL},
    {7, "Initial flag required", EPERM},
};

// Searched by ldap_err_code_to_keb_err_code from the top; the rows are not sorted and need not be.
struct LdapMapping {
    int ldap_code;
    int keb_code;
};
// The row for 0 keeps success from ending as -1, the answer for a code that has no row, such as
// 53.
const LdapMapping kLdapMappings[] = {
    {0, 0},
    {10, ENOENT},       // referral
    {16, ENOENT},       // noSuchAttribute
    {32, ENOENT},       // noSuchObject
    {49, EACCES},       // invalidCredentials
    {51, EWOULDBLOCK},  // busy: the client's "would block"
    {68, EEXIST},       // entryAlreadyExists
    {70, EIO},          // message too large
    {83, EIO},          // encoding error
    {84, EIO},          // decoding error
    {81, EPIPE},        // server down
    {91, EPIPE},        // connect error
    {89, EINVAL},       // parameter error
    {90, ENOMEM},       // no memory
};

// Assigns without letting an allocation failure out: a text that cannot be
// copied is left empty, the code is still recorded.
void set_text(std::string &dst, const char *src, size_t n) {
    // A failed assign leaves the old string as it was, so it has to be cleared; otherwise the text
    // of an earlier failure would stand beside the new code.
    if (!keb::guard_with(false, false, [&] {
            dst.assign(src, n);
            return true;
        }))
        dst.clear();
}

// A text for the record, or "" when it cannot be had.
template <typename F>
std::string text_or_empty(F &&make) {
    return keb::guard_with(std::string(), std::string(), static_cast<F &&>(make));
}
// Needs no guard: moving a string takes over its buffer and allocates nothing.
void set_text(std::string &dst, std::string &&src) { dst = std::move(src); }

}  // namespace

namespace keb {

// Call it with a real failure only: unlike record_krb5, it records a 0 as well and changes the
// kind.
int record_internal(keb_ctx_t *ctx, int code) {
    ctx->err.kind = KEB_ERROR_INTERNAL;
    ctx->err.internal_code = code;
    return code;
}

// The code is stored raw and mapped only for the return value, so KRB5KDC_ERR_PREAUTH_FAILED stays
// readable through libkeb_error_info while the caller gets EACCES.
int record_krb5_text(keb_ctx_t *ctx, krb5_error_code code, std::string text) {
    if (code == 0) return 0;
    ctx->err.kind = KEB_ERROR_KRB5;
    ctx->err.krb5_code = code;
    set_text(ctx->err.krb5_text, std::move(text));
    return krb5_err_code_to_keb_err_code(code);
}

int record_krb5(keb_ctx_t *ctx, krb5_error_code code) {
    // Tested before the text is made, so that success costs no message lookup and leaves the
    // record of an earlier failure alone.
    if (code == 0) return 0;
    return record_krb5_text(ctx, code,
                            text_or_empty([&] { return krb_error_text(ctx->krb, code); }));
}

std::string ldap_default_message(int ldap_code) {
    char *text = nullptr;
    if (libldap_get_default_errmsg(ldap_code, &text) != 0 || !text) return std::string();
    // Takes over the C buffer. The returned string is copied from it before owned is destroyed, so
    // the order of the two is sound.
    UniqueMalloc<char> owned(text);
    return text;
}

// For failures found on the client side, where no server text exists. If the default message
// cannot be had, the text is empty and the code is still recorded.
int record_ldap_code(keb_ctx_t *ctx, int ldap_code) {
    ctx->err.kind = KEB_ERROR_LDAP;
    ctx->err.ldap_code = ldap_code;
    ctx->err.ldap_text = text_or_empty([&] { return ldap_default_message(ldap_code); });
    return ldap_err_code_to_keb_err_code(ldap_code);
}

int record_ldap_result(keb_ctx_t *ctx, int ldap_code, const char *server_text) {
    ctx->err.kind = KEB_ERROR_LDAP;
    ctx->err.ldap_code = ldap_code;
    // Without a server text the field is cleared, so that keb_error_string cannot show the message
    // of an earlier LDAP failure.
    if (server_text)
        set_text(ctx->err.ldap_text, server_text, std::char_traits<char>::length(server_text));
    else
        ctx->err.ldap_text.clear();
    return ldap_err_code_to_keb_err_code(ldap_code);
}

int record_setpw_result(keb_ctx_t *ctx, int result_code, const krb5_data *server_text,
                        const krb5_data *code_text) {
    // Active Directory sends a binary policy record in place of a text; only
    // readable text is worth showing.
    bool readable = server_text && server_text->data && server_text->length > 0;
    // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, pass the test below; as signed
    // char they would be negative and fail it.
    const auto *bytes = readable ? static_cast<const unsigned char *>(server_text->data) : nullptr;
    // One control byte other than tab, line feed or carriage return rejects the whole text, and
    // the loop stops there. A record with a zero byte is thus replaced by code_text.
    for (size_t i = 0; readable && i < server_text->length; ++i)
        readable = bytes[i] >= 0x20 || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r';
    return libkeb_error_from_krb5_setpw(ctx, result_code, readable ? server_text : code_text);
}

// Only the major status is kept. There is no mapping table for it, so the return value is -1
// whatever major holds.
int record_gss(keb_ctx_t *ctx, OM_uint32 major) {
    ctx->err.kind = KEB_ERROR_GSS;
    ctx->err.gss_major = major;
    return -1;
}

}  // namespace keb

using keb::ctx_valid;

// ------------------------------------------------------------- code tables

extern "C" KEB_EXPORT int krb5_err_code_to_keb_err_code(krb5_error_code code) {
    // Small codes are errno values the library passed through (ENOENT for a
    // missing cache file, say): they already are library codes.
    if (code >= 0 && code <= 256) return code;
    // The Kerberos library's own codes are large negative numbers, so they get past the range test
    // above. Those that mean refused or undecipherable credentials become EACCES; one not listed
    // becomes EIO.
    switch (code) {
    case KRB5KDC_ERR_POLICY:
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
    case KRB5KRB_AP_ERR_MODIFIED:
        return EACCES;
    case KRB5_KDC_UNREACH:
        return ENETUNREACH;
    default:
        return EIO;
    }
}

extern "C" KEB_EXPORT int ldap_err_code_to_keb_err_code(int ldap_code) {
    for (const auto &m : kLdapMappings)
        if (m.ldap_code == ldap_code) return m.keb_code;
    return -1;
}

// The table starts at 1, so 0 is answered first; it would otherwise come out as -1, a failure.
extern "C" KEB_EXPORT int libkeb_setpw_result_to_keb_err_code(int result_code) {
    if (result_code == 0) return 0;
    for (const auto &r : kSetpwResults)
        if (r.code == result_code) return r.keb_code;
    return -1;
}

// The texts are static: callers must not free them, and they stay valid without a context.
extern "C" KEB_EXPORT const char *get_keb_errmsg(int code) {
    for (const auto &m : kInternalMessages)
        if (m.code == code) return m.text;
    return kUnknownInternal;
}

// NULL, not a stock text, for 0 and for codes outside the table; libkeb_error_from_krb5_setpw
// tests for it.
extern "C" KEB_EXPORT const char *get_keb_setpw_errmsg(int result_code) {
    for (const auto &r : kSetpwResults)
        if (r.code == result_code) return r.text;
    return nullptr;
}

// ------------------------------------------------------------- recording

extern "C" KEB_EXPORT int libkeb_error_internal(keb_ctx_t *ctx, int code) {
    // An invalid context has no record to write to, so EINVAL is only returned; the other exported
    // recorders do the same.
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::record_internal(ctx, code);
}

extern "C" KEB_EXPORT int libkeb_error_from_krb5_error(keb_ctx_t *ctx, krb5_error_code code) {
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::record_krb5(ctx, code);
}

extern "C" KEB_EXPORT int libkeb_error_from_krb5_setpw(keb_ctx_t *ctx, int result_code,
                                                       const krb5_data *result_string) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (result_code == 0) return 0;
    ctx->err.kind = KEB_ERROR_KRB5;
    // Here krb5_code holds the password protocol's small result number, say 4, and not a
    // krb5_error_code, although the kind is the same for both. Do not pass it to
    // krb5_err_code_to_keb_err_code, which would return 4 unchanged.
    ctx->err.krb5_code = result_code;
    if (result_string) {
        // krb5_data carries a length and need not end in a NUL, so the length decides how much is
        // copied; a NULL data pointer counts as an empty text.
        set_text(ctx->err.krb5_text, static_cast<const char *>(result_string->data),
                 result_string->data ? result_string->length : 0);
    } else if (const char *text = get_keb_setpw_errmsg(result_code)) {
        set_text(ctx->err.krb5_text, text, std::char_traits<char>::length(text));
    }
    return libkeb_setpw_result_to_keb_err_code(result_code);
}

extern "C" KEB_EXPORT int libkeb_error_from_ldap_error_code(keb_ctx_t *ctx, int ldap_code) {
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::record_ldap_code(ctx, ldap_code);
}

extern "C" KEB_EXPORT int libkeb_error_from_ldap_error(keb_ctx_t *ctx, struct ldap *ld) {
    if (!ctx_valid(ctx) || !ld) return EINVAL;
    char *text = nullptr;
    // Reads the error last kept in the handle, so this must be called before another operation on
    // ld replaces it.
    int code = ldap_get_lderrno(ld, nullptr, &text);
    return keb::record_ldap_result(ctx, code, text);
}

extern "C" KEB_EXPORT int libkeb_error_from_ldap_result(keb_ctx_t *ctx, int ldap_code,
                                                        const char *server_text) {
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::record_ldap_result(ctx, ldap_code, server_text);
}

extern "C" KEB_EXPORT int libkeb_error_from_gssapi_error(keb_ctx_t *ctx, OM_uint32 major) {
    if (!ctx_valid(ctx)) return EINVAL;
    return keb::record_gss(ctx, major);
}

// Clears the text only. Kind and code stay, so keb_error_string returns an empty string if the
// last failure was a Kerberos one.
extern "C" KEB_EXPORT void free_previous_krb5_err_msg(keb_ctx_t *ctx) {
    if (ctx_valid(ctx)) ctx->err.krb5_text.clear();
}

extern "C" KEB_EXPORT void free_previous_ldap_err_msg(keb_ctx_t *ctx) {
    if (ctx_valid(ctx)) ctx->err.ldap_text.clear();
}

// ------------------------------------------------------------- reading

extern "C" KEB_EXPORT const char *keb_error_string(keb_ctx_t *ctx) {
    if (!ctx_valid(ctx)) return "";
    switch (ctx->err.kind) {
    case KEB_ERROR_INTERNAL:
        return get_keb_errmsg(ctx->err.internal_code);
    case KEB_ERROR_KRB5:
        return ctx->err.krb5_text.c_str();
    case KEB_ERROR_LDAP:
        return ctx->err.ldap_text.c_str();
    case KEB_ERROR_GSS:
        return kGssMessage;
    default:
        return kNoErrorMessage;
    }
}

// -1 stands for an invalid context here, apart from the kinds a valid one can report.
extern "C" KEB_EXPORT int libkeb_error_kind(keb_ctx_t *ctx) {
    return ctx_valid(ctx) ? ctx->err.kind : -1;
}

// Copies the codes as they are, unmapped; the texts are had through keb_error_string only. On
// EINVAL, info is left untouched.
extern "C" KEB_EXPORT int libkeb_error_info(keb_ctx_t *ctx, keb_error_info *info) {
    if (!ctx_valid(ctx) || !info) return EINVAL;
    info->kind = ctx->err.kind;
    info->krb5_code = ctx->err.krb5_code;
    info->ldap_code = ctx->err.ldap_code;
    info->gss_major = ctx->err.gss_major;
    info->internal_code = ctx->err.internal_code;
    return 0;
}
