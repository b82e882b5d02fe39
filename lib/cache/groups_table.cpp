// The groups table ("groups.kdb"): one record per group, its members held as
// one newline-separated value; lookups by name and gid, the enumeration,
// stores, and the /etc/group views of a group.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cache_internal.h"
#include "keb/kebcache.h"
#include "keb_internal/boundary.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"

using namespace keb::cache;

extern "C" {
// The order is shared with the enum below: these names are passed to the lookups, the scans and
// the store, and fill_group reads a record's values by position. A name moved or added here needs
// the same change in the enum and in the values array of kebcache_group_add.
const char *const kebcache_group_attrs[] = {"samAccountName", "gidNumber", "member", "uSNChanged",
                                            nullptr};
}

namespace {

enum { kName, kGid, kMember, kUsn, kGroupAttrCount };

constexpr const char *kNameColumn = "samAccountName";
constexpr const char *kGidColumn = "gidNumber";
constexpr char kMemberSeparator = '\n';

// The pointers in members lead into member_buf, so the two blocks go together. Clearing the fields
// makes a second call harmless, as free ignores NULL.
void free_members(kebcache_groupinfo *gi) {
    std::free(gi->members);
    std::free(gi->member_buf);
    gi->members = nullptr;
    gi->member_buf = gi->member_cursor = nullptr;
    gi->member_buf_size = 0;
    gi->member_count = 0;
}

// Gives gi its own copy of the member value, split at the newlines into a
// NULL-terminated array. Empty pieces (a trailing newline) are no members.
int split_members(const char *value, kebcache_groupinfo *gi) {
    // value must not be NULL; an empty string gives a non-NULL array holding just the terminator.
    const size_t len = std::strlen(value);
    keb::UniqueMalloc<char> buf(static_cast<char *>(std::malloc(len + 1)));
    if (!buf) return ENOMEM;
    std::memcpy(buf.get(), value, len + 1);
    size_t count = 0;
    // A piece is counted at the newline that ends it, if the character before is not already a
    // NUL. For "a\n\nb\n" the newlines at 1 and 4 count and the one at 2 does not, giving 2; the
    // check after the loop adds a last piece that has no newline.
    for (size_t i = 0; i < len; ++i) {
        if (buf.get()[i] != kMemberSeparator) continue;
        buf.get()[i] = '\0';
        if (i && buf.get()[i - 1]) ++count;
    }
    if (len && buf.get()[len - 1]) ++count;
    auto **members = static_cast<char **>(std::malloc((count + 1) * sizeof(char *)));
    if (!members) return ENOMEM;
    size_t n = 0;
    // The stop is the value's end, not its NUL: after a last piece without newline p lands one
    // past end, which the comparison still ends on.
    for (char *p = buf.get(), *end = buf.get() + len; p < end; p += std::strlen(p) + 1)
        if (*p) members[n++] = p;
    members[n] = nullptr;
    // gi is written only from here on, with both blocks allocated, so a failure above leaves it as
    // it was.
    gi->member_buf = buf.release();
    gi->member_cursor = gi->member_buf;
    gi->member_buf_size = len + 1;
    gi->members = members;
    gi->member_count = int(n);
    return 0;
}

// Fills gi from one record; kSkipRecord for a record without a valid gid.
int fill_group(kebcache_dbvals vals, kebcache_groupinfo *gi, bool owned) {
    // This overwrites old pointers without freeing them, so whatever gi held must have been
    // released before.
    std::memset(gi, 0, sizeof *gi);
    gid_t gid;
    // The gid is checked before anything is allocated, so a skipped record leaves nothing to free.
    if (!keb::parse_id(vals[kGid], gid)) return kSkipRecord;
    if (owned) {
        char **const fields[] = {&gi->name, &gi->gid_str, &gi->usn_changed_str};
        const char *const src[] = {vals[kName], vals[kGid], vals[kUsn]};
        if (copy_strings(fields, src) != 0) return ENOMEM;
    } else {
        gi->name = vals[kName];
        gi->gid_str = vals[kGid];
        gi->usn_changed_str = vals[kUsn];
    }
    // Must be set before split_members can fail: kebcache_groupinfo_free looks at owns to decide
    // whether the three strings are its to free.
    gi->owns = owned ? 1 : 0;
    gi->gid = gid;
    gi->usn_changed = int(parse_count(vals[kUsn]));
    if (split_members(vals[kMember], gi) != 0) {
        kebcache_groupinfo_free(gi);
        return ENOMEM;
    }
    return 0;
}

int lookup_group(kebcache_t *cache, const char *column, const char *value, kebcache_groupinfo *gi) {
    // Clearing gi first means that it can be passed to kebcache_groupinfo_free even when the table
    // does not open or no record is found.
    std::memset(gi, 0, sizeof *gi);
    kebdb_t *db;
    int rc = open_table(cache, Table::Groups, &db);
    if (rc != 0) return rc;
    return lookup(cache, db, column, value, kebcache_group_attrs,
                  [gi](kebcache_dbvals v) { return fill_group(v, gi, true); });
}

int refresh_table(kebcache_t *cache, int flags, int *timed_out) {
    return ask_kebcd(cache, flags, timed_out, [flags](ipc_buffer_t *b) {
        return libkebcache_ipc_build_group_update_rqst(flags, b);
    });
}

// The member names of a record that is being stored: the array when it has
// one, else the strings kebcd appended to the member buffer. false when the
// count is more than the storage holds.
bool member_list(const kebcache_groupinfo *gi, std::vector<std::string_view> &out) {
    // Tested before the cast, which would turn a negative count into a huge one.
    if (gi->member_count < 0) return false;
    const size_t count = size_t(gi->member_count);
    if (gi->members) {
        for (size_t i = 0; i < count; ++i) {
            if (!gi->members[i]) return false;
            out.emplace_back(gi->members[i]);
        }
        return true;
    }
    if (count == 0) return true;
    if (!gi->member_buf) return false;
    const char *p = gi->member_buf;
    const char *end = gi->member_buf + gi->member_buf_size;
    for (size_t i = 0; i < count; ++i) {
        // The search is bounded by member_buf_size, so a count that is too high ends in false
        // instead of a read past the buffer. With the 5 bytes "ab\0c\0", a count of 2 gives "ab"
        // and "c"; a count of 3 finds p at end and fails.
        const void *nul = p < end ? std::memchr(p, '\0', size_t(end - p)) : nullptr;
        if (!nul) return false;
        out.emplace_back(p, size_t(static_cast<const char *>(nul) - p));
        p = static_cast<const char *>(nul) + 1;
    }
    return true;
}

// Length of a name up to its first '@'.
size_t short_length(const char *s) { return std::strcspn(s, "@"); }

}  // namespace

