// Kerberos test machinery: a private configuration file named in KRB5_CONFIG,
// contexts made the way libkeb makes them, the pieces of KDC replies that a
// fake KDC sends (KRB-ERROR, METHOD-DATA, ETYPE-INFO and ETYPE-INFO2), and a
// service ticket forged with a known key so that a fake server on loopback
// can take a client's AP-REQ apart without any KDC.
#pragma once

#include "keb_internal/heimdal_owners.h"  // before <krb5.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_udp_server.h"
#include "temp_dir.h"

namespace keb::test {

// Writes `text` to a file of its own and points KRB5_CONFIG at it for the
// object's life (the previous value comes back afterwards).
class KrbConfig {
public:
    explicit KrbConfig(const std::string &text);
    KrbConfig(const KrbConfig &) = delete;
    KrbConfig &operator=(const KrbConfig &) = delete;
    ~KrbConfig();
    std::string path() const { return dir_.file("krb5.conf"); }

private:
    TempDir dir_;
    bool had_old_ = false;
    std::string old_;
};

// A context from keb_krb5_init_context, freed with keb_krb5_free_context.
class KebContext {
public:
    KebContext();
    KebContext(const KebContext &) = delete;
    KebContext &operator=(const KebContext &) = delete;
    ~KebContext();
    krb5_context get() const { return ctx_; }
    operator krb5_context() const { return ctx_; }

private:
    krb5_context ctx_ = nullptr;
};

// The context's last error text.
std::string krb_message(krb5_context ctx, krb5_error_code code);

// DER builders for fake KDC replies.
Bytes kdc_error(krb5_context ctx, krb5_error_code code, const Bytes *e_data,
                const char *realm = "R.TEST");
Bytes method_data(const std::vector<std::pair<int, Bytes>> &padata);
Bytes etype_info2(const std::vector<std::pair<krb5_enctype, std::string>> &entries);
Bytes etype_info(const std::vector<std::pair<krb5_enctype, std::string>> &entries);

// The padata of an AS-REQ, or an empty list when the bytes are no AS-REQ.
std::vector<std::pair<int, Bytes>> as_req_padata(const Bytes &request);

// A ticket for `server`, sealed with `service_key`, for `client` with a fresh
// session key, stored in `ccache` (initialised for the client). Valid for an
// hour from now.
void forge_ticket(krb5_context ctx, krb5_ccache ccache, krb5_const_principal client,
                  krb5_const_principal server, const krb5_keyblock &service_key);

}  // namespace keb::test
