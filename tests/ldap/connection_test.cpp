// The connection handle: host lists and failover, options, the error record,
// message ids and teardown.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <cstring>
#include <string>

#include "keb/ldap.h"
#include "ldap_script_server.h"

using namespace keb::test;

namespace {

// Sends a search on ld; returns its id (0 when the request failed).
int send_search(LDAP *ld, int *rc_out = nullptr) {
    // 0 can stand for failure because message ids start at 1.
    int id = 0;
    int rc = ldap_search_ext(ld, "dc=keb,dc=test", LDAP_SCOPE_BASE, nullptr, nullptr, 0, nullptr,
                             nullptr, nullptr, 0, &id);
    if (rc_out) *rc_out = rc;
    return rc == LDAP_SUCCESS ? id : 0;
}

std::vector<std::string> host_names(const char *list) {
    std::vector<std::string> out;
    // The names lie one after another, each with its own NUL, and an empty name ends the list:
    // "dc1", "dc2" and then a lone NUL. Without that last NUL the loop would run off the end.
    for (const char *p = list; *p; p += std::strlen(p) + 1) out.emplace_back(p);
    return out;
}

}  // namespace

TEST(HandleHosts, BlankSeparatedList) {
    char *list = libldap_servers_init("dc1.keb.test dc2.keb.test");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(host_names(list), (std::vector<std::string>{"dc1.keb.test", "dc2.keb.test"}));
    free(list);
    list = libldap_servers_init("  dc1 \t  dc2  ");
    EXPECT_EQ(host_names(list), (std::vector<std::string>{"dc1", "dc2"}));
    free(list);
    // Blanks alone give a list with no names, which is still an allocation that the caller frees.
    list = libldap_servers_init("   ");
    EXPECT_EQ(host_names(list), std::vector<std::string>{});
    free(list);

    // A handle without hosts can be created; the lack of one shows only when a request needs a
    // connection.
    UniqueLdap none(ldap_init(nullptr, 389));
    ASSERT_NE(none.get(), nullptr);
    EXPECT_EQ(none->ld_hosts, nullptr);
    int rc;
    EXPECT_EQ(send_search(none.get(), &rc), 0);
    EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
}

// The first host that accepts is used; hosts that refuse and empty items
// (runs of blanks) are passed over, and the connected host is remembered.
TEST(HandleHosts, FailoverPastAHostWithNoListener) {
    ScriptServer srv([](Conn &c) {
        Request r = c.read_request();
        EXPECT_EQ(r.op, 0x63);
        c.wait_closed(5000);
    });
    // 127.0.0.2 is loopback too, but the server listens on 127.0.0.1 only.
    UniqueLdap ld(ldap_init("  127.0.0.2   127.0.0.1 ", srv.port()));
    ASSERT_NE(ld.get(), nullptr);
    // ldap_init does not connect. The first request does, which is why the same check gives 1
    // after the search.
    EXPECT_EQ(libldap_is_connected(ld.get()), 0);
    EXPECT_NE(send_search(ld.get()), 0);
    EXPECT_EQ(libldap_is_connected(ld.get()), 1);
    ASSERT_NE(ld->ld_host, nullptr);
    EXPECT_STREQ(ld->ld_host, "127.0.0.1");
}

TEST(HandleHosts, NoHostAcceptsThenTriesAgain) {
    int port;
    {
        // The server exists only to obtain a port number. Once it leaves this scope nothing
        // listens there, so both hosts refuse.
        ScriptServer gone([](Conn &) {}, 0);
        port = gone.port();
    }
    UniqueLdap ld(ldap_init("127.0.0.2 127.0.0.3", port));
    int rc;
    EXPECT_EQ(send_search(ld.get(), &rc), 0);
    EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_CONNECT_ERROR);
    EXPECT_EQ(libldap_is_connected(ld.get()), 0);
    // The request that could not be sent must not stay queued, or a later connection would send it
    // after its caller had been told it failed.
    EXPECT_EQ(ld->ld_send_first, nullptr);
    // The next request tries the list again.
    EXPECT_EQ(send_search(ld.get(), &rc), 0);
    EXPECT_EQ(rc, LDAP_CONNECT_ERROR);
}

