// Requests that are not well formed, as raw bytes: the worker closes each
// without a reply (kebcd's unit tests and its tests against the domain).
#pragma once

#include <string>
#include <vector>

#include "keb/ipc.h"
#include "ldap_script_server.h"

namespace keb::test {

// Builds requests byte by byte from 32-bit words, least significant byte first on any host, and
// pairs each with a name that says what is wrong with it. The words and an optional tail are
// joined into one buffer, and the table at the end is made anew on each call.
inline Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The length word is not worked out here but given by the caller, so it can disagree with the
// bytes that follow.
inline Bytes ipc_message(std::initializer_list<uint32_t> words, const std::string &tail = {}) {
    Bytes b;
    for (uint32_t w : words) {
        Bytes x = le32(w);
        b.insert(b.end(), x.begin(), x.end());
    }
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

struct MalformedRequest {
    const char *name;
    Bytes bytes;
};

inline std::vector<MalformedRequest> malformed_requests() {
    const uint32_t V = KEBCACHE_IPC_VERSION;
    // The second word is the total length in bytes: four words make 16, and a string request has
    // five words plus its string, so 20 + 6 = 26. The explicit sizes given to std::string keep the
    // NULs.
    return {
        {"nothing", {}},
        {"short header", ipc_message({V, 16})},
        {"wrong version", ipc_message({2, 16, KEBCACHE_IPC_PASSWD_UPDATE_RQST, 0})},
        {"length below the fixed part", ipc_message({V, 12, KEBCACHE_IPC_PASSWD_UPDATE_RQST})},
        {"length above the largest", ipc_message({V, 70000, KEBCACHE_IPC_PASSWD_UPDATE_RQST, 0})},
        {"length longer than sent", ipc_message({V, 40, KEBCACHE_IPC_PASSWD_UPDATE_RQST, 0})},
        {"uid request without its uid", ipc_message({V, 16, KEBCACHE_IPC_PASSWD_UID_RQST, 0})},
        {"string length too long",
         ipc_message({V, 26, KEBCACHE_IPC_PASSWD_NAM_RQST, 0, 7}, std::string("abcd\0", 6))},
        {"string length too short",
         ipc_message({V, 26, KEBCACHE_IPC_PASSWD_NAM_RQST, 0, 3}, std::string("abcde\0", 6))},
        {"no final NUL", ipc_message({V, 25, KEBCACHE_IPC_GROUP_NAM_RQST, 0, 5}, "abcde")},
        {"NUL inside",
         ipc_message({V, 25, KEBCACHE_IPC_GROUP_NAM_RQST, 0, 5}, std::string("ab\0d\0", 5))},
        {"unknown type", ipc_message({V, 16, 0x30009, 0})},
        {"a reply sent as request", ipc_message({V, 16, KEBCACHE_IPC_RPLY, 0})},
    };
}

}  // namespace keb::test
