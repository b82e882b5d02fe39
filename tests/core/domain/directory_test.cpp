// Directory sessions, the server list and discovery against the test
// domain's DC: paged and base searches, non-blocking use, value round trips
// checked with ldapsearch, hostile principals, servers that refuse or drop,
// SRV records, the forest root, its crossRef listing and the realms cache.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "domain.h"
#include "keb/keb.h"
#include "keb/kebcache.h"
#include "keb/ldap.h"
#include "temp_dir.h"

namespace {

using keb::test::kAlice;
using keb::test::kPageUsers;
using keb::test::kPagingOu;

// The administrator's context with its own memory cache.
class DirectoryTest : public keb::test::DomainTest {
protected:
    void SetUp() override {
        // DomainTest::SetUp may skip the test, and that only returns from the base method, so the
        // flag is checked here before domain() is used for credentials.
        DomainTest::SetUp();
        if (IsSkipped()) return;
        std::string principal = domain().admin_user + "@" + domain().realm;
        char *err = nullptr;
        int rc = keb_init(&ctx_, principal.c_str(), domain().admin_password.c_str(), 0,
                          KEB_FLAG_MEMORY_CCACHE, &err);
        // A fatal assertion in SetUp keeps the test body from running, so no test starts with a
        // context that failed to initialise; err supplies the reason if there is one.
        ASSERT_EQ(rc, 0) << (err ? err : "");
        std::free(err);
    }
    void TearDown() override {
        // Attributes go before the context they were read through. Both pointers are checked
        // because a test may have released its attributes already, or SetUp may have stopped
        // before making a context.
        if (attrs_) keb_attrs_free(attrs_);
        if (ctx_) keb_deinit(ctx_, 1);
    }
    std::string first(const char *attr) {
        char **v = nullptr;
        int n = 0;
        if (keb_vals_get_string(attrs_, attr, &v, &n) != 0 || n == 0) return "<none>";
        std::string s = v[0];
        keb_vals_free_string(v, n);
        return s;
    }
    // ldapsearch of one object's attribute values, as the reference sees them.
    std::vector<std::string> reference_values(const std::string &dn, const std::string &attr) {
        std::string cc = "FILE:" + tmp_.file("admin.cc");
        auto k =
            domain().kinit(domain().admin_user + "@" + domain().realm, domain().admin_password, cc);
        EXPECT_EQ(k.status, 0) << k.err;
        auto r = domain().ldapsearch_gssapi(
            cc, "-b " + keb::test::shell_quote(dn) + " -s base '(objectClass=*)' " + attr);
        EXPECT_EQ(r.status, 0) << r.err;
        auto entries = keb::test::parse_ldif(r.out);
        // No entry gives an empty vector, so a missing object looks the same as a missing
        // attribute; callers that expect emptiness must know that the object exists.
        return entries.empty() ? std::vector<std::string>{} : entries[0].values(attr);
    }
    keb_ctx_t *ctx_ = nullptr;
    // Owned by the fixture and freed in TearDown. A test that frees it part way must set it back
    // to nullptr, or TearDown would free it a second time.
    keb_attrs_t *attrs_ = nullptr;
    keb::test::TempDir tmp_;
};

// "realm service host" of every row of a realms cache.
std::multiset<std::string> realms_cache_rows(kebcache_t *cache) {
    // A multiset keeps duplicate rows, so the count(...) == 1 checks in the refresh tests also
    // fail when a refresh stores the same row twice.
    std::multiset<std::string> rows;
    kebcache_realminfo ri;
    int rc = kebcache_realminfo_get(cache, &ri);
    while (rc == 0) {
        // The strings are copied before the next row is asked for, so the result does not depend
        // on ri's pointers after the cursor moves or the cache is closed.
        rows.insert(std::string(ri.realm) + " " + ri.service + " " + ri.hostname);
        rc = kebcache_realminfo_get_next(cache, &ri);
    }
    // Ends the iteration on every path, also when the first get already failed and no row was
    // read.
    kebcache_realminfo_get_end(cache);
    return rows;
}

}  // namespace

