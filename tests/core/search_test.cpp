// Directory sessions without a domain: a scripted directory on the loopback
// interface answers paged searches and modifications of sessions opened on
// an anonymous connection, so that the search machine (pages, references,
// results, time-outs, lost connections, abandons, non-blocking use), the
// value functions and the queued changes can be seen on the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "context.h"
#include "keb_internal/owners.h"
#include "keb/keb.h"
#include "keb/ldap.h"
#include "accounts.h"
#include "ldap_script_server.h"
#include "search.h"

using namespace keb::test;

namespace {

using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

Bytes page_control(const std::string &cookie) {
    Bytes value = ber_tlv(0x30, cat({ber_int(0), ber_str(cookie)}));
    return ber_tlv(
        0xA0, ber_tlv(0x30, cat({ber_str(LDAP_CONTROL_PAGEDRESULTS), ber_str(text_of(value))})));
}

Bytes search_done(int32_t id, int code, const std::string &cookie, const std::string &text = "") {
    return ber_tlv(0x30,
                   cat({ber_int(id), ldap_result_op(0x65, code, "", text), page_control(cookie)}));
}

// A directory of `entries` served in pages of `page` entries with cookies
// "page-N". Each connection runs `serve`; what the client sent is kept.
struct Directory {
    std::vector<std::string> dns;
    size_t page = 2;
    std::mutex mu;
    std::vector<Request> requests;

    explicit Directory(int entries) {
        for (int i = 1; i <= entries; ++i) dns.push_back("cn=e" + std::to_string(i));
    }
    // Page index that the request's cookie asks for.
    static size_t page_asked(const Request &r) {
        std::string s = text_of(r.bytes);
        size_t at = s.find("page-");
        return at == std::string::npos ? 0 : size_t(std::stoul(s.substr(at + 5)));
    }
    void keep(const Request &r) {
        std::lock_guard<std::mutex> g(mu);
        requests.push_back(r);
    }
    // Answers searches until the client closes; `limit` entries at most are
    // sent on this connection before it is closed (-1: no limit).
    void serve(Conn &c, int limit = -1) {
        Request r;
        int sent = 0;
        while (c.try_read_request(r)) {
            keep(r);
            if (r.op != 0x63) continue;
            size_t p = page_asked(r);
            for (size_t i = p * page; i < std::min(dns.size(), (p + 1) * page); ++i) {
                if (limit >= 0 && sent == limit) {
                    c.close();
                    return;
                }
                c.send(ldap_message(r.msgid, ldap_entry_op(dns[i], {{"cn", {dns[i].substr(3)}}})));
                ++sent;
            }
            bool more = (p + 1) * page < dns.size();
            c.send(search_done(r.msgid, 0, more ? "page-" + std::to_string(p + 1) : ""));
        }
    }
    std::vector<uint8_t> ops() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<uint8_t> v;
        for (auto &r : requests) v.push_back(r.op);
        return v;
    }
};

// A context without identity whose one server is the scripted directory at
// 127.0.0.1:port, searched anonymously under base "DC=keb,DC=test".
class SessionTest : public ::testing::Test {
protected:
    void open(int port) {
        ASSERT_EQ(libkeb_alloc(&ctx_, nullptr, 0, 0), 0);
        std::string servers = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_LDAP_SERVER_NAMES, servers.c_str()), 0);
        ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_LDAP_SERVER_PORT, std::to_string(port).c_str()), 0);
        ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_LDAP_ANONYMOUS, "1"), 0);
        ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_SEARCH_BASE, "DC=keb,DC=test"), 0);
        // A failing test ends soon rather than after the default time-out.
        struct timeval tv = {5, 0};
        ASSERT_EQ(keb_attrs_blocking_timeout(ctx_, &tv), 0);
    }
    void TearDown() override { finish(); }
    // Frees the session and the context, closing the connections, so that
    // the scripted directory's script ends.
    void finish() {
        if (attrs_) keb_attrs_free(attrs_);
        if (ctx_) libkeb_free(ctx_, 0);
        attrs_ = nullptr;
        ctx_ = nullptr;
    }
    std::string cn() {
        char **v = nullptr;
        int n = 0;
        EXPECT_EQ(keb_vals_get_string(attrs_, "cn", &v, &n), 0);
        std::string s = n > 0 ? v[0] : "<none>";
        if (v) keb_vals_free_string(v, n);
        return s;
    }
    // Every entry's cn until the first result other than 0.
    std::vector<std::string> read_all(int first, int &last) {
        std::vector<std::string> got;
        int rc = first;
        while (rc == 0) {
            got.push_back(cn());
            rc = keb_attrs_find_continue(ctx_, attrs_);
        }
        last = rc;
        return got;
    }
    keb_ctx_t *ctx_ = nullptr;
    keb_attrs_t *attrs_ = nullptr;
};

}  // namespace

TEST_F(SessionTest, PagesAreJoinedAndTheLastEntryStaysReadable) {
    Directory dir(5);
    ScriptServer srv([&](Conn &c) { dir.serve(c); });
    open(srv.port());
    int last = 0;
    auto got = read_all(keb_attrs_find(ctx_, nullptr, "(objectClass=user)", &attrs_), last);
    EXPECT_EQ(got, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));
    EXPECT_EQ(last, ENOENT);
    EXPECT_EQ(cn(), "e5");  // the end leaves the last entry in place
    EXPECT_EQ(keb_attrs_find_continue(ctx_, attrs_), ENOENT);
    finish();
    srv.join();
    // Three requests, each asking for the page the previous one ended at.
    std::lock_guard<std::mutex> g(dir.mu);
    ASSERT_EQ(dir.requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Directory::page_asked(dir.requests[i]), i);
    finish();
}

