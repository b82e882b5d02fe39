// The SNTP client: one request, one answer, the clock set from it.
#include "keb_internal/sntp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "keb_internal/bytes.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"

namespace {

// Offsets and field values of the packet (RFC 4330 section 4).
constexpr size_t kOriginateOffset = 24;
// Each timestamp takes 8 bytes, the seconds word and then the fraction word, so the transmit
// timestamp ends with byte 47, the last of the packet.
constexpr size_t kReceiveOffset = 32;
constexpr size_t kTransmitOffset = 40;
constexpr uint8_t kRequestFirstByte = 0x1B;  // leap 0, version 3, mode 3 (client)
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kLeapAlarm = 3;  // the server's clock is not synchronised
constexpr uint8_t kStratumMax = 15;
// Room for an answer that carries extension fields or a MAC after the 48
// bytes we read; a longer datagram is cut, which does not matter.
constexpr size_t kReceiveBuffer = 512;

uint64_t timestamp_at(const uint8_t *packet, size_t offset) {
    uint64_t v = 0;
    keb::ByteReader(packet + offset, 8).get_be64(v);
    return v;
}

// Puts the words in the order timestamp_at reads them, so one comparison covers both: seconds 1
// and fraction 2 give 0x0000000100000002.
uint64_t as_word64(const sntp_time &t) { return uint64_t(t.seconds) << 32 | t.fraction; }

// Turns the -1 of clock_settime into the errno value, because sntp_set_system_time_with hands the
// setter's result to its caller unchanged.
int real_clock_setter(const struct timespec *ts) {
    return clock_settime(CLOCK_REALTIME, ts) == 0 ? 0 : errno;
}

}  // namespace

uint32_t AsUINT32(const uint8_t *p) {
    uint32_t v = 0;
    keb::ByteReader(p, 4).get_be32(v);
    return v;
}

// Shifts make the byte order independent of the host and p needs no alignment: 0x01020304 is
// stored as 01 02 03 04.
void ToUINT32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

sntp_time sntp_timeval_to_sntp_time(const struct timeval &tv) {
    sntp_time t;
    // Added in 64 bits and then cut to 32, which gives the modulo: Unix second 2085978496 becomes
    // 2^32 and is stored as 0.
    t.seconds = uint32_t(uint64_t(tv.tv_sec) + SNTP_UNIX_EPOCH_OFFSET);
    // 20 significant bits: floor(usec / 10^6 * 2^20), computed exactly.
    uint64_t usec = uint64_t(tv.tv_usec) % 1000000u;
    // 500000 microseconds give 524288 (2^19), shifted up to 0x80000000, half a second. The low 12
    // bits are always 0.
    t.fraction = uint32_t((usec << 20) / 1000000u) << 12;
    return t;
}

struct timeval sntp_time_to_timeval(const sntp_time &t) {
    struct timeval tv;
    // The subtraction wraps in 32 bits, so a small SNTP value reads as a time after the 2036
    // rollover, not one before 1970: 0 gives Unix second 2085978496.
    tv.tv_sec = time_t(uint32_t(t.seconds - SNTP_UNIX_EPOCH_OFFSET));
    // Stays within 0 to 999999. Both conversions round down, so a round trip can lose a
    // microsecond: 1 becomes fraction step 1 and comes back as 0.
    tv.tv_usec = suseconds_t((uint64_t(t.fraction >> 12) * 1000000u) >> 20);
    return tv;
}

int resolve_host_to_in_addr(const char *name, in_addr *address) {
    if (!name || !*name || !address) return EINVAL;
    // A numeric address is settled here, without asking the resolver.
    if (inet_aton(name, address)) return 0;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0) {
        if (rc == EAI_MEMORY) return ENOMEM;
        // An errno of 0 falls through to EHOSTUNREACH, so a failed lookup is never reported as
        // success.
        if (rc == EAI_SYSTEM && errno != 0) return errno;
        return EHOSTUNREACH;
    }
    // Set up only after getaddrinfo succeeded, when there is a list to free; it then covers both
    // returns below.
    keb::ScopeExit free_found([&] { freeaddrinfo(found); });
    for (const addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
            return 0;
        }
    }
    return EHOSTUNREACH;
}