TEST_F(DirectoryTest, PagedSearchOfTheExtraUsers) {
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_SEARCH_BASE, kPagingOu), 0);
    const char *attrs[] = {"sAMAccountName", nullptr};
    std::set<std::string> names;
    int rc = keb_attrs_find(ctx_, attrs, "(objectClass=user)", &attrs_);
    std::string last;
    // keb_attrs_find delivers the first entry itself, so the body handles an entry before asking
    // for the next. Any nonzero code ends the loop, and the check after it tells the normal end,
    // ENOENT, from a failure.
    while (rc == 0) {
        last = first("sAMAccountName");
        names.insert(last);
        rc = keb_attrs_find_continue(ctx_, attrs_);
    }
    EXPECT_EQ(rc, ENOENT);
    // A search that stopped after its first page would give fewer names. The set hides repeats, so
    // this proves that no user is missing, not that each came once.
    EXPECT_EQ(names.size(), size_t(kPageUsers));
    EXPECT_TRUE(names.count("pageuser0001") && names.count("pageuser2500"));
    // The end leaves the last entry readable.
    EXPECT_EQ(first("sAMAccountName"), last);
}

TEST_F(DirectoryTest, BaseScopeReadsOneObject) {
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_SEARCH_BASE, kAlice.dn), 0);
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_SEARCH_SCOPE, "base"), 0);
    ASSERT_EQ(keb_attrs_find(ctx_, nullptr, "(objectClass=*)", &attrs_), 0);
    EXPECT_EQ(first("sAMAccountName"), "alice");
    int *uid = nullptr, n = 0;
    ASSERT_EQ(keb_vals_get_integer(attrs_, "uidNumber", &uid, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(uid[0], int(kAlice.uid));
    keb_vals_free_integer(uid, n);
    // The filter matches any object, so it is the base scope that must hold the search to one
    // entry: the second step already reports the end.
    EXPECT_EQ(keb_attrs_find_continue(ctx_, attrs_), ENOENT);
}

TEST_F(DirectoryTest, NonBlockingThroughTheDescriptors) {
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_SEARCH_BASE, kPagingOu), 0);
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_NONBLOCKING, "1"), 0);
    const char *attrs[] = {"sAMAccountName", nullptr};
    // The first call may return EWOULDBLOCK before any entry has arrived. It must still hand back
    // a session in attrs_, since keb_attrs_find_continue needs it to go on.
    int rc = keb_attrs_find(ctx_, attrs, "(objectClass=user)", &attrs_);
    int entries = 0, waits = 0;
    while (rc == 0 || rc == EWOULDBLOCK) {
        if (rc == EWOULDBLOCK) {
            ASSERT_NE(attrs_, nullptr);
            int r = -1, w = -1;
            ASSERT_EQ(keb_attrs_nonblocking_get_fds(ctx_, &r, &w), 0);
            ASSERT_TRUE(r >= 0 || w >= 0);
            // One descriptor is enough: the read side if the session reports one, otherwise the
            // write side, with the event to match. With r = 7 and w = -1 this polls descriptor 7
            // for POLLIN.
            struct pollfd p = {r >= 0 ? r : w, short(r >= 0 ? POLLIN : POLLOUT), 0};
            // The ten second limit turns a wakeup that never comes into a failure instead of a
            // hanging test, because poll then returns 0.
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            ++waits;
        } else {
            ++entries;
        }
        // Reached after a wait as well as after an entry: the same call resumes an unfinished step
        // and asks for the next entry.
        rc = keb_attrs_find_continue(ctx_, attrs_);
    }
    EXPECT_EQ(rc, ENOENT);
    EXPECT_EQ(entries, kPageUsers);
    // Without at least one wait the search would have run as a blocking one, and the entry count
    // alone would not show the difference.
    EXPECT_GT(waits, 0);
}

