// A local account's password against its crypt hash.
#include <crypt.h>

#include <cstring>

#include "login.h"

// Hashes the typed password with the stored field as the salt, compares the two strings, and wipes
// the scratch data before returning the verdict.
int check_password(const struct passwd *entry, const char *password) {
    if (!entry || !entry->pw_passwd || entry->pw_passwd[0] == '\0') return 1;
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *hash = crypt_r(password, entry->pw_passwd, &data);
    int rc = hash && strcmp(hash, entry->pw_passwd) == 0 ? 0 : 1;
    explicit_bzero(&data, sizeof data);
    return rc;
}
