// Every wait of the library under a rain of signals (SignalRain: an empty
// handler without SA_RESTART, every 100 us): poll waits for a directory
// response, the LDAP and cache-request transports' reads and writes, the
// table file's lock wait and the account-file lock. Each call completes
// with its normal result, and the signals did arrive while it waited.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acctfile.h"
#include "cache_fixture.h"
#include "keb/ipc.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "keb/ldap.h"
#include "ldap_script_server.h"
#include "signal_rain.h"

using namespace keb::test;

namespace {

// The pause a peer or a lock holder makes: long enough for many signals.
constexpr int kHoldMs = 150;

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, long(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A call made under the rain; its check runs after the rain stopped. The
// call must have been interrupted (its waits took signals).
struct Interrupted {
    const char *name;
    std::function<void()> run;
};

// Runs call under the rain and checks that signals arrived meanwhile.
template <class F>
auto rained(F &&call) -> decltype(call()) {
    long before = SignalRain::handled();
    struct Check {
        long before;
        ~Check() {
            EXPECT_GT(SignalRain::handled() - before, 10) << "the call took (almost) no signals";
        }
    } check{before};
    SignalRain rain;
    return call();
}

// ---------------------------------------------------------------- LDAP

// A peer that answers a search after kHoldMs.
void ldap_result_waits() {
    ScriptServer srv([](Conn &c) {
        Request r = c.read_request();
        c.pause(kHoldMs);
        c.send(cat(
            {ldap_message(r.msgid, ldap_entry_op("CN=alice,DC=keb,DC=test", {{"cn", {"alice"}}})),
             ldap_message(r.msgid, ldap_result_op(0x65, 0))}));
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int id = 0;
    ASSERT_EQ(ldap_search_ext(ld.get(), "DC=keb,DC=test", LDAP_SCOPE_SUBTREE, "(cn=alice)", nullptr,
                              0, nullptr, nullptr, nullptr, 0, &id),
              0);
    LDAPMessage *m = nullptr;
    struct timeval tv = {5, 0};
    int tag = rained([&] { return ldap_result(ld.get(), id, 0, &tv, &m); });
    EXPECT_EQ(tag, LDAP_RES_SEARCH_ENTRY);
    EXPECT_GT(tv.tv_sec, 3) << "the budget is counted down, not restarted or lost";
    ldap_msgfree(m);
}

// A response of 256 KiB (below the handle's incoming limit) that arrives in
// pieces with pauses between them.
void ldap_read_in_pieces() {
    const std::string big(256 << 10, 'v');
    ScriptServer srv([&big](Conn &c) {
        Request r = c.read_request();
        Bytes entry =
            ldap_message(r.msgid, ldap_entry_op("CN=alice,DC=keb,DC=test", {{"jpegPhoto", {big}}}));
        c.send_pieces(entry, {5, 100, 4096, 100000, 200000}, kHoldMs / 5);
        c.send(ldap_message(r.msgid, ldap_result_op(0x65, 0)));
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    int id = 0;
    ASSERT_EQ(ldap_search_ext(ld.get(), "DC=keb,DC=test", LDAP_SCOPE_BASE, nullptr, nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &id),
              0);
    LDAPMessage *m = nullptr;
    struct timeval tv = {10, 0};
    ASSERT_EQ(rained([&] { return ldap_result(ld.get(), id, 0, &tv, &m); }), LDAP_RES_SEARCH_ENTRY);
    struct berval **v = ldap_get_values_len(ld.get(), m, "jpegPhoto");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0]->bv_len, big.size());
    ldap_value_free_len(v);
    ldap_msgfree(m);
}

// A request of 4 MiB to a peer that starts reading only after kHoldMs: the
// send waits for room in the socket.
void ldap_write_waits() {
    const std::string big(4 << 20, 'w');
    size_t received = 0;
    ScriptServer srv([&](Conn &c) {
        c.pause(kHoldMs);
        Request r = c.read_request();
        received = r.bytes.size();
        c.send(ldap_message(r.msgid, ldap_result_op(0x69, 0)));
        c.wait_closed(5000);
    });
    UniqueLdap ld(loopback_handle(srv));
    // A small send buffer makes the request wait however the host is tuned.
    int small = 4096;
    const char *vals[] = {big.c_str(), nullptr};
    LDAPMod mod = {LDAP_MOD_ADD, const_cast<char *>("description"), {}};
    mod.mod_values = const_cast<char **>(vals);
    LDAPMod *mods[] = {&mod, nullptr};
    ASSERT_EQ(libldap_connect(ld.get()), 0);
    setsockopt(ld->ld_sock.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int id = 0;
    EXPECT_EQ(rained([&] {
                  return ldap_add_ext(ld.get(), "CN=x,DC=keb,DC=test", mods, nullptr, nullptr, &id);
              }),
              0);
    LDAPMessage *m = nullptr;
    struct timeval tv = {10, 0};
    EXPECT_EQ(ldap_result(ld.get(), id, 0, &tv, &m), LDAP_RES_ADD);
    ldap_msgfree(m);
    ld.reset();
    srv.join();
    EXPECT_GT(received, big.size());
}

// --------------------------------------------------- cache requests (IPC)

// Two connected endpoints, as kebcd and a client have them.
struct IpcPair {
    IpcPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        for (int i = 0; i < 2; ++i) {
            ipc_socket(&end[i]);
            end[i].fd = sv[i];
            fcntl(sv[i], F_SETFL, fcntl(sv[i], F_GETFL) | O_NONBLOCK);
        }
    }
    ~IpcPair() {
        ipc_close(&end[0]);
        ipc_close(&end[1]);
    }
    ipc_t end[2];
};

void ipc_recv_waits() {
    IpcPair pair;
    ipc_buffer_t out{};
    ASSERT_EQ(libkebcache_ipc_build_passwd_name_rqst("alice@keb.test", 1, &out), 0);
    std::thread peer([&] {
        // The header in two parts, the body later.
        sleep_ms(kHoldMs / 3);
        ASSERT_EQ(write(pair.end[1].fd, out.data, 6), 6);
        sleep_ms(kHoldMs / 3);
        ASSERT_EQ(write(pair.end[1].fd, out.data + 6, 10), 10);
        sleep_ms(kHoldMs / 3);
        ssize_t rest = ssize_t(out.length) - 16;
        ASSERT_EQ(write(pair.end[1].fd, out.data + 16, size_t(rest)), rest);
    });
    ipc_buffer_t in{};
    int rc = rained([&] { return ipc_recv(&pair.end[0], &in, 0, 5); });
    peer.join();
    ASSERT_EQ(rc, 0);
    const char *upn = nullptr;
    uint32_t type = 0;
    ASSERT_EQ(libkebcache_ipc_parse_rqst(&in, &type, nullptr, &upn, nullptr), 0);
    EXPECT_EQ(type, KEBCACHE_IPC_PASSWD_NAM_RQST);
    EXPECT_STREQ(upn, "alice@keb.test");
    ipc_buffer_free(&in);
    ipc_buffer_free(&out);
}

void ipc_send_waits() {
    IpcPair pair;
    int small = 4096;
    setsockopt(pair.end[0].fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The largest request there is: a name that fills the message.
    std::string name(KEBCACHE_IPC_MAX_SIZE - 21 - 20, 'n');
    name += "@keb.test";
    ipc_buffer_t out{};
    ASSERT_EQ(libkebcache_ipc_build_passwd_name_rqst(name.c_str(), 1, &out), 0);
    std::vector<unsigned char> got;
    std::thread peer([&] {
        sleep_ms(kHoldMs);
        unsigned char chunk[1024];
        while (got.size() < out.length) {
            ssize_t n = read(pair.end[1].fd, chunk, sizeof chunk);
            if (n > 0)
                got.insert(got.end(), chunk, chunk + n);
            else if (n == 0 || errno != EAGAIN)
                break;
            else
                sleep_ms(1);
        }
    });
    int rc = rained([&] { return ipc_send(&pair.end[0], &out, 0, 5); });
    // The peer reads until the end of the stream, also after a failed send.
    shutdown(pair.end[0].fd, SHUT_WR);
    peer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, std::vector<unsigned char>(out.data, out.data + out.length));
    ipc_buffer_free(&out);
}

// --------------------------------------------------------------- locks

// A child process that holds a classic record lock (as another program's
// lckpwdf or an older kebcd would) on path for kHoldMs. Returns once the
// lock is held.
class LockHolder {
public:
    explicit LockHolder(const std::string &path, short type = F_WRLCK) {
        int ready[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: the parent has threads.
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            struct flock fl;
            memset(&fl, 0, sizeof fl);
            fl.l_type = type;
            fl.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
            char c = 'x';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            struct timespec ts = {0, long(kHoldMs) * 1000000};
            nanosleep(&ts, nullptr);
            _exit(0);
        }
        close(ready[1]);
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1) << "the child could not lock " << path;
        close(ready[0]);
    }
    ~LockHolder() {
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

private:
    pid_t pid_ = -1;
};

// The cache fixture with account files of its own, for one case.
class Cache : public CacheTest {
public:
    Cache() {
        SetUp();
        dir_.write("shadow", "root:*:19000:0:99999:7:::\n");
        auto &p = keb::acct::paths();
        p.shadow = dir_ / "shadow";
        p.group = dir_ / "group";
        p.lock = dir_ / ".pwd.lock";
        EXPECT_EQ(add_user(alice()), 0);
    }
    ~Cache() override {
        keb::acct::paths() = keb::acct::Paths{};
        TearDown();
    }
    void TestBody() override {}
    kebcache_t *cache() { return cache_; }
    const std::string &socket_path() const { return socket_; }
    std::string table(const char *file) const { return cachedir_ + "/" + file; }
    std::string passwd() const { return dir_.read("passwd"); }
};

void table_read_lock_waits() {
    Cache c;
    kebcache_userinfo ui{};
    int rc;
    {
        LockHolder writer(c.table(KEBDB_USERS_FILE));
        rc = rained([&] {
            return kebcache_user_get_by_upn(c.cache(), "alice@keb.test", KEBCACHE_FLAG_CACHE_ONLY,
                                            &ui, nullptr);
        });
    }
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(ui.pw_name, "alice");
    kebcache_userinfo_free(&ui);
}

void table_write_lock_waits() {
    Cache c;
    int rc;
    {
        LockHolder reader(c.table(KEBDB_USERS_FILE), F_RDLCK);
        CachedUser carol{"carol@keb.test", "carol",   "10002",    "10000", "",
                         "/home/carol",    "/bin/sh", "CN=carol", "5"};
        rc = rained([&] { return add_cached_user(c.cache(), carol); });
    }
    EXPECT_EQ(rc, 0);
    kebcache_userinfo ui{};
    EXPECT_EQ(kebcache_user_get_by_upn(c.cache(), "carol@keb.test", KEBCACHE_FLAG_CACHE_ONLY, &ui,
                                       nullptr),
              0);
    kebcache_userinfo_free(&ui);
}

void account_lock_waits() {
    Cache c;
    int rc;
    {
        LockHolder other(keb::acct::paths().lock);
        rc = rained([&] { return libkebcache_merge_users(c.cache()); });
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(c.passwd(),
              "root:x:0:0:root:/root:/bin/bash\n"
              "alice:KEB:10001:10000:Alice Liddell:/home/alice:/bin/bash\n");
}

// A kebcd on the cache's test socket that answers a request after kHoldMs:
// the lookup's request waits for the reply.
void lookup_waits_for_kebcd() {
    Cache c;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    ASSERT_LT(c.socket_path().size(), sizeof a.sun_path);
    memcpy(a.sun_path, c.socket_path().c_str(), c.socket_path().size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    size_t asked = 0;
    std::thread kebcd([&] {
        // A client that never comes ends the case instead of hanging it.
        struct pollfd pfd = {listener, POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1) return;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        unsigned char request[256];
        ssize_t n = read(fd, request, sizeof request);
        asked = n > 0 ? size_t(n) : 0;
        sleep_ms(kHoldMs);
        ipc_buffer_t reply{};
        if (libkebcache_ipc_build_rply(&reply, 0) == 0) {
            EXPECT_EQ(write(fd, reply.data, reply.length), ssize_t(reply.length));
        }
        ipc_buffer_free(&reply);
        close(fd);
    });
    kebcache_userinfo ui{};
    int timed_out = -1;
    int rc = rained([&] {
        return kebcache_user_get_by_upn(c.cache(), "alice@keb.test", KEBCACHE_FLAG_REFRESH, &ui,
                                        &timed_out);
    });
    kebcd.join();
    close(listener);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(timed_out, 0) << "the reply came in time";
    EXPECT_GT(asked, size_t(KEBCACHE_IPC_STRING_OFFSET));
    EXPECT_STREQ(ui.pw_name, "alice");
    kebcache_userinfo_free(&ui);
}

const Interrupted kCases[] = {
    {"ldap_result_waits_for_the_response", ldap_result_waits},
    {"ldap_result_reads_a_response_in_pieces", ldap_read_in_pieces},
    {"ldap_request_waits_for_room_to_send", ldap_write_waits},
    {"ipc_recv_waits_for_the_message", ipc_recv_waits},
    {"ipc_send_waits_for_room", ipc_send_waits},
    {"cache_lookup_waits_for_kebcd", lookup_waits_for_kebcd},
    {"table_lookup_waits_for_a_writer", table_read_lock_waits},
    {"table_store_waits_for_a_reader", table_write_lock_waits},
    {"merge_waits_for_the_account_lock", account_lock_waits},
};

void PrintTo(const Interrupted &c, std::ostream *os) { *os << c.name; }

class UnderSignals : public ::testing::TestWithParam<Interrupted> {};

TEST_P(UnderSignals, CompletesWithItsNormalResult) { GetParam().run(); }

INSTANTIATE_TEST_SUITE_P(Waits, UnderSignals, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