// Strings, integers and binary values written through a session come back
// the same from ldapsearch; a change without values deletes the attribute.
TEST_F(DirectoryTest, ValuesRoundTrip) {
    auto made = domain().samba_tool("user create rtuser Rt-Pass.123");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string dn = "CN=rtuser,CN=Users,DC=keb,DC=test";
    ASSERT_EQ(keb_attrs_alloc(&attrs_), 0);
    char desc[] = "round, trip (1)";
    char *descs[] = {desc};
    ASSERT_EQ(keb_vals_set_string(attrs_, "description", descs, 1), 0);
    int uid[] = {-2147483647 - 1 + 1, 4242};
    ASSERT_EQ(keb_vals_set_integer(attrs_, "uidNumber", &uid[1], 1), 0);
    // The explicit length is needed because the first octet is NUL, which would otherwise end the
    // string at once. Four escaped octets and the seven of " binary" make 11; among them are 0xff
    // and a newline, which text handling could damage.
    const std::string photo("\x00\xff\x10\x0a binary", 11);
    keb_bval b = {unsigned(photo.size()), const_cast<char *>(photo.data())};
    keb_bval *bins[] = {&b};
    ASSERT_EQ(keb_vals_set_binary(attrs_, "jpegPhoto", bins, 1), 0);
    ASSERT_EQ(keb_attrs_set(ctx_, "rtuser@keb.test", attrs_), 0) << keb_error_string(ctx_);
    // Released and cleared so that keb_attrs_get below starts with an empty pointer and TearDown
    // has nothing old to free.
    keb_attrs_free(attrs_);
    attrs_ = nullptr;

    EXPECT_EQ(reference_values(dn, "description"), std::vector<std::string>{desc});
    EXPECT_EQ(reference_values(dn, "uidNumber"), std::vector<std::string>{"4242"});
    EXPECT_EQ(reference_values(dn, "jpegPhoto"), std::vector<std::string>{photo});

    // Read back through a get session, binary included.
    const char *names[] = {"jpegPhoto", "userPrincipalName", nullptr};
    // The name is given without a realm here, and the check on the next line expects the full
    // principal back, with keb.test added.
    ASSERT_EQ(keb_attrs_get(ctx_, "rtuser", names, &attrs_), 0);
    EXPECT_STREQ(libkeb_attrs_principal(attrs_), "rtuser@keb.test");
    keb_bval *got = nullptr;
    int n = 0;
    ASSERT_EQ(keb_vals_get_binary(attrs_, "jpegPhoto", &got, &n), 0);
    ASSERT_EQ(n, 1);
    // Compared by length, not as a C string, since the value begins with NUL and would otherwise
    // compare as empty.
    EXPECT_EQ(std::string(got[0].data, got[0].length), photo);
    keb_vals_free_binary(got, n);
    keb_attrs_free(attrs_);
    attrs_ = nullptr;

    ASSERT_EQ(keb_attrs_alloc(&attrs_), 0);
    ASSERT_EQ(keb_vals_set_string(attrs_, "description", nullptr, 0), 0);
    ASSERT_EQ(keb_vals_set_binary(attrs_, "jpegPhoto", nullptr, 0), 0);
    ASSERT_EQ(keb_attrs_set(ctx_, "rtuser@keb.test", attrs_), 0) << keb_error_string(ctx_);
    EXPECT_TRUE(reference_values(dn, "description").empty());
    EXPECT_TRUE(reference_values(dn, "jpegPhoto").empty());
    // An object that does not exist is not written.
    EXPECT_EQ(keb_attrs_set(ctx_, "nobody@keb.test", attrs_), ENOENT);
}

TEST_F(DirectoryTest, HostilePrincipalsMatchNothing) {
    // Each of these changes the meaning of an LDAP filter if it is inserted as it stands: "*"
    // matches any value, and ")(" closes one clause and opens another. The last is alice\2a in
    // memory, the filter escape for a literal asterisk. All must be searched for as plain text,
    // which no account has.
    for (const char *p : {"*", "*@keb.test", "a)(x=*", "alice)(objectClass=*@keb.test",
                          "*)(userPrincipalName=*", "alice\\2a@keb.test"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(keb_attrs_get(ctx_, p, nullptr, &attrs_), ENOENT);
        // A failed get leaves no session behind, so the loop can pass &attrs_ again without
        // freeing anything.
        EXPECT_EQ(attrs_, nullptr);
    }
    // The same context must still find a real user, which shows that the ENOENT results above came
    // from the names and not from a broken session.
    ASSERT_EQ(keb_attrs_get(ctx_, "alice@keb.test", nullptr, &attrs_), 0);
    EXPECT_EQ(first("sAMAccountName"), "alice");
}

// A server that cannot be bound is skipped, and later requests go straight
// to the one that was.
TEST_F(DirectoryTest, ServersThatFailAreSkipped) {
    // 127.0.0.1: nothing listens; the DC's address: no service principal
    // ldap/192.0.2.10, so the bind is refused; then the DC by name.
    std::string list = "127.0.0.1 " + domain().dc_ip + " " + domain().dc_host;
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_LDAP_SERVER_NAMES, list.c_str()), 0);
    LDAP *ld = nullptr;
    ASSERT_EQ(libkeb_ldap_get_bound_ld(ctx_, nullptr, &ld), 0) << keb_error_string(ctx_);
    ASSERT_EQ(ctx_->servers.size(), 3u);
    auto it = ctx_->servers.begin();
    EXPECT_EQ(it->bound, nullptr);
    EXPECT_EQ((++it)->bound, nullptr);
    EXPECT_EQ((++it)->bound, ld);
    LDAP *again = nullptr;
    ASSERT_EQ(libkeb_ldap_get_bound_ld(ctx_, nullptr, &again), 0);
    // The same handle shows that the second request reused the bound connection and did not try
    // the failing servers again.
    EXPECT_EQ(again, ld);
    // Sessions use it too.
    ASSERT_EQ(keb_attrs_get(ctx_, "alice@keb.test", nullptr, &attrs_), 0);
    keb_attrs_free(attrs_);
    attrs_ = nullptr;

    // A new list must replace the bound server too: if the DC's connection were kept, the next
    // call would return it with 0 instead of EPIPE.
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_LDAP_SERVER_NAMES, "127.0.0.1"), 0);
    EXPECT_EQ(libkeb_ldap_get_bound_ld(ctx_, nullptr, &ld), EPIPE);
    EXPECT_STREQ(keb_error_string(ctx_), "LDAP server in specified realm not found");
    EXPECT_EQ(keb_attrs_get(ctx_, "alice@keb.test", nullptr, &attrs_), EPIPE);
}

