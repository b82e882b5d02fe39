// Reading the client's initial token: size limits, the base64 text form,
// the DER, and the mechanism the client asks for. Kept apart from the GSS-API
// calls so that the fuzz target runs exactly what a remote client reaches.
#include <cstdlib>

#include "keb_internal/owners.h"
#include "spnego_private.h"

namespace keb {

OM_uint32 spnego_read_initial_token(int encoding, const char *in, size_t in_length,
                                    InitialContextToken *token) {
    if (!in && in_length) return GSS_S_DEFECTIVE_TOKEN;
    const unsigned char *der = reinterpret_cast<const unsigned char *>(in);
    size_t der_length = in_length;

    UniqueMalloc<unsigned char> decoded;
    if (encoding == 1) {
        if (in_length > kSpnegoMaxTokenText) return GSS_S_DEFECTIVE_TOKEN;
        unsigned char *buf = nullptr;
        if (b64decode(in, in_length, &buf, &der_length) != 0) return GSS_S_DEFECTIVE_TOKEN;
        decoded.reset(buf);
        der = buf;
    }
    if (der_length > kSpnegoMaxToken) return GSS_S_DEFECTIVE_TOKEN;

    // The initial token is the whole input: bytes after it are refused
    // rather than ignored.
    size_t used = 0;
    if (decode_InitialContextToken(der, der_length, token, &used) != 0 || used != der_length)
        return GSS_S_DEFECTIVE_TOKEN;

    if (keb_gss_mechtype_cmp(&token->thisMech, &G_spnego_oid) != 0) return GSS_S_BAD_MECH;
    // Only the client's first choice counts: it is the mechanism its
    // optimistic mechToken was made for.
    const MechTypeList *mechs = token->negTokenInit.mechTypes;
    if (!mechs || mechs->len == 0) return GSS_S_BAD_MECH;
    if (keb_gss_mechtype_cmp(&mechs->val[0], &G_kerberos_v5_oid) != 0 &&
        keb_gss_mechtype_cmp(&mechs->val[0], &G_alt_kerberos_v5_oid) != 0)
        return GSS_S_BAD_MECH;
    return GSS_S_COMPLETE;
}

}  // namespace keb
