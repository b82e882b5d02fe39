// keb_log: syslog or a log file, chosen once per process.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "keb/log.h"
#include "keb_internal/boundary.h"
#include "keb_internal/owners.h"
#include "log_internal.h"

namespace keb::log {

namespace {

// Process-wide settings; zero until keb_log_init (messages are dropped).
struct Settings {
    bool use_syslog = false;
    int echo = 0;
    bool secure = false;
    char file_name[KEB_LOG_PATH_MAX + 1] = {};
    FILE *file = nullptr;
    // openlog keeps the pointer, so the identity lives here.
    char ident[KEB_LOG_PATH_MAX + 1] = {};
};

Settings g;

const char *const kWords[] = {"EMERGENCY: ", "ALERT: ",  "CRITICAL: ", "ERROR: ",
                              "WARNING: ",   "NOTICE: ", "INFO: ",     "DEBUG: "};

// Opens the log file for appending. The log is written as root in
// directories others may write to, so a symbolic link in its place is never
// followed (nor a dangling one's target created), and a FIFO there cannot
// hold the open or a write (O_NONBLOCK). The secure log must also be a
// regular file of this process's own user: one that another user created
// would stay readable to them. It is made readable by its owner only in the
// same step that opens it.
FILE *open_log_file(const char *path, bool secure) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    keb::UniqueFd fd(::open(path, flags, secure ? 0600 : 0666));
    if (!fd) return nullptr;
    if (secure) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            ::fchmod(fd.get(), 0600) != 0)
            return nullptr;
    }
    FILE *f = ::fdopen(fd.get(), "a");
    if (f) fd.release();
    return f;
}

void close_file() {
    if (g.file) std::fclose(g.file);
    g.file = nullptr;
}

}  // namespace

const char *level_word(int level) {
    return level >= 0 && level < int(sizeof kWords / sizeof kWords[0]) ? kWords[level] : kWords[7];
}

const char *identity(const char *path) {
    if (!path) return "";
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

size_t escape_controls(const char *in, char *out, size_t cap) {
    size_t n = 0;
    for (; *in; ++in) {
        const unsigned char c = (unsigned char)*in;
        char esc[5] = {char(c), 0};
        if (c == '\n' || c == '\r' || c == '\t') {
            esc[0] = '\\';
            esc[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
        }
        const size_t k = std::strlen(esc);
        // An escape is never cut: half of one would read as other text.
        if (n + k + 1 > cap) break;
        std::memcpy(out + n, esc, k);
        n += k;
    }
    if (cap) out[n] = '\0';
    return n;
}

size_t format_message(char *buf, int level, const char *format, va_list ap) {
    const char *word = level_word(level);
    size_t n = std::strlen(word);
    std::memcpy(buf, word, n + 1);
    char raw[KEB_LOG_MSG_MAX];
    if (std::vsnprintf(raw, KEB_LOG_MSG_MAX - n, format ? format : "", ap) < 0) return n;
    // Messages carry directory values; a newline in one must not start a
    // line of its own in the log.
    return n + escape_controls(raw, buf + n, KEB_LOG_MSG_MAX - n);
}

}  // namespace keb::log

using keb::log::escape_controls;
using keb::log::g;

extern "C" {

KEB_EXPORT int keb_log_init(const char *path_or_ident, int echo_to_stderr, int use_syslog,
                            int secure) {
    // A second initialisation replaces the first; its file is not left open.
    keb::log::close_file();
    g.echo = echo_to_stderr;
    if (use_syslog) {
        g.use_syslog = true;
        g.secure = secure != 0;
        std::snprintf(g.ident, sizeof g.ident, "%s", keb::log::identity(path_or_ident));
        int options = LOG_PID | LOG_CONS | LOG_NDELAY;
        if (echo_to_stderr == 1) options |= LOG_PERROR;
        ::openlog(g.ident, options, secure ? LOG_AUTH : LOG_DAEMON);
        ::setlogmask(LOG_UPTO(LOG_DEBUG));
        return 0;
    }
    g.use_syslog = false;
    g.secure = false;
    g.file_name[0] = '\0';
    if (!path_or_ident || !*path_or_ident) return 0;
    std::snprintf(g.file_name, sizeof g.file_name, "%s", path_or_ident);
    g.file = keb::log::open_log_file(path_or_ident, secure != 0);
    return g.file ? 0 : 1;
}

KEB_EXPORT int keb_log_deinit(void) {
    if (g.use_syslog) ::closelog();
    keb::log::close_file();
    g.use_syslog = false;
    g.echo = 0;
    g.secure = false;
    g.file_name[0] = '\0';
    return 0;
}

KEB_EXPORT int keb_log_v(int level, const char *format, va_list ap) {
    if (!format) format = "";  // nothing to say is an empty message
    if (g.use_syslog) {
        // A level outside 0..7 would be read as facility bits.
        int prio = level >= LOG_EMERG && level <= LOG_DEBUG ? level : LOG_DEBUG;
        va_list again;
        va_copy(again, ap);
        const int m = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        if (m < 0) return 0;
        // Out of memory drops the message, as a write error would; the
        // caller's errno stays as it was.
        return keb::guard_with(0, 0, [&] {
            std::vector<char> raw(size_t(m) + 1), escaped(4 * size_t(m) + 1);
            std::vsnprintf(raw.data(), raw.size(), format, ap);
            escape_controls(raw.data(), escaped.data(), escaped.size());
            ::syslog(prio, "%s", escaped.data());
            return 0;
        });
    }
    if (!g.file && !g.echo) return 0;
    char buf[KEB_LOG_BUFSIZE];
    keb::log::format_message(buf, level, format, ap);
    if (g.file) {
        char when[64];
        time_t now = ::time(nullptr);
        if (!::ctime_r(&now, when)) when[0] = '\0';
        when[std::strcspn(when, "\n")] = '\0';
        std::fprintf(g.file, "%s: %s\n", when, buf);
        std::fflush(g.file);
    }
    if (g.echo) std::fprintf(stderr, "%s\n", buf);
    return 0;
}

KEB_EXPORT int keb_log(int level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = keb_log_v(level, format, ap);
    va_end(ap);
    return r;
}

KEB_EXPORT const char *dbg_keb_log(const char *format, ...) { return format; }

}  // extern "C"