TEST_F(SessionTest, ResultsOfAPage) {
    struct Case {
        const char *name;
        std::function<void(Conn &, const Request &)> answer;
        int first;   // keb_attrs_find
        int second;  // the continue after the first entry (when first is 0)
    };
    std::vector<Case> cases = {
        {"a reference among the entries is skipped",
         [](Conn &c, const Request &r) {
             c.send(ldap_message(r.msgid, ber_tlv(0x73, ber_str("ldap://elsewhere/"))));
             c.send(ldap_message(r.msgid, ldap_entry_op("cn=a", {{"cn", {"a"}}})));
             c.send(search_done(r.msgid, 0, ""));
         },
         0, ENOENT},
        {"a page ending with a referral is the end",
         [](Conn &c, const Request &r) {
             c.send(ldap_message(r.msgid, ldap_entry_op("cn=a", {{"cn", {"a"}}})));
             c.send(search_done(r.msgid, LDAP_REFERRAL, ""));
         },
         0, ENOENT},
        {"no such object: no session",
         [](Conn &c, const Request &r) {
             c.send(search_done(r.msgid, LDAP_NO_SUCH_OBJECT, "", "0000208D: no object"));
         },
         ENOENT, 0},
        {"a result without paged-results control ends the search",
         [](Conn &c, const Request &r) {
             c.send(ldap_message(r.msgid, ldap_entry_op("cn=a", {{"cn", {"a"}}})));
             c.send(ldap_message(r.msgid, ldap_result_op(0x65, 0)));
         },
         0, ENOENT},
        {"insufficient access is reported",
         [](Conn &c, const Request &r) {
             c.send(search_done(r.msgid, LDAP_INSUFFICIENT_ACCESS, ""));
         },
         -1, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptServer srv([&](Conn &c) {
            Request r = c.read_request();
            k.answer(c, r);
            c.wait_closed(5000);
        });
        open(srv.port());
        int rc = keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_);
        EXPECT_EQ(rc, k.first);
        EXPECT_EQ(attrs_ != nullptr, rc == 0);
        if (rc == 0) {
            EXPECT_EQ(keb_attrs_find_continue(ctx_, attrs_), k.second);
        }
        if (attrs_) keb_attrs_free(attrs_);
        attrs_ = nullptr;
        libkeb_free(ctx_, 0);
        ctx_ = nullptr;
    }
}

// A session freed before its search ended tells the server so (the LDAP
// client then drops what still arrives for it).
TEST_F(SessionTest, FreedEarlyAbandonsItsSearch) {
    Directory dir(3);
    dir.page = 3;
    ScriptServer srv([&](Conn &c) { dir.serve(c); });
    open(srv.port());
    ASSERT_EQ(keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_), 0);
    int first_id = attrs_->request.msgid;
    keb_attrs_free(attrs_);
    attrs_ = nullptr;
    libkeb_free(ctx_, 0);  // closes the connection: the script ends
    ctx_ = nullptr;
    srv.join();
    std::lock_guard<std::mutex> g(dir.mu);
    ASSERT_GE(dir.requests.size(), 2u);
    EXPECT_EQ(dir.requests[1].op, 0x50);
    int32_t named = 0;
    for (uint8_t b : dir.requests[1].op_content) named = named << 8 | b;
    EXPECT_EQ(named, first_id);
}

TEST_F(SessionTest, AStalledServerTimesOutAndLosesItsConnection) {
    bool closed = false;
    ScriptServer srv([&](Conn &c) {
        Request r = c.read_request();
        c.send(ldap_message(r.msgid, ldap_entry_op("cn=a", {{"cn", {"a"}}})));
        closed = c.wait_closed(5000);  // and nothing more
    });
    open(srv.port());
    struct timeval tv = {0, 300000};
    ASSERT_EQ(keb_attrs_blocking_timeout(ctx_, &tv), 0);
    ASSERT_EQ(keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_), 0);
    EXPECT_EQ(keb_attrs_find_continue(ctx_, attrs_), ETIMEDOUT);
    EXPECT_EQ(keb_attrs_find_continue(ctx_, attrs_), ENOENT);  // the search has ended
    srv.join();
    EXPECT_TRUE(closed);
}

// A page holds at most the entries asked for (1000): a server that sends
// more (one that never stops kept a search running for ever) ends the
// search with an error after the entries a page may hold.
TEST_F(SessionTest, PageLargerThanAskedEndsTheSearch) {
    struct Case {
        int entries;
        size_t page;
        size_t got;
        int last;
    } cases[] = {
        {1001, 1000, 1001, ENOENT},  // two pages: the first full
        {1001, 1001, 1000, EIO},     // one page with one entry too many
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        Directory dir(c.entries);
        dir.page = c.page;
        ScriptServer srv([&](Conn &conn) { dir.serve(conn); });
        open(srv.port());
        int last = 0;
        auto got = read_all(keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_), last);
        EXPECT_EQ(got.size(), c.got);
        EXPECT_EQ(last, c.last);
        if (c.last == EIO) {
            EXPECT_EQ(keb_attrs_find_continue(ctx_, attrs_), ENOENT);  // it has ended
        }
        finish();
    }
}

