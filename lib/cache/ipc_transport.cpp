// The Unix-domain stream socket transport of the cache protocol: endpoints,
// bounded waits for whole messages, and the client's one-shot exchange.
//
// Every wait is a poll against a deadline on the monotonic clock, so a clock
// step by kebcd's time synchronisation can neither stretch nor cut it, and an
// interrupted wait resumes. Sends use MSG_NOSIGNAL: a client whose kebcd has
// closed the connection gets EPIPE instead of being killed by SIGPIPE.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc_internal.h"
#include "keb/ipc.h"
#include "keb/kebcache.h"
#include "keb_internal/bytes.h"
#include "keb_internal/boundary.h"
#include "keb_internal/clock.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"

namespace keb::cache {

namespace {

// kebcd serves one connection at a time; the others wait in the queue (each
// within its own connect time-out) rather than being refused.
constexpr int kListenBacklog = SOMAXCONN;
// The daemon probe's connect time-out.
constexpr int kProbeTimeoutSeconds = 5;

std::string &socket_path_storage() {
    static std::string path = KEBCACHE_IPC_SOCKET_PATH;
    return path;
}

Deadline deadline_after(int timeout_seconds) {
    return timeout_seconds > 0 ? Deadline::after_ms(int64_t(timeout_seconds) * 1000)
                               : Deadline::never();
}

// Fills a socket address with path; false when the path does not fit with
// its NUL (it is never cut: a cut path names another file).
bool make_address(const char *path, struct sockaddr_un &addr, socklen_t &len) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path, n + 1);
    len = socklen_t(offsetof(struct sockaddr_un, sun_path) + n + 1);
    return true;
}

int errno_or(int fallback) { return errno ? errno : fallback; }

// The outcome of a bounded transfer.
struct Transfer {
    size_t done = 0;
    int error = 0;        // errno of a failed call
    bool closed = false;  // the peer closed the connection (receive)
    bool timed_out = false;
};

// Moves n bytes between buf and the non-blocking socket fd, waiting for the
// socket as long as the deadline allows. Stops at the first real error, at
// the peer's end of stream, or when the time is used up. The transfer is
// tried before each wait: a peer that already answered costs no poll.
Transfer timed_transfer(int fd, bool sending, unsigned char *buf, size_t n, const Deadline &until) {
    Transfer t;
    while (t.done < n) {
        ssize_t k = sending ? ::send(fd, buf + t.done, n - t.done, MSG_NOSIGNAL)
                            : ::recv(fd, buf + t.done, n - t.done, 0);
        if (k > 0) {
            t.done += size_t(k);
            continue;
        }
        if (k == 0) {
            // A receive of nothing is the peer's end of stream; a send of
            // nothing made no progress.
            if (sending)
                t.error = EIO;
            else
                t.closed = true;
            break;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            t.error = errno_or(EIO);
            break;
        }
        struct pollfd p = {fd, short(sending ? POLLOUT : POLLIN), 0};
        int r = poll_until(&p, 1, until);
        if (r == 0) {
            t.timed_out = true;
            break;
        }
        if (r < 0) {
            t.error = errno_or(EIO);
            break;
        }
    }
    return t;
}

// One plain call, as the untimed mode and partial transfers use.
Transfer plain_transfer(int fd, bool sending, unsigned char *buf, size_t n) {
    Transfer t;
    ssize_t k;
    do {
        k = sending ? ::send(fd, buf, n, MSG_NOSIGNAL) : ::recv(fd, buf, n, 0);
    } while (k < 0 && errno == EINTR);
    if (k > 0)
        t.done = size_t(k);
    else if (k == 0 && !sending)
        t.closed = true;
    else if (k < 0)
        t.error = errno_or(EIO);
    return t;
}

Transfer transfer(const ipc_t *ipc, bool sending, unsigned char *buf, size_t n,
                  const Deadline &until) {
    return ipc->timed ? timed_transfer(ipc->fd, sending, buf, n, until)
                      : plain_transfer(ipc->fd, sending, buf, n);
}

// The code of a transfer that did not move all it should have.
int short_transfer_code(const Transfer &t, bool nothing_yet) {
    if (t.error) return t.error;
    if (nothing_yet) return t.timed_out ? ETIMEDOUT : t.closed ? EINVAL : EAGAIN;
    return EAGAIN;
}

