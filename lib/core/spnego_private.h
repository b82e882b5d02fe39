// Inner parts of the SPNEGO acceptor: the initial token, the mechanism
// identifiers it compares and the base64 text form of tokens.
#pragma once

#include <cstddef>

#include "keb/kebspnego.h"

namespace keb {

// Mechanisms: SPNEGO itself, Kerberos 5, and the second Kerberos 5
// identifier that some Microsoft clients send. Reply tokens always name
// G_kerberos_v5_oid.
extern const MechType G_spnego_oid;
extern const MechType G_kerberos_v5_oid;
extern const MechType G_alt_kerberos_v5_oid;

// The hard limit on one token as the acceptor receives it, after base64
// decoding. Windows clients keep their tokens below 64 KiB (MaxTokenSize
// tops out at 65535), however many groups a user's PAC lists.
constexpr size_t kSpnegoMaxToken = 65536;
// The base64 text of such a token, with room for line breaks.
constexpr size_t kSpnegoMaxTokenText = 2 * kSpnegoMaxToken;

// [APPLICATION 0] { thisMech MechType, [0] NegTokenInit }: the first token
// of an exchange.
struct InitialContextToken {
    MechType thisMech;
    NegTokenInit negTokenInit;
};

// Decodes one InitialContextToken from the start of data. *size (when size
// is not null) gets the number of bytes it took.
// Returns 0 or ASN1_BAD_FORMAT for any failure, in which case *token holds
// nothing (what was decoded is freed).
int decode_InitialContextToken(const unsigned char *data, size_t length, InitialContextToken *token,
                               size_t *size);
void free_InitialContextToken(InitialContextToken *token);

// Reads a client's initial token as keb_gss_spnego_accept receives it
// (encoding 1: base64 text; else DER) into *token, which the caller frees
// with free_InitialContextToken whatever the result.
// Returns GSS_S_COMPLETE; GSS_S_DEFECTIVE_TOKEN for input beyond the size
// limits, text that cannot be decoded into memory, a token that does not
// decode or bytes after it; GSS_S_BAD_MECH when the token is not SPNEGO or
// the first mechanism it offers is not Kerberos 5.
OM_uint32 spnego_read_initial_token(int encoding, const char *in, size_t in_length,
                                    InitialContextToken *token);

// The acceptor's reply as it travels: the negTokenResp choice of the
// NegotiationToken, [1] followed by the NegTokenTarg SEQUENCE. Initiators
// (Heimdal's, MIT's, Windows') parse nothing else.
// encode_reply_token: *out gets a malloc'd buffer (caller frees) of
// *out_length bytes. 0, ENOMEM or the encoder's ASN1_* code.
// decode_reply_token: as decode_NegTokenTarg, for the wrapped form.
int encode_reply_token(const NegTokenTarg *reply, unsigned char **out, size_t *out_length);
int decode_reply_token(const unsigned char *data, size_t length, NegTokenTarg *reply, size_t *size);

// 0 when both identifiers have the same components, non-zero otherwise
// (also when either is null).
int keb_gss_mechtype_cmp(const MechType *a, const MechType *b);

// RFC 4648 base64 with "=" padding. *out must be null or a malloc'd buffer:
// it is reallocated to hold the result (caller frees).
// b64encode: *out_length = 4 * ceil(length / 3) characters, no NUL; length 0
// leaves *out alone and sets *out_length 0.
// b64decode: every character outside the alphabet ("=" and line breaks
// among them) is skipped; *out_length is the number of bytes decoded.
// Both return 0, or -1 when memory runs out (*out is then unchanged).
int b64encode(const void *data, size_t length, char **out, size_t *out_length);
int b64decode(const char *text, size_t length, unsigned char **out, size_t *out_length);

}  // namespace keb