// ---------------------------------------------------------------- a proxy

namespace {

// A TCP proxy on 127.0.0.1 in front of the DC's LDAP port. The first
// connection passes `limit` octets from the DC and then is dropped (or
// stalls: nothing more is passed, nothing closed); later connections pass
// everything.
class Proxy {
public:
    enum Mode { kDrop, kStall };
    Proxy(const std::string &dc_ip, Mode mode, size_t limit) : mode_(mode), limit_(limit) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname
        // below reads back which. Tests therefore need no fixed port.
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener_, 8);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        dc_.sin_family = AF_INET;
        dc_.sin_port = htons(389);
        inet_pton(AF_INET, dc_ip.c_str(), &dc_.sin_addr);
        // Started last, because run() uses the listener and the DC's address at once from the
        // other thread.
        thread_ = std::thread([this] { run(); });
    }
    ~Proxy() {
        // The order matters: the flag lets run() and its pumps finish, the join waits for them,
        // and only then is the listener closed, so no thread polls a closed descriptor.
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    void run() {
        std::vector<std::thread> pumps;
        while (!stop_) {
            struct pollfd p = {listener_, POLLIN, 0};
            // The 100 ms limit makes the loop look at stop_ regularly even if no client connects;
            // otherwise the destructor's join could wait forever.
            if (poll(&p, 1, 100) != 1) continue;
            int c = accept(listener_, nullptr, nullptr);
            if (c < 0) continue;
            int s = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(s, reinterpret_cast<sockaddr *>(&dc_), sizeof dc_) != 0) {
                close(c);
                close(s);
                continue;
            }
            // Counted after the DC has accepted, so failed attempts do not use up the "first"
            // connection that carries the limit. The old value is compared: 0 gives true for the
            // first connection, 1 gives false for the next.
            bool first = connections_++ == 0;
            // The descriptors and the flag are captured by value because they belong to this pass
            // of the loop, while the pump runs on through later ones.
            pumps.emplace_back([this, c, s, first] { pump(c, s, first); });
        }
        // Pumps use the proxy's members, so they must end before run() returns and the destructor
        // can go on.
        for (auto &t : pumps) t.join();
    }
    void pump(int c, int s, bool first) {
        size_t passed = 0;
        char buf[16384];
        while (!stop_) {
            // Both directions share one thread. Any event is handled by a read, so a hangup or
            // error shows up as a result of 0 or less and ends the pump.
            struct pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            if (p[0].revents) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0 || write(s, buf, size_t(n)) != n) break;
            }
            if (p[1].revents) {
                // Only the DC's side is held back; requests from the client are still forwarded
                // above. The unread data makes poll return at once, so the sleep keeps this from
                // becoming a busy loop.
                if (first && passed >= limit_ && mode_ == kStall) {
                    usleep(100000);
                    continue;
                }
                ssize_t n = read(s, buf, sizeof buf);
                if (n <= 0 || write(c, buf, size_t(n)) != n) break;
                // The limit is tested after whole reads, so it can be passed by almost a buffer:
                // with 120000, the first connection stops somewhere from 120000 to 136383 octets
                // (119999 + 16384).
                passed += size_t(n);
                if (first && passed >= limit_ && mode_ == kDrop) break;
            }
        }
        // Closing both ends is what the client sees as the dropped connection; a stalled one gets
        // here when its client closes or the proxy stops.
        close(c);
        close(s);
    }
    Mode mode_;
    size_t limit_;
    int listener_ = -1;
    int port_ = 0;
    sockaddr_in dc_{};
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    // Declared last so that the flags and counters the thread reads are initialised before it.
    std::thread thread_;
};

