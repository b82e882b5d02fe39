// kebtool nss: what the system's own account lookups return, printed in
// /etc/passwd and /etc/group line form (a diagnostic of the merge).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "keb_internal/numbers.h"

namespace {

// Runs one account lookup through the C library and prints the records it finds as colon-separated
// lines on stdout. doNSS checks the words, stores its quiet argument in this flag and picks a do_
// helper; the helpers read the flag before they report a failed lookup on stderr. The library may
// reuse the record it returns, so each helper prints a record before asking for the next. An
// unknown name or id is not a failure of the command: the helper still returns 0.
int bequiet = 0;
// getgroups reads at most this many supplementary groups.
constexpr int kMaxGroups = 8;

void dump_passwd(FILE *fp, const struct passwd *pw) {
    std::fprintf(fp, "%s:%s:%lu:%lu:%s:%s:%s\n", pw->pw_name, pw->pw_passwd,
                 static_cast<unsigned long>(pw->pw_uid), static_cast<unsigned long>(pw->pw_gid),
                 pw->pw_gecos, pw->pw_dir, pw->pw_shell);
}

void dump_group(FILE *fp, const struct group *gr) {
    std::fprintf(fp, "%s:%s:%lu:", gr->gr_name, gr->gr_passwd,
                 static_cast<unsigned long>(gr->gr_gid));
    // A null member list prints nothing. Reading m[1] is allowed because the list ends in a null
    // pointer: members a and b give "a,b", with no comma after the last.
    for (char **m = gr->gr_mem; m && *m; ++m) std::fprintf(fp, "%s%s", *m, m[1] ? "," : "");
    std::fputc('\n', fp);
}

int do_getpwnam(const char *name) {
    // The lookup returns null both for an unknown name and for an error. Clearing errno first
    // keeps a number left by an earlier call out of the message.
    errno = 0;
    if (const struct passwd *pw = getpwnam(name))
        dump_passwd(stdout, pw);
    else if (!bequiet)
        std::fprintf(stderr, "Could not look up user for name: %s, error = %d.\n", name, errno);
    return 0;
}

int do_getpwuid(uid_t uid) {
    errno = 0;
    if (const struct passwd *pw = getpwuid(uid))
        dump_passwd(stdout, pw);
    else if (!bequiet)
        std::fprintf(stderr, "Could not look up user for uid: %lu, error = %d.\n",
                     static_cast<unsigned long>(uid), errno);
    return 0;
}

int do_getgrnam(const char *name) {
    errno = 0;
    if (const struct group *gr = getgrnam(name))
        dump_group(stdout, gr);
    else if (!bequiet)
        std::fprintf(stderr, "Could not look up group for name: %s, error = %d.\n", name, errno);
    return 0;
}

int do_getgrgid(gid_t gid) {
    errno = 0;
    if (const struct group *gr = getgrgid(gid))
        dump_group(stdout, gr);
    else if (!bequiet)
        std::fprintf(stderr, "Could not look up group for gid: %lu, error = %d.\n",
                     static_cast<unsigned long>(gid), errno);
    return 0;
}

int do_getpwent() {
    // Rewinds the enumeration, so the listing starts at the first entry even if part of the
    // database was read before; endpwent then closes what the walk held open.
    setpwent();
    while (const struct passwd *pw = getpwent()) dump_passwd(stdout, pw);
    endpwent();
    return 0;
}

int do_getgrent() {
    setgrent();
    while (const struct group *gr = getgrent()) dump_group(stdout, gr);
    endgrent();
    return 0;
}

int do_getgroups() {
    gid_t groups[kMaxGroups] = {};
    int n = getgroups(kMaxGroups, groups);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) {
        if (const struct group *gr = getgrgid(groups[i]))
            dump_group(stdout, gr);
        else if (!bequiet)
            std::fprintf(stderr, "Could not look up group for gid: %lu\n",
                         static_cast<unsigned long>(groups[i]));
    }
    return n;
}

// A uid or gid word: decimal digits only, within the host's id range (0
// included: root's entry is a fair question; (id_t)-1 is no id). The id
// itself, never a value cut to fewer bits.
template <typename Id>
bool parse_id(const char *word, Id &id) {
    Id value{};
    // The cast gives all ones at Id's own width: with a 32-bit id, 4294967295 is refused and
    // 4294967294 passes this test. The caller's id is written only on success, so doNSS may pass
    // an uninitialised variable and read it after true.
    if (!keb::parse_decimal(word, value) || value == static_cast<Id>(-1)) return false;
    id = value;
    return true;
}

}  // namespace

struct getargs *nssArgs(int *count, const char **usage_tail) {
    *count = 0;
    *usage_tail =
        "{ getpwnam <username> | getpwuid <uid> | getpwent | getgrnam <groupname> | "
        "getgrgid <gid> | getgrent }";
    return nullptr;
}

int doNSS(keb_ctx_t *, int argc, char **argv, int quiet) {
    // getarg advances the index before it scans, so -1 makes it start at argv[0], which here is
    // already the lookup word or an option.
    int optidx = -1;
    if (argc < 1 || getarg(nullptr, 0, argc, argv, &optidx) != 0 || optidx >= argc)
        usageCommand("nss", 1);
    bequiet = quiet;
    const char *what = argv[optidx];
    int words = argc - optidx;
    // Stays null unless exactly one word follows the lookup name. The lookups that take an
    // argument call needs_arg first, and count on usageCommand not returning, or they would get
    // the null.
    const char *arg = words == 2 ? argv[optidx + 1] : nullptr;
    auto needs_arg = [&] {
        if (words != 2) usageCommand("nss", 1);
    };
    if (std::strcmp(what, "getpwnam") == 0) return needs_arg(), do_getpwnam(arg);
    if (std::strcmp(what, "getgrnam") == 0) return needs_arg(), do_getgrnam(arg);
    if (std::strcmp(what, "getpwuid") == 0) {
        needs_arg();
        uid_t uid;
        if (!parse_id(arg, uid)) {
            if (!quiet) std::fprintf(stderr, "Invalid UID: %s\n", arg);
            return 1;
        }
        return do_getpwuid(uid);
    }
    if (std::strcmp(what, "getgrgid") == 0) {
        needs_arg();
        gid_t gid;
        if (!parse_id(arg, gid)) {
            if (!quiet) std::fprintf(stderr, "Invalid GID: %s\n", arg);
            return 1;
        }
        return do_getgrgid(gid);
    }
    if (std::strcmp(what, "getpwent") == 0) return do_getpwent();
    if (std::strcmp(what, "getgrent") == 0) return do_getgrent();
    if (std::strcmp(what, "getgroups") == 0) return do_getgroups();
    usageCommand("nss", 1);
    return 1;
}