// A listener whose accept queue is full drops further SYNs, so a connect to
// it hangs: the request's time-out bounds it.
TEST(HandleHosts, ConnectIsBoundedByTheTimeOut) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    // The port stays 0, so the system picks a free one, and getsockname reads it back for the
    // clients below.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);
    std::vector<int> fillers;
    // With a backlog of 0, a few connections that nobody accepts fill the queue. The sockets are
    // non-blocking because the later connects may never finish, so their results are not looked
    // at.
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Gives the handshakes time to settle, so that the queue is full before the timed connect
    // begins.
    usleep(100000);
    UniqueLdap ld(ldap_init("127.0.0.1", ntohs(a.sin_port)));
    struct timeval tv = {1, 0};
    int id;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_search_ext(ld.get(), "", 0, nullptr, nullptr, 0, nullptr, nullptr, &tv, 0, &id),
              LDAP_CONNECT_ERROR);
    auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the connect really hung instead of being refused, with 100 ms of
    // slack under the one-second limit. The upper bound shows that the limit ended it and not the
    // system's own, much longer, connect time-out.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The fillers are kept open until the measurement is over, so that the queue stays full.
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST(HandleOptions, SetAndGet) {
    UniqueLdap ld(ldap_init("dc1", 389));
    int v = 2;
    // Version 3 is accepted just below; 2 is refused with an error of its own, not as a bad
    // parameter.
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &v), LDAP_NOT_SUPPORTED);
    v = 3;
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &v), LDAP_SUCCESS);
    int out = 0;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &out), 0);
    EXPECT_EQ(out, 3);

    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_MAX_INCOMING, &out), 0);
    EXPECT_EQ(out, 0xfffff);
    v = 4096;
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SERVER_MAXBUF, &v), 0);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SERVER_MAXBUF, &out), 0);
    EXPECT_EQ(out, 4096);

    unsigned char layer = 0;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SECURITY_LAYER, &layer), 0);
    EXPECT_EQ(layer, LDAP_SEC_LAYER_NONE);

    // Starts as a non-null dummy so that the null check proves the call stored a value. The GSS
    // context below is tested the same way.
    char *base = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DEFAULT_BASE, &base), 0);
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_DEFAULT_BASE, "DC=keb,DC=test"), 0);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_DEFAULT_BASE, &base), 0);
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(base, "DC=keb,DC=test");
    EXPECT_NE(base, ld->ld_defbase);  // a copy the caller frees
    free(base);

    gss_ctx_id_t ctx = reinterpret_cast<gss_ctx_id_t>(1);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_GSS_CONTEXT, &ctx), 0);
    EXPECT_EQ(ctx, GSS_C_NO_CONTEXT);

    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_RESERVED, nullptr), 0);
    // A number that is no known option is accepted when setting, even with a null value, whereas
    // reading into a null pointer is an error.
    EXPECT_EQ(ldap_set_option(ld.get(), 999, nullptr), 0);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_MAX_INCOMING, nullptr), LDAP_PARAM_ERROR);
}

