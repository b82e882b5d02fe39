// Wire buffers and the socket transport of an LDAP handle: whole messages
// (plain BER SEQUENCEs) or whole GSS frames (a 4-octet length and a token)
// are pushed and read over one TCP connection, either waiting on poll until a
// monotonic deadline or, in non-blocking mode, never waiting and reporting
// partial progress so that the next call continues where this one stopped.
//
// The descriptor is always in O_NONBLOCK mode in practice, and every send and
// recv passes MSG_DONTWAIT as well, so a wait can only happen in poll, where
// the deadline bounds it, whatever mode the descriptor is in.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keb/ldap.h"
#include "keb_internal/bytes.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"
#include "ldap_private.h"

namespace keb::ldap {
namespace {

// Room before a buffer's start for the length prefix of a wrapped frame.
constexpr size_t kFramePrefix = 4;
constexpr unsigned char kSequenceTag = 0x30;
// A plain message's header (the identifier, a length octet and the long
// form's octets) is collected in the socket record.
static_assert(sizeof(ldapsocket::header) >= 2 + keb::kMaxLengthOctets);

enum class Io { done, would_block, timed_out, closed, failed };

// Waits for `events` on fd; false when the deadline passed (errno ETIMEDOUT)
// or poll failed.
bool wait_for(int fd, short events, const Deadline &deadline) {
    struct pollfd p = {fd, events, 0};
    int r = poll_until(&p, 1, deadline);
    if (r == 0) errno = ETIMEDOUT;
    return r > 0;
}

// Moves octets from p[done..n) out through fd. With wait, blocks in poll until
// the deadline; without, stops as soon as the socket takes nothing more.
Io write_some(int fd, const unsigned char *p, size_t n, size_t &done, bool wait,
              const Deadline &deadline) {
    while (done < n) {
        ssize_t r = ::send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            done += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Io::failed;
        if (!wait) return Io::would_block;
        if (!wait_for(fd, POLLOUT, deadline))
            return errno == ETIMEDOUT ? Io::timed_out : Io::failed;
    }
    return Io::done;
}

// Reads into p[done..n) from fd, as write_some. A peer that closed gives
// Io::closed.
Io read_some(int fd, unsigned char *p, size_t n, size_t &done, int flags, bool wait,
             const Deadline &deadline) {
    while (done < n) {
        ssize_t r = ::recv(fd, p + done, n - done, flags | MSG_DONTWAIT);
        if (r > 0) {
            done += size_t(r);
            continue;
        }
        if (r == 0) return Io::closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::failed;
        if (!wait) return Io::would_block;
        if (!wait_for(fd, POLLIN, deadline)) return errno == ETIMEDOUT ? Io::timed_out : Io::failed;
    }
    return Io::done;
}

// The number of header octets a plain message needs, given the first `have`:
// the identifier and one length octet, plus the long form's length octets.
// 0 when what is there cannot start a message.
unsigned plain_header_size(const unsigned char *h, unsigned have) {
    if (have >= 1 && h[0] != kSequenceTag) return 0;
    keb::ByteReader r(h, have);
    keb::TlvHeader t;
    keb::Tlv res = keb::read_tlv_header(r, keb::kLdapBer, t);
    return res == keb::Tlv::ok || res == keb::Tlv::truncated ? unsigned(t.size) : 0;
}

int code_for_send_error(int err) {
    switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
        return LDAP_CONNECT_ERROR;
    default:
        return LDAP_SOCKET_ERROR;
    }
}

}  // namespace

Deadline deadline_from_seconds(const int *seconds) {
    if (!seconds) return Deadline::never();
    return Deadline::after_ms(*seconds > 0 ? int64_t(*seconds) * 1000 : 0);
}

void seconds_from_deadline(const Deadline &d, int *seconds) {
    if (!seconds || d.unlimited()) return;
    int ms = d.poll_ms();
    *seconds = ms <= 0 ? 0 : (ms + 999) / 1000;
}

int socket_connect(struct ldapsocket *sock, int nonblocking, const char *host, int port,
                   const Deadline &deadline) {
    if (!sock || !host) return LDAP_PARAM_ERROR;
    ldapsocket_close(sock);
    if (port <= 0 || port > 65535) return LDAP_CONNECT_ERROR;

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    int gai = ::getaddrinfo(host, nullptr, &hints, &found);
    if (gai == EAI_MEMORY) return LDAP_NO_MEMORY;
    if (gai != 0 || !found) return LDAP_CONNECT_ERROR;
    ScopeExit free_found([&] { ::freeaddrinfo(found); });

    for (struct addrinfo *ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(struct sockaddr_in)) continue;
        struct sockaddr_in addr;
        std::memcpy(&addr, ai->ai_addr, sizeof addr);
        addr.sin_port = htons(uint16_t(port));

        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return LDAP_NO_MEMORY;
        int r = ::connect(fd.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
        if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) {
            if (!wait_for(fd.get(), POLLOUT, deadline)) continue;
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            r = err == 0 ? 0 : -1;
        }
        if (r != 0) continue;

        // Requests are single writes answered by the server; do not let Nagle
        // hold back the tail of one that went out in pieces.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!nonblocking) {
            int fl = ::fcntl(fd.get(), F_GETFL);
            if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) continue;
        }
        sock->fd = fd.release();
        sock->peer = addr;
        return LDAP_SUCCESS;
    }
    return LDAP_CONNECT_ERROR;
}

