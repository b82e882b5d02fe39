// Message queues and ldap_result against a scripted peer: routing by message
// id, responses nobody waits for, time-outs, non-blocking progress, peers
// that close or send too much, pushes that do not fit the socket, and the
// sealed layer's byte stream.

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "keb/ldap.h"
#include "ldap_private.h"
#include "ldap_script_server.h"

using namespace keb::test;

namespace {

// A rejected send is only recorded as a failure, since a helper that returns a value cannot use
// ASSERT. The id returned is what later ldap_result calls wait for.
int send_search(LDAP *ld) {
    int id = 0;
    int rc = ldap_search_ext(ld, "dc=keb,dc=test", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0,
                             nullptr, nullptr, nullptr, 0, &id);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    return id;
}

// ldap_result with a time-out of `seconds`; the message goes to *m.
int result(LDAP *ld, int id, LDAPMessage **m, int seconds = 5) {
    // The timeval is local, so the remaining time that ldap_result writes back is lost here. Tests
    // that examine the remainder call ldap_result themselves.
    struct timeval tv = {seconds, 0};
    return ldap_result(ld, id, 0, &tv, m);
}

std::string dn_of(LDAP *ld, LDAPMessage *m) {
    char *dn = ldap_get_dn(ld, m);
    // A null DN becomes an empty string, so a failed lookup shows up as a mismatch in the caller's
    // comparison instead of a crash.
    std::string s = dn ? dn : "";
    free(dn);
    return s;
}

// 0x65 is the tag that ldap_result reports as LDAP_RES_SEARCH_RESULT: it ends a search, while
// entry() below builds one of the messages that come before it.
Bytes done(int32_t id, int code = 0) { return ldap_message(id, ldap_result_op(0x65, code)); }
Bytes entry(int32_t id, const std::string &dn) { return ldap_message(id, ldap_entry_op(dn, {})); }

// Walks the list itself and not the handle's own counter, so a test sees what is really linked
// there.
size_t received_count(LDAP *ld) {
    size_t n = 0;
    for (LDAPMessage *m = ld->ld_recv_first; m; m = m->lm_next) ++n;
    return n;
}

}  // namespace

