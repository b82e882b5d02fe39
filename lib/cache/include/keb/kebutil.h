// Small file and string helpers shared by the cache store, the core and the
// programs. Each is a plain function without state between calls.
//
// The tree walks (libkeb_file_clear_directory, libkeb_chown,
// libkeb_file_copy_dir_contents) work relative to open directory
// descriptors and never follow a symbolic link below their starting path, so
// that running as root in a directory another user can write is safe.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include "keb/keb_export.h"

KEB_BEGIN_DECLS

// Growth step (and first size) of readline's buffer.
#define LIBKEB_LINE_CHUNK 4096

// ---- Lines and fields ----------------------------------------------------

// Reads one whole line of fp into *buf, whatever its length, and strips its
// newline. With *buf NULL a buffer of LIBKEB_LINE_CHUNK bytes is allocated;
// otherwise the caller's buffer of *size bytes (malloc'd) is used. A line
// that does not fit grows the buffer by LIBKEB_LINE_CHUNK bytes at a time
// (with realloc; *size follows). The caller frees *buf.
// Returns the line's length without newline; -1 at end of file (nothing
// read) or on error: errno EINVAL for a NULL fp, buf or size (then *size is
// 0 when size is given), ENOMEM when the buffer cannot grow.
KEB_EXPORT ssize_t libkeb_file_readline(FILE *fp, char **buf, size_t *size);

// Reads fp from its current position until a line whose field number
// `field` (0 = first; fields separated by sep) equals key over key's length
// without regard to case and is followed directly by sep (so the last
// field of a line never matches). A line with fewer fields is compared
// from its start.
// keep != 0: lines are read into the caller's *line / *size (as readline
// does; *line may be NULL) and the found line stays there.
// keep == 0: lines are read into a buffer of the function's own; when line
// and size are given the found line is copied into *line (size *size).
// Returns 0 when found; ENOENT at end of file; EINVAL for NULL fp or key, or
// keep without line and size; ENOMEM when the line does not fit *size
// (keep == 0) or a buffer cannot grow.
KEB_EXPORT int libkeb_file_find_entry(FILE *fp, const char *key, char sep, int field, char **line,
                                      size_t *size, int keep);

// Splits line in place at sep into at most n fields (the separators become
// NULs); fields[i] points at field i, NULL after the last field found
// (fields has room for n pointers). Returns 0 when the line has exactly n
// fields, else 1 (fewer fields, or a separator left in the last one; also
// for NULL arguments or n <= 0).
KEB_EXPORT int libkeb_file_line_to_entry(char *line, char sep, char **fields, int n);

// ---- Files and directories -------------------------------------------------

// Copies the bytes of src into dst (created with mode 0600 when missing,
// truncated when present), then gives dst the owner uid:gid and the mode.
// Returns 0; 1 when src or dst cannot be opened, a read or write fails, or
// the owner or mode cannot be set (a partly written dst is removed). dst is
// never written through a symbolic link, and a dst that is no regular file
// (a FIFO, a device) gives 1 at once without being waited on or touched.
KEB_EXPORT int libkeb_file_copy_file(const char *src, const char *dst, mode_t mode, uid_t uid,
                                     gid_t gid);

// Reads the target of the symbolic link `link` (at most 255 characters;
// an unreadable link: 0, nothing done). keep_link != 0: makes dst a
// symbolic link to the same target and gives it uid:gid. Otherwise copies
// the file the link names, with that file's mode, to dst owned by uid:gid.
// Returns 0, or 1 on failure (also for a target longer than 255
// characters, which is never cut).
KEB_EXPORT int libkeb_file_copy_symlink(const char *link, const char *dst, mode_t mode, uid_t uid,
                                        gid_t gid, int keep_link);

// 1 for "." and "..", and for an absolute path whose last component is one
// of them; else 0 (also for NULL).
KEB_EXPORT int libkeb_file_is_special_dir(const char *name);

// Copies every entry of src except "." and ".." into dst: symbolic links as
// links with keep_links (else, when the link names a regular file inside
// the directory that holds it, that file with its mode; a link leading out
// of it or to a directory is skipped), regular files with their mode,
// directories created with their mode (recursively with recurse);
// everything owned by uid:gid. Other entries and entries that fail are
// skipped. Returns 1 when src cannot be opened, else 0.
KEB_EXPORT int libkeb_file_copy_dir_contents(const char *src, const char *dst, uid_t uid, gid_t gid,
                                             int recurse, int keep_links);

