// Host and service keytabs: keys derived from an account's password,
// written for each principal that the account answers to, and checked by
// asking the KDC for a ticket-granting ticket with them.
#include "krb5_additions.h"  // first: it declares Heimdal's ASN.1 codecs as C
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>

#include "accounts.h"
#include "context.h"
#include "names.h"
#include "error.h"
#include "keb/kebkrb5.h"
#include "keb_internal/owners.h"

namespace keb {
namespace {

// One derived key per type of kKeytabEnctypes.
struct DerivedKeys {
    explicit DerivedKeys(krb5_context kc) : a(kc), b(kc), c(kc) {}
    KrbKeyblock a, b, c;
    KrbKeyblock *at(size_t i) { return i == 0 ? &a : i == 1 ? &b : &c; }
};
static_assert(sizeof kKeytabEnctypes / sizeof kKeytabEnctypes[0] == 3);

// Keys from the password: with salt "" the salt principal's default salt
// (its realm followed by its components), else the given salt string.
int derive_keys(keb_ctx_t *ctx, krb5_const_principal salt_principal, const char *password,
                const std::string &salt, DerivedKeys &keys) {
    krb5_context kc = ctx->krb;
    krb5_data pw{std::strlen(password), const_cast<char *>(password)};
    krb5_salt default_salt{};
    bool have_default = false;
    ScopeExit free_salt([&] {
        if (have_default) krb5_free_salt(kc, default_salt);
    });
    if (salt.empty()) {
        if (krb5_error_code kr = krb5_get_pw_salt(kc, salt_principal, &default_salt))
            return record_krb5(ctx, kr);
        have_default = true;
    }
    int rc = 0;
    for (size_t i = 0; i < 3 && rc == 0; ++i) {
        KrbKeyblock *k = keys.at(i);
        k->clear();
        krb5_error_code kr = have_default ? krb5_string_to_key_data_salt(kc, kKeytabEnctypes[i], pw,
                                                                         default_salt, k->get())
                                          : keb_krb5_string_to_key_data_use_pwsalt(
                                                kc, kKeytabEnctypes[i], pw, salt.c_str(), k->get());
        if (kr) rc = record_krb5(ctx, kr);
    }
    return rc;
}

int write_entries(keb_ctx_t *ctx, const KeytabKeys &keys, DerivedKeys &derived, time_t timestamp) {
    krb5_context kc = ctx->krb;
    for (krb5_principal p : keys.principals)
        if (int rc = remove_principal_entries(ctx, keys.keytab, p)) return rc;
    for (krb5_principal p : keys.principals) {
        for (size_t i = 0; i < 3; ++i) {
            krb5_keytab_entry e;
            std::memset(&e, 0, sizeof e);
            e.principal = p;
            e.vno = keys.kvno;
            e.timestamp = static_cast<uint32_t>(timestamp);
            e.keyblock = *derived.at(i)->get();  // borrowed: the add copies it
            if (krb5_error_code kr = krb5_kt_add_entry(kc, keys.keytab, &e))
                return record_krb5(ctx, kr);
        }
    }
    return 0;
}

}  // namespace

int remove_principal_entries(keb_ctx_t *ctx, krb5_keytab keytab, krb5_const_principal principal) {
    krb5_keytab_entry e;
    std::memset(&e, 0, sizeof e);
    // Key version 0 and type 0 match every entry of the principal.
    e.principal = const_cast<krb5_principal>(principal);
    krb5_error_code kr = krb5_kt_remove_entry(ctx->krb, keytab, &e);
    // Heimdal answers ENOENT when the file does not exist yet.
    if (kr == 0 || kr == KRB5_KT_NOTFOUND || kr == ENOENT) return 0;
    return record_krb5(ctx, kr);
}

int write_checked_keys(keb_ctx_t *ctx, const KeytabKeys &keys, const char *password,
                       const KeytabCheck &check) {
    DerivedKeys derived(ctx->krb);
    std::string salt;  // "" first: the default salt
    int rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((rc = derive_keys(ctx, keys.salt_principal, password, salt, derived))) return rc;
        if ((rc = write_entries(ctx, keys, derived, std::time(nullptr)))) return rc;
        std::string suggested;
        rc = check(&suggested);
        if (rc != EACCES) return rc;
        // Without a suggestion the same keys would only be refused again.
        if (suggested.empty() || suggested == salt) return rc;
        salt = suggested;
    }
    return rc;
}

