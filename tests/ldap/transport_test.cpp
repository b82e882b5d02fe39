// The socket transport against a scripted loopback peer: headers and bodies
// that arrive in pieces, the length forms, oversized frames, a peer that
// closes or stays silent, and pushes that stop part-way and resume.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cstring>

#include "keb/ldap.h"
#include "ldap_script_server.h"

using namespace keb::test;

namespace {

struct Sock {
    struct ldapsocket s;
    ldapbuffer b;
    Sock() {
        ldapsocket(&s);
        std::memset(&b, 0, sizeof b);
    }
    ~Sock() {
        ldapsocket_close(&s);
        ldapbuffer_deinit(&b);
    }
    void connect(int port, bool nonblocking) {
        ASSERT_EQ(ldapsocket_connect(&s, 1, "127.0.0.1", port), LDAP_SUCCESS);
        s.nonblocking = nonblocking ? 1 : 0;
    }
    Bytes received() const { return Bytes(b.start, b.end); }
};

bool wait_readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

Bytes filler(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
    return b;
}

}  // namespace

TEST(MessageLength, LengthForms) {
    struct Case {
        Bytes header;
        int rc;
        unsigned len;
    } cases[] = {
        {{0x30, 0x0C}, 0, 14},
        {{0x30, 0x81, 0x30}, 0, 51},
        {{0x30, 0x82, 0x01, 0x00}, 0, 260},
        {{0x30, 0x84, 0x00, 0x00, 0x01, 0x00}, 0, 262},
        {{0x30, 0x80}, -1, 0},  // indefinite form cannot be framed
        {{0x30, 0x85, 0, 0, 0, 0}, -1, 0},
        {{0x31, 0x05}, -1, 0},                                   // not a SEQUENCE
        {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, -1, 0},           // header + length overflows
        {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xF9}, 0, 0xFFFFFFFFu},  // the largest message
        {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFA}, -1, 0},           // one octet more
    };
    for (const auto &c : cases) {
        Bytes h = c.header;
        h.resize(6);
        unsigned len = 0;
        EXPECT_EQ(ldapsocket_ldap_message_length(h.data(), &len), c.rc) << int(c.header[1]);
        if (c.rc == 0) {
            EXPECT_EQ(len, c.len);
        }
    }
}

TEST(Buffer, ReusesMemoryThatIsLargeEnough) {
    ldapbuffer b;
    std::memset(&b, 0, sizeof b);
    ASSERT_EQ(ldapbuffer_init(&b, 100), 0);
    EXPECT_EQ(b.size, 104u);
    EXPECT_EQ(b.start, b.memory + 4);
    EXPECT_EQ(b.end - b.start, 100);
    unsigned char *mem = b.memory;
    ASSERT_EQ(ldapbuffer_init(&b, 50), 0);
    EXPECT_EQ(b.memory, mem);
    EXPECT_EQ(b.end - b.start, 50);
    ASSERT_EQ(ldapbuffer_init(&b, 5000), 0);
    EXPECT_EQ(b.size, 5004u);
    ldapbuffer_deinit(&b);
    EXPECT_EQ(b.memory, nullptr);
}

TEST(Buffer, DecodingElementOverItsOctetsIsACopy) {
    ldapbuffer b;
    std::memset(&b, 0, sizeof b);
    const unsigned char msg[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    struct berval bv = {sizeof msg, reinterpret_cast<char *>(const_cast<unsigned char *>(msg))};
    ASSERT_EQ(ldapbuffer_init_from_berval(&b, GSS_C_NO_CONTEXT, 0, &bv), 0);
    BerElement *ber = nullptr;
    ASSERT_EQ(ldapbuffer_to_BerElement(&b, GSS_C_NO_CONTEXT, 0, &ber), 0);
    ASSERT_NE(ber, nullptr);
    ldapbuffer_deinit(&b);  // the element keeps its own copy
    ber_int_t v = 0;
    EXPECT_NE(ber_scanf(ber, "{i}", &v), LBER_ERROR);
    EXPECT_EQ(v, 5);
    ber_free(ber, 1);
    EXPECT_NE(ldapbuffer_to_BerElement(&b, GSS_C_NO_CONTEXT, 0, nullptr), 0);
}

// A message whose header and body come in pieces is read whole, blocking or
// not; a non-blocking read that finds part of a header waits for the rest.
TEST(SocketRecv, MessageInPieces) {
    Bytes msg = ldap_message(7, ldap_result_op(0x65, 0, "", std::string(40, 'x')), 1);
    ASSERT_EQ(msg[1], 0x81);
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        ScriptServer srv([&](Conn &c) { c.send_pieces(msg, {1, 2, 3, 20}, 30); });
        Sock s;
        s.connect(srv.port(), nonblocking);
        int rc, seconds = 5, calls = 0;
        int resume = 0;
        while ((rc = ldapsocket_recv(&s.s, &s.b, resume, 0, &seconds, 0xfffff)) == LDAP_BUSY) {
            ASSERT_TRUE(nonblocking);
            ASSERT_TRUE(wait_readable(s.s.fd, 5000));
            resume = 1;
            ++calls;
        }
        ASSERT_EQ(rc, LDAP_SUCCESS);
        EXPECT_EQ(s.received(), msg);
        if (nonblocking) {
            EXPECT_GE(calls, 2);
        }
        EXPECT_GT(seconds, 0);
    }
}