// Makes sure parent exists (creating it and its ancestors), then creates
// parent/name with exactly `mode` (the umask is not applied) when it does
// not exist. Returns 0, or 1 when a status check fails other than with
// ENOENT or a mkdir fails.
KEB_EXPORT int libkeb_file_create_directory(const char *parent, const char *name, mode_t mode);

// Creates path and its missing ancestors with mode. Returns 0 (also when
// path exists), 1 on failure, ENOMEM.
KEB_EXPORT int libkeb_file_create_path(const char *path, mode_t mode);

// Removes everything below path (symbolic links are removed, never
// followed); single failures are ignored. With remove_self, then removes
// path itself and returns that rmdir's result (0 or -1 with errno); else 0.
// Returns 1 when path cannot be opened as a directory (a symbolic link
// there is refused).
KEB_EXPORT int libkeb_file_clear_directory(const char *path, int remove_self);

// Gives path (not following a symbolic link there) the owner uid:gid; with
// recursive and a directory, every entry below it too, never following
// symbolic links; a file below it that has more than one link keeps its
// owner (its other name may lie outside the tree). Returns 0; errno when path's status cannot be read; -1
// when changing path's owner fails; the first failure's errno in the walk.
KEB_EXPORT int libkeb_chown(const char *path, uid_t uid, gid_t gid, int recursive);

// access(2) for set-uid use: checks mode (R_OK, W_OK, X_OK, F_OK) against
// the effective ids. Returns 0 when granted, else -1 with errno.
KEB_EXPORT int libkeb_access(const char *path, int mode);

// Overwrites the whole file open on fd with zeros and syncs it.
// Returns 0; EINVAL for a negative fd; errno of a failed seek or write.
KEB_EXPORT int libkeb_scrub_file(int fd);

// ---- Strings ---------------------------------------------------------------

// A doubly linked list of strings; a list is a pointer to its first node
// (NULL when empty) and owns its nodes and strings.
typedef struct libkeb_string_list {
    char *string;
    struct libkeb_string_list *next;
    struct libkeb_string_list *prev;
} libkeb_string_list;

// Appends a copy of the first len characters of text (all of it when len
// is -1) at the tail. Returns 0; EINVAL (nothing done) for NULL head or
// text; ENOMEM (nothing done).
KEB_EXPORT int libkeb_string_list_add(libkeb_string_list **head, const char *text, int len);

// 1 when a node's string has exactly len characters (strlen(text) for -1)
// equal to the first len characters of text, else 0.
KEB_EXPORT int libkeb_string_list_contains(libkeb_string_list **head, const char *text, int len);

// Frees every node and string; *head becomes NULL.
KEB_EXPORT void libkeb_string_list_free(libkeb_string_list **head);

// Advance *p over white space (isspace) and return how many were skipped.
KEB_EXPORT int libkeb_skipWhitespace(char **p);
// Advance *p over characters that are neither white space nor NUL; returns
// the count.
KEB_EXPORT int libkeb_skipNonWhitespace(char **p);
// The index of the first ch in *p (*p then points at it), or -1 with *p
// unchanged when none comes before the end of the string.
KEB_EXPORT int libkeb_skipToChar(char **p, char ch);

// Wipes the string *p over its length, frees it and sets *p to NULL;
// nothing for a NULL p or *p.
KEB_EXPORT void libkeb_free_password(char **p);

// 1 when s is non-NULL, non-empty and holds decimal digits only, else 0.
KEB_EXPORT int libkeb_is_valid_int(const char *s);

KEB_END_DECLS

#ifdef __cplusplus
// The scanners for const strings (a DN, a configuration value).
inline int libkeb_skipWhitespace(const char **p) {
    return libkeb_skipWhitespace(const_cast<char **>(p));
}
inline int libkeb_skipNonWhitespace(const char **p) {
    return libkeb_skipNonWhitespace(const_cast<char **>(p));
}
inline int libkeb_skipToChar(const char **p, char ch) {
    return libkeb_skipToChar(const_cast<char **>(p), ch);
}
#endif
