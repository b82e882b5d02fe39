/*
 * Plays the server side of an LDAP conversation for tests: one thread accepts clients in turn and
 * hands each connection to the test's script. A script reads requests through Conn, which finds a
 * message's end from its BER header and has parse_request take it apart, then answers with octets
 * built by the encoding helpers. Encoding nests from the inside out, so a container's length is
 * known when it is written. Listening starts in the constructor, and the destructor joins the
 * thread before it closes the listener that thread polls.
 */
#include "ldap_script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace keb::test {

// Writes the tag high octet first without leading zero octets, then length and content. A given
// len_octets forces the long form even where it isn't needed: 5 octets of content with len_octets
// 4 get the length 84 00 00 00 05.
Bytes ber_tlv(uint32_t tag, const Bytes &content, int len_octets) {
    Bytes out;
    if (tag > 0xFFFFFF) out.push_back(uint8_t(tag >> 24));
    if (tag > 0xFFFF) out.push_back(uint8_t(tag >> 16));
    if (tag > 0xFF) out.push_back(uint8_t(tag >> 8));
    out.push_back(uint8_t(tag));
    size_t n = content.size();
    if (len_octets == 0) {
        if (n < 0x80) {
            out.push_back(uint8_t(n));
        } else {
            // Picks the fewest length octets that hold n: 300 gives 2, written below as 82 01 2C.
            // In the short form len_octets stays 0, which skips that block.
            len_octets = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFF ? 3 : 4;
        }
    }
    if (len_octets > 0) {
        out.push_back(uint8_t(0x80 | len_octets));
        for (int i = len_octets - 1; i >= 0; --i) out.push_back(uint8_t(n >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes ber_int(int32_t v, uint8_t tag) {
    Bytes b;
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    // Drops a leading octet while it only repeats the sign bit of the next, since BER wants the
    // shortest form: 128 stays 00 80, as 80 alone would read as -128, and -1 shrinks to FF. Zero
    // keeps one octet.
    while (b.size() > 1 && ((b[0] == 0x00 && !(b[1] & 0x80)) || (b[0] == 0xFF && (b[1] & 0x80))))
        b.erase(b.begin());
    return ber_tlv(tag, b);
}

Bytes ber_str(const std::string &s, uint8_t tag) { return ber_tlv(tag, Bytes(s.begin(), s.end())); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// len_octets shapes the outer SEQUENCE only; the id and op keep the lengths they were encoded
// with.
Bytes ldap_message(int32_t msgid, const Bytes &op, int len_octets) {
    return ber_tlv(0x30, cat({ber_int(msgid), op}), len_octets);
}

Bytes ldap_result_op(uint8_t optag, int code, const std::string &matched, const std::string &text,
                     const Bytes &extra) {
    // The code is an ENUMERATED (0x0A), not an INTEGER. extra lands inside the op after the text,
    // so it has to be encoded elements already.
    return ber_tlv(optag, cat({ber_int(code, 0x0A), ber_str(matched), ber_str(text), extra}));
}

Bytes ldap_entry_op(const std::string &dn,
                    const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs) {
    Bytes list;
    for (const auto &[name, values] : attrs) {
        Bytes vals;
        for (const auto &v : values) {
            Bytes s = ber_str(v);
            vals.insert(vals.end(), s.begin(), s.end());
        }
        // An attribute is a SEQUENCE of its name and a SET (0x31) of values; without values the
        // SET is still sent, as 31 00.
        Bytes a = ber_tlv(0x30, cat({ber_str(name), ber_tlv(0x31, vals)}));
        list.insert(list.end(), a.begin(), a.end());
    }
    return ber_tlv(0x64, cat({ber_str(dn), ber_tlv(0x30, list)}));
}

namespace {

// Reads one TLV header at p (n octets): tag (one octet), content length and
// header size. False when it is not a definite-length header.
bool tlv_header(const uint8_t *p, size_t n, uint8_t &tag, size_t &len, size_t &hdr) {
    if (n < 2) return false;
    tag = p[0];
    if (p[1] < 0x80) {
        len = p[1];
        hdr = 2;
        return true;
    }
    size_t k = p[1] & 0x7F;
    // k is 0 for the indefinite form (0x80). Only the header is checked against n; callers compare
    // hdr + len with the octets they hold.
    if (k == 0 || k > 4 || n < 2 + k) return false;
    len = 0;
    for (size_t i = 0; i < k; ++i) len = len << 8 | p[2 + i];
    hdr = 2 + k;
    return true;
}

}  // namespace

// Checks from the outside in and fills out only once everything fits, so a failed parse leaves it
// as it was.
bool parse_request(const Bytes &msg, Request &out) {
    uint8_t tag;
    size_t len, hdr;
    // The SEQUENCE must fill msg exactly: octets left over fail the parse just as missing ones do.
    if (!tlv_header(msg.data(), msg.size(), tag, len, hdr) || tag != 0x30 ||
        hdr + len != msg.size())
        return false;
    const uint8_t *p = msg.data() + hdr;
    size_t n = len;
    size_t ilen, ihdr;
    if (!tlv_header(p, n, tag, ilen, ihdr) || tag != 0x02 || ilen == 0 || ilen > 4 ||
        ihdr + ilen > n)
        return false;
    // Starting from all ones sign-extends a short negative id: the single octet FF gives -1, while
    // 00 80 gives 128.
    int32_t id = (p[ihdr] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < ilen; ++i) id = int32_t(uint32_t(id) << 8 | p[ihdr + i]);
    p += ihdr + ilen;
    n -= ihdr + ilen;
    size_t olen, ohdr;
    // The op need not use up the rest: what follows it, such as controls, is kept only in
    // out.bytes.
    if (!tlv_header(p, n, tag, olen, ohdr) || ohdr + olen > n) return false;
    out.bytes = msg;
    out.msgid = id;
    out.op = tag;
    out.op_content.assign(p + ohdr, p + ohdr + olen);
    return true;
}

std::vector<Tlv> ber_split(const Bytes &content) {
    std::vector<Tlv> out;
    size_t off = 0;
    while (off < content.size()) {
        uint8_t tag;
        size_t len, hdr;
        if (!tlv_header(content.data() + off, content.size() - off, tag, len, hdr) ||
            hdr + len > content.size() - off)
            break;
        out.push_back({tag, Bytes(content.begin() + long(off + hdr),
                                  content.begin() + long(off + hdr + len))});
        off += hdr + len;
    }
    return out;
}

bool Conn::read_exact(uint8_t *p, size_t n) {
    size_t got = 0;
    // One deadline covers all n octets. The time left is worked out anew on each turn, so neither
    // signals nor a client sending octet by octet can stretch it.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    while (got < n) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) return false;
        struct pollfd pfd = {fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = ::recv(fd_, p + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += size_t(k);
    }
    return true;
}

Request Conn::read_request() {
    Request req;
    // ADD_FAILURE doesn't stop the script, which goes on with an empty Request (msgid 0, op 0).
    if (!try_read_request(req)) ADD_FAILURE() << "script: no request from the client";
    return req;
}

bool Conn::try_read_request(Request &req) {
    Bytes m(2);
    if (!read_exact(m.data(), 2)) return false;
    // The second octet tells how many length octets follow, so no read runs past this message into
    // the next: 82 means 2 more, a value below 80 none.
    size_t extra = (m[1] & 0x80) ? (m[1] & 0x7F) : 0;
    m.resize(2 + extra);
    if (extra && !read_exact(m.data() + 2, extra)) return false;
    uint8_t tag;
    size_t len, hdr;
    if (!tlv_header(m.data(), m.size(), tag, len, hdr)) {
        ADD_FAILURE() << "script: not an LDAP message header";
        return false;
    }
    m.resize(hdr + len);
    if (!read_exact(m.data() + hdr, len)) return false;
    if (!parse_request(m, req)) {
        ADD_FAILURE() << "script: request does not parse";
        return false;
    }
    return true;
}

// The length is big-endian and leaves out its own 4 octets. An empty result stands for a failed
// read as well as for a frame of length 0.
Bytes Conn::read_frame() {
    uint8_t h[4];
    if (!read_exact(h, 4)) {
        ADD_FAILURE() << "script: no frame from the client";
        return {};
    }
    size_t n = size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
    Bytes b(n);
    if (!read_exact(b.data(), n)) {
        ADD_FAILURE() << "script: frame cut short";
        return {};
    }
    return b;
}

void Conn::send(const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would by
        // default end the whole test process.
        ssize_t k = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;  // the client went away; the test sees that on its side
        done += size_t(k);
    }
}

// cuts are offsets from the start of b, ascending and at most b.size(). Ten octets cut at {2, 5}
// go out as 2, 3 and 5 octets with two pauses.
void Conn::send_pieces(const Bytes &b, const std::vector<size_t> &cuts, int pause_ms) {
    size_t from = 0;
    for (size_t cut : cuts) {
        send(Bytes(b.begin() + long(from), b.begin() + long(cut)));
        pause(pause_ms);
        from = cut;
    }
    send(Bytes(b.begin() + long(from), b.end()));
}

void Conn::pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool Conn::wait_closed(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t sink[4096];
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           until - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) return false;
        struct pollfd pfd = {fd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = ::recv(fd_, sink, sizeof sink, 0);
        // Data still arriving is thrown away and the wait goes on; a reset counts as closed too.
        if (k == 0 || (k < 0 && errno == ECONNRESET)) return true;
    }
}

void Conn::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless: run() closes after each script, even one that has closed the
    // connection itself.
    fd_ = -1;
}

ScriptServer::ScriptServer(Script script, int connections, const char *address)
    : script_(std::move(script)), connections_(connections) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) {
        ADD_FAILURE() << "script server: not an IPv4 address: " << address;
        return;
    }
    socklen_t len = sizeof a;
    // sin_port is still 0 from the memset, so the kernel picks a free port and getsockname reads
    // it back into a.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        ADD_FAILURE() << "script server: cannot listen on " << address << ": "
                      << std::strerror(errno);
        return;
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the listener and port_ are set. After an earlier return there is no
    // thread, and join comes back at once.
    thread_ = std::thread([this] { run(); });
}

ScriptServer::~ScriptServer() {
    join();
    if (listener_ >= 0) ::close(listener_);
}

void ScriptServer::join() {
    if (thread_.joinable()) thread_.join();
}

void ScriptServer::stop_accepting() {
    // Set before the shutdown, so that run() finds it true when its poll wakes.
    stopping_ = true;
    // Wakes the poll below.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
}

void ScriptServer::run() {
    for (int i = 0; i < connections_; ++i) {
        // Accept with a bound wait, so a test whose client never connects
        // fails instead of hanging.
        struct pollfd pfd = {listener_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&pfd, 1, 10000);
        } while (r < 0 && errno == EINTR);
        if (r <= 0 || stopping_) return;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Counted before the script runs, so accepted() includes the connection being served.
        ++accepted_;
        Conn c(fd);
        script_(c);
        c.close();
    }
}

}  // namespace keb::test
