// The cache request protocol between the cache functions and kebcd, and the
// Unix-domain stream socket transport that both sides use.
//
// One exchange is one connection: the client connects to the fixed socket
// path, sends one request, receives one reply and closes. Every message is a
// sequence of 32-bit words in the host's byte order (little-endian here):
//
//   offset  0  version (KEBCACHE_IPC_VERSION)
//   offset  4  length of the whole message in bytes, this header included
//   offset  8  type (KEBCACHE_IPC_*)
//   offset 12  requests: the caller's lookup flags; replies: the result code
//   offset 16  string requests: string length including its NUL;
//              uid and gid requests: the uid or gid
//   offset 20  string requests: the string and its NUL (no padding)
//
// Messages without string are 16 bytes, uid and gid requests 20 bytes, a
// string request 21 + strlen(string) bytes. The layout is what kebcd and
// programs outside the system speak: it never changes.
//
// All functions return 0 or an errno value unless said otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "keb/keb_export.h"

KEB_BEGIN_DECLS

// The socket kebcd listens on, whatever cache directory a handle names.
#define KEBCACHE_IPC_SOCKET_PATH "/var/state/keb/kebcd/.kebcd_ipc_sock"
// kebcd binds the socket with this mode so that every user can ask.
#define KEBCACHE_IPC_SOCKET_MODE 0777

#define KEBCACHE_IPC_VERSION 1
// Bytes of version, length and type: what a receiver reads before it knows
// the message's size.
#define KEBCACHE_IPC_HEADER_SIZE 12
// Version, length, type and the flags/result word.
#define KEBCACHE_IPC_FIXED_SIZE 16
// Offset of a string request's string (after its length word).
#define KEBCACHE_IPC_STRING_OFFSET 20
// Largest message a receiver accepts.
#define KEBCACHE_IPC_MAX_SIZE 65535

// Message types.
#define KEBCACHE_IPC_PASSWD_UID_RQST 0x30000u       // uid word; no builder here
#define KEBCACHE_IPC_PASSWD_NAM_RQST 0x30001u       // user principal name
#define KEBCACHE_IPC_PASSWD_UPDATE_RQST 0x30002u    // whole users table
#define KEBCACHE_IPC_GROUP_GID_RQST 0x30003u        // gid word; no builder here
#define KEBCACHE_IPC_GROUP_GID_REALM_RQST 0x30004u  // "%u@%s": gid and realm
#define KEBCACHE_IPC_GROUP_NAM_RQST 0x30005u        // group name
#define KEBCACHE_IPC_GROUP_UPDATE_RQST 0x30006u     // whole groups table
#define KEBCACHE_IPC_NISMAP_UPDATE_RQST 0x30007u    // whole NIS maps table
#define KEBCACHE_IPC_RPLY 0x30008u                  // the reply to every request

// A socket endpoint: idle (fd -1), listening (bound, with path) or connected.
// Initialise with ipc_socket before any other use; return to idle with
// ipc_close.
typedef struct ipc {
    int fd;          // the socket, -1 when there is none
    char *path;      // listening endpoints: owned copy of the bound path,
                     // removed by ipc_close; NULL otherwise
    pid_t peer_pid;  // accepted connections: the peer's process id, uid and
    uid_t peer_uid;  // gid as the kernel reports them (SO_PEERCRED); 0 when
    gid_t peer_gid;  // the kernel gives none
    int timed;       // 1 (default): connect waits for a connection in
                     // progress and whole-message transfers wait up to their
                     // time-out; 0: single plain calls
} ipc_t;

// A message buffer, reused for a request and its reply. Zero-initialise it
// (or ipc_buffer_free it) before first use; release it with ipc_buffer_free.
typedef struct ipc_buffer {
    size_t capacity;        // bytes allocated at data
    size_t length;          // bytes of the message
    unsigned char *cursor;  // next byte to send or receive
    unsigned char *data;    // owned block (malloc)
} ipc_buffer_t;

struct kebcache;

// ---- Message builders (client side; the reply builder for kebcd) ----------

