/*
 * Locks, rewrites and parses colon-separated account files. A rewrite runs from start() through
 * the caller's copying from in() to out(), with read_line() and the field helpers picking out
 * lines, to finish(), which swaps the new file in. Rewrite does not take AccountLock itself, so a
 * caller that needs both must hold the lock around the whole sequence. The safe_* checks are
 * separate calls for values about to be written.
 */
#include "acctfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "keb_internal/clock.h"

namespace keb::acct {

Paths &paths() {
    static Paths p;
    return p;
}

namespace {

constexpr int kLockWaitMs = 15000;
constexpr int kLockPollMs = 50;

// Keeps a failure that left errno at 0 from being returned as 0, which means success.
int errno_or_1() { return errno ? errno : 1; }

}  // namespace

int AccountLock::acquire() {
    UniqueFd fd(::open(paths().lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return errno_or_1();
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    Deadline until = Deadline::after_ms(kLockWaitMs);
    for (;;) {
        // Open-file-description locks require l_pid to be 0; the kernel rejects the call with
        // EINVAL otherwise.
        fl.l_pid = 0;
        if (::fcntl(fd.get(), F_OFD_SETLK, &fl) == 0) break;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno_or_1();
        // Checked only after a failed attempt, so a free lock is taken without waiting.
        if (until.expired()) return ETIMEDOUT;
        ::usleep(kLockPollMs * 1000);
    }
    // The lock lasts as long as this descriptor. A second acquire() on an object already holding
    // it conflicts with its own lock and times out.
    fd_ = std::move(fd);
    return 0;
}

int Rewrite::start(const std::string &target) {
    drop();
    errno = 0;
    UniqueFile in(std::fopen(target.c_str(), "re"));
    if (!in) return errno_or_1();
    // Both names are made before the temporary file exists: nothing after
    // its creation may throw and leave it behind.
    std::string tmpl = target + "-XXXXXX";
    std::string name = target;
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return errno_or_1();
    UniqueFile out(::fdopen(fd, "w"));
    if (!out) {
        int e = errno_or_1();
        ::close(fd);
        ::unlink(tmpl.c_str());
        return e;
    }
    target_ = std::move(name);
    // From here on drop() owns the removal: a non-empty temp_ means there is a file to unlink.
    temp_ = std::move(tmpl);
    in_ = std::move(in);
    out_ = std::move(out);
    return 0;
}

int Rewrite::finish() {
    if (!in_ || !out_) {
        drop();
        return EINVAL;
    }
    errno = 0;
    int e = 0;
    struct stat st;
    int fd = ::fileno(out_.get());
    // Flushed before fsync, which covers only data that has reached the kernel. Below, fchown
    // precedes fchmod because changing the owner can clear set-id bits.
    if (std::fflush(out_.get()) != 0 || std::ferror(out_.get())) e = errno_or_1();
    // The new file takes the place of the old one with its owner, group and
    // mode (Debian's /etc/shadow is root:shadow 0640, read by setgid helpers).
    else if (::fstat(::fileno(in_.get()), &st) != 0)
        e = errno_or_1();
    else if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0)
        e = errno_or_1();
    else if (::fsync(fd) != 0)
        e = errno_or_1();
    if (e) {
        drop();
        return e;
    }
    in_.reset();
    // release() gives up ownership first, so the stream is not closed a second time by out_.
    if (std::fclose(out_.release()) != 0) {
        e = errno_or_1();
        ::unlink(temp_.c_str());
        temp_.clear();
        return e;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        e = errno_or_1();
        ::unlink(temp_.c_str());
        temp_.clear();
        return e;
    }
    // The name no longer exists after the rename; clearing it keeps drop() from unlinking it.
    temp_.clear();
    return 0;
}

void Rewrite::drop() {
    in_.reset();
    out_.reset();
    if (!temp_.empty()) {
        int saved = errno;
        ::unlink(temp_.c_str());
        errno = saved;
        temp_.clear();
    }
}

bool read_line(FILE *f, std::string &line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.push_back(char(c));
    }
    // True for a last line lacking its newline: "a\n\nb" yields "a", "" and "b", then false.
    return any;
}

// n counts from 0, and the result points into line's storage. For "root:x:0", n = 1 gives start 5,
// end 6 and "x"; n = 3 is missing.
std::string_view field(std::string_view line, size_t n, bool *has_field) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        size_t colon = line.find(':', start);
        if (colon == std::string_view::npos) {
            if (has_field) *has_field = false;
            return {};
        }
        start = colon + 1;
    }
    size_t end = line.find(':', start);
    if (has_field) *has_field = true;
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool is_candidate(std::string_view line) {
    if (line.empty() || line[0] == '#') return false;
    size_t first = line.find(':');
    if (first == std::string_view::npos) return false;
    size_t second = line.find(':', first + 1);
    // "a::" has colons at 1 and 2, so its second field is empty and the line is refused.
    return second != std::string_view::npos && second > first + 1;
}

bool password_field_is(std::string_view line, std::string_view word) {
    return is_candidate(line) && field(line, 1) == word;
}

bool safe_field(const char *s) { return s && std::strpbrk(s, ":\n\r") == nullptr; }

namespace {

bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool safe_user_name(const char *s) {
    // safe_field() rejects null before *s is read, and the empty check keeps s[n - 1] below in
    // bounds.
    if (!safe_field(s) || !*s || *s == '+' || *s == '-' || *s == '#') return false;
    // glibc strips blanks around a name, so " deploy" would answer to
    // "deploy" for every program that asks by uid; a control character
    // reaches terminals and logs of every such program.
    const size_t n = std::strlen(s);
    if (is_blank((unsigned char)s[0]) || is_blank((unsigned char)s[n - 1])) return false;
    for (size_t i = 0; i < n; ++i)
        if (is_control((unsigned char)s[i])) return false;
    return true;
}

bool safe_group_name(const char *s) { return safe_user_name(s) && std::strchr(s, ',') == nullptr; }

}  // namespace keb::acct