int recv_whole(ipc_t *ipc, ipc_buffer_t *buffer, int timeout_seconds) {
    const Deadline until = deadline_after(timeout_seconds);
    // The header alone first: the length word decides how much to take, and
    // a wrong version or length is refused before any body is read.
    unsigned char header[KEBCACHE_IPC_HEADER_SIZE];
    if (!ipc->timed) {
        // Without waiting, a header that has arrived only in part is left in
        // the socket: taking it would lose it, since nothing could resume it.
        ssize_t k;
        do {
            k = ::recv(ipc->fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
        } while (k < 0 && errno == EINTR);
        if (k == 0) return EINVAL;
        if (k < 0) return errno == EWOULDBLOCK ? EAGAIN : errno_or(EIO);
        if (size_t(k) < sizeof header) return EAGAIN;
    }
    Transfer t = transfer(ipc, false, header, sizeof header, until);
    if (t.done < sizeof header) {
        // The peer closed before a whole header: nothing to answer.
        if (t.closed) return EINVAL;
        return short_transfer_code(t, t.done == 0);
    }
    ByteReader r(header, sizeof header);
    uint32_t version = 0, length = 0;
    r.get_le32(version);
    r.get_le32(length);
    if (version != KEBCACHE_IPC_VERSION || length < KEBCACHE_IPC_FIXED_SIZE ||
        length > KEBCACHE_IPC_MAX_SIZE)
        return EINVAL;
    if (!ipc_buffer_realloc(buffer, length)) return ENOMEM;
    std::memcpy(buffer->data, header, sizeof header);
    buffer->cursor = buffer->data + sizeof header;
    const size_t rest = length - sizeof header;
    t = transfer(ipc, false, buffer->cursor, rest, until);
    buffer->cursor += t.done;
    if (t.done < rest) return t.error ? t.error : EAGAIN;
    return ipc_check_message(buffer->data, buffer->length);
}

}  // namespace

const std::string &ipc_socket_path() { return socket_path_storage(); }

void set_ipc_socket_path_for_tests(const std::string &path) { socket_path_storage() = path; }

}  // namespace keb::cache

using namespace keb;
using namespace keb::cache;

extern "C" {

KEB_EXPORT int ipc_socket(ipc_t *ipc) {
    if (!ipc) return EINVAL;
    std::memset(ipc, 0, sizeof *ipc);
    ipc->fd = -1;
    ipc->timed = 1;
    return 0;
}

KEB_EXPORT int ipc_close(ipc_t *ipc) {
    if (!ipc) return 0;
    int close_err = 0, unlink_err = 0;
    if (ipc->fd >= 0 && ::close(ipc->fd) != 0) close_err = errno_or(EIO);
    if (ipc->path) {
        if (::unlink(ipc->path) != 0 && errno != ENOENT) unlink_err = errno_or(EIO);
        std::free(ipc->path);
    }
    ipc_socket(ipc);
    return unlink_err ? unlink_err : close_err;
}

KEB_EXPORT int ipc_bind(const char *path, mode_t mode, ipc_t *ipc) {
    if (!path || !ipc) return EINVAL;
    ipc_close(ipc);
    struct sockaddr_un addr;
    socklen_t len;
    if (!make_address(path, addr, len)) return ENAMETOOLONG;
    // A socket file left by a kebcd that died would make bind fail.
    ::unlink(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno_or(EIO);
    UniqueMalloc<char> copy(::strdup(path));
    if (!copy) return ENOMEM;
    // The file gets its mode as bind creates it: a chmod by path afterwards
    // would follow whatever a racer put there in the meantime (a link to a
    // root file). The umask is process-wide, hence the REQUIRES in ipc.h.
    const mode_t old_umask = ::umask(~mode & 0777);
    const int bound = ::bind(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), len);
    const int bind_errno = errno;
    ::umask(old_umask);
    if (bound != 0) return bind_errno ? bind_errno : EIO;
    // From here the file is ours: a failure removes it again.
    ipc->fd = fd.release();
    ipc->path = copy.release();
    if (::listen(ipc->fd, kListenBacklog) != 0) {
        int err = errno_or(EIO);
        ipc_close(ipc);
        return err;
    }
    return 0;
}

KEB_EXPORT int ipc_accept(ipc_t *listener, ipc_t *ipc) {
    if (!listener || !ipc) return EINVAL;
    ipc_close(ipc);
    int fd;
    do {
        fd = ::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_or(EIO);
    ipc->fd = fd;
    struct ucred cred {};
    socklen_t clen = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && clen == sizeof cred) {
        ipc->peer_pid = cred.pid;
        ipc->peer_uid = cred.uid;
        ipc->peer_gid = cred.gid;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
    return 0;
}

KEB_EXPORT int ipc_connect(const char *path, ipc_t *ipc, int timeout_seconds) {
    if (!path || !ipc) return EINVAL;
    const int timed = ipc->timed;
    ipc_close(ipc);
    ipc->timed = timed;
    struct sockaddr_un addr;
    socklen_t len;
    if (!make_address(path, addr, len)) return ENAMETOOLONG;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return errno_or(EIO);
    const Deadline until = deadline_after(timeout_seconds);
    if (::connect(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), len) == 0) {
        ipc->fd = fd.release();
        return 0;
    }
    // A full backlog means kebcd is busy with another client; waiting would
    // only stretch every lookup, and the caller reads the cache either way.
    if (errno == EAGAIN) return ECONNREFUSED;
    if (errno != EINPROGRESS && errno != EINTR) return errno_or(EIO);
    if (!timed) return EINPROGRESS;
    struct pollfd p = {fd.get(), POLLIN | POLLOUT, 0};
    int r = poll_until(&p, 1, until);
    if (r == 0) return ETIMEDOUT;
    if (r < 0) return errno_or(EIO);
    int soerr = 0;
    socklen_t slen = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &slen) != 0) return errno_or(EIO);
    if (soerr != 0) return soerr == EAGAIN ? ECONNREFUSED : soerr;
    ipc->fd = fd.release();
    return 0;
}