// The proxy answers as ldap.proxy.keb.test, a name of the DC's account.
class ProxyTest : public DirectoryTest {
protected:
    void SetUp() override {
        DirectoryTest::SetUp();
        // A fatal failure in the base SetUp only returns from that method, so it has to be looked
        // for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        // Static because the hosts entry and the service principal outlast a single test: gtest
        // makes a new fixture object for each test, and a second run would register the name
        // again.
        static bool named = false;
        if (!named) {
            std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 " << kProxyHost << "\n";
            // The client asks for a Kerberos ticket for ldap/ plus the host name it connects to.
            // Putting that name on the DC's account lets the DC accept the ticket although the
            // connection comes through the proxy.
            auto r = domain().samba_tool(std::string("spn add ldap/") + kProxyHost + " DC1$");
            ASSERT_EQ(r.status, 0) << r.err;
            named = true;
        }
    }
    void use(const Proxy &p) {
        std::string list = std::string(kProxyHost) + ":" + std::to_string(p.port());
        ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_LDAP_SERVER_PORT, std::to_string(p.port()).c_str()),
                  0);
        ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_LDAP_SERVER_NAMES, list.c_str()), 0);
        ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_SEARCH_BASE, kPagingOu), 0);
    }
    static constexpr const char *kProxyHost = "ldapproxy.keb.test";
};

}  // namespace

// A connection dropped in the middle of a page is bound again and the
// search restarts from its first page.
TEST_F(ProxyTest, DroppedMidSearchReconnects) {
    Proxy proxy(domain().dc_ip, Proxy::kDrop, 120000);
    use(proxy);
    const char *attrs[] = {"sAMAccountName", nullptr};
    std::set<std::string> names;
    int entries = 0;
    int rc = keb_attrs_find(ctx_, attrs, "(objectClass=user)", &attrs_);
    while (rc == 0) {
        // entries counts repeats and names does not. If 1000 users arrived before the drop and the
        // search then began again, entries would end 1000 above kPageUsers while names would equal
        // it.
        ++entries;
        names.insert(first("sAMAccountName"));
        rc = keb_attrs_find_continue(ctx_, attrs_);
    }
    EXPECT_EQ(rc, ENOENT) << keb_error_string(ctx_);
    EXPECT_EQ(names.size(), size_t(kPageUsers));
    // Entries the first connection delivered come again after the restart.
    EXPECT_GE(entries, kPageUsers);
    std::cout << "entries seen across the drop: " << entries << "\n";
    // Exactly two: one connection would mean that the limit was never reached and nothing was
    // dropped, and more would mean needless rebinding.
    EXPECT_EQ(proxy.connections(), 2);
}

TEST_F(ProxyTest, StalledServerTimesOut) {
    Proxy proxy(domain().dc_ip, Proxy::kStall, 60000);
    use(proxy);
    // Two seconds without an answer must end the search. The proxy keeps the connection open, so
    // no close or reset would wake the client.
    struct timeval tv = {2, 0};
    ASSERT_EQ(keb_attrs_blocking_timeout(ctx_, &tv), 0);
    const char *attrs[] = {"sAMAccountName", nullptr};
    int rc = keb_attrs_find(ctx_, attrs, "(objectClass=user)", &attrs_);
    int entries = 0;
    while (rc == 0) {
        ++entries;
        rc = keb_attrs_find_continue(ctx_, attrs_);
    }
    EXPECT_EQ(rc, ETIMEDOUT);
    // Shows that the stall came before the end of the results, so ETIMEDOUT was not reported for a
    // search that had already delivered everything.
    EXPECT_LT(entries, kPageUsers);
}

// ---------------------------------------------------------------- discovery

