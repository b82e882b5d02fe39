// kebtool load: users and groups in bulk from passwd and group lines. A bad
// line never stops the run: it is reported and copied into an error log,
// and the exit status stays 0. Generated passwords go only into the
// new-password file, which mkstemp creates exclusively with mode 0600.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache_commands.h"
#include "commands.h"
#include "directory.h"
#include "keb/kebutil.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"

namespace {

// Reads the input one line at a time and creates one directory object per line, counting the
// successes; that count decides whether the kebcd cache is rebuilt at the end. The option
// variables, the given password and the error log are file-scope state, so doLoad must reset and
// parse them before loadUsers or loadGroups runs. A user passes through create_user in a fixed
// order: parse, name, create, set the password, record it, enable, expire. Failures of single
// lines go through log_err, which feeds both stderr and the log.
char *filename = nullptr;
char *container = nullptr;
char *default_user_password = nullptr;
int no_forced_password_change = 0;
int no_cache_update = 0;

// The parser stores through these pointers, so each option's value lands in a variable above and
// stays there until reset_options.
struct getargs load_args[] = {
    {nullptr, 'f', getargs::arg_string, &filename, "Path to the import file in /etc/passwd format",
     "file"},
    {nullptr, 'c', getargs::arg_string, &container,
     "DN of the container to create the principals in", "container"},
    {nullptr, 'p', getargs::arg_string, &default_user_password,
     "Default new password for imported users", "password"},
    {nullptr, 'x', getargs::arg_flag, &no_forced_password_change,
     "Don't make users change password during initial login", nullptr},
    {nullptr, 'r', getargs::arg_flag, &no_cache_update,
     "Don't update kebcd caches after load is finished", nullptr},
};
constexpr int kLoadArgs = sizeof load_args / sizeof load_args[0];

// -p's value, moved out of the argument vector as soon as it is parsed.
keb::SecretString given_password;
// A flag of its own, because any non-null copy of -p's value counts as given, even one of length
// zero.
bool password_given = false;

// Bytes of a generated password with its NUL: 8 letters and digits.
constexpr unsigned kRandomPasswordSize = 9;

// mkstemp replaces the X's in place, so this must be a writable array. Afterwards it holds the
// real path and is no longer a template, which makes it good for one log per process.
char G_error_filename[] = "/tmp/kebtool-load-error_log.XXXXXX";
FILE *G_error_file = nullptr;
// Set by each log_err call, even when quiet or without a log file; it decides whether the log is
// kept.
bool G_errors_occurred = false;

// Failure here is not reported: G_error_file stays null and log_err then writes to stderr alone.
void open_error_log() {
    if (G_error_file) return;
    int fd = mkstemp(G_error_filename);
    if (fd < 0) return;
    G_error_file = fdopen(fd, "w");
    if (!G_error_file) {
        // A failed fdopen does not take over the descriptor, so it is closed here and the empty
        // file removed.
        close(fd);
        unlink(G_error_filename);
    }
}

// The attribute has the compiler check the arguments from the third on against the format, which
// is the second.
__attribute__((format(printf, 2, 3))) void log_err(int quiet, const char *format, ...) {
    G_errors_occurred = true;
    va_list ap;
    if (!quiet) {
        va_start(ap, format);
        std::vfprintf(stderr, format, ap);
        va_end(ap);
    }
    if (G_error_file) {
        // The first vfprintf used up the argument list, so it has to be started again for the
        // second.
        va_start(ap, format);
        std::vfprintf(G_error_file, format, ap);
        va_end(ap);
        // Flushed per message, so the log holds everything reported so far even if the run ends
        // abruptly.
        std::fflush(G_error_file);
    }
}

void close_error_log() {
    if (!G_error_file) return;
    std::fclose(G_error_file);
    G_error_file = nullptr;
    // A log with messages is kept and its path printed, even under quiet; one without is deleted.
    if (G_errors_occurred)
        std::printf("All errors were logged to %s.\n", G_error_filename);
    else
        unlink(G_error_filename);
}

// The input: -f's file, else standard input.
struct Input {
    // Owns only a file opened for -f. For standard input it stays empty and fp alone is set, so
    // stdin is not closed with this struct.
    keb::UniqueFile file;
    FILE *fp = nullptr;
};

bool open_input(Input &in, int quiet) {
    if (filename) {
        in.file.reset(std::fopen(filename, "r"));
        if (!in.file) {
            SAY(stderr, "error: %s while opening passwd file: %s\n", std::strerror(errno),
                filename);
            return false;
        }
        in.fp = in.file.get();
        return true;
    }
    SAY(stdout, "Waiting for input from stdin....\n");
    in.fp = stdin;
    return true;
}

// Lines of the input with their newline removed.
struct LineReader {
    // One buffer serves all the lines and is freed once in the destructor; copying is deleted
    // because two readers would free the same memory.
    char *buf = nullptr;
    size_t size = 0;
    LineReader() = default;
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { std::free(buf); }
    // The text is copied out of the shared buffer, so the caller may change its line freely. A
    // negative result ends the loop, whether it came from the end of the input or from an error.
    bool next(FILE *fp, std::string &line) {
        if (libkeb_file_readline(fp, &buf, &size) < 0) return false;
        line.assign(buf);
        return true;
    }
};

// The reload gets quiet as 1, so the records it walks are not printed, and the forced mode, which
// also selects the forced timeout. Its failure is only told to the user and does not change the
// command's result.
void rebuild(keb_ctx_t *ctx, const char *progress, int (*reload)(keb_ctx_t *, int, int),
             int quiet) {
    SAY(stdout, "%s", progress);
    // The progress text has no newline, so it is pushed out before the reload, which may take a
    // while.
    std::fflush(stdout);
    if (reload(ctx, 1, KEBTOOL_LIST_FORCE) == 0)
        SAY(stdout, "OK\n");
    else
        SAY(stdout, "Failed, error = %s\n", keb_error_string(ctx));
}

// The new-password file of a run without -p.
struct PasswordFile {
    // Sized by the template with its NUL. After open it holds the real path, which loadUsers
    // prints or unlinks.
    char name[sizeof "/tmp/newUserPasswords-XXXXXX"] = "/tmp/newUserPasswords-XXXXXX";
    keb::UniqueFile file;
    bool open() {
        // mkstemp makes the file with O_EXCL and mode 0600: nobody else can
        // have it open or read it.
        int fd = mkstemp(name);
        if (fd < 0) return false;
        file.reset(fdopen(fd, "w"));
        if (!file) {
            // close and unlink may change errno, and the caller prints it as the reason.
            int saved = errno;
            close(fd);
            unlink(name);
            errno = saved;
            return false;
        }
        return true;
    }
};

// Each early return leaves the account as far as it got. A user whose password could not be set
// still exists in the directory and still counts in created.
void create_user(keb_ctx_t *ctx, kebtool::UniqueCache &cache, std::string &line,
                 PasswordFile *pwfile, int &created, int quiet) {
    struct passwd entry {};
    // The length includes the terminating NUL that std::string keeps after its text: a line of 40
    // characters is passed as 41.
    if (libkebc_nssparse_line_to_passwd(line.data(), line.size() + 1, &entry) != 0) {
        log_err(quiet, "Invalid user information for user: %s\n", line.c_str());
        return;
    }
    char *raw = nullptr;
    if (int rc = libkebcache_user_to_upn(cache.get(), entry.pw_name, &raw)) {
        log_err(quiet, "Could not generate upn for user %s, err = %s\n", entry.pw_name,
                std::strerror(rc));
        return;
    }
    keb::UniqueMalloc<char> upn(raw);
    raw = nullptr;
    if (libkeb_user_create(ctx, upn.get(), container, &entry, &raw) != 0) {
        log_err(quiet, "Failed to create %s, error: %s\n", upn.get(), keb_error_string(ctx));
        return;
    }
    keb::UniqueMalloc<char> dn(raw);
    SAY(stdout, "Successfully created user: %s\n", upn.get());
    ++created;

    // Declared outside the branch because pw may point into it until the end of the function.
    keb::SecretBytes random(kRandomPasswordSize);
    const char *pw = given_password.c_str();
    if (!password_given) {
        libkeb_random_password(reinterpret_cast<char *>(random.data()), kRandomPasswordSize, 1);
        pw = reinterpret_cast<const char *>(random.data());
    }
    if (keb_user_set_password(ctx, upn.get(), pw) != 0) {
        log_err(
            quiet,
            "Could not set password for %s, err = %s\nUser %s is disabled- Please manually enable the user and "
            "set the user's password.\n",
            upn.get(), keb_error_string(ctx), upn.get());
        return;
    }
    // Written only after the directory accepted the password, and before the steps below, so a
    // failure to enable or expire does not lose it.
    if (pwfile) {
        std::fprintf(pwfile->file.get(), "%s:%s\n", entry.pw_name, pw);
        std::fflush(pwfile->file.get());
    }
    // A failure here is logged without returning, so the expiry step is still tried.
    if (libkeb_user_enable(ctx, dn.get()) != 0)
        log_err(quiet, "Could not enable %s, error = %s\nPlease manually enable the user.\n",
                upn.get(), keb_error_string(ctx));
    if (!no_forced_password_change &&
        libkeb_user_force_password_change(ctx, dn.get(), upn.get()) != 0)
        log_err(
            quiet,
            "Could not expire password for %s, err = %s\nPlease manually force the user to Change their "
            "password.\n",
            upn.get(), keb_error_string(ctx));
}

// The cache, the input and the password file are set up before the error log is opened, so the
// early returns have no log to close.
void loadUsers(keb_ctx_t *ctx, int quiet) {
    kebcache_t *raw_cache = nullptr;
    if (kebcache_init(&raw_cache, nullptr, kebtool::kCacheTimeout) != 0) {
        SAY(stderr, "Could not initialize the kebcache.\n");
        return;
    }
    kebtool::UniqueCache cache(raw_cache);
    Input in;
    if (!open_input(in, quiet)) return;
    PasswordFile pwfile;
    // Tested before the first line is read, so no user is created without a place to record the
    // generated password.
    if (!password_given && !pwfile.open()) {
        SAY(stderr, "Could not create output file for users' new passwords.\nThe error = %s\n",
            std::strerror(errno));
        return;
    }
    open_error_log();
    int created = 0;
    {
        LineReader reader;
        std::string line;
        while (reader.next(in.fp, line)) {
            if (line.empty()) continue;
            create_user(ctx, cache, line, password_given ? nullptr : &pwfile, created, quiet);
        }
    }
    // The reload opens a cache handle of its own; the one held here serves the name conversions.
    if (created > 0 && !no_cache_update)
        rebuild(ctx, "Rebuilding Users Cache.....", kebtool_listUsersIPC, quiet);
    in.file.reset();
    cache.reset();
    close_error_log();

    if (!password_given) {
        pwfile.file.reset();
        // With no user created no password was written, so the empty file is removed.
        if (created == 0) {
            unlink(pwfile.name);
        } else if (!quiet) {
            std::printf(
                "New random passwords were generated for all new users.\nThis information is stored in the file: %s "
                "in the following format: <username>:<password>.\nPlease secure this file immediately!\n",
                pwfile.name);
            if (!no_forced_password_change)
                std::printf("All users will be forced to change their passwords at their login.\n");
        }
    } else if (created > 0) {
        SAY(stdout, "All newly created users were given the password supplied with -p.\n");
    }
}

// Returns 0 even when lines failed or the input could not be opened; ENOMEM from the parser is the
// one nonzero result.
int loadGroups(keb_ctx_t *ctx, int quiet) {
    Input in;
    if (!open_input(in, quiet)) {
        close_error_log();
        return 0;
    }
    open_error_log();
    int created = 0;
    LineReader reader;
    std::string text;
    kebtool::GroupLine line;
    while (reader.next(in.fp, text)) {
        if (text.empty() || text[0] == '#') continue;
        int rc = kebtool::parse_group_line(text, line);
        // Running out of memory ends the whole run, without a cache rebuild, while any other parse
        // error costs only its own line.
        if (rc == ENOMEM) {
            close_error_log();
            return ENOMEM;
        }
        if (rc) {
            log_err(quiet, "Could not parse group information for group: %s\n",
                    line.storage.data());
            continue;
        }
        if (libkeb_group_create(ctx, line.record.gr_name, container, &line.record) != 0) {
            log_err(quiet, "Failed to create group: %s, error: %s\n", line.record.gr_name,
                    keb_error_string(ctx));
            continue;
        }
        SAY(stdout, "Successfully created group: %s\n", line.record.gr_name);
        ++created;
    }
    if (created > 0 && !no_cache_update)
        rebuild(ctx, "Rebuilding Group Cache.....", kebtool_listGroupsIPC, quiet);
    close_error_log();
    return 0;
}

void loadServices(keb_ctx_t *, int quiet) {
    SAY(stderr, "Loading services is not supported yet...\n");
}

// Runs before parsing, so an option left off the command line reads as null or 0 and not as the
// value of an earlier call.
void reset_options() {
    filename = container = default_user_password = nullptr;
    no_forced_password_change = no_cache_update = 0;
    given_password.clear();
    password_given = false;
}

}  // namespace