TEST(SocketRecv, ShortAndLongLengthForms) {
    Bytes one = ldap_message(3, ldap_result_op(0x69, 0));      // 30 0C ...
    Bytes four = ldap_message(4, ldap_result_op(0x69, 0), 4);  // 30 84 ...
    ASSERT_LT(one.size(), 0x80u);
    ScriptServer srv([&](Conn &c) { c.send(cat({one, four})); });
    Sock s;
    s.connect(srv.port(), false);
    ASSERT_EQ(ldapsocket_recv(&s.s, &s.b, 0, 0, nullptr, 0xfffff), LDAP_SUCCESS);
    EXPECT_EQ(s.received(), one);
    ASSERT_EQ(ldapsocket_recv(&s.s, &s.b, 0, 0, nullptr, 0xfffff), LDAP_SUCCESS);
    EXPECT_EQ(s.received(), four);
}

TEST(SocketRecv, WrappedFrame) {
    Bytes token = filler(300);
    Bytes frame = cat({{0, 0, 0x01, 0x2C}, token});
    ScriptServer srv([&](Conn &c) { c.send_pieces(frame, {2, 50}, 20); });
    Sock s;
    s.connect(srv.port(), false);
    ASSERT_EQ(ldapsocket_recv(&s.s, &s.b, 0, 1, nullptr, 0xfffff), LDAP_SUCCESS);
    EXPECT_EQ(s.received(), token);
}

