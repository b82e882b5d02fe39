// Inner pieces of the account operations (computers, users, groups,
// service principals) that their sources share and the tests reach: random
// passwords, host and service keytab writing, and the directory records
// that the account operations send.
#pragma once

#include "keb_internal/heimdal_owners.h"  // before <krb5.h>: see there

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "keb/keb.h"
#include "keb/ldap.h"

namespace keb {

// ------------------------------------------------------------ passwords

// Alphabets of generated passwords. The full one is every printable ASCII
// character but the blank, quote, double quote and backslash (91).
inline constexpr char kPasswordAlphabetFull[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890!@#$%^&*()-_=+{}[];:,.<>/?|`~";
inline constexpr char kPasswordAlphabetAlnum[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
inline constexpr char kPasswordLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr char kPasswordDigits[] = "1234567890";

// The password buffer of the computer and service operations: 32 characters
// and the NUL.
inline constexpr unsigned kPasswordBufferSize = 33;

// Draws one unsigned 32-bit value; the library's is the Kerberos library's
// random source (krb5_generate_random_block).
using RandomSource = std::function<uint32_t()>;
uint32_t krb5_random_u32();

// Fills buf with size-1 characters of the alphabet and a NUL, then makes it
// meet the complexity rule (fix_pw_for_complexity). Nothing for size 0.
void random_password(char *buf, unsigned size, bool alphanumeric_only, const RandomSource &rnd);
// Makes the first size-1 characters of password hold an upper-case letter,
// a lower-case letter and a digit where the walk of the complexity table
// can, drawing replacements from rnd.
void fix_pw_for_complexity(char *password, unsigned size, const RandomSource &rnd);

// ------------------------------------------------------------- keytabs

inline constexpr char kHostKeytabPath[] = KEB_HOST_KEYTAB;

// The key types written for every principal, in this order. Active
// Directory no longer accepts DES keys, and Samba never issues them.
inline constexpr krb5_enctype kKeytabEnctypes[] = {
    ETYPE_AES256_CTS_HMAC_SHA1_96, ETYPE_AES128_CTS_HMAC_SHA1_96, ETYPE_ARCFOUR_HMAC_MD5};

// Asks whether the keys just written work. Returns 0 or a library code;
// EACCES means the KDC refused them, and *salt then holds the salt it
// suggested ("" when it named none).
using KeytabCheck = std::function<int(std::string *salt)>;

// The keys of one password written for several principals.
struct KeytabKeys {
    krb5_keytab keytab = nullptr;             // resolved, writable
    std::vector<krb5_principal> principals;   // every one gets every key
    krb5_principal salt_principal = nullptr;  // whose default salt comes first
    krb5_kvno kvno = 0;
};

// Writes one entry per principal and key type (kKeytabEnctypes) from the
// password, all with keys.kvno and one timestamp, after removing every
// earlier entry of those principals; then runs check. When check answers
// EACCES with a salt, the keys are derived again from that salt and written
// again, once. Returns 0, the check's result (EACCES when both attempts were
// refused: the last attempt's entries stay), or a recorded Kerberos failure.
int write_checked_keys(keb_ctx_t *ctx, const KeytabKeys &keys, const char *password,
                       const KeytabCheck &check);

// Removes every entry of principal from keytab. KRB5_KT_NOTFOUND counts as
// success; other failures are recorded.
int remove_principal_entries(keb_ctx_t *ctx, krb5_keytab keytab, krb5_const_principal principal);

// An initial ticket for principal with its keys from keytab, as the host
// keytab check asks for it; the credentials are discarded. 0, or the mapped
// recorded code; a refused key gives EACCES with *salt the KDC's suggestion
// ("" without one).
int keytab_get_tgt_suggest_pwsalt(keb_ctx_t *ctx, krb5_keytab keytab, krb5_principal principal,
                                  std::string *salt);

// A service ticket for server obtained from the KDC now with the context's
// credentials (never one cached earlier); the context's cache is left as it
// was. 0 or the mapped recorded code.
int fresh_service_ticket(keb_ctx_t *ctx, krb5_const_principal server, KrbCredsPtr &out);

// Sets the mode of a keytab file this operation opened.
void keytab_mode_0600(const char *path);

// ------------------------------------------------------------ users

// The result of keb_user_change_password when a Kerberos step failed, from
// the context's last error: ENOENT (unknown user), EACCES (account
// revoked), EBADF (wrong current password), else 1.
int get_keb_user_change_password_rval(keb_ctx_t *ctx);

// ---------------------------------------------------------- directory records

// The attribute changes of one AddRequest or ModifyRequest, owning their
// strings, handed to the LDAP client as a NULL-terminated LDAPMod array.
class ModList {
public:
    ModList() = default;
    ModList(const ModList &) = delete;
    ModList &operator=(const ModList &) = delete;

    void add(int op, std::string type, std::vector<std::string> values);
    size_t size() const { return mods_.size(); }
    const std::string &type(size_t i) const { return mods_[i].type; }
    int op(size_t i) const { return mods_[i].op; }
    const std::vector<std::string> &values(size_t i) const { return mods_[i].values; }
    // The array (valid while the list lives and is not changed).
    LDAPMod **get();

private:
    struct Mod {
        int op;
        std::string type;
        std::vector<std::string> values;
    };
    std::vector<Mod> mods_;
    std::vector<std::vector<char *>> value_ptrs_;
    std::vector<LDAPMod> records_;
    std::vector<LDAPMod *> array_;
};

// userAccountControl values.
inline constexpr unsigned kUacWorkstationTrust = 0x1000;
inline constexpr unsigned kUacDontExpirePassword = 0x10000;
inline constexpr unsigned kUacNormalAccount = 0x200;
inline constexpr unsigned kUacDisabled = 0x2;
// A computer account with password that never expires: 69632. The DES-only
// bit is not set, so that the account gets AES and RC4 keys.
inline constexpr unsigned kComputerUac = kUacWorkstationTrust | kUacDontExpirePassword;
// msDS-SupportedEncryptionTypes: RC4 (0x4), AES128 (0x8), AES256 (0x10).
inline constexpr unsigned kComputerEnctypes = 0x4 | 0x8 | 0x10;

// "(sAMAccountName=<escaped>)" and friends: every value is escaped.
std::string sam_account_filter(const std::string &sam);
std::string upn_filter(const std::string &upn);
std::string group_filter(const std::string &name);

// The AddRequest of a computer object: cn, objectClass, sAMAccountName.
void computer_add_mods(const std::string &short_name, const std::string &sam, ModList &mods);

// The AddRequest of a user object for upn (user CN = the text before '@').
// entry: NULL, or the passwd record whose uid, gid, gecos, home and shell
// are written.
void user_add_mods(const std::string &upn, const struct passwd *entry, ModList &mods);

// The AddRequest of a group: cn, objectClass, samAccountName, the member
// DNs when there are any, gidNumber when has_gid.
void group_add_mods(const std::string &name, const std::vector<std::string> &member_dns,
                    bool has_gid, gid_t gid, ModList &mods);

// --------------------------------------------------------- directory operations
// REQUIRES for each: a valid ctx with an identity.

// The DN of the first object that filter (escaped by the caller) finds, or
// of principal's object (keb_attrs_get). 0; ENOENT; the session's recorded
// failure.
int find_dn(keb_ctx_t *ctx, const std::string &filter, std::string &dn);
int principal_dn(keb_ctx_t *ctx, const char *principal, std::string &dn);
// The DN of host's computer object, found by its account name (WS1$).
int computer_dn(keb_ctx_t *ctx, const std::string &host, std::string &dn);

// Sends one request on a connection of the context realm (send returns the
// LDAP client's code and the message id) and reads the response of type
// response_tag. Returns 0 or the mapped recorded code (EPIPE without a
// connection: the connection layer's record); *ldap_code receives the
// server's result code or the LDAP client's code (91 without a connection).
using RequestSender = std::function<int(LDAP *ld, int *msgid)>;
int directory_request(keb_ctx_t *ctx, int response_tag, const RequestSender &send, int *ldap_code);
int add_object(keb_ctx_t *ctx, const std::string &dn, ModList &mods, int *ldap_code = nullptr);
int modify_object(keb_ctx_t *ctx, const std::string &dn, ModList &mods, int *ldap_code = nullptr);
// One ModifyRequest with one change; returns the LDAP code (0 on success),
// with the failure recorded.
int set_attribute(keb_ctx_t *ctx, const std::string &dn, int op, const std::string &type,
                  const std::vector<std::string> &values);

}  // namespace keb