// A zero time-out looks at what has arrived: a server that has not answered
// yet gives ETIMEDOUT, not a refused argument.
TEST_F(SessionTest, ZeroTimeOutDoesNotWait) {
    // A listener that never answers (the kernel completes the connection).
    keb::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    open(ntohs(a.sin_port));
    struct timeval tv = {0, 0};
    ASSERT_EQ(keb_attrs_blocking_timeout(ctx_, &tv), 0);
    EXPECT_EQ(keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_), ETIMEDOUT);
    finish();
}

// A server that answers every page with an empty page and a cookie keeps a
// search going without an entry: one call still ends at the session's
// time-out instead of running as long as the server goes on.
TEST_F(SessionTest, EndlessEmptyPagesTimeOut) {
    std::atomic<int> pages{0};
    ScriptServer srv([&](Conn &c) {
        Request r;
        while (c.try_read_request(r)) {
            if (r.op != 0x63) continue;
            if (++pages > 400) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            c.send(search_done(r.msgid, 0, "same"));
        }
    });
    open(srv.port());
    struct timeval tv = {0, 500000};
    ASSERT_EQ(keb_attrs_blocking_timeout(ctx_, &tv), 0);
    EXPECT_EQ(keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_), ETIMEDOUT);
    EXPECT_LT(pages.load(), 100);
    finish();
}

// A connection lost in the middle of a search is bound again and the search
// restarts from its first page; three lost connections in a row end it.
TEST_F(SessionTest, LostConnectionsRestartTheSearch) {
    Directory dir(3);
    int conn = 0;
    ScriptServer srv([&](Conn &c) { dir.serve(c, ++conn == 1 ? 1 : -1); }, 2);
    open(srv.port());
    int last = 0;
    auto got = read_all(keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_), last);
    EXPECT_EQ(got, (std::vector<std::string>{"e1", "e1", "e2", "e3"}));
    EXPECT_EQ(last, ENOENT);
    keb_attrs_free(attrs_);
    attrs_ = nullptr;
    libkeb_free(ctx_, 0);
    ctx_ = nullptr;

    ScriptServer dropper(
        [&](Conn &c) {
            Request r;
            c.try_read_request(r);
            c.close();
        },
        3);
    open(dropper.port());
    EXPECT_EQ(keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_), EPIPE);
    EXPECT_EQ(attrs_, nullptr);
    dropper.join();
    EXPECT_EQ(dropper.accepted(), 3);
}

TEST_F(SessionTest, NonBlockingThroughTheDescriptors) {
    Directory dir(3);
    ScriptServer srv([&](Conn &c) {
        c.pause(100);  // the first answer comes after keb_attrs_find returned
        dir.serve(c);
    });
    open(srv.port());
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_NONBLOCKING, "1"), 0);
    int rc = keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_);
    ASSERT_EQ(rc, EWOULDBLOCK);
    ASSERT_NE(attrs_, nullptr);
    std::vector<std::string> got;
    for (int spins = 0; spins < 1000 && rc != ENOENT; ++spins) {
        if (rc == EWOULDBLOCK) {
            int r = -1, w = -1;
            ASSERT_EQ(keb_attrs_nonblocking_get_fds(ctx_, &r, &w), 0);
            ASSERT_TRUE(r >= 0 || w >= 0);
            struct pollfd p = {r >= 0 ? r : w, short(r >= 0 ? POLLIN : POLLOUT), 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
        } else {
            ASSERT_EQ(rc, 0);
            got.push_back(cn());
        }
        rc = keb_attrs_find_continue(ctx_, attrs_);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"e1", "e2", "e3"}));
    EXPECT_EQ(rc, ENOENT);
    int r, w;
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_NONBLOCKING, "0"), 0);
    EXPECT_EQ(keb_attrs_nonblocking_get_fds(ctx_, &r, &w), EINVAL);
    EXPECT_EQ(r, -1);
    finish();
}

