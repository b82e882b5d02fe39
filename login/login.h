// login's internal interface: the access rules, the terminal and prompt
// helpers, login.conf, the session environment, the login records and the
// password ageing check. The login flow and the session set-up use them.
#pragma once

#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <stddef.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "login_paths.h"

// ---------------------------------------------------------------- login.access

// 1 when login.access lets the user of entry log in from origin (a remote
// host, or the terminal line of a local login), 0 when a rule refuses it.
// No file, or no matching rule, allows. Bad lines are logged and skipped.
int login_access(const struct passwd *entry, const char *origin);

// One pattern against one item of a rule's list; true when it matches.
using login_matcher = bool (*)(const std::string &pattern, const void *item);

// 1 when the list (items separated by commas, blanks or tabs, "EXCEPT"
// starting exceptions) matches item.
int list_match(const std::string &list, const void *item, login_matcher matcher);

bool user_match(const std::string &pattern, const void *entry);   // item: struct passwd
bool from_match(const std::string &pattern, const void *origin);  // item: const char *
bool string_match(const std::string &pattern, const char *text);
bool netgroup_match(const char *netgroup, const char *host, const char *user);
const char *myhostname();

// ---------------------------------------------------------------- prompts

enum read_string_result {
    kReadOk = 0,
    kReadTooLong = -1,
    kReadInterrupted = -2,
    kReadEndOfInput = -3,
};

// Writes prompt on standard error and reads one line (from /dev/tty when it
// opens, else standard input) into buffer, NUL-terminated, at most size - 1
// characters kept; without echo the terminal's ECHO is off meanwhile.
// Signals that would end the process interrupt the read (SIGALRM keeps its
// handler). Returns a read_string_result; kReadTooLong when the line had
// size or more characters (the rest of it was read and dropped).
int read_string(const char *prompt, char *buffer, size_t size, int echo);

// Sets login's default terminal modes on standard input. The result of
// tcsetattr (or tcgetattr when that fails).
int stty_default();

// The line name of a terminal path: "/dev/", then "pty/", then "ptym/"
// dropped from its start. Points into name.
const char *clean_ttyname(const char *name);

// ---------------------------------------------------------------- login.conf

// The string capability name of record "default" in login.conf, read afresh
// on every call; nothing when the file, the record or the capability is
// missing.
std::optional<std::string> login_conf_get_string(const char *name);

// ---------------------------------------------------------------- environment

// The environment the session's programs receive: NAME=value entries, and
// nothing else of login's own environment unless copied in.
class SessionEnv {
public:
    // Appends entry as it is.
    void extend(const std::string &entry);
    // Sets name to value: replaces the entry of exactly that name, or appends.
    void add(const char *name, const char *value);
    // Appends every entry of login's own environment.
    void copy_current();
    // The NAME=value lines of file, each through add. A missing file adds
    // nothing. Returns 0.
    int read_file(const char *file);
    // The value of name, when set.
    std::optional<std::string> get(const char *name) const;
    // A NULL-terminated array over the entries, valid while this object
    // lives unchanged.
    char **terminated();
    const std::vector<std::string> &entries() const { return entries_; }

private:
    std::vector<std::string> entries_;
    std::vector<char *> array_;
};

// login's session environment.
SessionEnv &session_env();

// ---------------------------------------------------------------- login records

// Where login writes the records of a login (the platform's files).
struct login_record_files {
    const char *utmp = LOGIN_UTMP_PATH;
    const char *wtmp = LOGIN_WTMP_PATH;
};

// Records a login of user on line from host ("" for a local one) in utmp
// and appends it to wtmp. Returns 0.
int utmpx_login(const char *line, const char *user, const char *host,
                const login_record_files &files = login_record_files{});

// Stores host into buffer (size bytes, NUL-terminated): unchanged when it
// fits; else its short name when it lies in this machine's domain and that
// fits; else its first address in numeric form; else cut to size - 1.
void shrink_hostname(const char *host, char *buffer, size_t size);

// ---------------------------------------------------------------- password ageing

// When the shadow entry says the password has expired (sp_max above 0 and
// today at or past sp_lstchg + sp_max), tells the user and runs the
// system's passwd program for them. Returns 0 when the login may go on
// (not expired, or the password was changed), 1 when the change failed.
int check_shadow(const struct passwd *entry, const struct spwd *shadow);
int check_shadow_with(const struct passwd *entry, const struct spwd *shadow,
                      const char *passwd_program, std::time_t now);
