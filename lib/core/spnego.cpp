// The SPNEGO acceptor: unwraps the client's initial token, lets the GSS-API
// Kerberos mechanism accept the Kerberos token inside, and wraps its answer
// into the reply.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <cstdlib>

#include "context.h"
#include "keb_internal/boundary.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/owners.h"
#include "spnego_private.h"

namespace keb {
namespace {

// The credentials that accept for the context's identity, Kerberos 5 only:
// a client cannot steer a token of another mechanism (a nested SPNEGO
// token, say) past an acceptor that answers as Kerberos 5.
OM_uint32 acquire_acceptor_cred(keb_ctx_t *ctx, GssCred &cred) {
    OM_uint32 minor = 0;
    // A computer or service context has its own keytab (a service's is not
    // the default keytab the mechanism would otherwise search).
    if (ctx->keytab)
        return gss_krb5_import_cred(&minor, nullptr, ctx->principal, ctx->keytab, cred.out());
    gss_OID_desc krb5 = *GSS_KRB5_MECHANISM;
    gss_OID_set_desc mechs = {1, &krb5};
    return gss_acquire_cred(&minor, ctx->gss_name, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT,
                            cred.out(), nullptr, nullptr);
}

// The NegTokenTarg of one answer. Every failure is answered with 3.
NegResult neg_result(OM_uint32 major) {
    if (major == GSS_S_COMPLETE) return KEB_NEG_ACCEPT_COMPLETED;
    if (major == GSS_S_CONTINUE_NEEDED) return KEB_NEG_ACCEPT_INCOMPLETE;
    return KEB_NEG_REQUEST_MIC;
}

// Encodes the reply to an accept that ended with major and hands it to the
// caller. Returns GSS_S_COMPLETE, or the status that replaces the accept's
// when the reply cannot be built (GSS_S_FAILURE) or not be turned into text
// (GSS_S_DEFECTIVE_TOKEN).
OM_uint32 hand_out_reply(OM_uint32 major, const gss_buffer_desc &mech_answer, int encoding,
                         char **out_token, size_t *out_length) {
    // No mechListMIC: Heimdal's initiator verifies any MIC it is sent and
    // refuses an empty one (GSS_S_DEFECTIVE_TOKEN), so the exchange would
    // never complete. Kerberos 5 is the client's first choice here, which
    // is when RFC 4178 lets the acceptor leave it out.
    NegTokenTarg reply{
        neg_result(major), G_kerberos_v5_oid, {mech_answer.length, mech_answer.value}, nullptr};
    unsigned char *der = nullptr;
    size_t length = 0;
    if (encode_reply_token(&reply, &der, &length) != 0) return GSS_S_FAILURE;
    UniqueMalloc<unsigned char> owned(der);

    if (encoding == 1) {
        if (b64encode(der, length, out_token, out_length) != 0) return GSS_S_DEFECTIVE_TOKEN;
    } else {
        *out_token = reinterpret_cast<char *>(owned.release());
        *out_length = length;
    }
    return GSS_S_COMPLETE;
}

OM_uint32 spnego_accept(keb_ctx_t *ctx, gss_ctx_id_t *context_handle, OM_uint32 *ret_flags,
                        int encoding, const char *in_token, size_t in_length, char **out_token,
                        size_t *out_length, gss_cred_id_t *delegated_cred) {
    InitialContextToken token{};
    ScopeExit free_token([&] { free_InitialContextToken(&token); });
    if (OM_uint32 major = spnego_read_initial_token(encoding, in_token, in_length, &token))
        return major;

    // Without an optimistic Kerberos token there is nothing to accept, and
    // the later tokens of a longer negotiation are not taken here. The
    // mechanism must never see GSS_C_NO_BUFFER: it would dereference it.
    const heim_octet_string *mech_token = token.negTokenInit.mechToken;
    if (!mech_token || mech_token->length == 0) {
        const gss_buffer_desc none = GSS_C_EMPTY_BUFFER;
        if (OM_uint32 failed =
                hand_out_reply(GSS_S_DEFECTIVE_TOKEN, none, encoding, out_token, out_length))
            return failed;
        return GSS_S_DEFECTIVE_TOKEN;
    }

    GssCred cred;
    if (OM_uint32 major = acquire_acceptor_cred(ctx, cred)) return major;

    OM_uint32 minor = 0;
    gss_buffer_desc input = {mech_token->length, mech_token->data};
    GssBuffer answer;
    const OM_uint32 major = gss_accept_sec_context(
        &minor, context_handle, cred.get(), &input, GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr,
        answer.get(), ret_flags, nullptr, delegated_cred);
    if (OM_uint32 failed = hand_out_reply(major, *answer.get(), encoding, out_token, out_length))
        return failed;
    return major;
}

}  // namespace
}  // namespace keb

extern "C" {

KEB_EXPORT OM_uint32 keb_gss_spnego_accept(keb_ctx_t *ctx, gss_ctx_id_t *context_handle,
                                           OM_uint32 *ret_flags, int encoding, const char *in_token,
                                           size_t in_length, char **out_token, size_t *out_length,
                                           gss_cred_id_t *delegated_cred) {
    if (!keb::ctx_valid(ctx)) return GSS_S_FAILURE;
    if (!context_handle) return GSS_S_NO_CONTEXT;
    if (!out_token || !out_length) return GSS_S_DEFECTIVE_TOKEN;
    // GSS-API has no status of its own for running out of memory.
    return keb::guard_with<OM_uint32>(GSS_S_FAILURE, GSS_S_FAILURE, [&] {
        return keb::spnego_accept(ctx, context_handle, ret_flags, encoding, in_token, in_length,
                                  out_token, out_length, delegated_cred);
    });
}

KEB_EXPORT OM_uint32 keb_gss_spnego_initiate(keb_ctx_t *, gss_ctx_id_t *, OM_uint32 *, int,
                                             const char *, size_t, char **, size_t *) {
    return GSS_S_FAILURE;
}

}  // extern "C"
