// The cache request messages: builders, the reply and request readers, and
// the checks every received message passes.

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "ipc_internal.h"
#include "keb/ipc.h"
#include "keb_internal/boundary.h"
#include "keb_internal/bytes.h"

namespace keb::cache {

namespace {

// Bytes of a uid or gid request: the fixed fields and the id word.
constexpr size_t kIdMessageSize = KEBCACHE_IPC_FIXED_SIZE + 4;

// Copies a finished message into the buffer, cursor at its start.
int store(ipc_buffer_t *buffer, const ByteWriter &w) {
    // An oversized message is refused before the buffer is touched. ipc_buffer_realloc sets length
    // and cursor itself, so only the bytes are left to copy.
    if (w.size() > KEBCACHE_IPC_MAX_SIZE) return EMSGSIZE;
    if (!ipc_buffer_realloc(buffer, w.size())) return ENOMEM;
    std::memcpy(buffer->data, w.data(), w.size());
    return 0;
}

// The four little-endian words lie at offsets 0, 4, 8 and 12; the parsers below depend on this
// order when they skip 8 bytes to reach the type. The last word holds flags in a request and the
// result in a reply.
void put_header(ByteWriter &w, uint32_t length, uint32_t type, uint32_t word) {
    w.put_le32(KEBCACHE_IPC_VERSION);
    w.put_le32(length);
    w.put_le32(type);
    w.put_le32(word);
}

int build_fixed(uint32_t type, uint32_t word, ipc_buffer_t *buffer) {
    if (!buffer) return EINVAL;
    ByteWriter w;
    put_header(w, KEBCACHE_IPC_FIXED_SIZE, type, word);
    return store(buffer, w);
}

int build_string(uint32_t type, int flags, std::string_view s, ipc_buffer_t *buffer) {
    if (!buffer) return EINVAL;
    const size_t length = KEBCACHE_IPC_STRING_OFFSET + s.size() + 1;
    // Tested before the casts to uint32_t, so neither length can be cut short, and before a long
    // string is copied.
    if (length > KEBCACHE_IPC_MAX_SIZE) return EMSGSIZE;
    ByteWriter w;
    put_header(w, uint32_t(length), type, uint32_t(flags));
    // The count includes the NUL, as ipc_check_message demands: "bob" is sent as 4 followed by
    // four bytes.
    w.put_le32(uint32_t(s.size() + 1));
    w.put_string(s);
    w.put_u8(0);
    return store(buffer, w);
}

}  // namespace

// Both the check and the request parser rely on this list. A string type left out of it would pass
// with its string unchecked and be parsed with a null string.
bool ipc_is_string_type(uint32_t type) {
    return type == KEBCACHE_IPC_PASSWD_NAM_RQST || type == KEBCACHE_IPC_GROUP_GID_REALM_RQST ||
           type == KEBCACHE_IPC_GROUP_NAM_RQST;
}

// Returns 0 or EINVAL. Replies and unknown types pass on a sound header alone, so callers must
// still look at the type.
int ipc_check_message(const unsigned char *data, size_t n) {
    ByteReader r(data, n);
    uint32_t version, length, type, word;
    if (!r.get_le32(version) || !r.get_le32(length) || !r.get_le32(type) || !r.get_le32(word))
        return EINVAL;
    if (version != KEBCACHE_IPC_VERSION || length != n || n > KEBCACHE_IPC_MAX_SIZE) return EINVAL;
    if (type == KEBCACHE_IPC_PASSWD_UID_RQST || type == KEBCACHE_IPC_GROUP_GID_RQST)
        return n >= kIdMessageSize ? 0 : EINVAL;
    if (!ipc_is_string_type(type)) return 0;
    uint32_t slen;
    const uint8_t *s;
    // Ruling out a zero length first keeps s + slen - 1 inside the view. Equality with the
    // remaining bytes refuses trailing data as well as a cut string.
    if (!r.get_le32(slen) || slen == 0 || slen != r.remaining() || !r.get_view(slen, s))
        return EINVAL;
    // The declared length must end at the string's only NUL: a NUL inside
    // would let the string mean less than its length says.
    const void *nul = std::memchr(s, 0, slen);
    // memchr finds the first NUL: with length 4, "bob" has it at index 3 and passes, while a NUL
    // at index 1 fails, as does having none.
    return nul == s + slen - 1 ? 0 : EINVAL;
}

}  // namespace keb::cache

using namespace keb::cache;

