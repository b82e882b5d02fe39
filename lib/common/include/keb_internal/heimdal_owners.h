// RAII owners for Heimdal Kerberos and GSS-API objects. Every libkeb file that
// holds one of these uses the owner, so an early return cannot leak a ticket
// cache, leave a keytab open or drop a security context without deleting it.
//
// Kerberos objects are freed with the krb5_context that made them, so their
// owners carry that context. The owner does not own the context: the context
// must outlive every owner made with it (keep the UniqueKrbContext, or the
// library context that holds it, declared first).
//
// Out-parameters: `out()` frees what the owner holds and hands the callee the
// empty slot, e.g.
//     KrbPrincipal p(ctx);
//     if (krb5_parse_name(ctx, name, p.out()) != 0) ...
#pragma once

// Heimdal's generated ASN.1 header has no extern "C" of its own: it must be
// seen first, inside one, or its codec functions get C++ names. Include this
// header before <krb5.h> in files that call encode_/decode_ functions.
#include <stddef.h>
#include <stdint.h>
#include <time.h>
extern "C" {
#include <krb5-types.h>
#include <krb5_asn1.h>
}

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "keb_internal/secret.h"

namespace keb {

// ---------------------------------------------------------------- contexts

struct KrbContextFree {
    void operator()(krb5_context c) const {
        if (c) krb5_free_context(c);
    }
};
using UniqueKrbContext = std::unique_ptr<std::remove_pointer_t<krb5_context>, KrbContextFree>;

// The library's text for a code, as std::string ("" when it has none).
// REQUIRES: ctx may be null (Heimdal then falls back to the com_err tables).
inline std::string krb_error_text(krb5_context ctx, krb5_error_code code) {
    const char *m = krb5_get_error_message(ctx, code);
    std::string s = m ? m : "";
    if (m) krb5_free_error_message(ctx, m);
    return s;
}

// ------------------------------------------- pointer handles freed with ctx

// Owns one Heimdal handle of pointer type H that is released by Free(ctx, h).
template <typename H, void (*Free)(krb5_context, H)>
class KrbHandle {
public:
    KrbHandle() = default;
    explicit KrbHandle(krb5_context ctx, H h = nullptr) : ctx_(ctx), h_(h) {}
    KrbHandle(const KrbHandle &) = delete;
    KrbHandle &operator=(const KrbHandle &) = delete;
    KrbHandle(KrbHandle &&o) noexcept : ctx_(o.ctx_), h_(o.release()) {}
    KrbHandle &operator=(KrbHandle &&o) noexcept {
        if (this != &o) {
            reset();
            ctx_ = o.ctx_;
            h_ = o.release();
        }
        return *this;
    }
    ~KrbHandle() { reset(); }

