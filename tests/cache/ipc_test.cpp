// The cache request protocol: the bytes of every message, the client's
// exchange against a small server on a private socket, and the checks the
// receiving side makes before it answers anything.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_kebcd.h"
#include "ipc_internal.h"
#include "keb/ipc.h"
#include "keb/kebcache.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using keb::test::FakeKebcd;

// Little-endian words followed by raw bytes.
Bytes words(std::initializer_list<uint32_t> ws, const std::string &tail = "") {
    // Built by shifts, so the expected bytes do not depend on the host's byte order: 0x30001
    // becomes 01 00 03 00.
    Bytes b;
    for (uint32_t w : ws)
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

Bytes with_nul(const std::string &s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes length bytes and not capacity, since a reused buffer can be larger than its message.
Bytes contents(const ipc_buffer_t &b) { return Bytes(b.data, b.data + b.length); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A client whose cache handle has a given time-out and whose exchanges go to
// a private socket path.
class ExchangeTest : public ::testing::Test {
protected:
    // The socket path is a setting shared by the whole process, so TearDown has to put the default
    // back. Nothing listens on the private path until a test starts a server there.
    void SetUp() override {
        socket_ = dir_ / "kebcd.sock";
        keb::cache::set_ipc_socket_path_for_tests(socket_);
        cache_.timeout = 1;
    }
    void TearDown() override {
        keb::cache::set_ipc_socket_path_for_tests(KEBCACHE_IPC_SOCKET_PATH);
        ipc_buffer_free(&buf_);
    }

    keb::test::TempDir dir_;
    std::string socket_;
    // Zeroed and never opened as a cache: the exchanges here are given just its time-out, in
    // seconds.
    kebcache_t cache_{};
    ipc_buffer_t buf_{};
};

// One request: build writes the message into the buffer it is given, and want is the exact byte
// sequence expected both there and at the server.
struct RequestCase {
    const char *name;
    std::function<int(ipc_buffer_t *)> build;
    Bytes want;
};

TEST_F(ExchangeTest, EveryRequestTypeGoesOutByteForByte) {
    const RequestCase cases[] = {
        // A 14-character principal: 1, 35, 0x30001, flags, 15, text and NUL.
        {"passwd by name",
         [](ipc_buffer_t *b) {
             return libkebcache_ipc_build_passwd_name_rqst("alice@keb.test", 0x2, b);
         },
         cat(words({1, 35, 0x30001, 0x2, 15}), with_nul("alice@keb.test"))},
        {"passwd update",
         [](ipc_buffer_t *b) { return libkebcache_ipc_build_passwd_update_rqst(0x1, b); },
         words({1, 16, 0x30002, 0x1})},
        // The gid is the host's full gid_t, not cut to 16 bits.
        {"group by gid and realm",
         [](ipc_buffer_t *b) {
             return libkebcache_ipc_build_group_gid_realm_rqst(100000, "keb.test", 0x3, b);
         },
         cat(words({1, 36, 0x30004, 0x3, 16}), with_nul("100000@keb.test"))},
        {"group by name",
         [](ipc_buffer_t *b) { return libkebcache_ipc_build_group_name_rqst("Unix Group", 0, b); },
         cat(words({1, 31, 0x30005, 0, 11}), with_nul("Unix Group"))},
        {"group update",
         [](ipc_buffer_t *b) { return libkebcache_ipc_build_group_update_rqst(0x2, b); },
         words({1, 16, 0x30006, 0x2})},
        {"nismap update",
         [](ipc_buffer_t *b) { return libkebcache_ipc_build_nismap_update_rqst(0x1, b); },
         words({1, 16, 0x30007, 0x1})},
        // An empty name is still a string request: its NUL alone.
        {"empty group name",
         [](ipc_buffer_t *b) { return libkebcache_ipc_build_group_name_rqst("", 0, b); },
         cat(words({1, 21, 0x30005, 0, 1}), Bytes{0})},
    };
    FakeKebcd server(socket_);
    server.answer(0);
    // The same buffer serves all cases in turn, so a shorter message after a longer one, such as
    // 16 bytes after 35, must not carry leftovers.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.build(&buf_), 0);
        EXPECT_EQ(contents(buf_), c.want);
        // A builder leaves the cursor at the start because sending moves it forward over the bytes
        // that have gone out.
        EXPECT_EQ(buf_.cursor, buf_.data);
        EXPECT_EQ(libkebcache_ipc_send(&cache_, &buf_, nullptr), 0);
        ASSERT_FALSE(server.requests().empty());
        EXPECT_EQ(server.requests().back(), c.want);
    }
    // Each exchange opens a connection of its own.
    EXPECT_EQ(server.connections(), int(std::size(cases)));
}

TEST(IpcMessage, ReplyCarriesTheResultAndIsReadAsSixteenBits) {
    ipc_buffer_t b{};
    ASSERT_EQ(libkebcache_ipc_build_rply(&b, ETIMEDOUT), 0);
    EXPECT_EQ(contents(b), words({1, 16, 0x30008, ETIMEDOUT}));
    struct {
        uint32_t word;
        // Only the low 16 bits of the result word count: 0x0001000B gives 11, and 0xFFFFFFFF gives
        // 65535, not -1.
        int result;
    } const cases[] = {
        {0, 0}, {ENOENT, ENOENT}, {0x0001000Bu, 11}, {0xFFFFu, 65535}, {0xFFFFFFFFu, 65535}};
    for (const auto &c : cases) {
        Bytes m = words({1, 16, 0x30008, c.word});
        ASSERT_NE(ipc_buffer_realloc(&b, m.size()), nullptr);
        std::memcpy(b.data, m.data(), m.size());
        int result = -1;
        ASSERT_EQ(libkebcache_ipc_parse_rply(&b, &result), 0);
        EXPECT_EQ(result, c.result) << std::hex << c.word;
    }
    // Only a reply is read as one.
    ASSERT_EQ(libkebcache_ipc_build_passwd_update_rqst(0x2, &b), 0);
    // Set to a value no reply can give, to show that a failed parse leaves the caller's result
    // alone.
    int result = -1;
    EXPECT_EQ(libkebcache_ipc_parse_rply(&b, &result), EINVAL);
    EXPECT_EQ(result, -1);
    ipc_buffer_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.capacity, 0u);
}

TEST(IpcMessage, BuildersRefuseWhatCannotBeSent) {
    ipc_buffer_t b{};
    EXPECT_EQ(libkebcache_ipc_build_passwd_name_rqst(nullptr, 0, &b), EINVAL);
    EXPECT_EQ(libkebcache_ipc_build_group_gid_realm_rqst(1, nullptr, 0, &b), EINVAL);
    EXPECT_EQ(libkebcache_ipc_build_passwd_update_rqst(0, nullptr), EINVAL);
    // The length word and the receiver's limit: 65535 bytes in all.
    std::string longest(KEBCACHE_IPC_MAX_SIZE - 21, 'a');
    // 20 bytes of fixed words, KEBCACHE_IPC_MAX_SIZE - 21 characters and the NUL come to exactly
    // the limit. One character more is refused with EMSGSIZE and not cut short.
    EXPECT_EQ(libkebcache_ipc_build_group_name_rqst(longest.c_str(), 0, &b), 0);
    EXPECT_EQ(b.length, size_t(KEBCACHE_IPC_MAX_SIZE));
    longest += 'a';
    EXPECT_EQ(libkebcache_ipc_build_group_name_rqst(longest.c_str(), 0, &b), EMSGSIZE);
    ipc_buffer_free(&b);
}

TEST_F(ExchangeTest, ResultOfTheReplyIsTheResultOfTheExchange) {
    FakeKebcd server(socket_);
    const struct {
        uint32_t word;
        int want;
    } cases[] = {{0, 0}, {EIO, EIO}, {ETIMEDOUT, ETIMEDOUT}, {0x00050002u, ENOENT}};
    // The last case keeps the low half of 0x00050002, which is 2, ENOENT. A result of ETIMEDOUT
    // sent by the server looks to the caller just like a time-out of the exchange itself.
    for (const auto &c : cases) {
        server.answer(c.word);
        ASSERT_EQ(libkebcache_ipc_build_passwd_update_rqst(0, &buf_), 0);
        EXPECT_EQ(libkebcache_ipc_send(&cache_, &buf_, nullptr), c.want);
    }
}

TEST_F(ExchangeTest, MalformedRepliesFailTheExchange) {
    FakeKebcd server(socket_);
    // The error depends on how far the reply got. Five bytes are not a whole header and give
    // EINVAL, while a valid header that promises 40 bytes and is followed by too few gives EAGAIN.
    const struct {
        const char *name;
        Bytes reply;
        int want;
    } cases[] = {
        {"version 2", FakeKebcd::reply(0, 2), EINVAL},
        {"length 8", FakeKebcd::reply(0, 1, 8), EINVAL},
        {"length 70000", FakeKebcd::reply(0, 1, 70000), EINVAL},
        {"closed without a reply", {}, EINVAL},
        {"half a header, then closed", Bytes{1, 0, 0, 0, 16}, EINVAL},
        {"header promising more than sent", cat(FakeKebcd::reply(0, 1, 40), Bytes(4, 0)), EAGAIN},
        // The request echoed back: its flags word is no result.
        {"a request instead of a reply", words({1, 16, 0x30002, 0}), EINVAL},
        {"a reply of another type", FakeKebcd::reply(ENOENT, 1, 16, 0x30007), EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.raw(c.reply);
        ASSERT_EQ(libkebcache_ipc_build_passwd_update_rqst(0, &buf_), 0);
        EXPECT_EQ(libkebcache_ipc_send(&cache_, &buf_, nullptr), c.want);
    }
}

TEST_F(ExchangeTest, ServerThatNeverAnswersTimesOutAfterTheHandlesTimeOut) {
    FakeKebcd server(socket_);
    server.silent();
    ASSERT_EQ(libkebcache_ipc_build_passwd_name_rqst("alice@keb.test", 0x2, &buf_), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(libkebcache_ipc_send(&cache_, &buf_, nullptr), ETIMEDOUT);
    double took = seconds_since(t0);
    EXPECT_GE(took, 0.9);
    // The upper bound alone would let a second one-second attempt pass, so the connection count is
    // what rules out a retry.
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(server.connections(), 1);  // no retry
}

TEST_F(ExchangeTest, NoServerFailsAtOnce) {
    // Far longer than the one second allowed for the whole test, so a failure that waited for the
    // time-out would be noticed.
    cache_.timeout = 5;
    ASSERT_EQ(libkebcache_ipc_build_passwd_update_rqst(0, &buf_), 0);
    auto t0 = std::chrono::steady_clock::now();
    // There is no socket file yet, and the ENOENT from connecting is passed on. It reads the same
    // as an ENOENT sent in a reply.
    EXPECT_EQ(libkebcache_ipc_send(&cache_, &buf_, nullptr), ENOENT);
    EXPECT_EQ(kebcache_is_daemon_running(), 0);
    {
        // A socket file whose listener has gone, as a killed kebcd leaves.
        ipc_t stale;
        ipc_socket(&stale);
        ASSERT_EQ(ipc_bind(socket_.c_str(), 0777, &stale), 0);
        ::close(stale.fd);
        // Taken apart by hand, since ipc_close would also remove the socket file that this case
        // needs to stay behind. The path was allocated by ipc_bind and has to be freed here.
        stale.fd = -1;
        free(stale.path);
    }
    EXPECT_EQ(libkebcache_ipc_send(&cache_, &buf_, nullptr), ECONNREFUSED);
    EXPECT_EQ(kebcache_is_daemon_running(), 0);
    EXPECT_LT(seconds_since(t0), 1.0);

    // The server takes over the path although the stale socket file is still there.
    FakeKebcd server(socket_);
    EXPECT_EQ(kebcache_is_daemon_running(), 1);
}

TEST_F(ExchangeTest, FullBacklogIsRefusedAtOnce) {
    // A listener that accepts nobody: its queue fills after a connection or
    // two, and further connects get EAGAIN from the kernel.
    ipc_t listener;
    ipc_socket(&listener);
    ASSERT_EQ(ipc_bind(socket_.c_str(), 0777, &listener), 0);
    // kebcd's own backlog is long; a queue of one fills at once.
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    std::vector<ipc_t> queued;
    int rc = 0;
    auto t0 = std::chrono::steady_clock::now();
    // Bounded, so that a queue which never fills ends in a failed check and not an endless loop.
    for (int i = 0; i < 16 && rc == 0; ++i) {
        ipc_t c;
        ipc_socket(&c);
        // The five seconds allowed must not be used up: a full queue counts as a refusal, not as a
        // reason to wait.
        rc = ipc_connect(socket_.c_str(), &c, 5);
        if (rc == 0) queued.push_back(c);
    }
    EXPECT_EQ(rc, ECONNREFUSED);
    EXPECT_LT(seconds_since(t0), 1.0);
    // At least one client must have got in, otherwise the refusal would not be due to a full
    // queue.
    EXPECT_GE(queued.size(), 1u);
    for (auto &c : queued) ipc_close(&c);
    ipc_close(&listener);
}

// The receiving side (kebcd's) over a socket pair: what it refuses, and that
// a refused header leaves the body unread.
class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both ends are non-blocking, so any waiting in these tests is done by the ipc calls and
        // their time-outs. From here rx_ owns the first descriptor, and the fixture keeps the
        // second until a test gives it away.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
        ipc_socket(&rx_);
        rx_.fd = fds_[0];
    }
    void TearDown() override {
        ipc_close(&rx_);
        if (fds_[1] >= 0) ::close(fds_[1]);
        ipc_buffer_free(&buf_);
    }
    void feed(const Bytes &b) {
        ASSERT_EQ(::send(fds_[1], b.data(), b.size(), 0), ssize_t(b.size()));
    }
    // Counts what the receiver left behind and drains it at the same time, so the next message
    // starts on an empty socket. An empty socket makes recv fail at once, which counts as 0.
    size_t unread() {
        uint8_t tmp[1 << 17];
        ssize_t k = ::recv(fds_[0], tmp, sizeof tmp, MSG_DONTWAIT);
        return k > 0 ? size_t(k) : 0;
    }

    int fds_[2] = {-1, -1};
    ipc_t rx_;
    ipc_buffer_t buf_{};
};

TEST_F(ReceiveTest, RefusesMalformedMessages) {
    const Bytes upn = with_nul("alice@keb.test");
    // The header is the first 12 bytes: version, length and type. A bad version or length is
    // refused after just those, so 35 - 12 = 23 bytes stay unread, and 116 - 12 = 104 for the
    // length of 70000. Faults in the string are found after the whole message has been taken,
    // which leaves 0.
    const struct {
        const char *name;
        Bytes message;
        int want;
        size_t left_unread;  // bytes the receiver must not have taken
    } cases[] = {
        {"well formed", cat(words({1, 35, 0x30001, 2, 15}), upn), 0, 0},
        {"version 2", cat(words({2, 35, 0x30001, 2, 15}), upn), EINVAL, 23},
        {"length 8", words({1, 8, 0x30002, 0}), EINVAL, 4},
        {"length 70000", cat(words({1, 70000, 0x30002, 0}), Bytes(100, 0)), EINVAL, 104},
        {"length below the fixed fields", words({1, 12, 0x30002}), EINVAL, 0},
        {"string length too short", cat(words({1, 35, 0x30001, 2, 14}), upn), EINVAL, 0},
        {"string length too long", cat(words({1, 35, 0x30001, 2, 16}), upn), EINVAL, 0},
        {"string length zero", words({1, 20, 0x30005, 0, 0}), EINVAL, 0},
        {"string without its NUL", words({1, 24, 0x30005, 0, 4}, "abcd"), EINVAL, 0},
        {"NUL inside the string", cat(words({1, 24, 0x30005, 0, 4}), Bytes{'a', 0, 'b', 0}), EINVAL,
         0},
        {"string request without string", words({1, 16, 0x30004, 0}), EINVAL, 0},
        {"uid request without uid", words({1, 16, 0x30000, 0}), EINVAL, 0},
        {"uid request", words({1, 20, 0x30000, 0, 4000000000u}), 0, 0},
        // Unknown types pass the transport; kebcd refuses them itself.
        {"unknown type", words({1, 16, 0x30042, 0}), 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        feed(c.message);
        // The third argument allows a partial transfer and the fourth is the time-out in seconds;
        // here a whole message is wanted within one second.
        EXPECT_EQ(ipc_recv(&rx_, &buf_, 0, 1), c.want);
        EXPECT_EQ(unread(), c.left_unread);
        if (c.want == 0) {
            EXPECT_EQ(contents(buf_), c.message);
            // After a receive the cursor stands at the end of the message, unlike after a build,
            // where it stands at the start.
            EXPECT_EQ(buf_.cursor, buf_.data + buf_.length);
        }
    }
}

TEST_F(ReceiveTest, PeerClosingOrStallingEndsTheReceive) {
    // 16 of the 35 promised bytes: the 12 of the header and 4 of the body.
    feed(words({1, 35, 0x30001, 2}));  // header and part of the body, then nothing
    EXPECT_EQ(ipc_recv(&rx_, &buf_, 0, 1), EAGAIN);
    // The broken message was used up by the first call, so this one finds an empty socket. That is
    // a time-out and not the EAGAIN of a message cut short.
    EXPECT_EQ(ipc_recv(&rx_, &buf_, 0, 1), ETIMEDOUT);  // nothing at all
    ::close(fds_[1]);
    fds_[1] = -1;
    EXPECT_EQ(ipc_recv(&rx_, &buf_, 0, 1), EINVAL);  // closed before a header
}

TEST_F(ReceiveTest, RequestFieldsAreReadBack) {
    const struct {
        Bytes message;
        uint32_t type;
        int flags;
        const char *string;
        uint32_t id;
    } cases[] = {
        {cat(words({1, 35, 0x30001, 2, 15}), with_nul("alice@keb.test")), 0x30001, 2,
         "alice@keb.test", 0},
        {words({1, 20, 0x30003, 1, 70000}), 0x30003, 1, nullptr, 70000},
        {words({1, 16, 0x30007, 0x7}), 0x30007, 7, nullptr, 0},
    };
    for (const auto &c : cases) {
        feed(c.message);
        ASSERT_EQ(ipc_recv(&rx_, &buf_, 0, 1), 0);
        // The starting values differ from what is expected, so the checks show that the parser
        // writes its outputs even for a type without string or id: id must become 0 and s null.
        uint32_t type = 0, id = 99;
        int flags = -1;
        const char *s = "x";
        ASSERT_EQ(libkebcache_ipc_parse_rqst(&buf_, &type, &flags, &s, &id), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(id, c.id);
        if (c.string)
            EXPECT_STREQ(s, c.string);
        else
            EXPECT_EQ(s, nullptr);
    }
    // A buffer that did not come from ipc_recv is checked the same way.
    Bytes bad = words({1, 24, 0x30005, 0, 4}, "abcd");
    ASSERT_NE(ipc_buffer_realloc(&buf_, bad.size()), nullptr);
    std::memcpy(buf_.data, bad.data(), bad.size());
    // Outputs the caller does not want may be null, so the EINVAL comes from the message, whose
    // four-byte string has no NUL.
    EXPECT_EQ(libkebcache_ipc_parse_rqst(&buf_, nullptr, nullptr, nullptr, nullptr), EINVAL);
}

TEST_F(ReceiveTest, PartialTransfersMoveTheCursor) {
    ipc_t tx;
    ipc_socket(&tx);
    // tx now shares the descriptor with the fixture. fds_[1] has to be set to -1 before TearDown,
    // or the descriptor would be closed twice.
    tx.fd = fds_[1];
    ipc_buffer_t out{};
    ASSERT_EQ(libkebcache_ipc_build_passwd_update_rqst(1, &out), 0);
    ASSERT_EQ(ipc_send(&tx, &out, 1, 0), 0);
    EXPECT_EQ(out.cursor, out.data + out.length);
    // The receiver sizes its buffer itself; a partial receive fills what is
    // there and says whether bytes are still missing.
    ASSERT_NE(ipc_buffer_realloc(&buf_, 20), nullptr);
    // The message has 16 bytes and the buffer has room for 20, so the call takes the 16, moves the
    // cursor over them and reports with EAGAIN that 4 are missing.
    EXPECT_EQ(ipc_recv(&rx_, &buf_, 1, 0), EAGAIN);
    EXPECT_EQ(buf_.cursor, buf_.data + 16);
    EXPECT_EQ(ipc_recv(&rx_, &buf_, 1, 0), EAGAIN);  // nothing more came
    ipc_buffer_free(&out);
    fds_[1] = -1;  // closed by tx
    ipc_close(&tx);
}

// Without waiting, a header that has come only in part stays in the socket,
// so the next receive still finds the message from its start.
TEST_F(ReceiveTest, UntimedReceiveOfASplitHeaderLosesNothing) {
    ipc_set_nonblocking(&rx_);
    ipc_buffer_t msg{};
    ASSERT_EQ(libkebcache_ipc_build_passwd_update_rqst(0, &msg), 0);
    Bytes all(msg.data, msg.data + msg.length);
    // 8 of the 12 header bytes, which hold the version and the length but not yet the type.
    feed(Bytes(all.begin(), all.begin() + 8));
    EXPECT_EQ(ipc_recv(&rx_, &buf_, 0, 0), EAGAIN);
    feed(Bytes(all.begin() + 8, all.end()));
    // Succeeds only if the first call left the 8 bytes in the socket; had it taken them, this one
    // would read the type word as a version.
    ASSERT_EQ(ipc_recv(&rx_, &buf_, 0, 0), 0);
    EXPECT_EQ(Bytes(buf_.data, buf_.data + buf_.length), all);
    ipc_buffer_free(&msg);
}

TEST_F(ReceiveTest, SendToAClosedPeerIsAnErrorNotASignal) {
    // The default SIGPIPE action would end the test process.
    struct sigaction old, dfl{};
    // Set explicitly, because a test runner may have SIGPIPE ignored, and the test would then pass
    // without proving anything. The old action is put back at the end.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    ipc_t tx;
    ipc_socket(&tx);
    tx.fd = fds_[1];
    // tx owns the descriptor now. Closing rx_ next leaves it without a peer, so sending fails both
    // in whole and in partial mode.
    fds_[1] = -1;
    ipc_close(&rx_);
    ASSERT_EQ(libkebcache_ipc_build_rply(&buf_, 0), 0);
    EXPECT_EQ(ipc_send(&tx, &buf_, 0, 1), EPIPE);
    EXPECT_EQ(ipc_send(&tx, &buf_, 1, 1), EPIPE);
    ipc_close(&tx);
    sigaction(SIGPIPE, &old, nullptr);
}

// kebcd's side of the transport, with the library's own client.
TEST_F(ExchangeTest, ListenerAcceptsReadsPeerAndAnswers) {
    ipc_t listener;
    ipc_socket(&listener);
    ASSERT_EQ(ipc_bind(socket_.c_str(), KEBCACHE_IPC_SOCKET_MODE, &listener), 0);
    struct stat st;
    ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    ipc_t conn;
    ipc_socket(&conn);
    std::string got;
    int served = -1;
    // Plays kebcd for one request. Each step runs only if the one before returned 0, so served
    // keeps the first error. The main thread reads served, got and conn after the join, which
    // makes sharing them without a lock correct.
    std::thread kebcd([&] {
        ipc_buffer_t b{};
        served = ipc_accept(&listener, &conn);
        if (served == 0) served = ipc_recv(&conn, &b, 0, 5);
        const char *s = nullptr;
        if (served == 0) served = libkebcache_ipc_parse_rqst(&b, nullptr, nullptr, &s, nullptr);
        // Copied out, because the buffer is reused for the reply on the next line and then freed.
        if (served == 0) got = s;
        if (served == 0) served = libkebcache_ipc_build_rply(&b, ENOENT);
        if (served == 0) served = ipc_send(&conn, &b, 0, 5);
        ipc_buffer_free(&b);
    });
    ASSERT_EQ(libkebcache_ipc_build_group_name_rqst("unixgroup", 0, &buf_), 0);
    // This ENOENT is the result put into the reply. The checks of served and got after the join
    // tell it apart from a failed connection.
    EXPECT_EQ(libkebcache_ipc_send(&cache_, &buf_, nullptr), ENOENT);
    kebcd.join();
    EXPECT_EQ(served, 0);
    EXPECT_EQ(got, "unixgroup");
    // Client and server are threads of one process, so the peer recorded on accept is this process
    // itself.
    EXPECT_EQ(conn.peer_pid, getpid());
    EXPECT_EQ(conn.peer_uid, getuid());
    EXPECT_EQ(conn.peer_gid, getgid());
    EXPECT_EQ(ipc_close(&conn), 0);
    EXPECT_EQ(conn.fd, -1);
    EXPECT_EQ(conn.peer_pid, 0);

    // Closing the listener removes its socket file.
    EXPECT_EQ(ipc_close(&listener), 0);
    EXPECT_NE(::access(socket_.c_str(), F_OK), 0);
    EXPECT_EQ(listener.path, nullptr);
}

// kebcd serves one client at a time; the others must wait in the queue
// rather than be turned away while it works.
TEST_F(ExchangeTest, ClientsQueueWhileTheListenerIsBusy) {
    ipc_t listener;
    ipc_socket(&listener);
    ASSERT_EQ(ipc_bind(socket_.c_str(), 0777, &listener), 0);
    // Nobody calls accept here: a connection completes as soon as it has a place in the queue, so
    // the queue that ipc_bind sets up must hold all 64.
    std::vector<ipc_t> queued(64);
    for (auto &c : queued) {
        ipc_socket(&c);
        EXPECT_EQ(ipc_connect(socket_.c_str(), &c, 1), 0);
    }
    for (auto &c : queued) ipc_close(&c);
    ipc_close(&listener);
}

// The socket file is created with its mode; nothing sets it by path later
// (a racer could swap a link to a root file in between).
TEST_F(ExchangeTest, BindCreatesTheSocketWithItsModeWithoutAChangeByPath) {
    // The mode must come out the same whatever the umask: 0777 under 077 would be cut to 0700 if
    // the mask were left in force during the bind.
    for (mode_t mode : {0777, 0700, 0750}) {
        for (mode_t mask : {022, 077, 0}) {
            SCOPED_TRACE(std::to_string(mode) + " under umask " + std::to_string(mask));
            int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(in, 0);
            // Watching the directory for IN_ATTRIB reports a later change of mode on an entry in
            // it, while creating the socket is a different event.
            ASSERT_GE(inotify_add_watch(in, dir_.c_str(), IN_ATTRIB), 0);
            const mode_t old = umask(mask);
            ipc_t listener;
            ipc_socket(&listener);
            ASSERT_EQ(ipc_bind(socket_.c_str(), mode, &listener), 0);
            // umask returns the mask it replaces, so this line checks that ipc_bind put the mask
            // back and restores the test's own at the same time.
            EXPECT_EQ(umask(old), mask) << "the umask is restored";
            struct stat st;
            ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, mode);
            char events[4096];
            // The descriptor is non-blocking, so with no event waiting the read fails at once and
            // returns -1.
            EXPECT_LT(read(in, events, sizeof events), 0)
                << "the socket's mode was changed after bind";
            close(in);
            // Removes the socket file, so the next combination creates it anew.
            ipc_close(&listener);
        }
    }
}

TEST_F(ExchangeTest, BindReplacesAStaleFileAndRefusesAPathItWouldCut) {
    // An ordinary file, not a socket, stands in the way and still has to give place to the new
    // socket.
    FILE *f = fopen(socket_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ipc_t listener;
    ipc_socket(&listener);
    ASSERT_EQ(ipc_bind(socket_.c_str(), 0700, &listener), 0);
    struct stat st;
    ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ipc_close(&listener);

    // On Linux a socket address has room for 108 bytes of path. A 120-character name does not fit,
    // and a shortened one would quietly be a different socket.
    std::string longpath = dir_.path() + "/" + std::string(120, 's');
    EXPECT_EQ(ipc_bind(longpath.c_str(), 0777, &listener), ENAMETOOLONG);
    EXPECT_EQ(ipc_connect(longpath.c_str(), &listener, 1), ENAMETOOLONG);
    EXPECT_EQ(listener.fd, -1);
    EXPECT_EQ(ipc_bind((dir_ / "missing/sock").c_str(), 0777, &listener), ENOENT);
    // A failed bind leaves the listener as if never used, with no descriptor to close and no path
    // to free.
    EXPECT_EQ(listener.fd, -1);
    EXPECT_EQ(listener.path, nullptr);
}

}  // namespace
