// The passwd and group line parsers of create -i and load. Ids are parsed
// strictly at the host's full uid_t/gid_t width: "65536" must never become 0
// through a 16-bit store, and text that is no number must never become uid 0.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "directory.h"
#include "keb/kebutil.h"
#include "keb_internal/numbers.h"

namespace {

constexpr int kPasswdFields = 7;
constexpr int kGroupFields = 4;

// "#" starts a comment in the account files, never a name.
bool valid_name(const char *name) { return *name && *name != '#'; }

// A file written on another system ends its lines with CR LF; readline
// strips only the LF.
void drop_carriage_return(char *line) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\r') line[n - 1] = '\0';
}

}  // namespace

int libkebc_nssparse_line_to_passwd(char *line, size_t, struct passwd *out) {
    if (!line || !out) return EINVAL;
    drop_carriage_return(line);
    char *f[kPasswdFields] = {};
    if (libkeb_file_line_to_entry(line, ':', f, kPasswdFields) != 0) return EINVAL;
    if (!valid_name(f[0])) return EINVAL;
    uid_t uid = 0;
    gid_t gid = 0;
    if (!keb::parse_id(f[2], uid) || !keb::parse_id(f[3], gid)) return EINVAL;
    out->pw_name = f[0];
    out->pw_passwd = f[1];
    out->pw_uid = uid;
    out->pw_gid = gid;
    out->pw_gecos = f[4];
    out->pw_dir = f[5];
    out->pw_shell = f[6];
    return 0;
}

int libkebc_nssparse_line_to_group(char *buffer, size_t size, struct group *out, size_t *needed) {
    // The array is aligned from the buffer's start, so the start must be.
    if (!buffer || size == 0 || reinterpret_cast<std::uintptr_t>(buffer) % alignof(char *) != 0)
        return EINVAL;
    if (!std::memchr(buffer, '\0', size)) return EINVAL;
    drop_carriage_return(buffer);
    char *f[kGroupFields] = {};
    if (libkeb_file_line_to_entry(buffer, ':', f, kGroupFields) != 0 || !valid_name(f[0]))
        return EINVAL;
    gid_t gid = 0;
    if (!keb::parse_id(f[2], gid)) return EINVAL;

    char *members = f[3];
    size_t count = 0;
    if (*members) {
        count = 1;
        for (char *p = members; *p; ++p)
            if (*p == ',') ++count;
    }
    // The array goes right after the member text's NUL, at the first offset
    // a pointer may take.
    const size_t text_end = static_cast<size_t>(members - buffer) + std::strlen(members) + 1;
    const size_t array = (text_end + alignof(char *) - 1) / alignof(char *) * alignof(char *);
    const size_t need = array + (count + 1) * sizeof(char *);
    if (needed) *needed = need;
    if (need > size) return ENOMEM;
    if (!out) return EINVAL;

    char **mem = reinterpret_cast<char **>(buffer + array);
    size_t i = 0;
    if (count) {
        mem[i++] = members;
        for (char *p = members; *p; ++p)
            if (*p == ',') {
                *p = '\0';
                mem[i++] = p + 1;
            }
    }
    mem[i] = nullptr;
    out->gr_name = f[0];
    out->gr_passwd = f[1];
    out->gr_gid = gid;
    out->gr_mem = mem;
    return 0;
}

namespace kebtool {

int parse_group_line(const std::string &text, GroupLine &line) {
    try {
        line.storage.assign(text.begin(), text.end());
        line.storage.push_back('\0');
        size_t needed = 0;
        int rc = libkebc_nssparse_line_to_group(line.storage.data(), line.storage.size(),
                                                &line.record, &needed);
        if (rc != ENOMEM) return rc;
        // The first attempt has split the buffer: parse the text again.
        line.storage.assign(needed, '\0');
        std::memcpy(line.storage.data(), text.c_str(), text.size() + 1);
        return libkebc_nssparse_line_to_group(line.storage.data(), line.storage.size(),
                                              &line.record, nullptr);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

}  // namespace kebtool