TEST_F(SessionTest, ValuesOfTheCurrentEntry) {
    ScriptServer srv([&](Conn &c) {
        Request r = c.read_request();
        c.send(ldap_message(r.msgid,
                            ldap_entry_op("cn=v", {{"cn", {"v"}},
                                                   {"photo", {std::string("a\0b", 3), "", "xyz"}},
                                                   {"uidNumber", {"10001", "-5"}},
                                                   {"uSNChanged", {"9999999999"}},
                                                   {"bad", {"12a"}},
                                                   {"empty", {}},
                                                   {"member;range=0-1", {"m0", "m1"}}})));
        c.send(search_done(r.msgid, 0, ""));
        c.wait_closed(5000);
    });
    open(srv.port());
    ASSERT_EQ(keb_attrs_find(ctx_, nullptr, "(cn=v)", &attrs_), 0);

    keb_bval *bin = nullptr;
    int n = -1;
    ASSERT_EQ(keb_vals_get_binary(attrs_, "PHOTO", &bin, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string(bin[0].data, bin[0].length), std::string("a\0b", 3));
    EXPECT_EQ(bin[1].length, 0u);
    EXPECT_EQ(std::string(bin[2].data, bin[2].length), "xyz");
    EXPECT_EQ(keb_vals_free_binary(bin, n), 0);

    int *ints = nullptr;
    ASSERT_EQ(keb_vals_get_integer(attrs_, "uidNumber", &ints, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ints[0], 10001);
    EXPECT_EQ(ints[1], -5);
    keb_vals_free_integer(ints, n);
    // A value beyond int, or not a number, is refused rather than cut.
    for (const char *attr : {"uSNChanged", "bad"}) {
        SCOPED_TRACE(attr);
        EXPECT_EQ(keb_vals_get_integer(attrs_, attr, &ints, &n), ERANGE);
        EXPECT_EQ(ints, nullptr);
        EXPECT_EQ(n, 0);
    }

    char **s = nullptr;
    EXPECT_EQ(keb_vals_get_string(attrs_, "empty", &s, &n), 0);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(keb_vals_get_string(attrs_, "missing", &s, &n), ENOENT);
    EXPECT_EQ(keb_vals_get_binary(attrs_, "missing", &bin, &n), ENOENT);
    ASSERT_EQ(keb_vals_get_string(attrs_, "member", &s, &n), EAGAIN);  // one range of more
    EXPECT_EQ(n, 2);
    keb_vals_free_string(s, n);

    EXPECT_EQ(keb_vals_get_string(attrs_, "cn", nullptr, &n), EINVAL);
    keb_attrs_t *fresh = nullptr;
    ASSERT_EQ(keb_attrs_alloc(&fresh), 0);
    EXPECT_EQ(keb_vals_get_string(fresh, "cn", &s, &n), EINVAL);  // no entry
    keb_attrs_free(fresh);
    EXPECT_EQ(keb_vals_free_string(nullptr, 0), EINVAL);
    EXPECT_EQ(keb_vals_free_integer(ints, -1), EINVAL);
    finish();
}

// Changes queued on a session go out as one ModifyRequest on the object that
// the principal's search found, in the order they were queued.
TEST_F(SessionTest, QueuedChangesOnTheWire) {
    // Each anonymous request takes a connection of its own.
    Request search, modify;
    ScriptServer srv(
        [&](Conn &c) {
            Request r;
            while (c.try_read_request(r)) {
                if (r.op == 0x63) {
                    search = r;
                    c.send(ldap_message(r.msgid, ldap_entry_op("CN=a,DC=keb,DC=test",
                                                               {{"distinguishedName",
                                                                 {"CN=a\\, b,DC=keb,DC=test"}}})));
                    c.send(search_done(r.msgid, 0, ""));
                } else if (r.op == 0x66) {
                    modify = r;
                    c.send(ldap_message(r.msgid, ldap_result_op(0x67, 0)));
                }
            }
        },
        2);
    open(srv.port());
    ASSERT_EQ(keb_attrs_alloc(&attrs_), 0);
    std::vector<std::string> names, values;
    for (int i = 0; i < 20; ++i) {
        names.push_back("attr" + std::to_string(i));
        values.push_back("value" + std::to_string(i));
    }
    std::vector<char *> one(20);
    for (int i = 0; i < 20; ++i) {
        one[i] = values[i].data();
        ASSERT_EQ(keb_vals_set_string(attrs_, names[i].c_str(), &one[i], 1), 0);
    }
    ASSERT_EQ(keb_vals_set_string(attrs_, "description", nullptr, 0), 0);
    int nums[] = {-7, 2147483647};
    ASSERT_EQ(keb_vals_set_integer(attrs_, "uidNumber", nums, 2), 0);
    keb_bval b = {3, const_cast<char *>("a\0b")};
    keb_bval *bins[] = {&b};
    ASSERT_EQ(keb_vals_set_binary(attrs_, "photo", bins, 1), 0);
    ASSERT_EQ(keb_attrs_set(ctx_, "a)(x=*@keb.test", attrs_), 0);
    finish();
    srv.join();

    // The principal's value is escaped in the filter.
    EXPECT_NE(text_of(search.bytes).find("a\x29\x28x=*@keb.test"), std::string::npos)
        << "the decoded assertion value goes out as the principal, not as a filter";
    EXPECT_NE(text_of(search.bytes).find("userPrincipalName"), std::string::npos);
    // DN, then 23 changes.
    auto top = ber_split(modify.op_content);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(text_of(top[0].content), "CN=a\\, b,DC=keb,DC=test");
    auto changes = ber_split(top[1].content);
    ASSERT_EQ(changes.size(), 23u);
    auto change = [&](size_t i, int &op, std::string &type, std::vector<std::string> &vals) {
        auto parts = ber_split(changes[i].content);
        op = parts[0].content[0];
        auto av = ber_split(parts[1].content);
        type = text_of(av[0].content);
        vals.clear();
        for (auto &v : ber_split(av[1].content)) vals.push_back(text_of(v.content));
    };
    int op;
    std::string type;
    std::vector<std::string> vals;
    for (size_t i = 0; i < 20; ++i) {
        change(i, op, type, vals);
        EXPECT_EQ(op, LDAP_MOD_REPLACE);
        EXPECT_EQ(type, names[i]);
        EXPECT_EQ(vals, std::vector<std::string>{values[i]});
    }
    change(20, op, type, vals);
    EXPECT_EQ(op, LDAP_MOD_DELETE);
    EXPECT_TRUE(vals.empty());
    change(21, op, type, vals);
    EXPECT_EQ(vals, (std::vector<std::string>{"-7", "2147483647"}));
    change(22, op, type, vals);
    EXPECT_EQ(vals, std::vector<std::string>{std::string("a\0b", 3)});
}

TEST(PrincipalFilter, ValuesAreEscaped) {
    struct Case {
        const char *principal, *filter;
    } cases[] = {
        {"alice@keb.test", "(userPrincipalName=alice@keb.test)"},
        {"*@keb.test", "(userPrincipalName=\\2a@keb.test)"},
        {"a)(x=*@keb.test", "(userPrincipalName=a\\29\\28x=\\2a@keb.test)"},
        {"back\\slash@keb.test", "(userPrincipalName=back\\5cslash@keb.test)"},
        {"host/web1.keb.test@KEB.TEST", "(servicePrincipalName=host/web1.keb.test@KEB.TEST)"},
        {"imap/mail.keb.test@KEB.TEST", "(servicePrincipalName=imap/mail.keb.test@KEB.TEST)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keb::principal_filter(c.principal), c.filter) << c.principal;
}

TEST(Sessions, HandleChecks) {
    keb_attrs_t *a = nullptr;
    EXPECT_EQ(keb_attrs_free(nullptr), EINVAL);
    EXPECT_EQ(keb_attrs_find(nullptr, nullptr, "(cn=*)", &a), EINVAL);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(keb_attrs_alloc(nullptr), EINVAL);
    ASSERT_EQ(keb_attrs_alloc(&a), 0);
    EXPECT_EQ(keb_vals_set_string(a, nullptr, nullptr, 0), EINVAL);
    EXPECT_EQ(keb_attrs_set(nullptr, "x@y", a), EINVAL);
    EXPECT_EQ(keb_attrs_find_continue(nullptr, a), EINVAL);
    EXPECT_EQ(keb_attrs_free(a), 0);
    struct timeval bad = {-1, 0};
    keb_ctx_t *ctx = nullptr;
    ASSERT_EQ(libkeb_alloc(&ctx, nullptr, 0, 0), 0);
    EXPECT_EQ(keb_attrs_blocking_timeout(ctx, &bad), EINVAL);
    EXPECT_EQ(keb_attrs_find(ctx, nullptr, nullptr, &a), EINVAL);
    libkeb_free(ctx, 0);
}

// Every time-out that is not negative is taken, as the header promises;
// microseconds of a second or more are carried into the seconds.
TEST(Sessions, BlockingTimeoutTakesEveryNonNegativeValue) {
    struct Case {
        struct timeval given;
        int rc;
        struct timeval kept;
    } cases[] = {
        {{0, 0}, 0, {0, 0}},       {{0, 999999}, 0, {0, 999999}},
        {{0, 1000000}, 0, {1, 0}}, {{1, 2500000}, 0, {3, 500000}},
        {{5, 0}, 0, {5, 0}},       {{0, -1}, EINVAL, {0, 0}},
        {{-1, 0}, EINVAL, {0, 0}},
    };
    for (const auto &c : cases) {
        keb_ctx_t *ctx = nullptr;
        ASSERT_EQ(libkeb_alloc(&ctx, nullptr, 0, 0), 0);
        EXPECT_EQ(keb_attrs_blocking_timeout(ctx, &c.given), c.rc)
            << c.given.tv_sec << "." << c.given.tv_usec;
        if (c.rc == 0) {
            EXPECT_EQ(ctx->timeout.tv_sec, c.kept.tv_sec)
                << c.given.tv_sec << "." << c.given.tv_usec;
            EXPECT_EQ(ctx->timeout.tv_usec, c.kept.tv_usec)
                << c.given.tv_sec << "." << c.given.tv_usec;
            EXPECT_EQ(ctx->timeout_ptr, &ctx->timeout);
        } else {
            EXPECT_EQ(ctx->timeout_ptr, nullptr);
        }
        libkeb_free(ctx, 0);
    }
}

// A session freed after its context (whose list closed the connection) has
// no connection left to abandon on, and frees cleanly.
TEST_F(SessionTest, SessionOutlivesItsContext) {
    Directory dir(3);
    dir.page = 3;
    ScriptServer srv([&](Conn &c) { dir.serve(c); });
    open(srv.port());
    ASSERT_EQ(keb_attrs_find(ctx_, nullptr, "(cn=*)", &attrs_), 0);
    libkeb_free(ctx_, 0);
    ctx_ = nullptr;
    char **v = nullptr;
    int n = 0;
    EXPECT_EQ(keb_vals_get_string(attrs_, "cn", &v, &n), 0);  // the entry is the session's
    keb_vals_free_string(v, n);
    EXPECT_EQ(keb_attrs_free(attrs_), 0);
    attrs_ = nullptr;
    srv.join();
    for (auto op : dir.ops()) EXPECT_NE(op, 0x50);
}

namespace {

// One entry with the given attributes, then the search's end, for each
// search on the connection.
void serve_entry(Conn &c, const Attrs &attrs) {
    Request r;
    while (c.try_read_request(r)) {
        if (r.op != 0x63) continue;
        c.send(ldap_message(r.msgid, ldap_entry_op("CN=g,DC=keb,DC=test", attrs)));
        c.send(search_done(r.msgid, 0, ""));
    }
}

}  // namespace

TEST_F(SessionTest, RangedValuesNameTheirPart) {
    ScriptServer srv([&](Conn &c) {
        serve_entry(c, {{"member;range=1000-1999", {"a", "b"}},
                        {"tail;range=500-*", {"c"}},
                        {"whole", {"d", "e"}},
                        {"odd;range=7-x", {"f"}},
                        {"back;range=9-3", {"g"}}});
    });
    open(srv.port());
    ASSERT_EQ(keb_attrs_find(ctx_, nullptr, "(cn=g)", &attrs_), 0);
    struct Case {
        const char *attr;
        int rc;
        int count;
        long long low, high;
    } cases[] = {
        {"member", 0, 2, 1000, 1999}, {"tail", 0, 1, 500, -1},   {"whole", 0, 2, 0, -1},
        {"absent", ENOENT, 0, 0, -1}, {"odd", EINVAL, 0, 0, -1}, {"back", EINVAL, 0, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.attr);
        char **v = nullptr;
        int n = -1;
        long long low = 99, high = 99;
        EXPECT_EQ(keb_vals_get_string_range(attrs_, c.attr, &v, &n, &low, &high), c.rc);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
        if (c.rc != 0) {
            EXPECT_EQ(v, nullptr);
        }
        keb_vals_free_string(v, n);
    }
    {
        // Without either out-slot nothing is handed out (nor kept).
        char **v = nullptr;
        int n = -1;
        long long low = 99, high = 99;
        EXPECT_EQ(keb_vals_get_string_range(attrs_, "member", nullptr, &n, &low, &high), EINVAL);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(keb_vals_get_string_range(attrs_, "member", &v, nullptr, &low, &high), EINVAL);
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, -1);
    }
    char *server = nullptr;
    ASSERT_EQ(libkeb_attrs_server(ctx_, attrs_, &server), 0);
    EXPECT_EQ(std::string(server), "127.0.0.1:" + std::to_string(srv.port()));
    free(server);
    EXPECT_EQ(libkeb_attrs_server(ctx_, attrs_, nullptr), EINVAL);
    finish();
    srv.join();
}

// ------------------------------------------------------------ writing changes
//
// A modify session searches for the principal's object on one connection and
// sends its ModifyRequest on the next (each anonymous request takes a
// connection of its own); the single requests of the account operations
// take one connection each. The scripted directory runs one connection after
// the other, so each script knows which request it serves by its count.

namespace {

const char kObjectDn[] = "CN=a,DC=keb,DC=test";

// Answers every search on c with the principal's object until the client
// sends something else (handed back in *other) or closes (false).
bool answer_searches(Conn &c, Request *other) {
    Request r;
    while (c.try_read_request(r)) {
        if (r.op != 0x63) {
            *other = r;
            return true;
        }
        c.send(
            ldap_message(r.msgid, ldap_entry_op(kObjectDn, {{"distinguishedName", {kObjectDn}}})));
        c.send(search_done(r.msgid, 0, ""));
    }
    return false;
}

// Waits until flag is set, or ms pass: a peer that reads nothing meanwhile.
// Returns the flag.
bool idle_until(const std::atomic<bool> &flag, int ms) {
    for (int waited = 0; !flag && waited < ms; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag;
}

// Polls the context's descriptors and continues with step until it is done
// with something other than EWOULDBLOCK; *waits counts the polls.
int settle(keb_ctx_t *ctx, int rc, const std::function<int()> &step, int *waits) {
    for (int spins = 0; rc == EWOULDBLOCK && spins < 100000; ++spins) {
        int r = -1, w = -1;
        EXPECT_EQ(keb_attrs_nonblocking_get_fds(ctx, &r, &w), 0);
        std::vector<struct pollfd> fds;
        if (r >= 0) fds.push_back({r, POLLIN, 0});
        if (w >= 0) fds.push_back({w, POLLOUT, 0});
        EXPECT_FALSE(fds.empty());
        if (fds.empty()) return rc;
        EXPECT_GT(poll(fds.data(), fds.size(), 5000), 0);
        ++*waits;
        rc = step();
    }
    return rc;
}

// A value larger than what the loopback socket buffers of both ends hold
// together: its request cannot go out in one push.
std::string large_value() { return std::string(16 << 20, 'x'); }

class ModifySessionTest : public SessionTest {
protected:
    // Queues one change of description to value (the session points at the
    // text until it has sent it).
    void queue(const std::string &value) {
        ASSERT_EQ(keb_attrs_alloc(&attrs_), 0);
        value_ = value;
        char *one[] = {value_.data()};
        ASSERT_EQ(keb_vals_set_string(attrs_, "description", one, 1), 0);
    }
    std::string value_;
};

}  // namespace

// The ModifyRequest's connection breaks: the change is sent again on a new
// one, twice; a third broken connection ends it with the loss's code.
TEST_F(ModifySessionTest, LostConnectionsAreBoundAgain) {
    struct Case {
        int drops;  // modify connections closed after reading the request
        int rc;
        int modifies;  // ModifyRequests the directory read
    } cases[] = {{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, EPIPE, 3}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.drops);
        std::atomic<int> modifies{0};
        ScriptServer srv(
            [&](Conn &c) {
                Request r;
                if (!answer_searches(c, &r) || r.op != 0x66) return;
                if (++modifies <= k.drops) {
                    c.close();
                    return;
                }
                c.send(ldap_message(r.msgid, ldap_result_op(0x67, 0)));
                c.wait_closed(5000);
            },
            1 + 3);
        open(srv.port());
        queue("changed");
        EXPECT_EQ(keb_attrs_set(ctx_, "a@keb.test", attrs_), k.rc);
        finish();
        srv.stop_accepting();
        srv.join();
        EXPECT_EQ(modifies.load(), k.modifies);
        EXPECT_EQ(srv.accepted(), 1 + k.modifies);
    }
}

// A directory that does not answer the ModifyRequest, or stops reading it,
// ends the change at the session's time-out, and the connection goes with
// it, so that a late answer is never read as another request's.
TEST_F(ModifySessionTest, AStalledDirectoryTimesOut) {
    struct Case {
        const char *name;
        bool reads;  // the request is read (and never answered)
        size_t size;
    } cases[] = {
        {"no answer", true, 7},
        {"the request is never read", false, large_value().size()},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> returned{false};
        std::atomic<bool> closed{false};
        int conn = 0;
        ScriptServer *self = nullptr;
        ScriptServer srv(
            [&](Conn &c) {
                Request r;
                if (++conn == 1) {
                    answer_searches(c, &r);
                    return;
                }
                if (k.reads) {
                    EXPECT_EQ(c.read_request().op, 0x66);
                    closed = c.wait_closed(5000);
                } else {
                    // A client still pushing after a few seconds would wait for
                    // as long as the directory does (and is refused a new
                    // connection rather than left waiting on one).
                    closed = idle_until(returned, 3000) && c.wait_closed(5000);
                    if (!closed) self->stop_accepting();
                }
            },
            2);
        self = &srv;
        open(srv.port());
        struct timeval tv = {0, 300000};
        ASSERT_EQ(keb_attrs_blocking_timeout(ctx_, &tv), 0);
        queue(std::string(k.size, 'v'));
        EXPECT_EQ(keb_attrs_set(ctx_, "a@keb.test", attrs_), ETIMEDOUT);
        returned = true;
        EXPECT_EQ(keb_attrs_set_continue(ctx_, attrs_), EINVAL);  // the change has ended
        srv.join();
        EXPECT_TRUE(closed);  // within the time-out, by the client
        finish();
    }
}

// On a non-blocking context every wait, in the search for the object and in
// the change alike, answers EWOULDBLOCK; the change goes out whole however
// many pushes it takes.
TEST_F(ModifySessionTest, NonBlockingThroughTheDescriptors) {
    struct Case {
        const char *name;
        size_t size;
    } cases[] = {
        {"a small change", 7},
        {"a change larger than the socket buffers", large_value().size()},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Request modify;
        int conn = 0;
        ScriptServer srv(
            [&](Conn &c) {
                c.pause(100);  // each answer comes after the call returned
                Request r;
                if (++conn == 1) {
                    answer_searches(c, &r);
                    return;
                }
                modify = c.read_request();
                c.pause(100);
                c.send(ldap_message(modify.msgid, ldap_result_op(0x67, 0)));
                c.wait_closed(5000);
            },
            2);
        open(srv.port());
        ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_NONBLOCKING, "1"), 0);
        queue(std::string(k.size, 'v'));
        int rc = keb_attrs_set(ctx_, "a@keb.test", attrs_);
        EXPECT_EQ(rc, EWOULDBLOCK);
        int waits = 0, change_waits = 0;
        rc = settle(
            ctx_, rc,
            [&] {
                if (attrs_->modify_state == kModifyWrite) ++change_waits;
                return keb_attrs_set_continue(ctx_, attrs_);
            },
            &waits);
        EXPECT_EQ(rc, 0);
        EXPECT_GT(change_waits, 0);
        EXPECT_GT(waits, change_waits);
        finish();
        srv.join();
        auto top = ber_split(modify.op_content);
        ASSERT_EQ(top.size(), 2u);
        EXPECT_EQ(text_of(top[0].content), kObjectDn);
        auto change = ber_split(ber_split(top[1].content).at(0).content);
        auto values = ber_split(ber_split(change.at(1).content).at(1).content);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].content.size(), k.size);
    }
}