// Each sizes buffer to the message (ipc_buffer_realloc) and writes it; the
// cursor is left at the message's start. flags is copied unchanged into the
// flags word. Returns 0; EINVAL for a NULL buffer or string; ENOMEM when the
// buffer cannot be sized; EMSGSIZE when the message would exceed
// KEBCACHE_IPC_MAX_SIZE.
KEB_EXPORT int libkebcache_ipc_build_passwd_name_rqst(const char *upn, int flags,
                                                      ipc_buffer_t *buffer);
KEB_EXPORT int libkebcache_ipc_build_passwd_update_rqst(int flags, ipc_buffer_t *buffer);
// The string is "%u@%s" from gid and realm.
KEB_EXPORT int libkebcache_ipc_build_group_gid_realm_rqst(gid_t gid, const char *realm, int flags,
                                                          ipc_buffer_t *buffer);
KEB_EXPORT int libkebcache_ipc_build_group_name_rqst(const char *name, int flags,
                                                     ipc_buffer_t *buffer);
KEB_EXPORT int libkebcache_ipc_build_group_update_rqst(int flags, ipc_buffer_t *buffer);
KEB_EXPORT int libkebcache_ipc_build_nismap_update_rqst(int flags, ipc_buffer_t *buffer);
// The 16-byte IPC_RPLY carrying result (kebcd writes it into the request's
// own buffer).
KEB_EXPORT int libkebcache_ipc_build_rply(ipc_buffer_t *buffer, int result);

// ---- Message readers --------------------------------------------------------

// *result = the low 16 bits of the reply's result word (the high half is
// ignored). Returns 0; EINVAL for NULL arguments, a buffer shorter than
// KEBCACHE_IPC_FIXED_SIZE or a message whose type is not IPC_RPLY.
KEB_EXPORT int libkebcache_ipc_parse_rply(const ipc_buffer_t *buffer, int *result);

// Reads a request that ipc_recv accepted: its type, its flags word and, for
// the three string requests (PASSWD_NAM, GROUP_GID_REALM, GROUP_NAM), its
// string, which points into buffer (valid while the buffer is); NULL for
// other types. For PASSWD_UID and GROUP_GID requests *id is the uid or gid
// word, else 0. Any out pointer may be NULL.
// Returns 0; EINVAL for a NULL buffer or a message that is not well formed
// (same checks as ipc_recv).
KEB_EXPORT int libkebcache_ipc_parse_rqst(const ipc_buffer_t *buffer, uint32_t *type, int *flags,
                                          const char **string, uint32_t *id);

// ---- The client's exchange --------------------------------------------------

// Sends the request in buffer to kebcd and receives the reply into the same
// buffer: connect, send and receive each wait at most the cache handle's
// time-out (so one exchange can last three times that); no retry.
// `reserved` is ignored. Returns the first transport error (ETIMEDOUT when a
// step ran out of time, the connect error such as ENOENT or ECONNREFUSED when
// kebcd does not listen), else the reply's result code (kebcd's ETIMEDOUT
// included). The socket is closed in every case.
// REQUIRES: buffer holds a request built by one of the builders.
KEB_EXPORT int libkebcache_ipc_send(struct kebcache *cache, ipc_buffer_t *buffer, void *reserved);

// 1 when a connection to the socket path succeeds within 5 seconds (it is
// closed at once), else 0.
KEB_EXPORT int kebcache_is_daemon_running(void);

// ---- Transport ----------------------------------------------------------------

// Initialises an endpoint: everything zero, fd -1, timed mode 1. Returns 0
// (EINVAL for NULL). Does not close what the endpoint held.
KEB_EXPORT int ipc_socket(ipc_t *ipc);

// Closes the descriptor if any; a listening endpoint's socket file is
// removed and its path freed; the endpoint is initialised again.
// Returns the removal error, else the close error, else 0; 0 for NULL.
KEB_EXPORT int ipc_close(ipc_t *ipc);