int keytab_get_tgt_suggest_pwsalt(keb_ctx_t *ctx, krb5_keytab keytab, krb5_principal principal,
                                  std::string *salt) {
    krb5_context kc = ctx->krb;
    salt->clear();
    KrbInitOpt opt(kc);
    if (krb5_error_code kr = krb5_get_init_creds_opt_alloc(kc, opt.out()))
        return record_krb5(ctx, kr);
    krb5_get_init_creds_opt_set_default_flags(kc, nullptr, krb5_principal_get_realm(kc, principal),
                                              opt.get());
    static const krb5_preauthtype preauth[] = {KRB5_PADATA_ENC_TIMESTAMP,
                                               static_cast<krb5_preauthtype>(128),
                                               static_cast<krb5_preauthtype>(0)};
    if (krb5_error_code kr =
            keb_krb5_get_init_creds_opt_set_preauth_list(kc, opt.get(), preauth, 3))
        return record_krb5(ctx, kr);
    KrbCreds creds(kc);
    std::optional<std::string> suggested;
    krb5_error_code kr = init_creds_keytab_suggest_salt(kc, creds.get(), principal, keytab, 0,
                                                        nullptr, opt.get(), suggested);
    if (suggested) *salt = std::move(*suggested);
    return kr ? record_krb5(ctx, kr) : 0;
}

void keytab_mode_0600(const char *path) {
    // The keytab may be gone or never made: nothing to protect then.
    (void)chmod(path, 0600);
}

}  // namespace keb

namespace keb {

int fresh_service_ticket(keb_ctx_t *ctx, krb5_const_principal server, KrbCredsPtr &out) {
    krb5_context kc = ctx->krb;
    KrbCreds in(kc);
    if (krb5_error_code kr = krb5_copy_principal(kc, server, &in->server))
        return record_krb5(ctx, kr);
    if (krb5_error_code kr = krb5_copy_principal(kc, ctx->principal, &in->client))
        return record_krb5(ctx, kr);
    // A ticket cached before a password change would carry the old key: the
    // ticket is asked for in a private cache that holds only the
    // ticket-granting ticket, so it always comes from the KDC.
    KrbCcache temp(kc);
    if (krb5_error_code kr = krb5_cc_new_unique(kc, "MEMORY", nullptr, temp.out()))
        return record_krb5(ctx, kr);
    ScopeExit destroy([&] { krb5_cc_destroy(kc, temp.release()); });
    if (krb5_error_code kr = krb5_cc_initialize(kc, temp.get(), ctx->principal))
        return record_krb5(ctx, kr);
    {
        KrbCreds match(kc), tgt(kc);
        const char *realm = krb5_principal_get_realm(kc, ctx->principal);
        if (krb5_error_code kr =
                krb5_make_principal(kc, &match->server, realm, KRB5_TGS_NAME, realm, nullptr))
            return record_krb5(ctx, kr);
        if (krb5_error_code kr = krb5_cc_retrieve_cred(kc, ctx->ccache, 0, match.get(), tgt.get()))
            return record_krb5(ctx, kr);
        if (krb5_error_code kr = krb5_cc_store_cred(kc, temp.get(), tgt.get()))
            return record_krb5(ctx, kr);
    }
    if (krb5_error_code kr = krb5_get_credentials(kc, 0, temp.get(), in.get(), out.out()))
        return record_krb5(ctx, kr);
    return 0;
}

}  // namespace keb

extern "C" KEB_EXPORT int libkeb_get_kvno(keb_ctx_t *ctx, const char *principal, int *kvno) {
    if (kvno) *kvno = -1;
    if (!keb::ctx_valid(ctx) || !principal || !kvno) return EINVAL;
    return keb::guard(ctx, [&] {
        krb5_context kc = ctx->krb;
        keb::KrbPrincipal server(kc);
        if (krb5_error_code kr = keb::parse_principal(kc, principal, server.out()))
            return keb::record_krb5(ctx, kr);
        keb::KrbCredsPtr out(kc);
        if (int rc = keb::fresh_service_ticket(ctx, server.get(), out)) return rc;
        Ticket t{};
        size_t used = 0;
        if (int kr = decode_Ticket(static_cast<const unsigned char *>(out.get()->ticket.data),
                                   out.get()->ticket.length, &t, &used))
            return keb::record_krb5(ctx, kr);
        keb::ScopeExit free_ticket([&] { free_Ticket(&t); });
        if (t.enc_part.kvno) *kvno = static_cast<int>(*t.enc_part.kvno);
        return 0;
    });
}
