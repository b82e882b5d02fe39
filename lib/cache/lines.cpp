// Reading text files line by line, finding a line by a field and splitting
// a line into fields.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keb/kebutil.h"

namespace {

// Grows *buf by one chunk; false (buffer untouched) when memory runs out.
bool grow(char **buf, size_t *size) {
    size_t n = *size + LIBKEB_LINE_CHUNK;
    // The result goes to p first: if realloc fails, the old block still belongs to *buf, and
    // assigning directly would lose it.
    char *p = static_cast<char *>(std::realloc(*buf, n));
    if (!p) return false;
    *buf = p;
    *size = n;
    return true;
}

// The start of field `field` of line (or the line itself when it has fewer
// fields) matches key when key's length of it equals key without regard to
// case and sep follows directly.
bool field_matches(const char *line, const char *key, size_t keylen, char sep, int field) {
    const char *p = line;
    for (int i = 0; i < field; ++i) {
        const char *s = std::strchr(p, sep);
        if (!s) {
            p = line;
            break;
        }
        p = s + 1;
    }
    // The field has to be closed by sep, so the last field of a line without a trailing sep does
    // not match. With "a:b:c" and ':', field 1 leaves p at "b:c" and key "B" matches; field 2
    // leaves p at "c", end is null and the result is false.
    const char *end = std::strchr(p, sep);
    // Comparing lengths first keeps key "ann" from matching a field "anna".
    return end && size_t(end - p) == keylen && ::strncasecmp(p, key, keylen) == 0;
}

}  // namespace

extern "C" {

KEB_EXPORT ssize_t libkeb_file_readline(FILE *fp, char **buf, size_t *size) {
    if (!fp || !buf || !size) {
        if (size) *size = 0;
        errno = EINVAL;
        return -1;
    }
    if (!*buf || *size == 0) {
        char *p = static_cast<char *>(std::realloc(*buf, LIBKEB_LINE_CHUNK));
        if (!p) {
            *size = 0;
            errno = ENOMEM;
            return -1;
        }
        *buf = p;
        *size = LIBKEB_LINE_CHUNK;
    }
    std::memset(*buf, 0, *size);
    size_t len = 0;
    bool any = false;
    int c;
    // The stream stays locked for the whole line, which getc_unlocked requires and which stops
    // another thread from taking characters out of the middle. Each way out below has to unlock
    // it.
    flockfile(fp);
    while ((c = getc_unlocked(fp)) != EOF) {
        any = true;
        if (c == '\n') break;
        // One byte is kept back for the NUL: with a size of 4, the fourth character (len 3)
        // already forces a grow.
        if (len + 1 >= *size && !grow(buf, size)) {
            funlockfile(fp);
            *size = 0;
            errno = ENOMEM;
            return -1;
        }
        (*buf)[len++] = char(c);
    }
    bool failed = c == EOF && ferror(fp);
    funlockfile(fp);
    (*buf)[len] = '\0';
    // An empty line returns 0 and a last line without a newline returns its length; -1 without
    // ENOMEM or EINVAL set here means end of file or a read error.
    if (!any || failed) return -1;
    return ssize_t(len);
}

KEB_EXPORT int libkeb_file_find_entry(FILE *fp, const char *key, char sep, int field, char **line,
                                      size_t *size, int keep) {
    if (!fp || !key || (keep && (!line || !size))) return EINVAL;
    char *own = nullptr;
    size_t own_size = 0;
    // With keep, lines are read straight into the caller's buffer, which may be reallocated and
    // holds the last line read even when nothing matched. Otherwise a private buffer is used and
    // freed at the end.
    char **buf = keep ? line : &own;
    size_t *bufsize = keep ? size : &own_size;
    size_t keylen = std::strlen(key);
    int result = ENOENT;
    for (;;) {
        // End of file also returns -1 but sets no errno, so an old ENOMEM must not be left to be
        // mistaken for a new one.
        errno = 0;
        if (libkeb_file_readline(fp, buf, bufsize) < 0) {
            if (errno == ENOMEM) result = ENOMEM;
            break;
        }
        if (!field_matches(*buf, key, keylen, sep, field)) continue;
        result = 0;
        if (!keep && line && size) {
            size_t n = std::strlen(own) + 1;
            if (!*line) {
                *line = static_cast<char *>(std::malloc(n));
                if (*line) *size = n;
            }
            // A buffer the caller brought is not enlarged here: "ann:x" needs 6 bytes, and a size
            // of 5 gives ENOMEM.
            if (!*line || n > *size) {
                result = ENOMEM;
            } else {
                std::memcpy(*line, own, n);
            }
        }
        break;
    }
    std::free(own);
    return result;
}

KEB_EXPORT int libkeb_file_line_to_entry(char *line, char sep, char **fields, int n) {
    if (!line || !fields || n <= 0) return 1;
    for (int i = 0; i < n; ++i) fields[i] = nullptr;
    fields[0] = line;
    int found = 1;
    for (; found < n; ++found) {
        char *s = std::strchr(fields[found - 1], sep);
        if (!s) break;
        *s = '\0';
        fields[found] = s + 1;
    }
    if (found < n) return 1;
    // Only exactly n fields give 0. "a:b:c" with n 3 does; n 2 leaves "b:c" in the last field and
    // n 4 leaves the fourth null, and both return 1 with the line already cut.
    return std::strchr(fields[n - 1], sep) ? 1 : 0;
}

}  // extern "C"
