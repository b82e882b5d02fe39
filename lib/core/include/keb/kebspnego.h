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

#define KEB_SPNEGO_CODEC(T)                                                            \
    KEB_EXPORT int encode_##T(unsigned char *p, size_t len, const T *data, size_t *size); \
    KEB_EXPORT int decode_##T(const unsigned char *p, size_t len, T *data, size_t *size); \
    KEB_EXPORT size_t length_##T(const T *data);                                       \
    KEB_EXPORT int copy_##T(const T *from, T *to);                                     \
    KEB_EXPORT void free_##T(T *data);

KEB_SPNEGO_CODEC(MechType)
KEB_SPNEGO_CODEC(MechTypeList)
KEB_SPNEGO_CODEC(ContextFlags)  // length_ContextFlags is always 7
KEB_SPNEGO_CODEC(NegResult)
KEB_SPNEGO_CODEC(NegTokenInit)
KEB_SPNEGO_CODEC(NegTokenTarg)

#undef KEB_SPNEGO_CODEC

KEB_END_DECLS
