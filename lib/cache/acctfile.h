// Safe rewrites of the system account files (/etc/passwd, /etc/shadow,
// /etc/group). A rewrite copies the target into a temporary file beside it,
// with the changes, and renames that over the target; the target is never
// edited in place, so a reader sees either the old or the new file whole.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "keb_internal/owners.h"

namespace keb::acct {

// Where the account files are. Only tests change these (to copies in a
// temporary directory); the library always uses the defaults.
struct Paths {
    std::string passwd = "/etc/passwd";
    std::string shadow = "/etc/shadow";
    std::string group = "/etc/group";
    // The lock file of the system's account-file lock (lckpwdf).
    std::string lock = "/etc/.pwd.lock";
};
Paths &paths();

// The system's account-file lock: an exclusive record lock on the lock file,
// the one that passwd(1), useradd(8) and vipw(8) take through lckpwdf. It
// conflicts with their classic fcntl locks but, as an open-file-description
// lock, is not lost when another descriptor of the file is closed. Waits at
// most 15 seconds (as lckpwdf does) without touching signals.
class AccountLock {
public:
    AccountLock() = default;
    AccountLock(const AccountLock &) = delete;
    AccountLock &operator=(const AccountLock &) = delete;
    // Returns 0 or an errno value (ETIMEDOUT when another holder keeps it).
    int acquire();

private:
    UniqueFd fd_;
};

// One rewrite of one target. start() opens the target for reading and a
// temporary file "<target>-XXXXXX" for writing; finish() makes the temporary
// file complete on disk, gives it the owner, group and mode of the target and
// renames it over the target. A rewrite that is destroyed without finish()
// removes its temporary file and leaves the target as it was.
class Rewrite {
public:
    Rewrite() = default;
    Rewrite(const Rewrite &) = delete;
    Rewrite &operator=(const Rewrite &) = delete;
    ~Rewrite() { drop(); }

    // Returns 0 or an errno value (1 when the failure set no errno).
    int start(const std::string &target);
    FILE *in() const { return in_.get(); }
    FILE *out() const { return out_.get(); }
    // Returns 0 or an errno value; the temporary file is gone either way.
    int finish();
    void drop();
    const std::string &temp_path() const { return temp_; }

private:
    std::string target_;
    std::string temp_;
    UniqueFile in_;
    UniqueFile out_;
};

// Reads one line of any length without its newline. False at end of file.
bool read_line(FILE *f, std::string &line);

// The field of a ':'-separated line, or an empty view when it has fewer.
// has_field tells an empty field from a missing one.
std::string_view field(std::string_view line, size_t n, bool *has_field = nullptr);

// A "candidate" line: not empty, not a comment, holding ':' and a non-empty
// second field that ends at a second ':'. Such a line's second field is the
// password field.
bool is_candidate(std::string_view line);
// A candidate line whose password field is exactly word ("KEB" marks the
// lines this system owns).
bool password_field_is(std::string_view line, std::string_view word);

// Values written into an account-file field must not be able to add fields or
// lines: no ':' or newline (and for group names and members no ','). A name
// must also not be empty or begin with '+' or '-', which the system's
// account routines read as NIS compat entries, nor with '#' (a comment to
// them: the line would be invisible and never found again), and holds no
// control character and no white space at either end (which they strip, so
// the name would read as another).
bool safe_field(const char *s);
bool safe_user_name(const char *s);
// Group names and members are also joined by ','.
bool safe_group_name(const char *s);

}  // namespace keb::acct