struct getargs *loadArgs(int *count, const char **usage_tail) {
    *count = kLoadArgs;
    *usage_tail = "{ users | groups }";
    return load_args;
}

int doLoad(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    reset_options();
    int optind = -1;
    int bad = argc < 1 || getarg(load_args, kLoadArgs, argc, argv, &optind);
    // -p leaves the argument vector before anything else happens.
    char *copy = nullptr;
    // After a parse error the range reaches one word further, to optind + 1. With argc below 1 the
    // parser is not called, optind stays -1 and the range ends at 0.
    int taken = kebtool_take_secret_option(load_args, kLoadArgs, argc, argv, 0,
                                           bad ? optind + 1 : optind, 'p', &copy);
    // From here on the password is reached only through given_password.
    default_user_password = nullptr;
    if (taken == 0 && copy) {
        given_password.assign(copy, std::strlen(copy));
        password_given = true;
    }
    libkeb_free_password(&copy);
    if (taken) return taken;
    // Checked only after -p's value was taken out, so a usage error comes after that too. Reading
    // argv[optind] below relies on usageCommand not returning.
    if (bad || optind >= argc) usageCommand("load", 1);
    const char *word = argv[optind];
    // A line's failure is told in the messages and the error log, not here.
    int rc = 0;
    if (std::strcmp(word, "users") == 0)
        loadUsers(ctx, quiet);
    else if (std::strcmp(word, "services") == 0)
        loadServices(ctx, quiet);
    else if (std::strcmp(word, "groups") == 0)
        rc = loadGroups(ctx, quiet);
    else
        usageCommand("load", 1);
    given_password.clear();
    return rc;
}
