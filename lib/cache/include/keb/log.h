// keb_log: the one logging call of libkeb and kebcd, with syslog priorities
// 0 (LOG_EMERG) to 7 (LOG_DEBUG).
//
// A process chooses once, with keb_log_init, between syslog and a log file
// (optionally copied to standard error). The choice and the open file are
// process-wide and not locked: a process logs from one thread at a time.
// Before keb_log_init messages are built and dropped.
//
// File mode writes lines of the form
//     <ctime text without newline>: <LEVEL WORD>: <message>\n
// and, with echo, "<LEVEL WORD>: <message>\n" on standard error. Control
// characters of a message (a newline in a directory value) are written as
// escapes (a newline as the two characters \n, ESC as \x1b), in syslog
// mode too, so that one message stays one line.
// A message is cut so that the level word, the message and its NUL fit in
// 299 bytes.
#pragma once

#include <stdarg.h>
#include <syslog.h>

#include "keb/keb_export.h"

KEB_BEGIN_DECLS

// Size of the message buffer; KEB_LOG_MSG_MAX - 1 bytes of it are used
// (level word, message and NUL).
#define KEB_LOG_BUFSIZE 300
#define KEB_LOG_MSG_MAX 299
// Characters of the log file path that are kept.
#define KEB_LOG_PATH_MAX 255

// Chooses where messages go.
// use_syslog != 0: opens syslog with the identity = the last path component
// of path_or_ident (all of it without '/'), options LOG_PID | LOG_CONS |
// LOG_NDELAY (| LOG_PERROR when echo_to_stderr == 1), facility LOG_AUTH when
// secure, else LOG_DAEMON, and a mask passing priorities 0..7. Returns 0.
// use_syslog == 0: opens path_or_ident for appending as the log file. A
// symbolic link in its place is refused (a dangling link's target is never
// created) and a FIFO there never blocks the open or a write. With secure
// the file must be a regular file owned by the effective uid (or be
// created); it is given mode 0600. Messages are echoed to standard error when
// echo_to_stderr != 0. Returns 1 when a file was named and cannot be opened
// (file mode then has no file), else 0 (also for a NULL or empty path: no
// file, messages go to standard error only, when echoed).
// A second call replaces the settings; it does not close an earlier file.
KEB_EXPORT int keb_log_init(const char *path_or_ident, int echo_to_stderr, int use_syslog,
                            int secure);

// Syslog mode: closelog. File mode: closes the log file. Returns 0.
KEB_EXPORT int keb_log_deinit(void);

// Builds one message from a printf format and writes it as above. In
// syslog mode the level is the priority (no level word). Returns 0.
KEB_EXPORT int keb_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
KEB_EXPORT int keb_log_v(int level, const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

// The hook for debug messages: writes nothing and returns format.
KEB_EXPORT const char *dbg_keb_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

KEB_END_DECLS