TEST(Result, RoutedByMessageId) {
    ScriptServer srv([](Conn &c) {
        Request a = c.read_request();
        Request b = c.read_request();
        // Both requests are read before anything is answered, and the four responses leave in one
        // send with the two ids interleaved. Asking for b alone therefore makes the reader step
        // over a message meant for a.
        c.send(cat(
            {entry(b.msgid, "cn=b1"), done(a.msgid, 32), entry(b.msgid, "cn=b2"), done(b.msgid)}));
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int a = send_search(ld.get()), b = send_search(ld.get());
    ASSERT_NE(a, b);
    LDAPMessage *m;
    ASSERT_EQ(result(ld.get(), b, &m), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(dn_of(ld.get(), m), "cn=b1");
    ldap_msgfree(m);
    // a's result was read past on the way to b's second entry.
    ASSERT_EQ(result(ld.get(), b, &m), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(dn_of(ld.get(), m), "cn=b2");
    ldap_msgfree(m);
    // The one message kept is a's result. b's own result is still unread, because reading stops as
    // soon as a message for the wanted id turns up.
    EXPECT_EQ(received_count(ld.get()), 1u);
    ASSERT_EQ(result(ld.get(), a, &m), LDAP_RES_SEARCH_RESULT);
    int code = -1;
    // The last argument, 1, makes the parser release m, so no ldap_msgfree follows. The 0 returned
    // reports that parsing worked; the server's code 32 comes back through the pointer.
    EXPECT_EQ(ldap_parse_result(ld.get(), m, &code, nullptr, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(code, 32);
    ASSERT_EQ(result(ld.get(), b, &m), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(m);
}

// An unsolicited notice (id 0), a response to an id never sent and a late
// response to a request already answered in full are dropped on arrival.
TEST(Result, DropsResponsesNobodyWaitsFor) {
    ScriptServer srv([](Conn &c) {
        Request a = c.read_request();
        // The first request is answered in full before the second is read, so by then its id is no
        // longer pending and a repeated answer to it counts as unwanted.
        c.send(done(a.msgid));
        Request b = c.read_request();
        c.send(cat({ldap_message(0, ldap_result_op(0x78, 52, "", "notice")), done(a.msgid + 1000),
                    done(a.msgid), entry(a.msgid, "cn=late"), done(b.msgid)}));
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int a = send_search(ld.get());
    LDAPMessage *m;
    ASSERT_EQ(result(ld.get(), a, &m), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(m);
    int b = send_search(ld.get());
    ASSERT_EQ(result(ld.get(), b, &m), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(m);
    // b's result was sent last, so the four messages before it must have been read already. An
    // empty queue therefore shows that they were dropped, not that they are still waiting in the
    // socket.
    EXPECT_EQ(received_count(ld.get()), 0u);
    EXPECT_EQ(ld->ld_pending_count, 0u);
}

// A caller that gives up on a search drops what came for it and what comes.
TEST(Result, ForgottenIdIsDropped) {
    ScriptServer srv([](Conn &c) {
        Request a = c.read_request();
        Request b = c.read_request();
        c.send(cat({entry(a.msgid, "cn=a1"), entry(a.msgid, "cn=a2")}));
        // The pause separates what was sent before the caller gives up from what follows. cn=a2
        // may be queued or still unread when the id is forgotten, while cn=a3 and a's result
        // normally arrive afterwards; both paths must end with nothing kept.
        c.pause(100);
        c.send(cat({entry(a.msgid, "cn=a3"), done(a.msgid), done(b.msgid)}));
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int a = send_search(ld.get()), b = send_search(ld.get());
    LDAPMessage *m;
    ASSERT_EQ(result(ld.get(), a, &m), LDAP_RES_SEARCH_ENTRY);
    ldap_msgfree(m);
    // Forgetting has to clear the queue and the pending entry alike: the first removes what has
    // already been read, the second makes later arrivals for a unwanted.
    EXPECT_EQ(libldap_forget_msgid(ld.get(), a), 0);
    ASSERT_EQ(result(ld.get(), b, &m), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(m);
    EXPECT_EQ(received_count(ld.get()), 0u);
}

TEST(Result, SilentPeerTimesOut) {
    ScriptServer srv([](Conn &c) {
        c.read_request();
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int id = send_search(ld.get());
    // Starts as a non-null marker, so the null check below proves that ldap_result cleared the
    // pointer on a time-out.
    LDAPMessage *m = reinterpret_cast<LDAPMessage *>(1);
    struct timeval tv = {0, 500000};
    EXPECT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_TIMEOUT);
    // The wait used up the whole half second, and the remainder written back is exactly zero, not
    // a negative or stale value.
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    // The spent time-out is refused, not taken as "no limit".
    EXPECT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), -1);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_PARAM_ERROR);
}

// A time-out in the middle of a message keeps what was read: the next call
// continues with the rest instead of reading from the middle of it.
TEST(Result, TimeOutKeepsPartialMessage) {
    ScriptServer srv([](Conn &c) {
        Request a = c.read_request();
        Bytes e = entry(a.msgid, "cn=" + std::string(100, 'x'));
        // The entry's DN alone has 103 octets, so the cuts after 3 and after 43 octets both fall
        // inside the first message. The 500 ms between pieces outlasts the 200 ms the first call
        // may wait.
        c.send_pieces(cat({e, done(a.msgid)}), {3, 40}, 500);
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int id = send_search(ld.get());
    LDAPMessage *m;
    struct timeval tv = {0, 200000};
    EXPECT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), 0);
    // The part already read stays on the handle. Were it discarded, the next call would take
    // octets from the middle of the entry for the start of a new message.
    EXPECT_NE(ld->ld_receiving, nullptr);
    ASSERT_EQ(result(ld.get(), id, &m, 10), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(dn_of(ld.get(), m), "cn=" + std::string(100, 'x'));
    ldap_msgfree(m);
    ASSERT_EQ(result(ld.get(), id, &m, 10), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(m);
}

// The time-out is one budget across calls that pass the same timeval.
TEST(Result, TimeOutCountsDownAcrossCalls) {
    ScriptServer srv([](Conn &c) {
        Request a = c.read_request();
        for (int i = 0; i < 3; ++i) {
            c.pause(300);
            c.send(entry(a.msgid, "cn=e"));
        }
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int id = send_search(ld.get());
    // Set once, outside the loop: each call starts with what the one before it left over.
    struct timeval tv = {2, 0};
    LDAPMessage *m;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_SEARCH_ENTRY);
        ldap_msgfree(m);
    }
    long left_ms = tv.tv_sec * 1000 + tv.tv_usec / 1000;
    // Three waits of about 300 ms leave roughly 1100 of the 2000 ms, and the bound allows 200 ms
    // of slack. Had only the last wait been charged, about 1700 ms would remain and the check
    // would fail.
    EXPECT_LT(left_ms, 1300);
    EXPECT_GT(left_ms, 0);
}

TEST(Result, NonBlockingProgressInPieces) {
    ScriptServer srv([](Conn &c) {
        Request a = c.read_request();
        Bytes both = cat({entry(a.msgid, "cn=" + std::string(300, 'y')), done(a.msgid)});
        // The first cuts fall after 1, 3, 7 and 107 octets, all inside the entry, whose DN has
        // 303. Progress thus has to survive a split header as well as a split body.
        c.send_pieces(both, {1, 2, 4, 100, 200}, 40);
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int id = send_search(ld.get());
    // Switched on after the search was sent, so the request itself is pushed in blocking mode and
    // only the reading is under test.
    ASSERT_EQ(ldap_nonblocking(ld.get(), 1), 0);
    LDAPMessage *m = nullptr;
    int rc, busy = 0;
    // Despite the five-second time-out, a non-blocking handle returns LDAP_BUSY as soon as the
    // socket has no more to give; the waiting is left to the poll below.
    while ((rc = result(ld.get(), id, &m)) == LDAP_BUSY) {
        ++busy;
        // Primed with -2 because -1 is a real answer, meaning that there is no descriptor to wait
        // on.
        int r = -2, w = -2;
        ASSERT_EQ(ldap_nonblocking_get_fds(ld.get(), &r, &w), 0);
        ASSERT_EQ(r, ld->ld_sock.fd);
        EXPECT_EQ(w, -1);
        struct pollfd p = {r, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
    }
    // A lower bound and not an exact count, since a slow reader may find several pieces waiting
    // together.
    EXPECT_GE(busy, 3);
    ASSERT_EQ(rc, LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(dn_of(ld.get(), m), "cn=" + std::string(300, 'y'));
    ldap_msgfree(m);
}

// What the peer does wrong ends the call with the code named.
TEST(Result, PeerFailures) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because none of the lambdas captures anything; the id
        // is passed in once the request has been read.
        Bytes (*reply)(int32_t id);
        int code;
    } cases[] = {
        {"closes in the body",
         [](int32_t id) {
             Bytes e = entry(id, "cn=x");
             // Six octets include the message's length, so the reader knows that more is due when
             // the connection closes.
             return Bytes(e.begin(), e.begin() + 6);
         },
         LDAP_CONNECT_ERROR},
        {"closes before answering", [](int32_t) { return Bytes{}; }, LDAP_CONNECT_ERROR},
        {"a message of 0x100000 octets",
         [](int32_t) { return Bytes{0x30, 0x83, 0x10, 0x00, 0x00, 0x02}; }, LDAP_MESSAGE_TOO_LARGE},
        {"not a message",
         [](int32_t) {
             // An OCTET STRING tag where the outer SEQUENCE must stand: refused at the first
             // octet.
             return Bytes{0x04, 0x01, 0x00};
         },
         LDAP_DECODING_ERROR},
        {"a message that does not decode",
         [](int32_t) {
             // Here the outer SEQUENCE is sound and the message is read whole. It fails one step
             // later, where an OCTET STRING takes the place of the integer message id.
             return ber_tlv(0x30, {0x04, 0x01, 0x00});
         },
         LDAP_DECODING_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv([&](Conn &conn) {
            Request a = conn.read_request();
            conn.send(c.reply(a.msgid));
            conn.close();
        });
        UniqueLdap ld(loopback_handle(srv));
        int id = send_search(ld.get());
        LDAPMessage *m;
        EXPECT_EQ(result(ld.get(), id, &m), -1);
        EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), c.code);
        // Unlike a time-out, a failure discards the partly read message: there is nothing left to
        // resume.
        EXPECT_EQ(ld->ld_receiving, nullptr);
    }
}

TEST(Result, RefusedArguments) {
    UniqueLdap ld(ldap_init("127.0.0.1", 389));
    LDAPMessage *m;
    // The third argument asks for all responses of a request in one chain, which is refused with a
    // code of its own. No connection is needed for these checks.
    EXPECT_EQ(ldap_result(ld.get(), 1, 1, nullptr, &m), -1);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_NOT_SUPPORTED);
    EXPECT_EQ(ldap_result(ld.get(), 1, 0, nullptr, nullptr), -1);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_msgfree(nullptr), LDAP_PARAM_ERROR);
}

// A request larger than the socket takes: a blocking handle finishes the push
// before the request returns; a non-blocking one returns 51 with the write
// descriptor to wait on, and ldap_result pushes the rest.
TEST(Send, LargeRequestPush) {
    std::string big(12 << 20, 'v');
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        size_t got_value = 0;
        ScriptServer srv([&](Conn &c) {
            // The server reads nothing at first, so the 12 MiB value fills the socket buffers and
            // the push cannot finish in one go.
            c.pause(300);
            Request a = c.read_request();
            got_value = a.bytes.size();
            c.send(ldap_message(a.msgid, ldap_result_op(0x69, 0)));
            c.wait_closed(5000);
        });
        UniqueLdap ld(loopback_handle(srv));
        ldap_nonblocking(ld.get(), nonblocking);
        char *vals[] = {big.data(), nullptr};
        LDAPMod mod = {LDAP_MOD_ADD, const_cast<char *>("description"), {vals}};
        LDAPMod *mods[] = {&mod, nullptr};
        int id = 0;
        int rc = ldap_add_ext(ld.get(), "cn=big,dc=keb,dc=test", mods, nullptr, nullptr, &id);
        LDAPMessage *m = nullptr;
        if (nonblocking) {
            // LDAP_BUSY is not a failure here: the request is queued and its id is already set, so
            // the caller goes on with ldap_result and must not send the request again.
            ASSERT_EQ(rc, LDAP_BUSY);
            int r, w;
            ASSERT_EQ(ldap_nonblocking_get_fds(ld.get(), &r, &w), 0);
            EXPECT_EQ(w, ld->ld_sock.fd);
            while ((rc = result(ld.get(), id, &m, 10)) == LDAP_BUSY) {
                // The descriptors are fetched again on each turn because w turns to -1 once the
                // push is complete, and poll ignores a negative descriptor. With the old value a
                // writable socket would make poll return at once, over and over.
                ldap_nonblocking_get_fds(ld.get(), &r, &w);
                struct pollfd p[2] = {{r, POLLIN, 0}, {w, POLLOUT, 0}};
                ASSERT_GT(poll(p, 2, 10000), 0);
            }
        } else {
            ASSERT_EQ(rc, LDAP_SUCCESS);
            EXPECT_EQ(ld->ld_send_first, nullptr);
            rc = result(ld.get(), id, &m, 10);
        }
        ASSERT_EQ(rc, LDAP_RES_ADD);
        ldap_msgfree(m);
        // Closing the handle ends the server's wait, and the join makes its write to got_value
        // visible before it is read here.
        ld.reset();
        srv.join();
        EXPECT_GT(got_value, big.size());
    }
}

// The sealed layer's plaintext is a byte stream: messages in any definite
// length form, cut anywhere between wrap tokens, several in one token.
class SealedStream : public ::testing::Test {
protected:
    void SetUp() override {
        ld_.reset(ldap_init(nullptr, 389));
        // The handle has no connection; the pending list is filled by hand so that id 7 counts as
        // awaited. Without it the messages fed in would be dropped as unwanted.
        ld_->ld_pending = static_cast<int32_t *>(malloc(sizeof(int32_t)));
        ld_->ld_pending[0] = 7;
        ld_->ld_pending_count = ld_->ld_pending_cap = 1;
    }
    // Feeds the chunks in turn; returns the first nonzero code, or 0.
    int feed(const std::vector<Bytes> &chunks, int *found) {
        for (const auto &c : chunks) {
            // Each chunk stands for the plaintext of one wrap token. Feeding stops at the first
            // error, as a broken stream has no known place to resume.
            int rc = keb::ldap::stream_feed(ld_.get(), c.data(), c.size(), 7, found);
            if (rc) return rc;
        }
        return 0;
    }
    std::vector<std::string> taken() {
        std::vector<std::string> out;
        while (ld_->ld_recv_first) {
            LDAPMessage *m = ld_->ld_recv_first;
            ld_->ld_recv_first = m->lm_next;
            out.push_back(m->lm_msgtype == LDAP_RES_SEARCH_ENTRY ? dn_of(ld_.get(), m) : "done");
            libldap_message_free(m);
        }
        // The tail must be cleared with the head, or the next append would go through a pointer to
        // a freed message.
        ld_->ld_recv_last = nullptr;
        return out;
    }
    UniqueLdap ld_;
};

TEST_F(SealedStream, MessagesCutAtEveryOffset) {
    Bytes stream = cat({ldap_message(7, ldap_entry_op("cn=short", {})),
                        ldap_message(7, ldap_entry_op("cn=" + std::string(200, 'l'), {}), 2),
                        ldap_message(7, ldap_entry_op("cn=four", {}), 4),
                        ldap_message(7, ldap_result_op(0x65, 0), 1)});
    std::vector<std::string> want = {"cn=short", "cn=" + std::string(200, 'l'), "cn=four", "done"};
    // Both ends are included, so an empty chunk comes first at cut 0 and last at the final cut,
    // and must change nothing.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        int found = 0;
        ASSERT_EQ(feed({Bytes(stream.begin(), stream.begin() + long(cut)),
                        Bytes(stream.begin() + long(cut), stream.end())},
                       &found),
                  0);
        EXPECT_EQ(found, 1);
        // Taking the messages also empties the queue for the next cut. Id 7 is not made pending
        // again, so a queued final result must leave it pending until ldap_result hands it out.
        EXPECT_EQ(taken(), want);
        EXPECT_EQ(ld_->ld_stream_len, 0u);
    }
}

TEST_F(SealedStream, RefusedInput) {
    struct Case {
        const char *name;
        Bytes octets;
        // The first case announces 0x100000 octets, 1048576, and sends no body: the header alone
        // must be enough for a refusal, before any memory is set aside for it.
        int code;
    } cases[] = {
        {"above the maximum incoming size", {0x30, 0x83, 0x10, 0x00, 0x00}, LDAP_MESSAGE_TOO_LARGE},
        {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x07}, LDAP_DECODING_ERROR},
        {"not a SEQUENCE", {0x31, 0x03, 0x02, 0x01, 0x07}, LDAP_DECODING_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int found = 0;
        // A valid message goes first, so the error strikes a stream that has already been used and
        // a queue that already holds something.
        EXPECT_EQ(feed({ldap_message(7, ldap_entry_op("cn=ok", {})), c.octets}, &found), c.code);
        EXPECT_EQ(ld_->ld_stream_len, 0u);
        // Frees the valid message queued before the error, so the next case starts with an empty
        // queue on the same handle.
        taken();
    }
}

// A peer that floods messages for an id nobody waits for keeps the socket
// ready all the time; the caller's time-out must still end the wait.
TEST(Result, FloodOfUnwantedMessagesStillTimesOut) {
    std::atomic<bool> stop{false};
    ScriptServer srv([&](Conn &c) {
        c.read_request();
        Bytes one = ldap_message(77, ldap_result_op(0x65, 0));
        Bytes batch;
        for (int i = 0; i < 2000; ++i) batch.insert(batch.end(), one.begin(), one.end());
        // The ten-second cap ends the server's loop even if the client never sets the flag.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop && std::chrono::steady_clock::now() < until) c.send(batch);
    });
    UniqueLdap ld(loopback_handle(srv));
    int id = send_search(ld.get());
    struct timeval tv = {1, 0};
    LDAPMessage *m = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    stop = true;
    EXPECT_EQ(m, nullptr);
    // Five seconds lies well below the flood's ten, so a wait that ended only because the flood
    // did would fail here.
    EXPECT_LT(waited, std::chrono::seconds(5));
}
