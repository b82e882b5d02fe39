// The SASL GSSAPI bind (RFC 4752 over Kerberos 5) and the security layer
// negotiation: the GSS-API context is established through a series of bind
// requests, then the server's wrapped layer offer is answered, and the
// negotiated layer, the server's maximum token and the context are installed
// in the handle, which wraps every later request and unwraps every response.
//
// Against Active Directory and Samba the exchange is three binds: the AP-REQ
// (answered with saslBindInProgress and the AP-REP), an empty token once the
// context is complete (answered with the wrapped layer offer), and the
// wrapped answer (answered with success). Bind traffic is never wrapped.

#include <cstdio>
#include <cstring>
#include <string>

#include "keb/ldap.h"
#include "keb_internal/bytes.h"
#include "keb_internal/clock.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"
#include "ldap_private.h"

namespace keb::ldap {
namespace {

constexpr const char *kMechanism = "GSSAPI";
constexpr const char *kServicePrefix = "ldap@";
constexpr OM_uint32 kRequestFlags = GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG;
// Layer token: octet 0 the layer mask, octets 1-3 the maximum buffer size.
constexpr size_t kLayerTokenSize = 4;
constexpr unsigned char kKnownLayers =
    LDAP_SEC_LAYER_NONE | LDAP_SEC_LAYER_INTEGRITY | LDAP_SEC_LAYER_CONFIDENTIALITY;

// The server refused: 49, keeping the server's own text.
int refused(LDAP *ld) { return record_error(ld, LDAP_INVALID_CREDENTIALS, ld->ld_error); }

// One bind request carrying token and its response: *server_code is the
// server's result, server_cred its credentials (none when it sent none).
// Returns 0, or the failure of the request or of reading the response.
int bind_step(LDAP *ld, const void *token, size_t len, const Deadline &deadline, int *server_code,
              BervalPtr &server_cred) {
    struct berval cred;
    cred.bv_len = ber_len_t(len);
    cred.bv_val = const_cast<char *>(static_cast<const char *>(token));
    int msgid;
    int rc = ldap_sasl_bind(ld, nullptr, kMechanism, &cred, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    MessagePtr res;
    rc = result_until(ld, msgid, deadline, res.out());
    if (rc != LDAP_SUCCESS) return record_error(ld, rc);
    if (res->lm_msgtype != LDAP_RES_BIND) return record_error(ld, LDAP_DECODING_ERROR);
    int code = ldap_parse_sasl_bind_result(ld, res.release(), server_cred.out(), 1);
    // A response that decoded leaves 0 recorded; anything else is the failure.
    if (ld->ld_errno != LDAP_SUCCESS) return ld->ld_errno;
    *server_code = code;
    return LDAP_SUCCESS;
}

int gsssasl_bind(LDAP *ld, gss_cred_id_t cred, struct timeval *timeout) {
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0 ||
                    (timeout->tv_sec == 0 && timeout->tv_usec == 0)))
        return record_error(ld, LDAP_PARAM_ERROR);
    Deadline deadline = deadline_from_timeval(timeout);
    ScopeExit write_back([&] { timeval_from_deadline(deadline, deadline.expired(), timeout); });
    // The bind waits for each answer, whatever mode the handle is in.
    int saved_mode = ld->ld_nonblocking;
    ld->ld_nonblocking = 0;
    ld->ld_sock.nonblocking = 0;
    ScopeExit restore_mode([&] {
        ld->ld_nonblocking = saved_mode;
        ld->ld_sock.nonblocking = saved_mode;
    });

    int rc = connect_until(ld, deadline);
    if (rc != LDAP_SUCCESS) return rc;

    // The service is the host actually connected to, not the first listed.
    std::string target = std::string(kServicePrefix) + ld->ld_host;
    gss_buffer_desc name_buf;
    name_buf.length = target.size();
    name_buf.value = target.data();
    OM_uint32 minor = 0;
    GssName name;
    if (gss_import_name(&minor, &name_buf, GSS_C_NT_HOSTBASED_SERVICE, name.out()) !=
        GSS_S_COMPLETE)
        return record_error(ld, LDAP_INVALID_CREDENTIALS);

    // gss_init_sec_context fills and then continues the one context.
    GssContext owned_ctx;
    gss_ctx_id_t *ctx = owned_ctx.out();