TEST(HandleErrors, RecordAndDefaultTexts) {
    EXPECT_EQ(ldap_get_lderrno(nullptr, nullptr, nullptr), -1);
    UniqueLdap ld(ldap_init(nullptr, 389));
    // A null text asks for the default text of the code.
    libldap_set_lderrno(ld.get(), LDAP_INVALID_CREDENTIALS, nullptr);
    // Both strings still belong to the handle, so the test does not free them, unlike the copies
    // from libldap_get_default_errmsg below.
    char *matched = reinterpret_cast<char *>(1), *text = nullptr;
    EXPECT_EQ(ldap_get_lderrno(ld.get(), &matched, &text), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(matched, nullptr);
    EXPECT_STREQ(text, "Invalid credentials");
    // Recording the handle's own text again must not read freed memory.
    libldap_set_lderrno(ld.get(), LDAP_BUSY, ld->ld_error);
    // A text that is passed in wins over the default one, so the old wording stays although the
    // code is now LDAP_BUSY.
    EXPECT_STREQ(ld->ld_error, "Invalid credentials");

    struct {
        int code;
        const char *text;
    } cases[] = {{16, "No such attribute"},
                 {49, "Invalid credentials"},
                 {80, "No error string defined for error code: 80"}};
    for (const auto &c : cases) {
        char *t = nullptr;
        ASSERT_EQ(libldap_get_default_errmsg(c.code, &t), 0);
        EXPECT_STREQ(t, c.text);
        free(t);
    }
}

TEST(HandleErrors, InvalidHandleIsRefused) {
    LDAP fake;
    // An all-zero struct did not come from ldap_init, and the entry points must notice that before
    // they use its fields.
    std::memset(&fake, 0, sizeof fake);
    int id, r, w;
    LDAPMessage *m;
    EXPECT_EQ(ldap_search_ext(&fake, "", 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, &id),
              LDAP_PARAM_ERROR);
    // ldap_result returns a message type, so its failure is -1 and not an LDAP code.
    EXPECT_EQ(ldap_result(&fake, 1, 0, nullptr, &m), -1);
    EXPECT_EQ(ldap_nonblocking(nullptr, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_nonblocking_get_fds(&fake, &r, &w), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_set_option(&fake, LDAP_OPT_MAX_INCOMING, &id), LDAP_PARAM_ERROR);
    // The result of an unbind tells of unread messages, so a handle that is refused gives 0, the
    // same as one with nothing held.
    EXPECT_EQ(ldap_unbind(&fake), 0);
    EXPECT_EQ(ldap_unbind(nullptr), 0);
    EXPECT_EQ(fake.ld_errno, 0);  // nothing recorded in it
}

// Ids stay within 1..2^31-1 for every request, the bind included.
TEST(HandleMessageIds, WrapToOne) {
    // Filled by the server's script and read by the test only after join, when the script is done
    // with it.
    std::vector<Request> got;
    ScriptServer srv([&](Conn &c) {
        got.push_back(c.read_request());
        got.push_back(c.read_request());
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    // The largest id counts as used, so the next one must wrap to 1: 0 is not a valid request id,
    // and one more would overflow the int.
    ld->ld_last_msgid = 0x7FFFFFFF;
    int id = send_search(ld.get());
    EXPECT_EQ(id, 1);
    // Set back to the limit because the search moved it on; the bind must wrap in the same way.
    ld->ld_last_msgid = 0x7FFFFFFF;
    struct berval cred = {0, nullptr};
    int bid = -1;
    EXPECT_EQ(ldap_sasl_bind(ld.get(), nullptr, "GSSAPI", &cred, nullptr, nullptr, &bid), 0);
    EXPECT_EQ(bid, 1);
    EXPECT_EQ(ld->ld_bind_msgid, 1);
    // The handle goes first: the script is waiting for the connection to close, and join waits for
    // the script.
    ld.reset();
    srv.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].msgid, 1);
    EXPECT_EQ(got[1].msgid, 1);
    EXPECT_EQ(got[1].op, 0x60);
}

TEST(HandleUnbind, ReportsHeldMessages) {
    EXPECT_EQ(ldap_unbind(ldap_init("127.0.0.1", 389)), 0);

    ScriptServer srv([](Conn &c) {
        Request a = c.read_request();
        Request b = c.read_request();
        // The second search is answered first, in the same send, so the client has to read past
        // both its messages to reach the one it asks for.
        c.send(cat({ldap_message(b.msgid, ldap_entry_op("cn=b", {})),
                    ldap_message(b.msgid, ldap_result_op(0x65, 0)),
                    ldap_message(a.msgid, ldap_result_op(0x65, 0))}));
        c.wait_closed(5000);
    });
    // A plain pointer, because the test itself calls ldap_unbind for its result, and an owner
    // would release the handle a second time.
    LDAP *ld = loopback_handle(srv);
    int a = send_search(ld);
    ASSERT_NE(send_search(ld), 0);
    LDAPMessage *m = nullptr;
    struct timeval tv = {5, 0};
    ASSERT_EQ(ldap_result(ld, a, 0, &tv, &m), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_msgfree(m), LDAP_RES_SEARCH_RESULT);
    // The other search's two responses were read on the way and wait unread.
    EXPECT_EQ(ldap_unbind(ld), 1);
}