KEB_EXPORT int ipc_send(ipc_t *ipc, ipc_buffer_t *buffer, int partial, int timeout_seconds) {
    if (!ipc || !buffer || ipc->fd < 0 || (!buffer->data && buffer->length)) return EINVAL;
    unsigned char *end = buffer->data + buffer->length;
    if (partial) {
        if (buffer->cursor < buffer->data || buffer->cursor > end) return EINVAL;
        Transfer t = plain_transfer(ipc->fd, true, buffer->cursor, size_t(end - buffer->cursor));
        buffer->cursor += t.done;
        if (t.done == 0 && buffer->cursor != end) return t.error ? t.error : EAGAIN;
        return buffer->cursor == end ? 0 : EAGAIN;
    }
    Transfer t = transfer(ipc, true, buffer->data, buffer->length, deadline_after(timeout_seconds));
    buffer->cursor = buffer->data + t.done;
    if (t.done == buffer->length) return 0;
    return short_transfer_code(t, t.done == 0);
}

KEB_EXPORT int ipc_recv(ipc_t *ipc, ipc_buffer_t *buffer, int partial, int timeout_seconds) {
    if (!ipc || !buffer || ipc->fd < 0) return EINVAL;
    if (!partial) return recv_whole(ipc, buffer, timeout_seconds);
    unsigned char *end = buffer->data + buffer->length;
    if (!buffer->data || buffer->cursor < buffer->data || buffer->cursor > end) return EINVAL;
    Transfer t = plain_transfer(ipc->fd, false, buffer->cursor, size_t(end - buffer->cursor));
    buffer->cursor += t.done;
    if (buffer->cursor == end) return 0;
    if (t.done == 0) return t.error ? t.error : t.closed ? EINVAL : EAGAIN;
    return EAGAIN;
}

KEB_EXPORT int ipc_set_blocking(ipc_t *ipc) {
    if (ipc) ipc->timed = 1;
    return 0;
}

KEB_EXPORT int ipc_set_nonblocking(ipc_t *ipc) {
    if (ipc) ipc->timed = 0;
    return 0;
}

KEB_EXPORT ipc_buffer_t *ipc_buffer_realloc(ipc_buffer_t *buffer, size_t size) {
    if (!buffer) return nullptr;
    if (size > buffer->capacity || !buffer->data) {
        const size_t want = size ? size : 1;
        void *p = std::realloc(buffer->data, want > buffer->capacity ? want : buffer->capacity);
        if (!p) return nullptr;
        buffer->data = static_cast<unsigned char *>(p);
        if (want > buffer->capacity) buffer->capacity = want;
    }
    buffer->length = size;
    buffer->cursor = buffer->data;
    return buffer;
}

KEB_EXPORT void ipc_buffer_free(ipc_buffer_t *buffer) {
    if (!buffer) return;
    std::free(buffer->data);
    std::memset(buffer, 0, sizeof *buffer);
}

KEB_EXPORT int libkebcache_ipc_send(kebcache_t *cache, ipc_buffer_t *buffer, void *reserved) {
    (void)reserved;
    if (!cache || !buffer || !buffer->data) return EINVAL;
    // The socket path is made on first use.
    return keb::guard([&] {
        IpcEndpoint ipc;
        int rc = ipc_connect(ipc_socket_path().c_str(), ipc.get(), cache->timeout);
        if (rc == 0) rc = ipc_send(ipc.get(), buffer, 0, cache->timeout);
        if (rc == 0) rc = ipc_recv(ipc.get(), buffer, 0, cache->timeout);
        int result = 0;
        if (rc == 0) rc = libkebcache_ipc_parse_rply(buffer, &result);
        return rc ? rc : result;
    });
}

KEB_EXPORT int kebcache_is_daemon_running(void) {
    return keb::guard_with(0, 0, [] {
        IpcEndpoint ipc;
        return ipc_connect(ipc_socket_path().c_str(), ipc.get(), kProbeTimeoutSeconds) == 0 ? 1 : 0;
    });
}

}  // extern "C"