TEST_F(DirectoryTest, SrvRecordsInServiceOrder) {
    kebcache_realminfo **records = nullptr;
    ASSERT_EQ(libkeb_find_srvs_for_realm(domain().dns_domain.c_str(), &records), 0);
    std::vector<std::string> services;
    for (auto **r = records; *r; ++r) {
        EXPECT_EQ(std::string((*r)->realm), domain().dns_domain);
        EXPECT_EQ(std::to_string((*r)->port), (*r)->port_str);
        // Runs of the same service collapse into one entry: ldap, ldap, gc becomes ldap, gc. A
        // service that came back later in the array would be added again and break the comparison
        // below.
        if (services.empty() || services.back() != (*r)->service) services.push_back((*r)->service);
        std::string name =
            std::string("_") + (*r)->service + "._" + (*r)->protocol + "." + domain().dns_domain;
        bool listed = false;
        // Every returned record is looked up again by its full name, such as _ldap._tcp plus the
        // domain. Host names are compared without case, as DNS names are.
        for (const auto &s : domain().srv_lookup(name))
            listed |=
                strcasecmp(s.target.c_str(), (*r)->hostname) == 0 && s.port == unsigned((*r)->port);
        EXPECT_TRUE(listed) << name << " " << (*r)->hostname;
    }
    libkeb_realminfo_array_free(records);
    EXPECT_EQ(services, (std::vector<std::string>{"ldap", "gc", "kerberos", "kpasswd"}));
    EXPECT_EQ(libkeb_find_srvs_for_realm("nosuch.keb.test", &records), ENOENT);
    // records still held the freed array before this call, so nullptr shows that the failing
    // lookup sets the output itself and leaves callers nothing to free twice.
    EXPECT_EQ(records, nullptr);

    // Global catalogs take their realm from their host names.
    ASSERT_EQ(libkeb_find_gc_in_tree(ctx_, domain().dns_domain.c_str(), &records), 0);
    ASSERT_NE(records[0], nullptr);
    for (auto **r = records; *r; ++r) {
        EXPECT_STREQ((*r)->service, "gc");
        std::string host = (*r)->hostname;
        // The realm is what follows the first dot: dc1.keb.test gives keb.test.
        EXPECT_EQ((*r)->realm, host.substr(host.find('.') + 1)) << host;
    }
    libkeb_realminfo_array_free(records);
}

TEST_F(DirectoryTest, ForestRootAndItsRealms) {
    // Options of the caller's survive the anonymous rootDSE read.
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_SEARCH_BASE, kPagingOu), 0);
    ASSERT_EQ(keb_opt_set(ctx_, KEB_OPTION_LDAP_SERVER_NAMES, domain().dc_host.c_str()), 0);
    LDAP *ld = nullptr;
    // Bound beforehand so that the handle can be compared after the forest lookup, which must not
    // replace the caller's connection.
    ASSERT_EQ(libkeb_ldap_get_bound_ld(ctx_, nullptr, &ld), 0);
    char *forest_realm = nullptr, *forest_dn = nullptr;
    ASSERT_EQ(libkeb_find_forest_root(ctx_, nullptr, &forest_realm, &forest_dn), 0)
        << keb_error_string(ctx_);
    EXPECT_STREQ(forest_realm, "keb.test");
    EXPECT_STREQ(forest_dn, "DC=keb,DC=test");
    ASSERT_TRUE(ctx_->search_base.has_value());
    EXPECT_EQ(*ctx_->search_base, kPagingOu);
    EXPECT_EQ(ctx_->anonymous, 0);
    ASSERT_EQ(ctx_->servers.size(), 1u);
    EXPECT_EQ(ctx_->servers.front().bound, ld);

    char **realms = nullptr;
    ASSERT_EQ(libkeb_find_realms_in_forest(ctx_, forest_dn, &realms), 0) << keb_error_string(ctx_);
    std::vector<std::string> all;
    for (char **r = realms; *r; ++r) all.push_back(*r);
    libkeb_realms_free(realms);
    std::set<std::string> set(all.begin(), all.end());
    EXPECT_EQ(set, (std::set<std::string>{"keb.test", "sub.keb.test", "badkeb.test"}));
    // The set above would hide duplicates; equal sizes show that no realm was listed twice.
    EXPECT_EQ(all.size(), set.size());

    ASSERT_EQ(libkeb_find_realms_in_tree(ctx_, forest_realm, forest_dn, &realms), 0);
    std::set<std::string> tree;
    for (char **r = realms; *r; ++r) tree.insert(*r);
    libkeb_realms_free(realms);
    // badkeb.test ends in the letters keb.test but is not below it. A bare suffix comparison would
    // let it in; the match has to fall on a dot, as in sub.keb.test.
    EXPECT_EQ(tree, (std::set<std::string>{"keb.test", "sub.keb.test"}));
    EXPECT_EQ(libkeb_find_realms_in_tree(ctx_, "nowhere.test", forest_dn, &realms), ENOENT);
    EXPECT_EQ(*ctx_->search_base, kPagingOu);
    std::free(forest_realm);
    std::free(forest_dn);
}