int socket_send(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped,
                const Deadline &deadline) {
    if (!sock || !buf || !buf->memory) return LDAP_PARAM_ERROR;
    if (sock->fd < 0) return LDAP_CONNECT_ERROR;
    if (!resume) {
        if (wrapped) {
            if (size_t(buf->start - buf->memory) < kFramePrefix) return LDAP_PARAM_ERROR;
            size_t n = size_t(buf->end - buf->start);
            if (n > 0xFFFFFFFFu) return LDAP_ENCODING_ERROR;
            buf->start -= kFramePrefix;
            for (size_t i = 0; i < kFramePrefix; ++i)
                buf->start[i] = uint8_t(n >> (8 * (kFramePrefix - 1 - i)));
        }
        buf->cursor = buf->start;
    }
    size_t done = size_t(buf->cursor - buf->start);
    Io io = write_some(sock->fd, buf->start, size_t(buf->end - buf->start), done,
                       !sock->nonblocking, deadline);
    int err = errno;
    buf->cursor = buf->start + done;
    switch (io) {
    case Io::done:
        return LDAP_SUCCESS;
    case Io::would_block:
        return LDAP_BUSY;
    case Io::timed_out:
        return LDAP_TIMEOUT;
    default:
        return code_for_send_error(err);
    }
}

int socket_recv(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped,
                const Deadline &deadline, unsigned max) {
    if (!sock || !buf) return LDAP_PARAM_ERROR;
    if (!resume) {
        sock->recv_state = 0;
        sock->header_len = 0;
    }
    if (sock->recv_state != 0 && sock->recv_state != 1) return LDAP_PARAM_ERROR;
    if (sock->fd < 0) return LDAP_CONNECT_ERROR;
    const bool wait = !sock->nonblocking;

    auto outcome = [](Io io) {
        switch (io) {
        case Io::would_block:
            return LDAP_BUSY;
        case Io::timed_out:
            return LDAP_TIMEOUT;
        default:
            return LDAP_CONNECT_ERROR;  // closed mid-message, or the read failed
        }
    };

    if (sock->recv_state == 0) {
        // The header octets are kept in the socket record as they come, so a
        // header that arrives in pieces is continued, never re-read.
        for (;;) {
            unsigned need =
                wrapped ? kFramePrefix : plain_header_size(sock->header, sock->header_len);
            if (need == 0) return LDAP_DECODING_ERROR;
            if (sock->header_len >= need) break;
            size_t have = sock->header_len;
            Io io = read_some(sock->fd, sock->header, need, have, 0, wait, deadline);
            sock->header_len = unsigned(have);
            if (io != Io::done) return outcome(io);
        }
        size_t total;
        if (wrapped) {
            uint32_t n = 0;
            keb::ByteReader(sock->header, kFramePrefix).get_be32(n);
            if (n > max) return LDAP_MESSAGE_TOO_LARGE;
            total = n;
            if (ldapbuffer_init(buf, total) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
        } else {
            unsigned len;
            if (ldapsocket_ldap_message_length(sock->header, &len) != 0) return LDAP_DECODING_ERROR;
            if (len > max) return LDAP_MESSAGE_TOO_LARGE;
            total = len;
            if (ldapbuffer_init(buf, total) != LDAP_SUCCESS) return LDAP_NO_MEMORY;
            std::memcpy(buf->start, sock->header, sock->header_len);
            buf->cursor = buf->start + sock->header_len;
        }
        sock->recv_state = 1;
    }

    if (!buf->memory) return LDAP_PARAM_ERROR;
    size_t done = size_t(buf->cursor - buf->start);
    Io io = read_some(sock->fd, buf->start, size_t(buf->end - buf->start), done, 0, wait, deadline);
    buf->cursor = buf->start + done;
    if (io != Io::done) return outcome(io);
    sock->recv_state = 0;
    sock->header_len = 0;
    return LDAP_SUCCESS;
}

}  // namespace keb::ldap

using namespace keb;
using namespace keb::ldap;

