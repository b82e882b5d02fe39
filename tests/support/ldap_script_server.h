// A scripted LDAP peer on the loopback interface for the LDAP client's tests:
// it accepts connections on 127.0.0.1 and runs a test's script on each, a
// function that reads what the client sent and answers with canned octets
// (split, delayed, truncated or oversized as the case needs). BER helpers
// build the canned responses independently of the client's own encoder.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keb/ldap.h"

namespace keb::test {

using Bytes = std::vector<uint8_t>;

// --------------------------------------------------------------- BER helpers

// One TLV with the shortest length form, or the long form with `len_octets`
// length octets (1 to 4) when that is given.
Bytes ber_tlv(uint32_t tag, const Bytes &content, int len_octets = 0);
Bytes ber_int(int32_t v, uint8_t tag = 0x02);
Bytes ber_str(const std::string &s, uint8_t tag = 0x04);
Bytes cat(std::initializer_list<Bytes> parts);

// An LDAPMessage: SEQUENCE { id, op } with the given length form.
Bytes ldap_message(int32_t msgid, const Bytes &op, int len_octets = 0);
// An LDAPResult-shaped response (bind, search done, modify, add, delete).
Bytes ldap_result_op(uint8_t optag, int code, const std::string &matched = "",
                     const std::string &text = "", const Bytes &extra = {});
// A SearchResultEntry with attributes { name: values }.
Bytes ldap_entry_op(const std::string &dn,
                    const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs);

// A message the client sent, taken apart enough to answer it.
struct Request {
    Bytes bytes;  // the whole message
    int32_t msgid = 0;
    uint8_t op = 0;  // protocol-op tag, e.g. 0x63 SearchRequest
    Bytes op_content;
};
// Parses one plain LDAP message (any definite length form); false when it
// is not one.
bool parse_request(const Bytes &msg, Request &out);

// The elements one after another in `content` (one-octet tags): tag and
// content of each. Stops at the first that does not fit.
struct Tlv {
    uint8_t tag;
    Bytes content;
};
std::vector<Tlv> ber_split(const Bytes &content);

// ------------------------------------------------------------------- server

// One accepted connection as a script sees it. Every read gives up after the
// connection's time-out (the test then fails instead of hanging).
class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    void set_timeout_ms(int ms) { timeout_ms_ = ms; }

    // Reads exactly n octets; false on close, error or time-out.
    bool read_exact(uint8_t *p, size_t n);
    // Reads one plain LDAP message (any definite length form); the test
    // fails when none comes.
    Request read_request();
    // The same for a peer that may have gone: false when it closed.
    bool try_read_request(Request &out);
    // Reads one wrapped frame: 4-octet length and token.
    Bytes read_frame();
    void send(const Bytes &b);
    // Sends b in pieces cut at the given offsets, pausing between them.
    void send_pieces(const Bytes &b, const std::vector<size_t> &cuts, int pause_ms);
    void pause(int ms);
    // True when the client closed the connection within ms.
    bool wait_closed(int ms);
    void close();

private:
    int fd_;
    int timeout_ms_ = 10000;
};

class ScriptServer {
public:
    using Script = std::function<void(Conn &)>;
    // Listens on address (IPv4, 127.0.0.1 by default) at an ephemeral port
    // and runs script on each of the first `connections` accepted
    // connections, one after another.
    explicit ScriptServer(Script script, int connections = 1, const char *address = "127.0.0.1");
    ~ScriptServer();  // waits for the script to finish
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    int port() const { return port_; }
    // Blocks until every script has run.
    void join();
    int accepted() const { return accepted_; }
    // Accepts no further connection: the script running ends as it would,
    // and join (or the destructor) no longer waits for more clients.
    void stop_accepting();

private:
    void run();

    Script script_;
    int connections_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// An LDAP handle released with ldap_unbind. Declare it after the server it
// talks to, so that the connection closes before the server's script ends.
class UniqueLdap {
public:
    explicit UniqueLdap(LDAP *ld = nullptr) : ld_(ld) {}
    UniqueLdap(const UniqueLdap &) = delete;
    UniqueLdap &operator=(const UniqueLdap &) = delete;
    ~UniqueLdap() { reset(); }
    LDAP *get() const { return ld_; }
    LDAP *operator->() const { return ld_; }
    void reset(LDAP *ld = nullptr) {
        if (ld_) ldap_unbind(ld_);
        ld_ = ld;
    }

private:
    LDAP *ld_;
};

// A handle for the script server at 127.0.0.1.
inline LDAP *loopback_handle(const ScriptServer &srv) { return ldap_init("127.0.0.1", srv.port()); }

}  // namespace keb::test
