// Pieces of the cache request protocol shared by the transport and the
// message codec, and the one seam tests use to run against a private socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace keb::cache {

// The socket path the client exchange and the daemon probe connect to.
// Always KEBCACHE_IPC_SOCKET_PATH in the library; tests point it at a socket
// of their own.
const std::string &ipc_socket_path();
void set_ipc_socket_path_for_tests(const std::string &path);

// Checks a whole received message: version, length word equal to n and
// within bounds, the fixed fields of its type present, and for string
// requests a string length that matches the message and ends in the only
// NUL. Returns 0 or EINVAL.
int ipc_check_message(const unsigned char *data, size_t n);

// True for the three request types that carry a string.
bool ipc_is_string_type(uint32_t type);

}  // namespace keb::cache