extern "C" {

int ldapbuffer_init(ldapbuffer *buf, size_t n) {
    if (!buf) return LDAP_PARAM_ERROR;
    if (n > SIZE_MAX - kFramePrefix) return LDAP_NO_MEMORY;
    size_t need = n + kFramePrefix;
    if (!buf->memory || buf->size < need) {
        auto *m = static_cast<unsigned char *>(std::realloc(buf->memory, need));
        if (!m) return LDAP_NO_MEMORY;
        buf->memory = m;
        buf->size = need;
    }
    buf->start = buf->memory + kFramePrefix;
    buf->end = buf->start + n;
    buf->cursor = buf->start;
    return LDAP_SUCCESS;
}

int ldapbuffer_init_from_berval(ldapbuffer *buf, gss_ctx_id_t, unsigned char,
                                const struct berval *bv) {
    if (!buf || !bv || (bv->bv_len && !bv->bv_val)) return LDAP_PARAM_ERROR;
    int rc = ldapbuffer_init(buf, bv->bv_len);
    if (rc != LDAP_SUCCESS) return rc;
    if (bv->bv_len) std::memcpy(buf->start, bv->bv_val, bv->bv_len);
    return LDAP_SUCCESS;
}

int ldapbuffer_to_BerElement(ldapbuffer *buf, gss_ctx_id_t, unsigned char, BerElement **out) {
    if (!out) return LDAP_PARAM_ERROR;
    *out = nullptr;
    if (!buf || !buf->start || buf->end < buf->start) return LDAP_SUCCESS;
    struct berval bv;
    bv.bv_len = ber_len_t(buf->end - buf->start);
    bv.bv_val = reinterpret_cast<char *>(buf->start);
    *out = ber_init(&bv);
    return LDAP_SUCCESS;
}

void ldapbuffer_deinit(ldapbuffer *buf) {
    if (!buf) return;
    std::free(buf->memory);
    std::memset(buf, 0, sizeof *buf);
}

void ldapsocket(struct ldapsocket *sock) {
    if (!sock) return;
    std::memset(sock, 0, sizeof *sock);
    sock->fd = -1;
}

void ldapsocket_close(struct ldapsocket *sock) {
    if (!sock) return;
    if (sock->fd >= 0) ::close(sock->fd);
    ldapsocket(sock);
}

int ldapsocket_connect(struct ldapsocket *sock, int nonblocking, const char *host, int port) {
    return socket_connect(sock, nonblocking, host, port, Deadline::never());
}

int ldapsocket_accept(int listener, int nonblocking, struct ldapsocket *sock) {
    if (!sock) return -1;
    ldapsocket_close(sock);
    struct sockaddr_storage addr;
    socklen_t len;
    int fd;
    do {
        len = sizeof addr;
        fd = ::accept4(listener, reinterpret_cast<struct sockaddr *>(&addr), &len,
                       SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    sock->fd = fd;
    if (addr.ss_family == AF_INET) std::memcpy(&sock->peer, &addr, sizeof sock->peer);
    sock->nonblocking = nonblocking ? 1 : 0;
    return 0;
}

int ldapsocket_send(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped,
                    int *seconds) {
    Deadline d = deadline_from_seconds(seconds);
    int rc = socket_send(sock, buf, resume, wrapped, d);
    seconds_from_deadline(d, seconds);
    return rc;
}

int ldapsocket_recv(struct ldapsocket *sock, ldapbuffer *buf, int resume, int wrapped, int *seconds,
                    unsigned max) {
    Deadline d = deadline_from_seconds(seconds);
    int rc = socket_recv(sock, buf, resume, wrapped, d, max);
    seconds_from_deadline(d, seconds);
    return rc;
}

int ldapsocket_send_w_timeout(int fd, const void *data, size_t n, int *seconds) {
    Deadline d = deadline_from_seconds(seconds);
    size_t done = 0;
    Io io = write_some(fd, static_cast<const unsigned char *>(data), n, done, true, d);
    int err = errno;
    seconds_from_deadline(d, seconds);
    if (io == Io::timed_out) {
        if (seconds) *seconds = 0;
        errno = ETIMEDOUT;
        return -1;
    }
    if (io == Io::failed)
        std::fprintf(stderr,
                     "EWOULDBLOCK: received %d instead of the errno for EWOULDBLOCK %d. b\n", err,
                     EWOULDBLOCK);
    errno = err;
    return int(done);
}

int ldapsocket_recv_w_timeout(int fd, void *buffer, size_t n, int flags, int *seconds) {
    Deadline d = deadline_from_seconds(seconds);
    size_t done = 0;
    Io io = read_some(fd, static_cast<unsigned char *>(buffer), n, done, flags, true, d);
    int err = errno;
    seconds_from_deadline(d, seconds);
    if (io == Io::timed_out) {
        if (seconds) *seconds = 0;
        errno = ETIMEDOUT;
        return -1;
    }
    if (io == Io::failed)
        std::fprintf(stderr,
                     "EWOULDBLOCK: received %d instead of the errno for EWOULDBLOCK %d. a\n", err,
                     EWOULDBLOCK);
    errno = err;
    return int(done);
}

int ldapsocket_ldap_message_length(const unsigned char *header, unsigned *len) {
    if (!header || !len || header[0] != kSequenceTag) return -1;
    // The reader takes only the octets the header's own length octet asks for.
    keb::ByteReader r(header, sizeof(ldapsocket::header));
    keb::TlvHeader t;
    if (keb::read_tlv_header(r, keb::kLdapBer, t) != keb::Tlv::ok) return -1;
    uint64_t total = t.size + uint64_t(t.length);
    if (total > keb::kMaxLdapMessage) return -1;
    *len = unsigned(total);
    return 0;
}

}  // extern "C"
