// Internal side of libkeb's Kerberos additions (keb/kebkrb5.h).
#pragma once

#include "keb_internal/heimdal_owners.h"  // before <krb5.h>: see there

#include <optional>
#include <string>
#include <vector>

namespace keb {

// The hosts added to the context for the realm and type, formatted as
// krb5_get_krbhst formats hosts; empty when there are none.
std::vector<std::string> added_host_names(krb5_context context, const char *realm, unsigned type);

}  // namespace keb

#include "keb_internal/bytes.h"
#include "keb_internal/secret.h"

namespace keb {

// When a set-password request is sent again: try i (0-based) waits
// unit_ms * (1 + 2^i) for a reply: 2, 3, 5, 9 and 17 seconds by default.
struct SetpwSchedule {
    int tries = 5;
    int64_t unit_ms = 1000;
    int64_t wait_ms(int i) const { return unit_ms * (1 + (int64_t(1) << i)); }
};

// keb_krb5_set_password with its retry schedule as a parameter.
krb5_error_code set_password_scheduled(krb5_context context, krb5_ccache ccache, const char *newpw,
                                       krb5_principal targprinc, int *result_code,
                                       krb5_data *result_code_string, krb5_data *result_string,
                                       const SetpwSchedule &schedule);

// DER ChangePasswdData {newpasswd, targname, targrealm} of the target.
krb5_error_code encode_change_passwd_data(krb5_context context, const char *newpw,
                                          krb5_const_principal target, SecretBytes &out);

// The whole request message (header, AP-REQ, KRB-PRIV) for one try.
krb5_error_code build_setpw_request(krb5_context context, krb5_auth_context ac, krb5_creds *creds,
                                    const char *newpw, krb5_const_principal target,
                                    ByteWriter &msg);

// Takes one reply datagram apart. 0: understood, *result_code and
// *result_string (may be NULL) set; otherwise the reason it is not.
krb5_error_code process_setpw_reply(krb5_context context, krb5_auth_context ac, const uint8_t *buf,
                                    size_t len, int *result_code, krb5_data *result_string);

// The salts that a KDC's error data (METHOD-DATA) announces in PA-ETYPE-INFO2
// and PA-ETYPE-INFO elements, in order; elements that do not decode are
// skipped.
std::vector<std::string> salts_from_method_data(const void *data, size_t len);

// keb_krb5_get_init_creds_keytab_suggest_pw_salt: salt becomes the KDC's
// last announced salt when it refuses the pre-authentication (none when it
// announced none). Throws std::bad_alloc.
krb5_error_code init_creds_keytab_suggest_salt(krb5_context context, krb5_creds *creds,
                                               krb5_principal client, krb5_keytab keytab,
                                               krb5_deltat start_time, const char *in_tkt_service,
                                               krb5_get_init_creds_opt *options,
                                               std::optional<std::string> &salt);

}  // namespace keb
