// The KDC's salt suggestion after a refused pre-authentication, and
// string-to-key with an explicit salt string.
#include "krb5_additions.h"  // first: it declares Heimdal's ASN.1 codecs as C
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keb/kebkrb5.h"
#include "keb_internal/boundary.h"
#include "keb_internal/owners.h"

namespace keb {

// Collects the salts of a METHOD-DATA value in the order they appear, from ETYPE-INFO2 and
// ETYPE-INFO elements alike; duplicates stay in the list. Data that does not decode gives an empty
// list, and an element that does not decode is skipped while the others are still read, so a
// caller cannot tell bad data from data without salts.
std::vector<std::string> salts_from_method_data(const void *data, size_t len) {
    std::vector<std::string> salts;
    METHOD_DATA md{};
    size_t used = 0;
    if (decode_METHOD_DATA(static_cast<const unsigned char *>(data), len, &md, &used) != 0)
        return salts;
    // Set up only after a successful decode; it then also runs when adding to the vector throws.
    // The salts are copied into strings, so they outlive the decoded structure.
    ScopeExit free_md([&] { free_METHOD_DATA(&md); });
    for (unsigned i = 0; i < md.len; ++i) {
        const PA_DATA &pa = md.val[i];
        // Heimdal's decoder stores any number in the enum; read it as an int.
        int type;
        // The memcpy below copies the size of an int, so the build must stop if the enum ever has
        // another width.
        static_assert(sizeof type == sizeof pa.padata_type);
        std::memcpy(&type, &pa.padata_type, sizeof type);
        // Samba sends only ETYPE-INFO2 when the request lists AES types.
        if (type == KRB5_PADATA_ETYPE_INFO2) {
            ETYPE_INFO2 info{};
            if (decode_ETYPE_INFO2(static_cast<const unsigned char *>(pa.padata_value.data),
                                   pa.padata_value.length, &info, &used) != 0)
                continue;
            ScopeExit free_info([&] { free_ETYPE_INFO2(&info); });
            // The salt is optional: an entry without one adds nothing. Here it is a NUL-terminated
            // string, while ETYPE-INFO below carries counted bytes and has to be copied by length.
            for (unsigned j = 0; j < info.len; ++j)
                if (info.val[j].salt) salts.emplace_back(*info.val[j].salt);
        } else if (type == KRB5_PADATA_ETYPE_INFO) {
            ETYPE_INFO info{};
            if (decode_ETYPE_INFO(static_cast<const unsigned char *>(pa.padata_value.data),
                                  pa.padata_value.length, &info, &used) != 0)
                continue;
            ScopeExit free_info([&] { free_ETYPE_INFO(&info); });
            for (unsigned j = 0; j < info.len; ++j)
                if (info.val[j].salt)
                    salts.emplace_back(static_cast<const char *>(info.val[j].salt->data),
                                       info.val[j].salt->length);
        }
    }
    return salts;
}

// Runs a whole initial-credentials exchange with the keytab and returns its code unchanged. A salt
// is set only beside KRB5KDC_ERR_PREAUTH_FAILED, and only when the KDC's error carried one, so
// callers must handle that refusal with an empty salt too.
krb5_error_code init_creds_keytab_suggest_salt(krb5_context context, krb5_creds *creds,
                                               krb5_principal client, krb5_keytab keytab,
                                               krb5_deltat start_time, const char *in_tkt_service,
                                               krb5_get_init_creds_opt *options,
                                               std::optional<std::string> &salt) {
    // Cleared before anything can fail, so that a value from an earlier call is never taken for
    // this KDC's suggestion.
    salt.reset();
    KrbInitCtx ictx(context);
    krb5_error_code ret =
        krb5_init_creds_init(context, client, nullptr, nullptr, start_time, options, ictx.out());
    if (ret) return ret;
    // Without a name the library keeps its default service, the realm's ticket-granting service.
    if (in_tkt_service) {
        ret = krb5_init_creds_set_service(context, ictx.get(), in_tkt_service);
        if (ret) return ret;
    }
    ret = krb5_init_creds_set_keytab(context, ictx.get(), keytab);
    if (ret) return ret;
    ret = krb5_init_creds_get(context, ictx.get());
    if (ret == KRB5KDC_ERR_PREAUTH_FAILED) {
        KRB_ERROR err{};
        // Failing to fetch the error costs only the suggestion; the refusal is still returned
        // below. The fetched error is a copy that has to be freed here.
        if (krb5_init_creds_get_error(context, ictx.get(), &err) == 0) {
            ScopeExit free_err([&] { free_KRB_ERROR(&err); });
            if (err.e_data) {
                std::vector<std::string> salts =
                    salts_from_method_data(err.e_data->data, err.e_data->length);
                // The last salt wins: if the elements yield "A" and then "B", "B" is suggested.
                if (!salts.empty()) salt = std::move(salts.back());
            }
        }
        return ret;
    }
    if (ret) return ret;
    // Without creds a successful exchange only shows that the KDC accepted the keytab's key, and 0
    // is returned.
    if (creds) return krb5_init_creds_get_creds(context, ictx.get(), creds);
    return 0;
}

}  // namespace keb

