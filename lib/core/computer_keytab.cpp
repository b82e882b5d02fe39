// The computer account's password and the host keytab: the password is set
// through the set-password protocol and the keys derived from it are
// written for the account (HOST$) and for the host's service principal
// (host/<name>), then proved by an initial ticket request as the account.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "accounts.h"
#include "context.h"
#include "hostinfo.h"
#include "names.h"
#include "error.h"
#include "keb/kebkrb5.h"
#include "keb/kebutil.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"

namespace keb {
namespace {

// True when path exists and the caller may not write it.
bool exists_unwritable(const char *path) {
    // A missing file answers false, so a host that has no keytab yet gets past the check in
    // set_computer_password.
    if (libkeb_access(path, F_OK) != 0) return false;
    return libkeb_access(path, W_OK) != 0;
}

// The host name of an operation: the argument cut at 255 characters, or
// this host's name completed with the context realm.
int operation_host_name(keb_ctx_t *ctx, const char *hostname, std::string &out) {
    if (hostname) {
        // A longer name is cut without an error, and strnlen reads no further than the limit.
        out.assign(hostname, strnlen(hostname, kMaxHostNameLength));
        return out.empty() ? EINVAL : 0;
    }
    if (int rc = host_name(ctx_realm(ctx), out)) return record_internal(ctx, rc);
    return 0;
}

// Writability and both principal names are checked before the password changes. Once the server
// has accepted the new password, keys made from the old one no longer fit the account, so a
// failure that can be seen early must come early.
int set_computer_password(keb_ctx_t *ctx, const char *hostname, const char *password) {
    std::string host;
    if (int rc = operation_host_name(ctx, hostname, host)) return rc;
    if (exists_unwritable(kHostKeytabPath)) return EACCES;

    krb5_context kc = ctx->krb;
    const std::string sam = sam_name_of_host(host);
    KrbPrincipal account(kc), service(kc);
    if (krb5_error_code kr = parse_principal(kc, sam.c_str(), account.out()))
        return record_krb5(ctx, kr);
    if (krb5_error_code kr = parse_principal(kc, ("host/" + host).c_str(), service.out()))
        return record_krb5(ctx, kr);

    // Zero filled, and the copy below stops one short of the size, so the text always ends in a
    // null byte. The guard wipes it on every way out, errors included.
    char buffer[kPasswordBufferSize] = {};
    ScopeExit wipe_buffer([&] { wipe(buffer, sizeof buffer); });
    // A password longer than the buffer is cut, but the same cut text goes to the server and into
    // the key derivation, so the two still agree. Without a password a random one is made, and it
    // is not returned to the caller.
    if (password)
        std::strncpy(buffer, password, kPasswordBufferSize - 1);
    else
        random_password(buffer, kPasswordBufferSize, false, krb5_random_u32);

    int result_code = 0;
    KrbData code_string, result_string;
    // Two kinds of failure are told apart: kr says the exchange itself did not work, while a
    // nonzero result_code is the answer of a server that refused the password.
    if (krb5_error_code kr =
            keb_krb5_set_password(kc, ctx->ccache, buffer, account.get(), &result_code,
                                  code_string.get(), result_string.get()))
        return record_krb5(ctx, kr);
    if (result_code != 0)
        return record_setpw_result(ctx, result_code, result_string.get(), code_string.get());

    char *account_name_raw = nullptr;
    if (krb5_error_code kr = krb5_unparse_name(kc, account.get(), &account_name_raw))
        return record_krb5(ctx, kr);
    UniqueMalloc<char> account_name(account_name_raw);
    int kvno = -1;
    // Asked after the change, so that the number belongs to the new password. A failed query or a
    // negative number becomes 0 and the keys are still written.
    if (libkeb_get_kvno(ctx, account_name.get(), &kvno) != 0 || kvno < 0) kvno = 0;

    KrbKeytab keytab(kc);
    if (krb5_error_code kr =
            krb5_kt_resolve(kc, (std::string("FILE:") + kHostKeytabPath).c_str(), keytab.out()))
        return record_krb5(ctx, kr);
    // Declared after keytab, so it runs before that owner's destructor: the handle is closed
    // first, then the file mode is set. This happens on each return from here on, also when
    // writing the keys fails.
    ScopeExit protect([&] {
        keytab.reset();
        keytab_mode_0600(kHostKeytabPath);
    });
    KeytabKeys keys;
    keys.keytab = keytab.get();
    keys.principals = {account.get(), service.get()};
    // Both principals get keys from the one password, and the salt principal for both is the
    // service, not the account.
    keys.salt_principal = service.get();
    keys.kvno = static_cast<krb5_kvno>(kvno);
    // The callback tries the keytab with a ticket request as the account and can pass back a salt
    // through its argument.
    return write_checked_keys(ctx, keys, buffer, [&](std::string *salt) {
        return keytab_get_tgt_suggest_pwsalt(ctx, keytab.get(), account.get(), salt);
    });
}

int delete_host_keytab_entry(keb_ctx_t *ctx, const char *hostname) {
    // A missing keytab gives EACCES here as well, where set_computer_password would go on and
    // write one.
    if (libkeb_access(kHostKeytabPath, W_OK) != 0) return EACCES;
    krb5_context kc = ctx->krb;
    std::string name;
    if (int rc = pname_from_hostname(hostname, ctx_realm(ctx), name))
        return record_internal(ctx, rc);
    KrbPrincipal principal(kc);
    if (krb5_error_code kr = parse_principal(kc, name.c_str(), principal.out()))
        return record_krb5(ctx, kr);
    KrbKeytab keytab(kc);
    if (krb5_error_code kr =
            krb5_kt_resolve(kc, (std::string("FILE:") + kHostKeytabPath).c_str(), keytab.out()))
        return record_krb5(ctx, kr);
    return remove_principal_entries(ctx, keytab.get(), principal.get());
}

}  // namespace
}  // namespace keb

extern "C" KEB_EXPORT int libkeb_computer_set_password(keb_ctx_t *ctx, const char *hostname,
                                                       const char *password) {
    // Without a valid context there is no error record to fill, so the code is returned bare. Null
    // for hostname or password is legal and means this host or a random password.
    if (!keb::ctx_valid(ctx)) return EINVAL;
    return keb::guard(ctx, [&] { return keb::set_computer_password(ctx, hostname, password); });
}

extern "C" KEB_EXPORT int libkeb_computer_delete_keytab_entry(keb_ctx_t *ctx,
                                                              const char *hostname) {
    if (!keb::ctx_valid(ctx)) return EINVAL;
    return keb::guard(ctx, [&] { return keb::delete_host_keytab_entry(ctx, hostname); });
}
