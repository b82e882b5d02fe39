// What the directory commands (create, delete, group, load, attrs, search,
// schema) share with each other and offer to join, unjoin and configure
// samba, which reuse them.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <stdio.h>

#include <cstdio>

#include <memory>
#include <string>
#include <vector>

#include "keb/keb.h"
#include "keb/kebcache.h"
#include "keb_internal/keb_owners.h"

// A message of a command, printed unless it runs quiet (the run functions'
// `quiet` in scope).
#define SAY(stream, ...)                               \
    do {                                               \
        if (!quiet) std::fprintf(stream, __VA_ARGS__); \
    } while (0)

// ---- account-file lines (create -i, load) ----------------------------------

// Splits line in place into the seven fields of a passwd line and points
// out's name, password, gecos, home and shell into it; uid and gid must be
// decimal numbers in range of uid_t / gid_t other than 0. A carriage return
// ending the line is dropped first. 0; EINVAL for another number of fields,
// an empty name or one that begins with '#', or an id that does not parse.
// The size is not used. On failure the line stays split: its text is then
// the first field.
int libkebc_nssparse_line_to_passwd(char *line, size_t size, struct passwd *out);

// Splits the text in buffer (size bytes) in place into the four fields of a
// group line, the members at ','; the member array (count + 1 pointers, the
// last NULL) is placed in buffer after the text, aligned for pointers. A
// carriage return ending the line is dropped. The name must not be empty or
// begin with '#'; the gid must be a decimal number in range of gid_t other
// than 0.
// *needed (when given) receives the bytes the parsed group takes. 0 with out
// filled (its strings point into buffer); ENOMEM when buffer is too small
// (the text is split already: parse a copy again in a buffer of *needed
// bytes); EINVAL for a malformed line, a bad gid, or no out.
// REQUIRES: buffer aligned for pointers (as malloc's are): else EINVAL.
int libkebc_nssparse_line_to_group(char *buffer, size_t size, struct group *out, size_t *needed);

namespace kebtool {

// The cache client every command opens: default directory and time-out.
constexpr int kCacheTimeout = KEBCACHE_DEFAULT_TIMEOUT;
using UniqueCache = keb::KebcachePtr;

// A parsed group line with the storage its record points into.
struct GroupLine {
    std::vector<char> storage;
    struct group record {};
};

// Parses text as a group line into line, growing the storage once when the
// members need more room than the text. 0; EINVAL (line.storage then holds
// the split text, whose first field names the group); ENOMEM.
int parse_group_line(const std::string &text, GroupLine &line);

// ---- names from the command line -----------------------------------------

// value escaped for a search filter (RFC 4515). Throws std::bad_alloc.
std::string filter_value(const char *value);

// A computer name as create and delete take it after "host/": a host name
// whose labels hold letters, digits and hyphens only, the first of them (the
// account name without '$') at most 15 characters.
bool valid_computer_name(const char *name);

}  // namespace kebtool

// ---- shared with other commands -------------------------------------------

// create's computer worker, also used by configure samba. name NULL (or
// "host/") means this host; password NULL means a random one.
int kebtool_create_computer(keb_ctx_t *ctx, const char *name, const char *password, int quiet);

// Reads the forest's RFC 2307 schema: store 1 writes it into the cache,
// store 0 prints it. 0 or an error code.
int kebtool_loadSchema(keb_ctx_t *ctx, int store, int quiet);

// Prints one attribute of the session's current entry; the result of
// keb_vals_get_string.
int kebtool_dump_attrs(FILE *stream, keb_attrs_t *session, const char *name);

// Print the attributes (a NULL-terminated list) of every object that the
// principal or the filter finds. 0 or an error code.
int kebtool_doAttrs_get(keb_ctx_t *ctx, const char *principal, const char **names, int quiet);
int kebtool_doAttrs_find(keb_ctx_t *ctx, const char *filter, const char **names, int quiet);