// What the peer sends that cannot be taken: each case's first bytes and the
// code the read ends with.
TEST(SocketRecv, RefusedInput) {
    struct Case {
        const char *name;
        int wrapped;
        Bytes sent;
        int rc;
    } cases[] = {
        {"frame of 0x100000 octets", 1, {0x00, 0x10, 0x00, 0x00}, LDAP_MESSAGE_TOO_LARGE},
        {"message above the maximum", 0, {0x30, 0x83, 0x10, 0x00, 0x00}, LDAP_MESSAGE_TOO_LARGE},
        {"indefinite length", 0, {0x30, 0x80, 0x02, 0x01}, LDAP_DECODING_ERROR},
        {"not a SEQUENCE", 0, {0x04, 0x02, 0x61, 0x62}, LDAP_DECODING_ERROR},
        {"closed in the header", 0, {0x30, 0x84, 0x00}, LDAP_CONNECT_ERROR},
        {"closed in the body", 0, {0x30, 0x0C, 0x02, 0x01, 0x01}, LDAP_CONNECT_ERROR},
        {"closed in a frame", 1, {0x00, 0x00, 0x00, 0x10, 0x01}, LDAP_CONNECT_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv([&](Conn &conn) {
            conn.send(c.sent);
            conn.close();
        });
        Sock s;
        s.connect(srv.port(), false);
        int seconds = 5;
        EXPECT_EQ(ldapsocket_recv(&s.s, &s.b, 0, c.wrapped, &seconds, 0xfffff), c.rc);
    }
}

TEST(SocketRecv, SilentPeerTimesOut) {
    ScriptServer srv([](Conn &c) { c.wait_closed(5000); });
    Sock s;
    s.connect(srv.port(), false);
    int seconds = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldapsocket_recv(&s.s, &s.b, 0, 0, &seconds, 0xfffff), LDAP_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(seconds, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    ldapsocket_close(&s.s);
}

// A push that the socket cannot take at once stops part-way in non-blocking
// mode and goes on from the cursor; the peer gets every octet once, in order.
TEST(SocketSend, PartialPushResumes) {
    Bytes data = filler(16 << 20);
    Bytes got;
    ScriptServer srv([&](Conn &c) {
        c.pause(300);  // let the client fill the socket buffers first
        got.resize(data.size());
        EXPECT_TRUE(c.read_exact(got.data(), got.size()));
    });
    Sock s;
    s.connect(srv.port(), true);
    ldapbuffer &b = s.b;
    ASSERT_EQ(ldapbuffer_init(&b, data.size()), 0);
    std::memcpy(b.start, data.data(), data.size());
    int rc = ldapsocket_send(&s.s, &b, 0, 0, nullptr);
    ASSERT_EQ(rc, LDAP_BUSY);
    EXPECT_GT(b.cursor, b.start);
    EXPECT_LT(b.cursor, b.end);
    while (rc == LDAP_BUSY) {
        struct pollfd p = {s.s.fd, POLLOUT, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        unsigned char *before = b.cursor;
        rc = ldapsocket_send(&s.s, &b, 1, 0, nullptr);
        EXPECT_GE(b.cursor, before);
    }
    ASSERT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(b.cursor, b.end);
    srv.join();
    EXPECT_TRUE(got == data);
}

// In blocking mode the same push waits for the peer and finishes.
TEST(SocketSend, BlockingPushFinishesOrTimesOut) {
    Bytes data = filler(16 << 20);
    {
        ScriptServer srv([&](Conn &c) {
            c.pause(200);
            Bytes got(data.size());
            EXPECT_TRUE(c.read_exact(got.data(), got.size()));
            EXPECT_TRUE(got == data);
        });
        Sock s;
        s.connect(srv.port(), false);
        ASSERT_EQ(ldapbuffer_init(&s.b, data.size()), 0);
        std::memcpy(s.b.start, data.data(), data.size());
        int seconds = 10;
        EXPECT_EQ(ldapsocket_send(&s.s, &s.b, 0, 0, &seconds), LDAP_SUCCESS);
        EXPECT_GT(seconds, 0);
    }
    {
        // A peer that never reads: the budget runs out, the cursor shows how
        // far the push got.
        ScriptServer srv([](Conn &c) { c.pause(1500); });
        Sock s;
        s.connect(srv.port(), false);
        ASSERT_EQ(ldapbuffer_init(&s.b, data.size()), 0);
        int seconds = 1;
        EXPECT_EQ(ldapsocket_send(&s.s, &s.b, 0, 0, &seconds), LDAP_TIMEOUT);
        EXPECT_EQ(seconds, 0);
        EXPECT_LT(s.b.cursor, s.b.end);
        ldapsocket_close(&s.s);
    }
}

TEST(SocketSend, WrappedSendWritesTheLengthPrefix) {
    Bytes token = filler(260);
    Bytes got;
    ScriptServer srv([&](Conn &c) { got = c.read_frame(); });
    Sock s;
    s.connect(srv.port(), false);
    ASSERT_EQ(ldapbuffer_init(&s.b, token.size()), 0);
    std::memcpy(s.b.start, token.data(), token.size());
    ASSERT_EQ(ldapsocket_send(&s.s, &s.b, 0, 1, nullptr), LDAP_SUCCESS);
    srv.join();
    EXPECT_EQ(got, token);
}

TEST(SocketSend, PeerGoneIsAConnectError) {
    // The peer resets only once the client's connect has finished: a reset
    // that comes first is a failed connect, not what this test is about.
    std::promise<void> connected;
    std::shared_future<void> client_ready = connected.get_future().share();
    ScriptServer srv([client_ready](Conn &c) {
        client_ready.wait_for(std::chrono::seconds(10));
        struct linger l = {1, 0};  // close with a reset
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        c.close();
    });
    Sock s;
    s.connect(srv.port(), false);
    connected.set_value();
    srv.join();
    ASSERT_EQ(ldapbuffer_init(&s.b, 1 << 20), 0);
    int rc = LDAP_SUCCESS;
    for (int i = 0; i < 3 && rc == LDAP_SUCCESS; ++i)
        rc = ldapsocket_send(&s.s, &s.b, 0, 0, nullptr);
    EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
}

TEST(SocketConnect, RefusedAndClosed) {
    int port;
    {
        ScriptServer srv([](Conn &) {});
        port = srv.port();
        Sock s;
        s.connect(port, true);
        EXPECT_GE(s.s.fd, 0);
        EXPECT_EQ(ntohs(s.s.peer.sin_port), port);
    }
    // The listener is gone now: nothing accepts on that port.
    struct ldapsocket s;
    ldapsocket(&s);
    EXPECT_EQ(ldapsocket_connect(&s, 1, "127.0.0.1", port), LDAP_CONNECT_ERROR);
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(ldapsocket_connect(&s, 1, "127.0.0.1", 0), LDAP_CONNECT_ERROR);
}