extern "C" {

KEB_EXPORT int libkebcache_ipc_build_passwd_name_rqst(const char *upn, int flags,
                                                      ipc_buffer_t *buffer) {
    // A string_view must not be made from a null pointer. An empty name is accepted and sent with
    // length 1.
    if (!upn) return EINVAL;
    return keb::guard(
        [&] { return build_string(KEBCACHE_IPC_PASSWD_NAM_RQST, flags, upn, buffer); });
}

KEB_EXPORT int libkebcache_ipc_build_passwd_update_rqst(int flags, ipc_buffer_t *buffer) {
    return keb::guard(
        [&] { return build_fixed(KEBCACHE_IPC_PASSWD_UPDATE_RQST, uint32_t(flags), buffer); });
}

KEB_EXPORT int libkebcache_ipc_build_group_gid_realm_rqst(gid_t gid, const char *realm, int flags,
                                                          ipc_buffer_t *buffer) {
    if (!realm) return EINVAL;
    return keb::guard([&] {
        // The gid travels as decimal text, not as an id word: gid 100 and realm "R" give "100@R".
        // Joining the strings can throw, so it is done inside the guard.
        return build_string(KEBCACHE_IPC_GROUP_GID_REALM_RQST, flags,
                            std::to_string(gid) + "@" + realm, buffer);
    });
}

KEB_EXPORT int libkebcache_ipc_build_group_name_rqst(const char *name, int flags,
                                                     ipc_buffer_t *buffer) {
    if (!name) return EINVAL;
    return keb::guard(
        [&] { return build_string(KEBCACHE_IPC_GROUP_NAM_RQST, flags, name, buffer); });
}

KEB_EXPORT int libkebcache_ipc_build_group_update_rqst(int flags, ipc_buffer_t *buffer) {
    return keb::guard(
        [&] { return build_fixed(KEBCACHE_IPC_GROUP_UPDATE_RQST, uint32_t(flags), buffer); });
}

KEB_EXPORT int libkebcache_ipc_build_nismap_update_rqst(int flags, ipc_buffer_t *buffer) {
    return keb::guard(
        [&] { return build_fixed(KEBCACHE_IPC_NISMAP_UPDATE_RQST, uint32_t(flags), buffer); });
}

KEB_EXPORT int libkebcache_ipc_build_rply(ipc_buffer_t *buffer, int result) {
    // Only the low 16 bits survive libkebcache_ipc_parse_rply: 2 comes back as 2, but -1 as 65535.
    return keb::guard([&] { return build_fixed(KEBCACHE_IPC_RPLY, uint32_t(result), buffer); });
}

// On EINVAL *result is left unwritten. Version and declared length are not compared here; a
// whole-message ipc_recv has already done that.
KEB_EXPORT int libkebcache_ipc_parse_rply(const ipc_buffer_t *buffer, int *result) {
    if (!buffer || !result || !buffer->data || buffer->length < KEBCACHE_IPC_FIXED_SIZE)
        return EINVAL;
    keb::ByteReader r(buffer->data, buffer->length);
    uint32_t type = 0, word = 0;
    r.skip(8);
    r.get_le32(type);
    r.get_le32(word);
    // Anything but a reply (a peer echoing the request, say) carries flags or
    // an id where the result would be.
    if (type != KEBCACHE_IPC_RPLY) return EINVAL;
    // Result codes are errno values; the word's high half carries nothing.
    *result = int(word & 0xffffu);
    return 0;
}

// Each output pointer may be null, and none is written unless the message passes the check. The
// string points into the buffer, so it lasts only until the buffer is reallocated, refilled or
// freed.
KEB_EXPORT int libkebcache_ipc_parse_rqst(const ipc_buffer_t *buffer, uint32_t *type, int *flags,
                                          const char **string, uint32_t *id) {
    if (!buffer || !buffer->data) return EINVAL;
    if (ipc_check_message(buffer->data, buffer->length) != 0) return EINVAL;
    keb::ByteReader r(buffer->data, buffer->length);
    uint32_t t = 0, word = 0, extra = 0;
    r.skip(8);
    r.get_le32(t);
    r.get_le32(word);
    const bool has_id = t == KEBCACHE_IPC_PASSWD_UID_RQST || t == KEBCACHE_IPC_GROUP_GID_RQST;
    if (has_id) r.get_le32(extra);
    if (type) *type = t;
    if (flags) *flags = int(word);
    // Zero is also a valid id, so the caller must use the type to tell whether one was sent.
    if (id) *id = has_id ? extra : 0;
    if (string)
        *string = ipc_is_string_type(t)
                      ? reinterpret_cast<const char *>(buffer->data + KEBCACHE_IPC_STRING_OFFSET)
                      : nullptr;
    return 0;
}

}  // extern "C"