namespace {

// The single requests of the account operations on the scripted directory.
class SingleRequestTest : public SessionTest {
protected:
    enum class Op { kAdd, kModify, kDelete };
    // Runs op on kObjectDn with one change of description to value; *code
    // receives the LDAP code (not for delete).
    int run(Op op, const std::string &value, int *code) {
        keb::ModList mods;
        mods.add(op == Op::kAdd ? LDAP_MOD_ADD : LDAP_MOD_REPLACE, "description", {value});
        *code = -1;
        switch (op) {
        case Op::kAdd:
            return keb::add_object(ctx_, kObjectDn, mods, code);
        case Op::kModify:
            return keb::modify_object(ctx_, kObjectDn, mods, code);
        case Op::kDelete:
            return libkeb_ldap_delete_object(ctx_, kObjectDn);
        }
        return -1;
    }
    static uint8_t request_tag(Op op) {
        return op == Op::kAdd ? 0x68 : op == Op::kModify ? 0x66 : 0x4A;
    }
    static uint8_t response_tag(Op op) {
        return op == Op::kAdd ? 0x69 : op == Op::kModify ? 0x67 : 0x6B;
    }
};

}  // namespace

// One connection per request: a request whose response was lost with its
// connection may have been carried out, and is not sent again.
TEST_F(SingleRequestTest, Outcomes) {
    struct Case {
        const char *name;
        Op op;
        int answer;  // the result code sent; -1: none (stall), -2: the connection closes
        int rc;
        int ldap_code;  // -1: not checked
    } cases[] = {
        {"an add done", Op::kAdd, 0, 0, 0},
        {"an add refused", Op::kAdd, LDAP_ALREADY_EXISTS, EEXIST, LDAP_ALREADY_EXISTS},
        {"a modify done", Op::kModify, 0, 0, 0},
        {"a modify refused", Op::kModify, LDAP_NO_SUCH_OBJECT, ENOENT, LDAP_NO_SUCH_OBJECT},
        {"a delete done", Op::kDelete, 0, 0, -1},
        {"no answer to an add", Op::kAdd, -1, ETIMEDOUT, LDAP_TIMEOUT},
        {"no answer to a delete", Op::kDelete, -1, ETIMEDOUT, -1},
        {"the connection breaks under a modify", Op::kModify, -2, EPIPE, -1},
        {"the connection breaks under an add", Op::kAdd, -2, EPIPE, -1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        bool closed = false;
        uint8_t op = 0;
        ScriptServer srv(
            [&](Conn &c) {
                Request r = c.read_request();
                op = r.op;
                if (k.answer == -2) return c.close();
                if (k.answer >= 0)
                    c.send(ldap_message(r.msgid, ldap_result_op(response_tag(k.op), k.answer)));
                closed = c.wait_closed(5000);
            },
            2);
        open(srv.port());
        struct timeval tv = {0, 300000};
        ASSERT_EQ(keb_attrs_blocking_timeout(ctx_, &tv), 0);
        int code = -1;
        EXPECT_EQ(run(k.op, "v", &code), k.rc);
        if (k.ldap_code != -1) {
            EXPECT_EQ(code, k.ldap_code);
        }
        if (k.answer == -1) {
            srv.stop_accepting();
            srv.join();
            EXPECT_TRUE(closed);  // the connection went with the request
        }
        finish();
        srv.stop_accepting();
        srv.join();
        EXPECT_EQ(srv.accepted(), 1);
        EXPECT_EQ(op, request_tag(k.op));
    }
}

// A request larger than the socket buffers: a non-blocking context still
// waits for it to go out and be answered; a blocking one does not wait past
// its time-out for a directory that stops reading.
TEST_F(SingleRequestTest, LargeRequests) {
    struct Case {
        const char *name;
        bool nonblocking;
        bool reads;
        int rc;
        int ldap_code;
    } cases[] = {
        {"non-blocking context, the directory reads late", true, true, 0, 0},
        {"blocking context, the directory never reads", false, false, ETIMEDOUT, LDAP_TIMEOUT},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::atomic<bool> returned{false};
        size_t got = 0;
        bool in_time = true;
        ScriptServer srv([&](Conn &c) {
            if (!k.reads) {
                // A client still pushing after a few seconds would wait for
                // as long as the directory does.
                in_time = idle_until(returned, 3000);
                return;
            }
            c.pause(200);
            Request r = c.read_request();
            got = r.bytes.size();
            c.send(ldap_message(r.msgid, ldap_result_op(0x69, 0)));
            c.wait_closed(5000);
        });
        open(srv.port());
        if (k.nonblocking) {
            ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_NONBLOCKING, "1"), 0);
        }
        struct timeval tv = {k.reads ? 5 : 0, k.reads ? 0 : 300000};
        ASSERT_EQ(keb_attrs_blocking_timeout(ctx_, &tv), 0);
        int code = -1;
        EXPECT_EQ(run(Op::kAdd, large_value(), &code), k.rc);
        EXPECT_EQ(code, k.ldap_code);
        returned = true;
        finish();
        srv.join();
        EXPECT_TRUE(in_time);
        if (k.reads) {
            EXPECT_GT(got, large_value().size());
        }
    }
}