extern "C" {

KEB_EXPORT int kebcache_group_get_by_name(kebcache_t *cache, const char *name, int flags,
                                          kebcache_groupinfo *gi, int *timed_out) {
    if (timed_out) *timed_out = 0;
    if (!cache || !name || !gi) return EINVAL;
    std::memset(gi, 0, sizeof *gi);
    // The result is not looked at: whether or not kebcd answers, the lookup below goes on with
    // what the table holds.
    ask_kebcd(cache, flags, timed_out, [name, flags](ipc_buffer_t *b) {
        return libkebcache_ipc_build_group_name_rqst(name, flags, b);
    });
    return keb::guard([&] {
        std::string realm;
        if (int rc = misc_get(cache, KEBCACHE_MISC_DEFAULT_REALM, realm)) return rc;
        // The key has the lower-case form that kebcache_group_add stores: "Staff" in default realm
        // "EXAMPLE" is looked up as "staff@example". A realm is appended to every name, so name
        // should come without one.
        return lookup_group(cache, kNameColumn, lower(std::string(name) + "@" + realm).c_str(), gi);
    });
}

KEB_EXPORT int kebcache_group_get_by_gid(kebcache_t *cache, gid_t gid, int flags,
                                         kebcache_groupinfo *gi, int *timed_out) {
    if (timed_out) *timed_out = 0;
    if (!cache || !gi) return EINVAL;
    // There is no builder for a request by gid alone, so the whole table is refreshed before the
    // lookup.
    refresh_table(cache, flags, timed_out);
    return keb::guard(
        [&] { return lookup_group(cache, kGidColumn, std::to_string(gid).c_str(), gi); });
}

KEB_EXPORT int kebcache_group_get_by_gid_realm(kebcache_t *cache, gid_t gid, const char *realm,
                                               int flags, kebcache_groupinfo *gi, int *timed_out) {
    if (timed_out) *timed_out = 0;
    if (!cache || !realm || !gi) return EINVAL;
    // The realm goes into the request only; the table is then searched by gid alone.
    ask_kebcd(cache, flags, timed_out, [gid, realm, flags](ipc_buffer_t *b) {
        return libkebcache_ipc_build_group_gid_realm_rqst(gid, realm, flags, b);
    });
    return keb::guard(
        [&] { return lookup_group(cache, kGidColumn, std::to_string(gid).c_str(), gi); });
}

KEB_EXPORT int kebcache_group_get(kebcache_t *cache, int flags, kebcache_groupinfo *gi,
                                  int *timed_out) {
    if (!cache) return EINVAL;
    // Without gi this is a plain refresh: its result is returned, no scan starts and timed_out is
    // not written.
    if (!gi) return refresh_table(cache, flags, nullptr);
    if (timed_out) *timed_out = 0;
    refresh_table(cache, flags, timed_out);
    std::memset(gi, 0, sizeof *gi);
    kebdb_t *db;
    int rc = open_table(cache, Table::Groups, &db);
    if (rc != 0) return rc;
    // Starts the enumeration that kebcache_group_get_next continues and kebcache_group_get_end
    // finishes. The name and number strings in gi are borrowed from the current record, so a
    // caller who keeps them must copy them before the next step.
    return scan_first(cache, db, kebcache_group_attrs,
                      [gi](kebcache_dbvals v) { return fill_group(v, gi, false); });
}

KEB_EXPORT int kebcache_group_get_next(kebcache_t *cache, kebcache_groupinfo *gi) {
    if (!cache || !gi) return EINVAL;
    // The previous group's member storage is the record's: release it before
    // the record is filled again.
    kebcache_groupinfo_free(gi);
    if (!cache->groups) return EINVAL;
    return scan_next(cache, cache->groups,
                     [gi](kebcache_dbvals v) { return fill_group(v, gi, false); });
}

KEB_EXPORT int kebcache_group_get_end(kebcache_t *cache) {
    return cache ? end_scan(cache, cache->groups) : EINVAL;
}

KEB_EXPORT int kebcache_group_get_attribute(void) { return EINVAL; }

// Members are checked and joined before the table is opened, so a bad list changes nothing in it.
KEB_EXPORT int kebcache_group_add(kebcache_t *cache, kebcache_groupinfo *gi) {
    if (!cache || !gi || !gi->name) return EINVAL;
    return keb::guard([&] {
        std::string joined;
        std::vector<std::string_view> members;
        if (!member_list(gi, members)) return EINVAL;
        for (size_t i = 0; i < members.size(); ++i) {
            // A newline inside a name would read back as two members.
            if (members[i].find(kMemberSeparator) != std::string_view::npos) return EINVAL;
            // The separator goes between names, with none at the end: "ann" and "bob" become
            // "ann\nbob". An empty name leaves an empty piece, which split_members drops on
            // reading.
            if (i) joined += kMemberSeparator;
            joined += members[i];
        }
        kebdb_t *db;
        int rc = open_table(cache, Table::Groups, &db);
        if (rc != 0) return rc;
        const std::string name = lower(gi->name);  // the caller's string stays as it is
        // The string form wins over the number, so a caller who changes gid in a filled record
        // must also change or clear gid_str. The same holds for usn_changed_str.
        const std::string gid = gi->gid_str ? gi->gid_str : std::to_string(gi->gid);
        // The cast stores a negative usn_changed as its unsigned value: -1 is written as
        // "4294967295".
        const std::string usn =
            gi->usn_changed_str ? gi->usn_changed_str : std::to_string(uint32_t(gi->usn_changed));
        const char *const values[] = {name.c_str(), gid.c_str(), joined.c_str(), usn.c_str(),
                                      nullptr};
        return kebdb_replace(db, kNameColumn, name.c_str(), kebcache_group_attrs, values, nullptr);
    });
}

KEB_EXPORT int kebcache_groups_clear(kebcache_t *cache) {
    if (!cache) return EINVAL;
    kebdb_t *db;
    int rc = open_table(cache, Table::Groups, &db);
    return rc != 0 ? rc : kebdb_del(db, nullptr, nullptr);
}

KEB_EXPORT int kebcache_groupinfo_free(kebcache_groupinfo *gi) {
    if (!gi) return 0;
    free_members(gi);
    // Records from a scan have owns 0, and their strings must not be freed here.
    if (gi->owns) {
        std::free(gi->name);
        std::free(gi->gid_str);
        std::free(gi->usn_changed_str);
    }
    std::memset(gi, 0, sizeof *gi);
    return 0;
}

KEB_EXPORT void kebcache_groupinfo_print(FILE *fp, const kebcache_groupinfo *gi, int strip_realm) {
    if (!fp || !gi) return;
    const char *name = gi->name ? gi->name : "";
    const int n = int(strip_realm ? short_length(name) : std::strlen(name));
    // The precision cuts the name at its '@' without changing or copying the string.
    std::fprintf(fp, "%.*s:" KEBCACHE_PASSWD_MARK ":%u:", n, name, unsigned(gi->gid));
    for (int i = 0; gi->members && i < gi->member_count && gi->members[i]; ++i) {
        const char *m = gi->members[i];
        const int k = int(strip_realm ? short_length(m) : std::strlen(m));
        std::fprintf(fp, "%s%.*s", i ? "," : "", k, m);
    }
    std::fputc('\n', fp);
}

// The pointers set in gr lead into *buf, so the buffer must outlive gr and not be reused
// meanwhile. With may_grow, *buf must be NULL or a malloc block, as it goes to realloc. On failure
// gr is untouched.
KEB_EXPORT int kebcache_groupinfo_to_group(const kebcache_groupinfo *gi, struct group *gr,
                                           char **buf, size_t *bufsize, int may_grow) {
    if (!gi || !gr || !buf || !bufsize) return EINVAL;
    const char *name = gi->name ? gi->name : "";
    size_t count = 0;
    // A negative member_count counts as 0, and a NULL entry ends the list early.
    while (gi->members && count < size_t(gi->member_count > 0 ? gi->member_count : 0) &&
           gi->members[count])
        ++count;
    // Strings first, then the pointer array at the next boundary for a
    // pointer, then the member names. The room for that boundary is counted
    // in full, so the size does not depend on where the buffer lies.
    const size_t name_len = short_length(name);
    const size_t mark_len = std::strlen(KEBCACHE_PASSWD_MARK);
    // With 8-byte pointers, "staff@X" with members "ann@X" and "bob@X" needs 6 bytes for the name,
    // the mark and its NUL, 7 for alignment, 24 for three pointers and 8 for the members.
    size_t need =
        name_len + 1 + mark_len + 1 + (alignof(char *) - 1) + (count + 1) * sizeof(char *);
    for (size_t i = 0; i < count; ++i) need += short_length(gi->members[i]) + 1;
    if (!*buf || *bufsize < need) {
        if (!may_grow) return ENOMEM;
        char *p = static_cast<char *>(std::realloc(*buf, need));
        // After a failed realloc the old block is still valid and *buf still points to it, so the
        // caller can free it.
        if (!p) return ENOMEM;
        *buf = p;
        *bufsize = need;
    }
    char *at = *buf;
    // Copies n bytes and adds the NUL itself, because a name cut at '@' has none there.
    auto put = [&at](const char *s, size_t n) {
        char *start = at;
        std::memcpy(at, s, n);
        at[n] = '\0';
        at += n + 1;
        return start;
    };
    gr->gr_name = put(name, name_len);
    gr->gr_passwd = put(KEBCACHE_PASSWD_MARK, mark_len);
    gr->gr_gid = gi->gid;
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(at) % alignof(char *);
    // An address with remainder 5 modulo 8 moves up by 3; the largest step, 7, is what need has
    // set aside.
    if (misalign) at += alignof(char *) - misalign;
    char **mem = reinterpret_cast<char **>(at);
    // The position passes the whole array, terminator included, before the first member name is
    // put, or the names would overwrite the pointers.
    at += (count + 1) * sizeof(char *);
    for (size_t i = 0; i < count; ++i) mem[i] = put(gi->members[i], short_length(gi->members[i]));
    mem[count] = nullptr;
    gr->gr_mem = mem;
    return 0;
}

}  // extern "C"