using namespace keb;

extern "C" {

// A non-null *salt comes together with an error code, so callers have to look at it after a
// failure. It is made with strdup and must be released with free. The other pointer arguments,
// creds, in_tkt_service and options, may be null.
KEB_EXPORT krb5_error_code keb_krb5_get_init_creds_keytab_suggest_pw_salt(
    krb5_context context, krb5_creds *creds, krb5_principal client, krb5_keytab keytab,
    krb5_deltat start_time, const char *in_tkt_service, krb5_get_init_creds_opt *options,
    char **salt) {
    if (!context || !client || !keytab || !salt) return EINVAL;
    *salt = nullptr;
    // The work allocates strings and vectors, which can throw, and no exception may cross into a C
    // caller.
    return guard_with<krb5_error_code>(ENOMEM, EIO, [&] {
        std::optional<std::string> suggested;
        krb5_error_code ret = init_creds_keytab_suggest_salt(
            context, creds, client, keytab, start_time, in_tkt_service, options, suggested);
        // Without memory for the copy the refusal stands, without a salt.
        if (suggested) *salt = strdup(suggested->c_str());
        return ret;
    });
}

KEB_EXPORT krb5_error_code keb_krb5_string_to_key_data_use_pwsalt(krb5_context context,
                                                                  krb5_enctype enctype,
                                                                  krb5_data password,
                                                                  const char *salt,
                                                                  krb5_keyblock *key) {
    // Only a missing salt is refused; an empty string is accepted and passed on with length 0.
    if (!context || !salt || !key) return EINVAL;
    krb5_salt s;
    s.salttype = KRB5_PW_SALT;
    // The salt's bytes are only read; no copy is needed.
    s.saltvalue.data = const_cast<char *>(salt);
    s.saltvalue.length = std::strlen(salt);
    return krb5_string_to_key_data_salt(context, enctype, password, s, key);
}

// Counts the password's bytes without the closing zero and leaves the checks of context, salt and
// key to the variant that takes counted data.
KEB_EXPORT krb5_error_code keb_krb5_string_to_key_use_pwsalt(krb5_context context,
                                                             krb5_enctype enctype,
                                                             const char *password, const char *salt,
                                                             krb5_keyblock *key) {
    if (!password) return EINVAL;
    // Heimdal's krb5_data holds the length before the pointer, so the order of these two values
    // matters. The password is lent for the call, not copied.
    krb5_data pw{std::strlen(password), const_cast<char *>(password)};
    return keb_krb5_string_to_key_data_use_pwsalt(context, enctype, pw, salt, key);
}

}  // extern "C"