    BervalPtr server_cred;
    for (;;) {
        gss_buffer_desc in;
        in.length = server_cred ? server_cred->bv_len : 0;
        in.value = server_cred ? server_cred->bv_val : nullptr;
        GssBuffer out;
        OM_uint32 major =
            gss_init_sec_context(&minor, cred, ctx, name.get(), GSS_C_NO_OID, kRequestFlags, 0,
                                 GSS_C_NO_CHANNEL_BINDINGS, server_cred ? &in : GSS_C_NO_BUFFER,
                                 nullptr, out.get(), nullptr, nullptr);
        if (GSS_ERROR(major)) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "gss_init_sec_context failed, err = %d .Minor status error = %d",
                          int(major), int(minor));
            return record_error(ld, LDAP_INVALID_CREDENTIALS, text);
        }
        server_cred.reset();
        int code = 0;
        rc = bind_step(ld, out.data(), out.size(), deadline, &code, server_cred);
        if (rc != LDAP_SUCCESS) return rc;
        if (code != LDAP_SUCCESS && code != LDAP_SASL_BIND_IN_PROGRESS) return refused(ld);
        if (!(major & GSS_S_CONTINUE_NEEDED)) break;
    }

    // The security layer: the server's offer, and our answer with every
    // offered layer and our receive maximum.
    if (!server_cred) return record_error(ld, LDAP_INVALID_CREDENTIALS);
    gss_buffer_desc offer;
    offer.length = server_cred->bv_len;
    offer.value = server_cred->bv_val;
    unsigned char layers = 0;
    unsigned server_max = 0;
    if (libldap_gsssasl_unwrap_token(*ctx, &offer, &layers, &server_max) != GSS_S_COMPLETE)
        return record_error(ld, LDAP_INVALID_CREDENTIALS);
    server_cred.reset();
    unsigned char mask = layers & kKnownLayers;
    // An offer without any layer we know would leave wrapping switched on
    // with no layer agreed.
    if (mask == 0) return record_error(ld, LDAP_INVALID_CREDENTIALS);
    GssBuffer answer;
    if (libldap_gsssasl_wrap_token(*ctx, mask, ld->ld_max_incoming, cred, answer.get()) !=
        GSS_S_COMPLETE)
        return record_error(ld, LDAP_INVALID_CREDENTIALS);
    int code = 0;
    rc = bind_step(ld, answer.data(), answer.size(), deadline, &code, server_cred);
    if (rc != LDAP_SUCCESS) return rc;
    if (code != LDAP_SUCCESS) return refused(ld);
    server_cred.reset();

    int maxbuf = int(server_max);
    ldap_set_option(ld, LDAP_OPT_SERVER_MAXBUF, &maxbuf);
    ldap_set_option(ld, LDAP_OPT_SECURITY_LAYER, &mask);
    ldap_set_option(ld, LDAP_OPT_GSS_CONTEXT, owned_ctx.release());  // the handle owns it now
    return LDAP_SUCCESS;
}

}  // namespace
}  // namespace keb::ldap

using namespace keb;
using namespace keb::ldap;

extern "C" {

int ldap_gsssasl_bind_s(LDAP *ld, gss_cred_id_t cred, struct timeval *timeout) {
    if (!libldap_is_valid(ld)) return LDAP_PARAM_ERROR;
    return guard(ld, LDAP_INVALID_CREDENTIALS, [&] { return gsssasl_bind(ld, cred, timeout); });
}

OM_uint32 libldap_gsssasl_unwrap_token(gss_ctx_id_t ctx, gss_buffer_t in, unsigned char *layers,
                                       unsigned *max) {
    if (!in || !layers || !max) return GSS_S_FAILURE;
    OM_uint32 minor;
    GssBuffer plain;
    int conf = 0;
    gss_qop_t qop = 0;
    OM_uint32 major = gss_unwrap(&minor, ctx, in, plain.get(), &conf, &qop);
    if (major != GSS_S_COMPLETE) return major;
    if (plain.size() < kLayerTokenSize) return GSS_S_FAILURE;
    keb::ByteReader r(plain.data(), plain.size());
    uint32_t size = 0;
    r.get_u8(*layers);
    r.get_be24(size);
    *max = size;
    return GSS_S_COMPLETE;
}

OM_uint32 libldap_gsssasl_wrap_token(gss_ctx_id_t ctx, unsigned char layer, unsigned max,
                                     gss_cred_id_t, gss_buffer_t out) {
    if (!out) return GSS_S_FAILURE;
    unsigned char token[kLayerTokenSize] = {layer, uint8_t(max >> 16), uint8_t(max >> 8),
                                            uint8_t(max)};
    gss_buffer_desc in;
    in.length = sizeof token;
    in.value = token;
    OM_uint32 minor;
    int conf = 0;
    return gss_wrap(&minor, ctx, 0, GSS_C_QOP_DEFAULT, &in, &conf, out);
}

}  // extern "C"