int sntp_init_port(const char *host, uint16_t port, sntp_client **client) {
    if (!client) return EINVAL;
    *client = nullptr;
    if (!host) return EINVAL;
    auto *c = new (std::nothrow) sntp_client;
    if (!c) return ENOMEM;
    c->server.sin_family = AF_INET;
    c->server.sin_port = htons(port);
    // No socket is open yet, so deleting the client undoes everything.
    if (int rc = resolve_host_to_in_addr(host, &c->server.sin_addr)) {
        delete c;
        return rc;
    }
    // Non-blocking, so that recvfrom returns at once and the wait happens in poll, which has a
    // time limit. The socket is not connected: datagrams from other senders can arrive, and
    // sntp_answer_usable has to compare the address and port.
    c->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->socket < 0) {
        // Saved before the delete, which may change errno.
        int rc = errno;
        delete c;
        return rc;
    }
    *client = c;
    return 0;
}

int sntp_init(const char *host, sntp_client **client) {
    return sntp_init_port(host, SNTP_PORT, client);
}

int sntp_deinit(sntp_client *client) {
    if (!client) return 0;
    if (client->socket >= 0) ::close(client->socket);
    *client = sntp_client{};
    delete client;
    return 0;
}

void sntp_build_request(const sntp_time &transmit, uint8_t packet[SNTP_PACKET_SIZE]) {
    std::memset(packet, 0, SNTP_PACKET_SIZE);
    packet[0] = kRequestFirstByte;
    ToUINT32(packet + kTransmitOffset, transmit.seconds);
    ToUINT32(packet + kTransmitOffset + 4, transmit.fraction);
}

bool sntp_answer_usable(const uint8_t *datagram, size_t len, const sockaddr_in &from,
                        const sockaddr_in &server, const sntp_time &sent) {
    // Comes first, since the checks below read as far as byte 47.
    if (!datagram || len < SNTP_PACKET_SIZE) return false;
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != server.sin_addr.s_addr ||
        from.sin_port != server.sin_port)
        return false;
    // The first byte holds leap (2 bits), version (3) and mode (3): 0x1C is leap 0, version 3,
    // mode 4 and passes, while 0xDC has leap 3 and is refused. The version is not compared.
    uint8_t leap = datagram[0] >> 6;
    uint8_t mode = datagram[0] & 0x07;
    uint8_t stratum = datagram[1];
    if (mode != kModeServer || leap == kLeapAlarm || stratum < 1 || stratum > kStratumMax)
        return false;
    if (timestamp_at(datagram, kTransmitOffset) == 0) return false;
    // The originate timestamp echoes our transmit timestamp: an answer to
    // another (or a forged) request carries some other value.
    return timestamp_at(datagram, kOriginateOffset) == as_word64(sent);
}

// Reads up to byte 43 with no length check, so the datagram must have passed sntp_answer_usable
// first.
sntp_time sntp_time_from_answer(const uint8_t *datagram, const sntp_time &t4) {
    uint32_t t1 = AsUINT32(datagram + kOriginateOffset);
    uint32_t t2 = AsUINT32(datagram + kReceiveOffset);
    uint32_t t3 = AsUINT32(datagram + kTransmitOffset);
    sntp_time t;
    t.seconds = t3 + (t4.seconds - t1) - (t2 - t3);
    t.fraction = 0;
    return t;
}

int sntp_get_time(sntp_client *client, int timeout_s, sntp_time *time) {
    if (!client || !time || client->socket < 0) return EINVAL;
    client->timeout = timeout_s;
    // Cleared first: if reading the clock or sending fails, sntp_get_time_continue refuses to wait
    // instead of matching against an old request.
    client->awaiting = false;
    sntp_time now;
    if (int rc = sntp_get_system_time(&now)) return rc;
    uint8_t packet[SNTP_PACKET_SIZE];
    sntp_build_request(now, packet);
    // Recorded before sending: the answer may be queued before sendto returns.
    client->sent = now;
    for (;;) {
        ssize_t n =
            ::sendto(client->socket, packet, sizeof packet, MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr *>(&client->server), sizeof client->server);
        if (n == ssize_t(sizeof packet)) break;
        // The same bytes are sent again, so client->sent still matches them.
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? errno : EIO;
    }
    client->awaiting = true;
    return sntp_get_time_continue(client, time);
}

