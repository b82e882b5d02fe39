// The SNTP client that kebcd's supervisor and kebtool's timesync share: one
// request (SNTP version 3, the 48-byte NTP packet of RFC 4330) to one time
// server, and the system clock set from its answer. Built as the static
// library keb_sntp, linked into each program; libkeb does not export it.
//
// Every function returns 0 or an errno value and leaves nothing half-made.
// The system clock is changed only by sntp_set_system_time.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>

// An NTP timestamp: seconds since 1 January 1900 and the binary fraction of
// a second.
struct sntp_time {
    uint32_t seconds;
    uint32_t fraction;
};

// NTP seconds = Unix seconds + this, modulo 2^32.
inline constexpr uint32_t SNTP_UNIX_EPOCH_OFFSET = 2208988800u;
inline constexpr uint16_t SNTP_PORT = 123;
inline constexpr size_t SNTP_PACKET_SIZE = 48;

// One client and its UDP socket. Made by sntp_init, freed by sntp_deinit.
struct sntp_client {
    int socket = -1;
    int timeout = 0;       // seconds to wait for the answer; 0 waits without limit
    sockaddr_in server{};  // the only address and port an answer may come from
    sntp_time sent{};      // transmit timestamp of the request awaiting its answer
    bool awaiting = false;
    // When set (sntp_set_stop_flag), a signal that interrupts the wait while
    // *stop is non-zero ends it with EINTR.
    const volatile sig_atomic_t *stop = nullptr;
};

// Resolves host (a dotted IPv4 address or a host name) and opens a
// non-blocking UDP socket towards its port 123. On success *client is the
// new client (free it with sntp_deinit); on failure *client is NULL.
// Returns 0, EINVAL (NULL argument), ENOMEM, EHOSTUNREACH (no IPv4 address
// for the name) or the errno of the failing call.
int sntp_init(const char *host, sntp_client **client);
// As sntp_init, with another server port (tests run a server on a port of
// their own).
int sntp_init_port(const char *host, uint16_t port, sntp_client **client);

// Closes the socket and frees the client. NULL is accepted. Returns 0.
int sntp_deinit(sntp_client *client);

// Sends one request and waits at most timeout_s seconds (0: without limit)
// for its answer: *time receives the server's time. Only an answer that
// RFC 4330 section 5 lets a client use counts (see sntp_answer_usable);
// anything else is dropped and the wait goes on to its deadline.
// Returns 0, EINVAL (NULL argument), ETIMEDOUT, EINTR (the stop flag was
// set), or errno of a failing call.
int sntp_get_time(sntp_client *client, int timeout_s, sntp_time *time);
// Lets a signal handler's flag cut the wait short: a daemon told to stop
// must not sit out the rest of the time-out. NULL: waits survive signals.
void sntp_set_stop_flag(sntp_client *client, const volatile sig_atomic_t *stop);
// The receiving half of sntp_get_time, for the request last sent.
// EINVAL also when no request is awaiting its answer.
int sntp_get_time_continue(sntp_client *client, sntp_time *time);

// The request's bytes: 0x1B (leap 0, version 3, client mode), zeros, and
// the transmit timestamp at offset 40.
void sntp_build_request(const sntp_time &transmit, uint8_t packet[SNTP_PACKET_SIZE]);

// True when the datagram (len bytes, from `from`) is the answer to a request
// whose transmit timestamp was `sent`, sent to `server`: at least 48 bytes,
// from the server's address and port, mode 4 (server), leap indicator other
// than 3 (clock not synchronised), stratum 1 to 15 (0 is a kiss-o'-death),
// a non-zero transmit timestamp and an originate timestamp equal to sent.
bool sntp_answer_usable(const uint8_t *datagram, size_t len, const sockaddr_in &from,
                        const sockaddr_in &server, const sntp_time &sent);

// The time of a usable answer, received at t4: T3 + (T4 - T1) - (T2 - T3)
// over the seconds words (originate T1, receive T2, transmit T3), modulo
// 2^32, with a fraction of 0. For a prompt answer it is the server's
// transmit second.
sntp_time sntp_time_from_answer(const uint8_t *datagram, const sntp_time &t4);

// The current time (CLOCK_REALTIME) as an SNTP time. Returns 0 or errno.
int sntp_get_system_time(sntp_time *time);

// Sets the system clock to time with clock_settime(CLOCK_REALTIME). Needs
// CAP_SYS_TIME. Returns 0, EINVAL (NULL) or errno (EPERM without the
// capability).
int sntp_set_system_time(const sntp_time *time);
// The same through another clock setter (a function with clock_settime's
// contract for CLOCK_REALTIME), so that tests never move the host's clock.
using sntp_clock_setter = int (*)(const struct timespec *);
int sntp_set_system_time_with(const sntp_time *time, sntp_clock_setter set);

// 1 when UDP port 123 cannot be bound on this host (another time server
// holds it, or the process may not bind it), else 0.
int sntp_is_port_bound();

// A malloc'd copy of the asctime text (with its newline) of time in local
// time; the caller frees *text. Returns 0, EINVAL, or ENOMEM (no text).
int sntp_time_to_string(const sntp_time *time, char **text);

// dotted-decimal or host name -> IPv4 address. Returns 0 or an errno value
// (EHOSTUNREACH when the name has no IPv4 address).
int resolve_host_to_in_addr(const char *name, in_addr *address);

// Unix time <-> SNTP time: 20 significant bits of fraction (microseconds).
sntp_time sntp_timeval_to_sntp_time(const struct timeval &tv);
struct timeval sntp_time_to_timeval(const sntp_time &t);

// Big-endian words of the packet.
uint32_t AsUINT32(const uint8_t *p);
void ToUINT32(uint8_t *p, uint32_t v);
