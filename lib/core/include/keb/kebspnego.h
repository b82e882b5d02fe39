// SPNEGO acceptor for Kerberos 5 (RFC 4178 tokens, as sent in "Authorization:
// Negotiate" headers) and the DER codecs of its types.
//
// The codecs have the form of Heimdal's ASN.1 compiler:
//   int    encode_T(unsigned char *p, size_t len, const T *data, size_t *size);
//          p is the LAST byte of a buffer of len bytes; the encoding is written
//          backwards so that it ends at p, and *size is its length.
//          Returns 0, or ASN1_OVERFLOW when it does not fit, ASN1_BAD_FORMAT
//          for a value that has no encoding (an identifier of fewer than two
//          components, say).
//   int    decode_T(const unsigned char *p, size_t len, T *data, size_t *size);
//          Reads one value from the start of p (BER: definite or indefinite
//          lengths for constructed values); *size is the number of bytes read,
//          which may be less than len. On failure *data holds nothing to free.
//          Returns 0, an ASN1_* code from <asn1_err.h>, or ENOMEM.
//   size_t length_T(const T *data);      the length encode_T will write
//   int    copy_T(const T *from, T *to); deep copy: 0 or ENOMEM (to then empty)
//   void   free_T(T *data);              releases what data holds, not data
// A value handed to free_T must have been filled by decode_T or copy_T, or
// built with malloc'd members.
#pragma once

#include <asn1-common.h>
#include <gssapi/gssapi.h>
#include <stddef.h>

#include "keb/keb.h"
#include "keb/keb_export.h"

KEB_BEGIN_DECLS

// OBJECT IDENTIFIER: heim_oid, a count and a malloc'd array of components.
typedef heim_oid MechType;

// SEQUENCE OF MechType.
typedef struct MechTypeList {
    unsigned int len;
    MechType *val;
} MechTypeList;

// BIT STRING { delegFlag(0), mutualFlag(1), replayFlag(2), sequenceFlag(3),
// anonFlag(4), confFlag(5), integFlag(6) }. Always encoded as the seven bytes
// 03 05 00 <flags> 00 00 00, delegFlag the top bit of <flags>.
typedef struct ContextFlags {
    unsigned int delegFlag : 1;
    unsigned int mutualFlag : 1;
    unsigned int replayFlag : 1;
    unsigned int sequenceFlag : 1;
    unsigned int anonFlag : 1;
    unsigned int confFlag : 1;
    unsigned int integFlag : 1;
    unsigned int _unused : 25;
} ContextFlags;

// delegFlag is bit 0 of the integer; only the low 7 bits are kept.
KEB_EXPORT unsigned ContextFlags2int(ContextFlags flags);
KEB_EXPORT ContextFlags int2ContextFlags(unsigned n);

// ENUMERATED. The decoder refuses values outside 0..3.
typedef enum NegResult {
    KEB_NEG_ACCEPT_COMPLETED = 0,
    KEB_NEG_ACCEPT_INCOMPLETE = 1,
    KEB_NEG_REJECT = 2,
    KEB_NEG_REQUEST_MIC = 3
} NegResult;

// SEQUENCE { mechTypes [0] MechTypeList OPTIONAL, reqFlags [1] ContextFlags
// OPTIONAL, mechToken [2] OCTET STRING OPTIONAL, mechListMIC [3] OCTET STRING
// OPTIONAL }; a null member is an absent field. Elements that follow the
// known ones (the type is extensible) are skipped by the decoder.
typedef struct NegTokenInit {
    MechTypeList *mechTypes;
    ContextFlags *reqFlags;
    heim_octet_string *mechToken;
    heim_octet_string *mechListMIC;
} NegTokenInit;

// SEQUENCE { negResult [0] NegResult, supportedMech [1] MechType,
// responseToken [2] OCTET STRING, mechListMIC [3] OCTET STRING OPTIONAL }.
// The first three are always encoded (an empty responseToken as an empty
// OCTET STRING); mechListMIC only when it is not null.
typedef struct NegTokenTarg {
    NegResult negResult;
    MechType supportedMech;
    heim_octet_string responseToken;
    heim_octet_string *mechListMIC;
} NegTokenTarg;