// The library's own lookups hand out no session to continue: on a
// non-blocking context they wait for the directory as on a blocking one.
TEST_F(SessionTest, LookupsWaitOnANonBlockingContext) {
    struct Case {
        const char *name;
        std::function<int(keb_ctx_t *, std::string &)> lookup;
    } cases[] = {
        {"the DN of a NIS map",
         [](keb_ctx_t *ctx, std::string &dn) {
             char *v = nullptr;
             int rc = libkeb_dn_for_nismap(ctx, "auto.home", &v);
             if (v) dn = v;
             free(v);
             return rc;
         }},
        {"the DN a filter finds",
         [](keb_ctx_t *ctx, std::string &dn) {
             return keb::find_dn(ctx, "(sAMAccountName=a)", dn);
         }},
        {"the DN of a principal's object",
         [](keb_ctx_t *ctx, std::string &dn) { return keb::principal_dn(ctx, "a@keb.test", dn); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ScriptServer srv([&](Conn &c) {
            c.pause(100);  // nothing has arrived when the first wait would begin
            Request r;
            answer_searches(c, &r);
        });
        open(srv.port());
        ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_NONBLOCKING, "1"), 0);
        std::string dn;
        EXPECT_EQ(k.lookup(ctx_, dn), 0) << keb_error_string(ctx_);
        EXPECT_EQ(dn, kObjectDn);
        finish();
    }
}