TEST_F(DirectoryTest, RealmsCacheRefresh) {
    // A cache of its own: the system's realms cache is preloaded into every
    // context, and other tests count on what it holds.
    kebcache_t *cache = nullptr;
    ASSERT_EQ(kebcache_init(&cache, tmp_.path().c_str(), 5), 0);
    // Not a directory server: the refresh must still find the DC.
    kebcache_realminfo old = {0,
                              const_cast<char *>("keb.test"),
                              const_cast<char *>("kpasswd"),
                              const_cast<char *>("stale.keb.test"),
                              const_cast<char *>("udp"),
                              464,
                              nullptr};
    kebcache_realminfo kept = {0,
                               const_cast<char *>("sub.keb.test"),
                               const_cast<char *>("ldap"),
                               const_cast<char *>("dc.sub.keb.test"),
                               const_cast<char *>("tcp"),
                               389,
                               nullptr};
    ASSERT_EQ(kebcache_realminfo_add(cache, &old), 0);
    ASSERT_EQ(kebcache_realminfo_add(cache, &kept), 0);

    // A realm without SRV records keeps what the cache holds.
    EXPECT_EQ(libkeb_update_realmscache_for_realm(cache, "sub.keb.test"), ENOENT);
    // The tree includes sub.keb.test, which has just given ENOENT, so the refresh must count a
    // realm without records as no failure and still return 0.
    EXPECT_EQ(libkeb_update_realmscache_for_tree(ctx_, cache), 0) << keb_error_string(ctx_);

    std::multiset<std::string> rows = realms_cache_rows(cache);
    // The rows are copies, so the cache can be closed before the checks, and a failing check
    // leaves it closed.
    kebcache_deinit(cache);
    EXPECT_EQ(rows.count("sub.keb.test ldap dc.sub.keb.test"), 1u);
    EXPECT_EQ(rows.count("keb.test kpasswd stale.keb.test"), 0u);
    EXPECT_EQ(rows.count("keb.test ldap " + domain().dc_host), 1u);
    EXPECT_EQ(rows.count("keb.test kerberos " + domain().dc_host), 1u);
}