#define KEB_SPNEGO_CODEC(T)                                                               \
    KEB_EXPORT int encode_##T(unsigned char *p, size_t len, const T *data, size_t *size); \
    KEB_EXPORT int decode_##T(const unsigned char *p, size_t len, T *data, size_t *size); \
    KEB_EXPORT size_t length_##T(const T *data);                                          \
    KEB_EXPORT int copy_##T(const T *from, T *to);                                        \
    KEB_EXPORT void free_##T(T *data);

KEB_SPNEGO_CODEC(MechType)
KEB_SPNEGO_CODEC(MechTypeList)
KEB_SPNEGO_CODEC(ContextFlags)  // length_ContextFlags is always 7
KEB_SPNEGO_CODEC(NegResult)
KEB_SPNEGO_CODEC(NegTokenInit)
KEB_SPNEGO_CODEC(NegTokenTarg)

#undef KEB_SPNEGO_CODEC

// ============================================================ the acceptor

// Accepts one SPNEGO initial token from a client that offers Kerberos 5 as
// its first mechanism (1.2.840.113554.1.2.2, or 1.2.840.48018.1.2.2 as
// Microsoft clients send it), with the acceptor credentials of ctx's
// identity: the context's keytab for a computer or service context, else
// the credentials the GSS-API finds for the context's GSS name.
//   context_handle: *context_handle is GSS_C_NO_CONTEXT for the first token;
//     the security context is left there (delete it with
//     gss_delete_sec_context). Once the result is GSS_S_COMPLETE,
//     gss_inquire_context on it gives the client's principal.
//   ret_flags, delegated_cred: passed to gss_accept_sec_context (either may
//     be NULL).
//   encoding: 1 means base64 text for both the token and the reply (line
//     breaks and padding in the input are allowed); anything else binary
//     DER.
//   in_token, in_length: the token (at most 64 KiB as DER, twice that as
//     text).
//   out_token, out_length: the reply, a NegTokenTarg naming Kerberos 5 and
//     carrying the mechanism's answer (responseToken, empty when there is
//     none; no mechListMIC), sent as the negTokenResp choice: A1, its
//     length, then the NegTokenTarg SEQUENCE. As text *out_token is realloc'd, so it must be NULL or a malloc'd
//     buffer, and *out_length counts the characters (no NUL). As DER
//     *out_token is set to a new buffer. The caller frees it.
// Returns the GSS-API major status:
//   GSS_S_COMPLETE (reply negResult 0) or GSS_S_CONTINUE_NEEDED (negResult 1);
//   the failure of gss_accept_sec_context, with a reply whose negResult is 3;
//   GSS_S_DEFECTIVE_TOKEN, with a reply whose negResult is 3, for a token
//     without a mechanism token;
//   without a reply: GSS_S_FAILURE for an invalid ctx or a reply that cannot
//     be built; GSS_S_NO_CONTEXT for a NULL context_handle;
//     GSS_S_DEFECTIVE_TOKEN for NULL out_token or out_length, input that is
//     too long, cannot be decoded or has bytes after the token;
//     GSS_S_BAD_MECH when the token is not SPNEGO or its first mechanism is
//     not Kerberos 5 (a Kerberos 5 later in the list does not count); the
//     failure of acquiring the acceptor credentials.
// Nothing is recorded in ctx's last error; the minor status is not kept.
KEB_EXPORT OM_uint32 keb_gss_spnego_accept(keb_ctx_t *ctx, gss_ctx_id_t *context_handle,
                                           OM_uint32 *ret_flags, int encoding, const char *in_token,
                                           size_t in_length, char **out_token, size_t *out_length,
                                           gss_cred_id_t *delegated_cred);

// The initiator side is not provided: returns GSS_S_FAILURE whatever it is
// given and touches none of its arguments.
KEB_EXPORT OM_uint32 keb_gss_spnego_initiate(keb_ctx_t *ctx, gss_ctx_id_t *context_handle,
                                             OM_uint32 *ret_flags, int encoding,
                                             const char *in_token, size_t in_length,
                                             char **out_token, size_t *out_length);

KEB_END_DECLS