// Closes ipc, removes whatever file is at path, binds a new Unix-domain
// stream socket there, the file created with `mode` (the permission bits;
// the process umask is replaced for the bind and restored, so the mode is
// never set through the path afterwards), and listens with a backlog of
// SOMAXCONN, so clients queue while kebcd serves another. ipc keeps a copy
// of path. Returns 0; ENAMETOOLONG for a path that does not fit a socket
// address (107 bytes); ENOMEM; else errno of the failed call, with the
// endpoint closed and the socket file removed.
// REQUIRES: no other thread of the process creates files during the call
// (they would get the bind's umask).
KEB_EXPORT int ipc_bind(const char *path, mode_t mode, ipc_t *ipc);

// Closes ipc and accepts one connection from listener into it; the new
// descriptor is non-blocking and the peer fields hold the peer's
// credentials. Returns 0; -1 when the descriptor's flags cannot be set; else
// errno of accept, with ipc closed.
KEB_EXPORT int ipc_accept(ipc_t *listener, ipc_t *ipc);

// Closes ipc and connects a new non-blocking socket to path. In timed mode a
// connection in progress is waited for, at most timeout_seconds (no limit
// for 0 or less). A full listen backlog (EAGAIN) is reported at once as
// ECONNREFUSED, like a socket nobody listens on.
// Returns 0; ETIMEDOUT; EINPROGRESS (not in timed mode); ENAMETOOLONG; else
// the connect error. Every failure leaves ipc closed.
KEB_EXPORT int ipc_connect(const char *path, ipc_t *ipc, int timeout_seconds);

// partial != 0: one plain send of the bytes from the cursor to the message's
// end; the cursor advances; errno when nothing was sent, EAGAIN when bytes
// remain, else 0.
// partial == 0: the whole message from its start, in timed mode waiting up
// to timeout_seconds (no limit for 0 or less), else with one plain send; the
// cursor is left after what was sent. ETIMEDOUT when nothing could be sent
// in time, errno when nothing was sent, EAGAIN when the message went out in
// part, else 0.
// Never raises SIGPIPE: a closed peer gives EPIPE.
KEB_EXPORT int ipc_send(ipc_t *ipc, ipc_buffer_t *buffer, int partial, int timeout_seconds);

// partial != 0: one plain receive from the cursor up to buffer->length; the
// cursor advances; errno when nothing arrived (EINVAL when the peer closed),
// EAGAIN when bytes remain missing, else 0.
// partial == 0: receives one whole message into buffer (sized to it), in
// timed mode waiting up to timeout_seconds for it (no limit for 0 or less),
// else with single plain receives (a header that has arrived only in part is
// then left unread, EAGAIN, for the next call). The header is checked before
// the body is read. Returns 0; EINVAL when the peer closed before the header, for a
// version other than 1, a length outside KEBCACHE_IPC_FIXED_SIZE..
// KEBCACHE_IPC_MAX_SIZE, a message shorter than its type's fixed fields, a
// string length that disagrees with the message length or a string without
// its NUL (nothing should be answered then); ETIMEDOUT when nothing arrived
// in time; EAGAIN when the message arrived in part; ENOMEM; else errno.
KEB_EXPORT int ipc_recv(ipc_t *ipc, ipc_buffer_t *buffer, int partial, int timeout_seconds);

// Timed mode on (ipc_set_blocking) or off (ipc_set_nonblocking). Return 0.
KEB_EXPORT int ipc_set_blocking(ipc_t *ipc);
KEB_EXPORT int ipc_set_nonblocking(ipc_t *ipc);

// Makes buffer's data hold at least size bytes (it never shrinks), sets its
// length to size and its cursor to the data's start. Returns buffer, or NULL
// when memory runs out (the buffer is unchanged).
KEB_EXPORT ipc_buffer_t *ipc_buffer_realloc(ipc_buffer_t *buffer, size_t size);

// Frees the data and zeroes the whole buffer descriptor. NULL is ignored.
KEB_EXPORT void ipc_buffer_free(ipc_buffer_t *buffer);

KEB_END_DECLS