// The forest refresh walks every realm of the forest's crossRefs, also one
// outside the context's tree (badkeb.test, given SRV records of its own in
// the DC's DNS for this test): the tree refresh leaves that realm's rows as
// they were, the forest refresh replaces them.
TEST_F(DirectoryTest, RealmsCacheRefreshOfTheForest) {
    // samba-tool reaches the DNS server over RPC as the administrator, with
    // a ticket (the password stays off the command line).
    std::string cc = "FILE:" + tmp_.file("dns-admin.cc");
    auto k =
        domain().kinit(domain().admin_user + "@" + domain().realm, domain().admin_password, cc);
    ASSERT_EQ(k.status, 0) << k.err;
    // The trailing blank separates the server from the next argument in the commands built below.
    const std::string server = domain().dc_host + " ";
    const std::string creds =
        " --use-kerberos=required --use-krb5-ccache=" + keb::test::shell_quote(cc);
    auto r = domain().samba_tool("dns zonecreate " + server + "badkeb.test" + creds);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // samba-tool takes the SRV data as one quoted argument: target, port, priority, weight. This
    // points badkeb.test's LDAP service at the test DC on port 389.
    r = domain().samba_tool("dns add " + server + "badkeb.test _ldap._tcp SRV " +
                            keb::test::shell_quote(domain().dc_host + " 389 0 100") + creds);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    kebcache_t *cache = nullptr;
    ASSERT_EQ(kebcache_init(&cache, tmp_.path().c_str(), 5), 0);
    struct Row {
        const char *realm, *service, *host;
        int port;
    } rows[] = {
        {"keb.test", "kpasswd", "stale.keb.test", 464},
        {"badkeb.test", "ldap", "stale.badkeb.test", 389},
        {"sub.keb.test", "ldap", "dc.sub.keb.test", 389},  // no SRV records: kept
    };
    for (const auto &row : rows) {
        kebcache_realminfo ri = {0,
                                 const_cast<char *>(row.realm),
                                 const_cast<char *>(row.service),
                                 const_cast<char *>(row.host),
                                 const_cast<char *>("tcp"),
                                 row.port,
                                 nullptr};
        ASSERT_EQ(kebcache_realminfo_add(cache, &ri), 0);
    }
    const std::string dc = domain().dc_host;

    // The tree refresh has to run first. After the forest refresh the stale badkeb.test row is
    // gone, and its survival here could no longer be checked.
    ASSERT_EQ(libkeb_update_realmscache_for_tree(ctx_, cache), 0) << keb_error_string(ctx_);
    auto tree = realms_cache_rows(cache);
    EXPECT_EQ(tree.count("badkeb.test ldap stale.badkeb.test"), 1u);
    EXPECT_EQ(tree.count("badkeb.test ldap " + dc), 0u);
    EXPECT_EQ(tree.count("keb.test kpasswd stale.keb.test"), 0u);

    ASSERT_EQ(libkeb_update_realmscache_for_forest(ctx_, cache), 0) << keb_error_string(ctx_);
    auto forest = realms_cache_rows(cache);
    kebcache_deinit(cache);
    EXPECT_EQ(forest.count("badkeb.test ldap stale.badkeb.test"), 0u);
    EXPECT_EQ(forest.count("badkeb.test ldap " + dc), 1u);
    EXPECT_EQ(forest.count("sub.keb.test ldap dc.sub.keb.test"), 1u);
    EXPECT_EQ(forest.count("keb.test ldap " + dc), 1u);
    EXPECT_EQ(forest.count("keb.test kerberos " + dc), 1u);
    EXPECT_EQ(forest.count("keb.test kpasswd stale.keb.test"), 0u);
    // Every realm answers for itself only: nothing else was added.
    size_t badkeb = 0;
    // rfind with position 0 tests for a prefix, and the true or false result is added as 1 or 0.
    // The blank after the realm keeps a longer realm name from matching. One is expected because
    // the zone was given a single SRV record.
    for (const auto &row : forest) badkeb += row.rfind("badkeb.test ", 0) == 0;
    EXPECT_EQ(badkeb, 1u);
}

TEST_F(DirectoryTest, NamesLookedUp) {
    using keb::test::kCarol;
    using keb::test::kJaneDoe;
    char *upn = nullptr;
    ASSERT_EQ(libkeb_pname_from_uid(ctx_, &upn, kAlice.uid), 0) << keb_error_string(ctx_);
    EXPECT_STREQ(upn, kAlice.upn);
    std::free(upn);
    EXPECT_EQ(libkeb_pname_from_uid(ctx_, &upn, 4242424), ENOENT);

    // A DN with escaped characters is found as itself.
    ASSERT_EQ(libkeb_upn_from_dn(ctx_, nullptr, 0, kJaneDoe.dn, &upn), 0) << keb_error_string(ctx_);
    EXPECT_STREQ(upn, kJaneDoe.upn);
    std::free(upn);
    const char *uid_attr[] = {"uidNumber", nullptr};
    // The listed attributes must be present on the object: with the same list Carol is not found,
    // while Alice, who has a uidNumber, is.
    EXPECT_EQ(libkeb_upn_from_dn(ctx_, uid_attr, 1, kCarol.dn, &upn), ENOENT);
    ASSERT_EQ(libkeb_upn_from_dn(ctx_, uid_attr, 1, kAlice.dn, &upn), 0);
    std::free(upn);
    const char *hostile[] = {"uidNumber=*)(cn", nullptr};
    // An attribute name that contains filter syntax is refused as an invalid argument, not
    // searched for; ENOENT here would mean that it had reached the directory.
    EXPECT_EQ(libkeb_upn_from_dn(ctx_, hostile, 1, kCarol.dn, &upn), EINVAL);
    // The DN lookups must leave no search base behind in the context, after failures too, or the
    // caller's next search would be confined to one of these objects.
    EXPECT_FALSE(ctx_->search_base.has_value());

    // The map name is matched literally, so the asterisk does not select whatever map comes first.
    EXPECT_EQ(libkeb_dn_for_nismap(ctx_, "*", &upn), ENOENT);
}
