// The records of a login: the entry of this process in utmp, and a copy of
// it appended to wtmp.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <climits>
#include <cstring>

#include "login.h"

namespace {

// Copies text into a fixed record field, cut at the field's size (utmp
// fields need no NUL when full).
template <size_t N>
void set_field(char (&field)[N], const char *text) {
    memset(field, 0, N);
    strncpy(field, text, N);
}

// A finished session's entry can carry the same pid once the system reuses it; its type keeps it
// from being taken for ours.
bool login_entry_type(short type) {
    return type == INIT_PROCESS || type == LOGIN_PROCESS || type == USER_PROCESS;
}

// Leaves ut_pid, ut_id and ut_session as the caller set them: an entry taken over from utmp keeps
// its ut_id, by which pututxline finds the slot to overwrite.
void utmpx_update(struct utmpx *ut, const char *line, const char *user, const char *host) {
    set_field(ut->ut_line, clean_ttyname(line));
    set_field(ut->ut_user, user);
    shrink_hostname(host, ut->ut_host, sizeof ut->ut_host);
    ut->ut_type = USER_PROCESS;
    struct timeval now;
    gettimeofday(&now, nullptr);
    ut->ut_tv.tv_sec = static_cast<decltype(ut->ut_tv.tv_sec)>(now.tv_sec);
    ut->ut_tv.tv_usec = static_cast<decltype(ut->ut_tv.tv_usec)>(now.tv_usec);
}

// The domain part of a host name (from its first '.'), or NULL.
const char *domain_of(const char *host) { return strchr(host, '.'); }

}  // namespace

// Tries the whole name, the name without a domain shared with this machine, the numeric address,
// then a plain cut; the result ends in NUL. With size 10 on gw.example.org, "build01.example.org"
// (19 characters) becomes "build01".
void shrink_hostname(const char *host, char *buffer, size_t size) {
    if (size == 0) return;
    size_t len = strlen(host);
    if (len < size) {
        memcpy(buffer, host, len + 1);
        return;
    }
    char local[HOST_NAME_MAX + 1];
    if (gethostname(local, sizeof local) == 0) {
        // gethostname need not end a name it had to cut with a NUL.
        local[sizeof local - 1] = '\0';
        const char *ours = domain_of(local);
        const char *theirs = domain_of(host);
        if (ours && theirs && strcasecmp(ours, theirs) == 0 &&
            static_cast<size_t>(theirs - host) < size) {
            size_t short_len = static_cast<size_t>(theirs - host);
            memcpy(buffer, host, short_len);
            buffer[short_len] = '\0';
            return;
        }
    }
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(host, nullptr, nullptr, &ai) == 0 && ai) {
        int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, buffer, static_cast<socklen_t>(size),
                             nullptr, 0, NI_NUMERICHOST);
        freeaddrinfo(ai);
        if (rc == 0) return;
    }
    memcpy(buffer, host, size - 1);
    buffer[size - 1] = '\0';
}

int utmpx_login(const char *line, const char *user, const char *host,
                const login_record_files &files) {
    utmpxname(files.utmp);
    // The file must be named before the scan starts, or the scan would read the default utmp.
    setutxent();
    struct utmpx entry;
    memset(&entry, 0, sizeof entry);
    pid_t me = getpid();
    bool found = false;
    while (struct utmpx *ut = getutxent()) {
        if (ut->ut_pid == me && login_entry_type(ut->ut_type)) {
            // Copied because getutxent returns static storage that later calls may overwrite.
            entry = *ut;
            found = true;
            break;
        }
    }
    if (!found) entry.ut_pid = me;
    utmpx_update(&entry, line, user, host);
    pututxline(&entry);
    updwtmpx(files.wtmp, &entry);
    endutxent();
    return 0;
}