    H get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    krb5_context context() const { return ctx_; }
    H release() { return std::exchange(h_, nullptr); }
    void reset(H h = nullptr) {
        if (h_ && ctx_) Free(ctx_, h_);
        h_ = h;
    }
    // Frees what is held and returns the slot for a call that fills it.
    H *out() {
        reset();
        return &h_;
    }

private:
    krb5_context ctx_ = nullptr;
    H h_ = nullptr;
};

namespace heimdal_free {
inline void ccache(krb5_context c, krb5_ccache h) { krb5_cc_close(c, h); }
inline void keytab(krb5_context c, krb5_keytab h) { krb5_kt_close(c, h); }
inline void principal(krb5_context c, krb5_principal h) { krb5_free_principal(c, h); }
inline void creds(krb5_context c, krb5_creds *h) { krb5_free_creds(c, h); }
inline void init_opt(krb5_context c, krb5_get_init_creds_opt *h) {
    krb5_get_init_creds_opt_free(c, h);
}
inline void init_ctx(krb5_context c, krb5_init_creds_context h) { krb5_init_creds_free(c, h); }
inline void creds_opt(krb5_context c, krb5_get_creds_opt h) { krb5_get_creds_opt_free(c, h); }
inline void auth_con(krb5_context c, krb5_auth_context h) { krb5_auth_con_free(c, h); }
inline void krbhst(krb5_context c, krb5_krbhst_handle h) { krb5_krbhst_free(c, h); }
inline void keyblock(krb5_context c, krb5_keyblock *h) { krb5_free_keyblock(c, h); }
inline void ap_rep_part(krb5_context c, krb5_ap_rep_enc_part *h) {
    krb5_free_ap_rep_enc_part(c, h);
}
inline void ticket(krb5_context c, krb5_ticket *h) { krb5_free_ticket(c, h); }
inline void realms(krb5_context c, char **h) { krb5_free_host_realm(c, h); }
inline void hostlist(krb5_context c, char **h) { krb5_free_krbhst(c, h); }
}  // namespace heimdal_free

using KrbCcache = KrbHandle<krb5_ccache, heimdal_free::ccache>;
using KrbKeytab = KrbHandle<krb5_keytab, heimdal_free::keytab>;
using KrbPrincipal = KrbHandle<krb5_principal, heimdal_free::principal>;
using KrbCredsPtr = KrbHandle<krb5_creds *, heimdal_free::creds>;  // heap krb5_creds
using KrbInitOpt = KrbHandle<krb5_get_init_creds_opt *, heimdal_free::init_opt>;
using KrbInitCtx = KrbHandle<krb5_init_creds_context, heimdal_free::init_ctx>;
using KrbGetCredsOpt = KrbHandle<krb5_get_creds_opt, heimdal_free::creds_opt>;
using KrbAuthContext = KrbHandle<krb5_auth_context, heimdal_free::auth_con>;
using KrbKrbhst = KrbHandle<krb5_krbhst_handle, heimdal_free::krbhst>;
using KrbKeyblockPtr = KrbHandle<krb5_keyblock *, heimdal_free::keyblock>;
using KrbApRepPart = KrbHandle<krb5_ap_rep_enc_part *, heimdal_free::ap_rep_part>;
using KrbTicket = KrbHandle<krb5_ticket *, heimdal_free::ticket>;
using KrbRealms = KrbHandle<char **, heimdal_free::realms>;      // krb5_get_host_realm
using KrbHostList = KrbHandle<char **, heimdal_free::hostlist>;  // krb5_get_krbhst & co.

// ----------------------------------------------- value records with contents

// A krb5_creds on the stack whose contents (names, tickets, session key) are
// freed at the end; the record starts zeroed, as Heimdal's calls expect.
class KrbCreds {
public:
    explicit KrbCreds(krb5_context ctx) : ctx_(ctx) { std::memset(&c_, 0, sizeof c_); }
    KrbCreds(const KrbCreds &) = delete;
    KrbCreds &operator=(const KrbCreds &) = delete;
    ~KrbCreds() { clear(); }

    krb5_creds *get() { return &c_; }
    const krb5_creds *get() const { return &c_; }
    krb5_creds *operator->() { return &c_; }
    // Frees the contents and zeroes the record for reuse.
    void clear() {
        krb5_free_cred_contents(ctx_, &c_);
        std::memset(&c_, 0, sizeof c_);
    }

private:
    krb5_context ctx_;
    krb5_creds c_;
};

// A krb5_keyblock by value; the key bytes are wiped before they are freed.
class KrbKeyblock {
public:
    explicit KrbKeyblock(krb5_context ctx) : ctx_(ctx) { std::memset(&k_, 0, sizeof k_); }
    KrbKeyblock(const KrbKeyblock &) = delete;
    KrbKeyblock &operator=(const KrbKeyblock &) = delete;
    ~KrbKeyblock() { clear(); }

    krb5_keyblock *get() { return &k_; }
    const krb5_keyblock *get() const { return &k_; }
    krb5_keyblock *operator->() { return &k_; }
    void clear() {
        wipe(k_.keyvalue.data, k_.keyvalue.length);
        krb5_free_keyblock_contents(ctx_, &k_);
        std::memset(&k_, 0, sizeof k_);
    }

private:
    krb5_context ctx_;
    krb5_keyblock k_;
};

// A krb5_data whose bytes the library allocated. They are wiped before they
// are freed: these buffers carry plaintexts and keys as often as not.
class KrbData {
public:
    KrbData() { krb5_data_zero(&d_); }
    KrbData(const KrbData &) = delete;
    KrbData &operator=(const KrbData &) = delete;
    ~KrbData() { clear(); }

