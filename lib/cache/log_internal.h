// Pieces of keb_log that tests reach directly.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace keb::log {

// The level's word in file lines and on standard error ("ERROR: ").
const char *level_word(int level);

// The syslog identity for a program path: the text after its last '/'.
const char *identity(const char *path);

// Fills buf (KEB_LOG_BUFSIZE bytes) with the level word and the message,
// cut to KEB_LOG_MSG_MAX bytes with the NUL. Returns the text's length.
size_t format_message(char *buf, int level, const char *format, va_list ap);

}  // namespace keb::log
