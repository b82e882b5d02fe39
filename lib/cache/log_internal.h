// Pieces of keb_log that tests reach directly.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace keb::log {

// The level's word in file lines and on standard error ("ERROR: ").
const char *level_word(int level);

// The syslog identity for a program path: the text after its last '/'.
const char *identity(const char *path);

// Copies in to out (cap bytes with the NUL) with every control character
// written as an escape (\n, \r, \t, \x1b), stopping before an
// escape or character that does not fit. Returns the length written.
size_t escape_controls(const char *in, char *out, size_t cap);

// Fills buf (KEB_LOG_BUFSIZE bytes) with the level word and the message,
// its control characters escaped, cut to KEB_LOG_MSG_MAX bytes with the
// NUL. Returns the text's length.
size_t format_message(char *buf, int level, const char *format, va_list ap);

}  // namespace keb::log
