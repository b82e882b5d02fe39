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

#include <krb5.h>

#include "keb/kebcache.h"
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

// ---------------------------------------------------------------- the login

// The [login] keys of keb.conf, read once at start.
struct login_settings {
    int realm_prompt = 0;
    int create_homedir = 1;
    int no_disconnected = 0;
    int no_uidconflict_check = 0;
    int no_access_check = 0;
};

// login's process-wide state.
struct login_state {
    krb5_context context = nullptr;     // login's own Kerberos context
    krb5_ccache id = nullptr;           // the directory user's tickets (memory cache)
    int auth = 0;                       // kAuthOnline after an online verification
    const char *remote_host = nullptr;  // -h
    int preauthenticated = 0;           // -f, for the first try only
    login_settings settings;
};
extern login_state G_login;

inline constexpr int kAuthOnline = 2;
// Seconds the whole dialogue may take.
inline constexpr int kLoginTimeout = 60;
inline constexpr size_t kNameSize = 32;
inline constexpr size_t kPasswordSize = 128;

// Ends login on SIGALRM (the time-out) or another signal during a prompt,
// with status 0. Async-signal-safe.
extern "C" [[noreturn]] void sig_handler(int sig);

// Up to five tries of name, password and checks; the first try takes
// first_name (NULL: prompt). Starts the session of the user who passes, or
// exits 1.
[[noreturn]] void login_tries(const char *first_name);

// 0 when the directory accepts password for the user (online through the
// KDC and the host key; offline from the password cache only when no KDC
// can be reached and disconnected logins are allowed), else 1.
int keb_verify(const kebcache_userinfo *user, const char *password, int no_disconnected);

// 0 when crypt(password) matches the entry's password field; 1 when it
// differs, when there is no entry or the field is empty.
int check_password(const struct passwd *entry, const char *password);

// ---------------------------------------------------------------- the session

// Sets up the session of entry on the terminal tty (line: its name without
// "/dev/") and executes the shell. Never returns.
[[noreturn]] void do_login(const struct passwd *entry, const char *line, const char *tty);

// Hands the directory user's tickets to the session in the file cache of
// the user's uid. Runs as the user. 0, or the failure's code; the session
// then has no tickets.
int krb5_start_session(const struct passwd *entry);
void krb5_finish();

[[noreturn]] void exec_shell(const char *shell, int is_root);
int start_login_process();
int start_logout_process();
void checknologin();
void show_file(const char *path);