    krb5_data *get() { return &d_; }
    const krb5_data *get() const { return &d_; }
    krb5_data *operator->() { return &d_; }
    const void *data() const { return d_.data; }
    size_t size() const { return d_.length; }
    void clear() {
        wipe(d_.data, d_.length);
        krb5_data_free(&d_);
    }

private:
    krb5_data d_;
};

// A decoded KRB-ERROR (krb5_rd_error).
class KrbError {
public:
    explicit KrbError(krb5_context ctx) : ctx_(ctx) { std::memset(&e_, 0, sizeof e_); }
    KrbError(const KrbError &) = delete;
    KrbError &operator=(const KrbError &) = delete;
    ~KrbError() { krb5_free_error_contents(ctx_, &e_); }

    krb5_error *get() { return &e_; }
    const krb5_error *operator->() const { return &e_; }

private:
    krb5_context ctx_;
    krb5_error e_;
};

// ------------------------------------------------------------------ GSS-API

namespace gss_free {
inline void name(gss_name_t *h) {
    OM_uint32 minor;
    gss_release_name(&minor, h);
}
inline void cred(gss_cred_id_t *h) {
    OM_uint32 minor;
    gss_release_cred(&minor, h);
}
inline void context(gss_ctx_id_t *h) {
    OM_uint32 minor;
    gss_delete_sec_context(&minor, h, GSS_C_NO_BUFFER);
}
inline void oid_set(gss_OID_set *h) {
    OM_uint32 minor;
    gss_release_oid_set(&minor, h);
}
}  // namespace gss_free

// Owns one GSS-API handle released by Free(&h); `out()` as for KrbHandle.
template <typename H, void (*Free)(H *)>
class GssHandle {
public:
    GssHandle() = default;
    explicit GssHandle(H h) : h_(h) {}
    GssHandle(const GssHandle &) = delete;
    GssHandle &operator=(const GssHandle &) = delete;
    GssHandle(GssHandle &&o) noexcept : h_(o.release()) {}
    GssHandle &operator=(GssHandle &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~GssHandle() { reset(); }

    H get() const { return h_; }
    explicit operator bool() const { return h_ != H(); }
    H release() { return std::exchange(h_, H()); }
    void reset(H h = H()) {
        if (h_ != H()) Free(&h_);
        h_ = h;
    }
    H *out() {
        reset();
        return &h_;
    }

private:
    H h_ = H();  // GSS_C_NO_NAME, GSS_C_NO_CREDENTIAL, ... are all null
};

using GssName = GssHandle<gss_name_t, gss_free::name>;
using GssCred = GssHandle<gss_cred_id_t, gss_free::cred>;
using GssContext = GssHandle<gss_ctx_id_t, gss_free::context>;
using GssOidSet = GssHandle<gss_OID_set, gss_free::oid_set>;

// A gss_buffer_desc that the GSS library filled (output tokens, display
// names, unwrapped messages). Never point one at memory of our own: it is
// released with gss_release_buffer. Set `secret` for buffers that may carry
// a password (an unwrapped bind reply, say) to wipe them first.
class GssBuffer {
public:
    GssBuffer() = default;
    GssBuffer(const GssBuffer &) = delete;
    GssBuffer &operator=(const GssBuffer &) = delete;
    ~GssBuffer() { clear(); }

    gss_buffer_t get() { return &b_; }
    gss_buffer_t operator->() { return &b_; }
    const void *data() const { return b_.value; }
    size_t size() const { return b_.length; }
    void set_secret() { secret_ = true; }
    void clear() {
        if (b_.value) {
            if (secret_) wipe(b_.value, b_.length);
            OM_uint32 minor;
            gss_release_buffer(&minor, &b_);
        }
        b_.length = 0;
        b_.value = nullptr;
    }

private:
    gss_buffer_desc b_ = GSS_C_EMPTY_BUFFER;
    bool secret_ = false;
};

}  // namespace keb