int sntp_get_time_continue(sntp_client *client, sntp_time *time) {
    if (!client || !time || client->socket < 0 || !client->awaiting) return EINVAL;
    // Each call starts a full time-out of its own, fixed before the loop so that dropped datagrams
    // and signals do not extend it. The product is taken in 64 bits because a large int times 1000
    // would overflow.
    keb::Deadline deadline = client->timeout > 0
                                 ? keb::Deadline::after_ms(int64_t(client->timeout) * 1000)
                                 : keb::Deadline::never();
    uint8_t buf[kReceiveBuffer];
    for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // Read before polling, as the answer may already be queued.
        ssize_t n = ::recvfrom(client->socket, buf, sizeof buf, 0,
                               reinterpret_cast<sockaddr *>(&from), &from_len);
        // An empty datagram (n is 0) comes here too and is dropped for its length.
        if (n >= 0) {
            if (from_len == sizeof from &&
                sntp_answer_usable(buf, size_t(n), from, client->server, client->sent)) {
                sntp_time t4;
                if (int rc = sntp_get_system_time(&t4)) return rc;
                *time = sntp_time_from_answer(buf, t4);
                // A duplicate of this answer can't be used by a later call. After ETIMEDOUT or
                // EINTR the flag stays set, so calling sntp_get_time_continue again can still pick
                // up a late answer.
                client->awaiting = false;
                return 0;
            }
            // Dropped; more may be queued. A peer that floods us still
            // cannot hold the wait past its deadline.
            if (deadline.expired()) return ETIMEDOUT;
            continue;
        }
        // Nothing queued, or a failed read (an ICMP error, say): wait.
        struct pollfd p = {client->socket, POLLIN, 0};
        int r = ::poll(&p, 1, deadline.poll_ms());
        if (r < 0 && errno == EINTR) {
            if (client->stop && *client->stop) return EINTR;
            continue;
        }
        if (r < 0) return errno;
        if (r == 0) return ETIMEDOUT;
    }
}

void sntp_set_stop_flag(sntp_client *client, const volatile sig_atomic_t *stop) {
    // Only the pointer is kept, so the flag must outlive its use by the client.
    if (client) client->stop = stop;
}

int sntp_get_system_time(sntp_time *time) {
    if (!time) return EINVAL;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return errno;
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = suseconds_t(ts.tv_nsec / 1000);
    *time = sntp_timeval_to_sntp_time(tv);
    return 0;
}

int sntp_set_system_time_with(const sntp_time *time, sntp_clock_setter set) {
    if (!time || !set) return EINVAL;
    struct timeval tv = sntp_time_to_timeval(*time);
    struct timespec ts;
    ts.tv_sec = tv.tv_sec;
    // At most 999999000, within the range clock_settime accepts for nanoseconds.
    ts.tv_nsec = long(tv.tv_usec) * 1000;
    return set(&ts);
}

// clock_settime rather than settimeofday with a time-zone record: glibc
// refuses any time-zone argument with EINVAL, which would never set the clock.
int sntp_set_system_time(const sntp_time *time) {
    return sntp_set_system_time_with(time, real_clock_setter);
}

int sntp_is_port_bound() {
    keb::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Without a socket the port can't be tried, which counts as not bindable.
    if (!fd) return 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(SNTP_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // The trial binding ends when fd closes on return, so the port is not kept.
    return ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0 ? 0 : 1;
}

int sntp_time_to_string(const sntp_time *time, char **text) {
    if (!text) return EINVAL;
    *text = nullptr;
    if (!time) return EINVAL;
    time_t secs = sntp_time_to_timeval(*time).tv_sec;
    struct tm local;
    // asctime_r needs at least 26 bytes.
    char buf[64];
    if (!localtime_r(&secs, &local) || !asctime_r(&local, buf)) return EINVAL;
    *text = strdup(buf);
    return *text ? 0 : ENOMEM;
}
