// The directory user's tickets handed to the session in a file cache that
// belongs to the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "keb/kebkrb5.h"
#include "login.h"

namespace {

// True when path is a regular file of uid's own, with no other name.
bool owned_plain_file(const char *path, uid_t uid) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid && st.st_nlink == 1;
}

void say_no_tickets(const char *path) {
    fprintf(stderr, "The ticket cache %s is not yours: this session has no Kerberos tickets.\n",
            path);
}

}  // namespace

int krb5_start_session(const struct passwd *entry) {
    krb5_context kc = G_login.context;
    char name[64];
    snprintf(name, sizeof name, LOGIN_CCACHE_FORMAT, static_cast<unsigned>(entry->pw_uid));
    const char *path = name + 5;  // after "FILE:"

    // /tmp is everybody's: a file of that name made by someone else (or a
    // link to one) must never receive the tickets or be named to the
    // session. The user's own old cache is replaced.
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!owned_plain_file(path, entry->pw_uid) || unlink(path) != 0) {
            say_no_tickets(path);
            return EACCES;
        }
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        say_no_tickets(path);
        return EACCES;
    }
    close(fd);

    krb5_ccache file = nullptr;
    krb5_error_code kr = krb5_cc_resolve(kc, name, &file);
    if (kr) return kr;
    kr = krb5_cc_copy_cache(kc, G_login.id, file);
    if (kr == 0 && !owned_plain_file(path, entry->pw_uid)) {
        // Replaced between the check and the copy.
        krb5_cc_close(kc, file);
        say_no_tickets(path);
        return EACCES;
    }
    if (kr) {
        krb5_cc_destroy(kc, file);
        return kr;
    }
    session_env().add("KRB5CCNAME", name);
    krb5_cc_close(kc, file);
    krb5_cc_destroy(kc, G_login.id);
    G_login.id = nullptr;
    return 0;
}

void krb5_finish() {
    if (G_login.id) krb5_cc_destroy(G_login.context, G_login.id);
    G_login.id = nullptr;
    if (G_login.context) keb_krb5_free_context(G_login.context);
    G_login.context = nullptr;
}
