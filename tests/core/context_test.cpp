// The library context without a domain: identities, memory caches, keytab
// paths, options, the credential checks over a cache we fill ourselves, and
// the handle checks of every entry point.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "context.h"
#include "fake_udp_server.h"
#include "keb/keb.h"
#include "keb/kebcache.h"
#include "keb_internal/heimdal_owners.h"
#include "keb/kebkrb5.h"
#include "names.h"
#include "private_paths.h"
#include "temp_dir.h"
#include "tickets.h"

namespace {

std::string take(char *s) {
    std::string r = s ? s : "<null>";
    std::free(s);
    return r;
}

// The context reads the realms cache and the users table under
// /var/state/keb and looks for keytabs in /etc/opt/keb: keep the host's out
// of reach before the first test runs.
class PrivateSystemPaths : public ::testing::Environment {
public:
    void SetUp() override { state = keb::test::isolate_system_paths(); }
    static inline keb::test::PathIsolation state = keb::test::PathIsolation::kUnavailable;
};
const auto *const kPrivatePaths = ::testing::AddGlobalTestEnvironment(new PrivateSystemPaths);

// A private Kerberos configuration (realm KEB.TEST, its only KDC a closed
// loopback port), file cache and keytab name for one test.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (PrivateSystemPaths::state == keb::test::PathIsolation::kUnavailable)
            GTEST_SKIP() << "root without a private mount namespace: /var/state/keb is the host's";
        dir_ = tmp_.path();
        write_config("");
        setenv("KRB5CCNAME", ("FILE:" + dir_ + "/cc").c_str(), 1);
        setenv("KRB5_KTNAME", ("FILE:" + dir_ + "/missing.keytab").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KRB5_CONFIG");
        unsetenv("KRB5CCNAME");
        unsetenv("KRB5_KTNAME");
    }
    void write_config(const std::string &extra_libdefaults) {
        std::ofstream f(dir_ + "/krb5.conf");
        f << "[libdefaults]\n\tdefault_realm = KEB.TEST\n\tdns_lookup_kdc = false\n"
             "\tdns_lookup_realm = false\n\tkdc_timeout = 1\n\tmax_retries = 1\n"
          << extra_libdefaults << "[realms]\n\tKEB.TEST = {\n\t\tkdc = 127.0.0.1:1\n\t}\n";
        f.close();
        setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
    }
    keb_ctx_t *alloc(const char *principal, unsigned flags = 0) {
        keb_ctx_t *ctx = nullptr;
        EXPECT_EQ(libkeb_alloc(&ctx, principal, flags, 1), 0)
            << (principal ? principal : "(caller)");
        return ctx;
    }

    // Stores a credential from client to server ending at `end` in the
    // context's cache (the ticket is a dummy: nothing decrypts it here).
    void store(keb_ctx_t *ctx, const char *client, const char *server, time_t end) {
        krb5_context kc = ctx->krb;
        keb::KrbCreds c(kc);
        ASSERT_EQ(krb5_parse_name(kc, client, &c->client), 0);
        ASSERT_EQ(krb5_parse_name(kc, server, &c->server), 0);
        c->times.authtime = c->times.starttime = static_cast<krb5_timestamp>(end - 7200);
        c->times.endtime = static_cast<krb5_timestamp>(end);
        ASSERT_EQ(krb5_data_copy(&c->ticket, "ticket", 6), 0);
        ASSERT_EQ(krb5_cc_store_cred(kc, ctx->ccache, c.get()), 0);
    }
    void init_cache(keb_ctx_t *ctx, const char *owner) {
        keb::KrbPrincipal p(ctx->krb);
        ASSERT_EQ(krb5_parse_name(ctx->krb, owner, p.out()), 0);
        ASSERT_EQ(krb5_cc_initialize(ctx->krb, ctx->ccache, p.get()), 0);
    }
    int count_creds(keb_ctx_t *ctx) {
        krb5_cc_cursor cur;
        if (krb5_cc_start_seq_get(ctx->krb, ctx->ccache, &cur)) return -1;
        int n = 0;
        keb::KrbCreds c(ctx->krb);
        while (krb5_cc_next_cred(ctx->krb, ctx->ccache, &cur, c.get()) == 0) {
            if (!krb5_is_config_principal(ctx->krb, c->server)) ++n;
            c.clear();
        }
        krb5_cc_end_seq_get(ctx->krb, ctx->ccache, &cur);
        return n;
    }

    keb::test::TempDir tmp_;
    std::string dir_;
};

TEST_F(ContextTest, BareContextHasNoIdentity) {
    keb_ctx_t *ctx = nullptr;
    ASSERT_EQ(libkeb_alloc(&ctx, "alice", KEB_FLAG_FORWARDABLE, 0), 0);
    EXPECT_TRUE(libkeb_ctx_is_valid(ctx));
    EXPECT_NE(libkeb_ctx_krb5_context(ctx), nullptr);
    EXPECT_EQ(libkeb_ctx_ccache(ctx), nullptr);
    EXPECT_EQ(libkeb_ctx_principal(ctx), nullptr);
    EXPECT_EQ(libkeb_ctx_principal_name(ctx), nullptr);
    EXPECT_EQ(libkeb_ctx_realm(ctx), nullptr);
    EXPECT_EQ(libkeb_ctx_flags(ctx), static_cast<unsigned>(KEB_FLAG_FORWARDABLE));
    EXPECT_EQ(ctx->scope, KEB_SCOPE_UNSET);
    EXPECT_STREQ(keb_error_string(ctx), "Unknown error type- no error message");
    EXPECT_EQ(keb_deinit(ctx, 1), 0);
    EXPECT_EQ(libkeb_alloc(nullptr, nullptr, 0, 0), EINVAL);
}

TEST_F(ContextTest, IdentityKinds) {
    struct Case {
        const char *principal;
        int kind;
        const char *text;
    } cases[] = {
        {"alice", KEB_IDENTITY_USER, "alice@KEB.TEST"},
        {"bob@OTHER.TEST", KEB_IDENTITY_USER, "bob@OTHER.TEST"},
        {"WEB1$@KEB.TEST", KEB_IDENTITY_USER, "WEB1$@KEB.TEST"},
        {"HOST/web1.keb.test", KEB_IDENTITY_COMPUTER, "HOST/web1.keb.test@KEB.TEST"},
        {"svc/web.a.b", KEB_IDENTITY_SERVICE, "svc/web.a.b@KEB.TEST"},
        // The realm part is the Kerberos realm, whatever case it was given in.
        {"alice@keb.test", KEB_IDENTITY_USER, "alice@KEB.TEST"},
        {"ALICE@keb.test", KEB_IDENTITY_USER, "ALICE@KEB.TEST"},
        {"bob.smith@Keb.Test", KEB_IDENTITY_USER, "bob.smith@KEB.TEST"},
        {"HOST/web1.keb.test@keb.test", KEB_IDENTITY_COMPUTER, "HOST/web1.keb.test@KEB.TEST"},
        {"svc/web.a.b@other.test", KEB_IDENTITY_SERVICE, "svc/web.a.b@OTHER.TEST"},
    };
    for (const auto &c : cases) {
        keb_ctx_t *ctx = alloc(c.principal);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(libkeb_ctx_identity_kind(ctx), c.kind) << c.principal;
        EXPECT_STREQ(libkeb_ctx_principal_name(ctx), c.text);
        EXPECT_STREQ(libkeb_ctx_realm(ctx), std::strchr(c.text, '@') + 1);
        EXPECT_NE(libkeb_ctx_ccache(ctx), nullptr);
        libkeb_free(ctx, 1);
    }
}

TEST_F(ContextTest, ComputerAccountName) {
    keb_ctx_t *ctx = alloc("host/");
    ASSERT_NE(ctx, nullptr);
    char host[256];
    ASSERT_EQ(libkeb_info_gethostname(host, sizeof host, nullptr), 0);
    std::string sam = keb::ascii_upper(std::string(host).substr(0, std::string(host).find('.')));
    EXPECT_EQ(libkeb_ctx_principal_name(ctx), sam + "$@KEB.TEST");
    EXPECT_EQ(libkeb_ctx_identity_kind(ctx), KEB_IDENTITY_COMPUTER);
    libkeb_free(ctx, 1);

    // The override is taken as it is written: no upper-casing.
    write_config("\tcomputer_name_override = myhost\n");
    ctx = alloc("host/");
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(libkeb_ctx_principal_name(ctx), "myhost$@KEB.TEST");
    libkeb_free(ctx, 1);
}

TEST_F(ContextTest, MemoryCaches) {
    char *name = nullptr;
    keb_ctx_t *a = alloc("host/");
    ASSERT_NE(a, nullptr);
    const char *env_a = std::getenv("KRB5CCNAME");
    ASSERT_NE(env_a, nullptr);
    std::string first = env_a;
    int n = -1;
    ASSERT_EQ(std::sscanf(first.c_str(), "MEMORY:keb-krbcc-%d", &n), 1) << first;
    EXPECT_EQ(first, std::string(krb5_cc_get_type(a->krb, a->ccache)) + ":" +
                         krb5_cc_get_name(a->krb, a->ccache));

    // Without the flag every context gets a cache of its own ...
    keb_ctx_t *b = alloc("svc/web.a.b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(std::getenv("KRB5CCNAME")), "MEMORY:keb-krbcc-" + std::to_string(n + 1));
    // ... and with it the current number is taken again.
    ASSERT_EQ(get_next_mcache_name(b, &name), 0);
    EXPECT_EQ(take(name), "MEMORY:keb-krbcc-" + std::to_string(n + 2));
    keb_ctx_t *c = alloc("alice", KEB_FLAG_MEMORY_CCACHE | KEB_FLAG_KEEP_MCACHE_NAME);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(std::getenv("KRB5CCNAME")), "MEMORY:keb-krbcc-" + std::to_string(n + 2));
    EXPECT_EQ(get_next_mcache_name(c, nullptr), EINVAL);

    // Destroying one cache leaves the others' credentials.
    store(a, libkeb_ctx_principal_name(a), "krbtgt/KEB.TEST@KEB.TEST", std::time(nullptr) + 3600);
    libkeb_free(b, 1);
    EXPECT_EQ(count_creds(a), 1);

    // Freeing a memory-cache context hands the variable to the latest
    // context still alive, and the last one gives back the caller's value.
    libkeb_free(c, 1);
    EXPECT_EQ(std::string(std::getenv("KRB5CCNAME")), first);
    libkeb_free(a, 1);
    EXPECT_EQ(std::string(std::getenv("KRB5CCNAME")), "FILE:" + dir_ + "/cc");

    // A user context without the flag uses the default cache and leaves the
    // variable alone.
    setenv("KRB5CCNAME", ("FILE:" + dir_ + "/cc").c_str(), 1);
    keb_ctx_t *u = alloc("alice");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(krb5_cc_get_type(u->krb, u->ccache), "FILE");
    libkeb_free(u, 0);
    EXPECT_NE(std::getenv("KRB5CCNAME"), nullptr);
}

// KRB5CCNAME is the caller's: whatever it held before the first memory-cache
// context (a file cache, or nothing) it holds again after the last, and a
// value the caller set meanwhile is left alone.
TEST_F(ContextTest, CallerCcnameComesBack) {
    struct Case {
        const char *what;
        const char *before;  // NULL: unset
    } cases[] = {{"a file cache", "FILE:/tmp/cc.bob"}, {"unset", nullptr}};
    for (const auto &c : cases) {
        if (c.before)
            setenv("KRB5CCNAME", c.before, 1);
        else
            unsetenv("KRB5CCNAME");
        keb_ctx_t *a = alloc("alice", KEB_FLAG_MEMORY_CCACHE);
        keb_ctx_t *b = alloc("host/");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        keb_deinit(a, 1);
        keb_deinit(b, 0);
        const char *after = std::getenv("KRB5CCNAME");
        if (c.before) {
            ASSERT_NE(after, nullptr) << c.what;
            EXPECT_STREQ(after, c.before) << c.what;
        } else {
            EXPECT_EQ(after, nullptr) << c.what;
        }
    }
    keb_ctx_t *a = alloc("alice", KEB_FLAG_MEMORY_CCACHE);
    ASSERT_NE(a, nullptr);
    setenv("KRB5CCNAME", "FILE:/tmp/cc.carol", 1);
    keb_deinit(a, 1);
    EXPECT_STREQ(std::getenv("KRB5CCNAME"), "FILE:/tmp/cc.carol");
}

// The default cache is the user's: a context that used it never destroys
// it, whatever destroy_ccache says; its own memory cache it does destroy.
TEST_F(ContextTest, DefaultCacheIsNeverDestroyed) {
    keb_ctx_t *u = alloc("alice");
    ASSERT_NE(u, nullptr);
    init_cache(u, "alice@KEB.TEST");
    store(u, "alice@KEB.TEST", "krbtgt/KEB.TEST@KEB.TEST", std::time(nullptr) + 3600);
    keb_deinit(u, 1);
    EXPECT_EQ(access((dir_ + "/cc").c_str(), F_OK), 0);
    u = alloc("alice");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(libkeb_cred_check(u), 0) << keb_error_string(u);
    libkeb_free(u, 1);

    keb_ctx_t *m = alloc("alice", KEB_FLAG_MEMORY_CCACHE | KEB_FLAG_KEEP_MCACHE_NAME);
    ASSERT_NE(m, nullptr);
    init_cache(m, "alice@KEB.TEST");
    store(m, "alice@KEB.TEST", "krbtgt/KEB.TEST@KEB.TEST", std::time(nullptr) + 3600);
    libkeb_free(m, 1);
    m = alloc("alice", KEB_FLAG_MEMORY_CCACHE | KEB_FLAG_KEEP_MCACHE_NAME);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(libkeb_cred_check(m), 0);
    libkeb_free(m, 1);
}

// A context freed without destroying its memory cache leaves the
// credentials for the next context that keeps the name.
TEST_F(ContextTest, KeptMemoryCacheSurvivesItsContext) {
    keb_ctx_t *a = alloc("host/", KEB_FLAG_KEEP_MCACHE_NAME);
    ASSERT_NE(a, nullptr);
    std::string principal = libkeb_ctx_principal_name(a);
    init_cache(a, principal.c_str());
    store(a, principal.c_str(), "krbtgt/KEB.TEST@KEB.TEST", std::time(nullptr) + 3600);
    libkeb_free(a, 0);

    keb_ctx_t *b = alloc("host/", KEB_FLAG_KEEP_MCACHE_NAME);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(libkeb_cred_check(b), 0);
    // keb_init finds the ticket and never asks the (unreachable) KDC.
    libkeb_free(b, 0);
    keb_ctx_t *c = nullptr;
    EXPECT_EQ(keb_init(&c, "host/", nullptr, 0, KEB_FLAG_KEEP_MCACHE_NAME, nullptr), 0);
    ASSERT_NE(c, nullptr);
    keb_deinit(c, 1);
}

TEST_F(ContextTest, CleanAndCheckTickets) {
    keb_ctx_t *ctx = alloc("alice", KEB_FLAG_MEMORY_CCACHE);
    ASSERT_NE(ctx, nullptr);
    time_t now = std::time(nullptr);
    init_cache(ctx, "alice@KEB.TEST");
    // No ticket-granting ticket at all.
    store(ctx, "alice@KEB.TEST", "cifs/fs.keb.test@KEB.TEST", now + 3600);
    EXPECT_EQ(libkeb_cred_check(ctx), ENOENT);
    EXPECT_EQ(libkeb_error_kind(ctx), KEB_ERROR_KRB5);
    keb_error_info info;
    libkeb_error_info(ctx, &info);
    EXPECT_EQ(info.krb5_code, ENOENT);

    // An expired one is found but refused ...
    store(ctx, "alice@KEB.TEST", "krbtgt/KEB.TEST@KEB.TEST", now - 60);
    store(ctx, "alice@KEB.TEST", "ldap/dc1.keb.test@KEB.TEST", now - 30);
    EXPECT_EQ(libkeb_cred_check(ctx), EIO);
    ASSERT_EQ(count_creds(ctx), 3);

    // ... and cleaning removes both expired credentials, keeping the rest.
    int valid = -1;
    ASSERT_EQ(clean_ticket_cache(ctx, &valid), 0);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(count_creds(ctx), 1);
    EXPECT_EQ(libkeb_cred_check(ctx), ENOENT);

    // A valid one passes; reinitialising then needs no KDC.
    store(ctx, "alice@KEB.TEST", "krbtgt/KEB.TEST@KEB.TEST", now + 3600);
    EXPECT_EQ(libkeb_cred_check(ctx), 0);
    ASSERT_EQ(clean_ticket_cache(ctx, &valid), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(libkeb_cred_reinitialize(ctx, nullptr, 1), 0);
    libkeb_free(ctx, 1);
}

// Another principal's ticket-granting ticket in the same cache does not
// authenticate the context's identity.
TEST_F(ContextTest, ForeignTicketDoesNotCount) {
    keb_ctx_t *ctx = alloc("alice", KEB_FLAG_MEMORY_CCACHE);
    ASSERT_NE(ctx, nullptr);
    time_t now = std::time(nullptr);
    init_cache(ctx, "bob@KEB.TEST");
    store(ctx, "bob@KEB.TEST", "krbtgt/KEB.TEST@KEB.TEST", now + 3600);
    EXPECT_EQ(libkeb_cred_check(ctx), ENOENT);
    int valid = -1;
    ASSERT_EQ(clean_ticket_cache(ctx, &valid), 0);
    EXPECT_EQ(valid, 0);

    // Owned by alice but holding only bob's ticket: still nothing of ours.
    init_cache(ctx, "alice@KEB.TEST");
    store(ctx, "bob@KEB.TEST", "krbtgt/KEB.TEST@KEB.TEST", now + 3600);
    EXPECT_EQ(libkeb_cred_check(ctx), ENOENT);

    // keb_init without a password refuses, and hands back the message.
    libkeb_free(ctx, 0);
    keb_ctx_t *out = reinterpret_cast<keb_ctx_t *>(0x1);
    char *msg = nullptr;
    EXPECT_EQ(keb_init(&out, "alice", nullptr, 0,
                       KEB_FLAG_MEMORY_CCACHE | KEB_FLAG_KEEP_MCACHE_NAME, &msg),
              ENOENT);
    EXPECT_EQ(out, nullptr);
    ASSERT_NE(msg, nullptr);
    EXPECT_STRNE(msg, "");
    std::free(msg);
}

TEST_F(ContextTest, UnreachableKdc) {
    keb_ctx_t *ctx = nullptr;
    char *msg = nullptr;
    EXPECT_EQ(keb_init(&ctx, "alice", "secret", 0, KEB_FLAG_MEMORY_CCACHE, &msg), ENETUNREACH);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_NE(msg, nullptr);
    std::free(msg);

    keb_ctx_t *c = alloc("alice", KEB_FLAG_MEMORY_CCACHE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(libkeb_get_ticket(c, "secret", nullptr, 0), ENETUNREACH);
    EXPECT_EQ(libkeb_error_kind(c), KEB_ERROR_KRB5);
    // Nothing to go on: no password, no service, a user identity.
    c->err = keb::ErrorRecord();
    EXPECT_EQ(libkeb_get_ticket(c, nullptr, nullptr, 1), EINVAL);
    EXPECT_EQ(libkeb_error_kind(c), KEB_ERROR_NONE);
    libkeb_free(c, 1);
}

// What the configuration leaves unsaid takes the product's defaults: a
// 3-second wait per KDC and no DNS lookup of a host's realm; what it says
// wins.
TEST_F(ContextTest, KerberosDefaults) {
    struct Case {
        const char *libdefaults;
        time_t kdc_timeout;
        bool dns_lookup_realm;
    } cases[] = {
        {"", 3, false},
        {"\tkdc_timeout = 7\n", 7, false},
        {"\tdns_lookup_realm = true\n", 3, true},
        {"\tkdc_timeout = 10\n\tdns_lookup_realm = yes\n", 10, true},
    };
    for (const auto &c : cases) {
        std::ofstream f(dir_ + "/plain.conf");
        f << "[libdefaults]\n\tdefault_realm = KEB.TEST\n" << c.libdefaults;
        f.close();
        setenv("KRB5_CONFIG", (dir_ + "/plain.conf").c_str(), 1);
        keb_ctx_t *ctx = nullptr;
        ASSERT_EQ(libkeb_alloc(&ctx, nullptr, 0, 0), 0);
        krb5_context kc = libkeb_ctx_krb5_context(ctx);
        EXPECT_EQ(
            krb5_config_get_time_default(kc, nullptr, -1, "libdefaults", "kdc_timeout", nullptr),
            c.kdc_timeout)
            << c.libdefaults;
        EXPECT_EQ(krb5_config_get_bool_default(kc, nullptr, !c.dns_lookup_realm, "libdefaults",
                                               "dns_lookup_realm", nullptr) != 0,
                  c.dns_lookup_realm)
            << c.libdefaults;
        // The rest of the configuration is still read.
        char *realm = nullptr;
        ASSERT_EQ(krb5_get_default_realm(kc, &realm), 0);
        EXPECT_STREQ(realm, "KEB.TEST");
        krb5_xfree(realm);
        libkeb_free(ctx, 0);
    }
}

// A KDC that never answers costs a few seconds, not Heimdal's 30.
TEST_F(ContextTest, SilentKdcIsGivenUpSoon) {
    // keb_init runs in a child that ends with _exit: Heimdal keeps the copy
    // of a request sent to a host that never answered, which the leak check
    // would report. The child is forked before the silent server's thread
    // exists (a fork beside a running thread can inherit a held lock) and
    // learns the server's port through a pipe.
    int port_pipe[2];
    ASSERT_EQ(pipe(port_pipe), 0);
    const std::string conf = dir_ + "/silent.conf";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(port_pipe[1]);
        unsigned port = 0;
        if (read(port_pipe[0], &port, sizeof port) != ssize_t(sizeof port)) _exit(2);
        std::ofstream f(conf);
        f << "[libdefaults]\n\tdefault_realm = KEB.TEST\n\tdns_lookup_kdc = false\n"
          << "[realms]\n\tKEB.TEST = {\n\t\tkdc = 127.0.0.1:" << port << "\n\t}\n";
        f.close();
        setenv("KRB5_CONFIG", conf.c_str(), 1);
        keb_ctx_t *ctx = nullptr;
        _exit(keb_init(&ctx, "alice", "secret", 0, KEB_FLAG_MEMORY_CCACHE, nullptr) == ENETUNREACH
                  ? 0
                  : 1);
    }
    close(port_pipe[0]);
    keb::test::FakeUdpServer silent;
    unsigned port = silent.port();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(write(port_pipe[1], &port, sizeof port), ssize_t(sizeof port));
    close(port_pipe[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "keb_init did not give ENETUNREACH";
    EXPECT_GT(silent.count(), 0u);
    EXPECT_LT(took, std::chrono::seconds(12));
}

// The realms cache's KDCs are preloaded into every context and come before
// the configured one; its password servers are preloaded too.
TEST_F(ContextTest, RealmsCacheKdcsComeFirst) {
    if (PrivateSystemPaths::state != keb::test::PathIsolation::kPrivate)
        GTEST_SKIP() << "writes the realms cache on its fixed path";
    kebcache_t *cache = nullptr;
    ASSERT_EQ(kebcache_init(&cache, nullptr, 1), 0);
    struct Record {
        const char *service, *host, *protocol;
        int port;
    } records[] = {
        {"ldap", "dc9.keb.test", "tcp", 389},
        {"KERBEROS", "dc8.keb.test", "udp", 88},
        {"kpasswd", "dc7.keb.test", "udp", 464},
    };
    for (const auto &r : records) {
        kebcache_realminfo ri{};
        ri.realm = const_cast<char *>("KEB.TEST");
        ri.service = const_cast<char *>(r.service);
        ri.hostname = const_cast<char *>(r.host);
        ri.protocol = const_cast<char *>(r.protocol);
        ri.port = r.port;
        ASSERT_EQ(kebcache_realminfo_add(cache, &ri), 0);
    }
    kebcache_deinit(cache);

    keb_ctx_t *ctx = alloc("alice");
    ASSERT_NE(ctx, nullptr);
    char *host = nullptr;
    ASSERT_EQ(libkeb_info_server_hostname(ctx, &host), 0) << keb_error_string(ctx);
    EXPECT_EQ(take(host), "dc8.keb.test");
    char **kdcs = nullptr;
    ASSERT_EQ(keb_krb5_get_krbhst_names(ctx->krb, "KEB.TEST", KEB_KRBHST_KDC, &kdcs), 0);
    ASSERT_NE(kdcs[0], nullptr);
    ASSERT_NE(kdcs[1], nullptr);  // the configured one follows
    EXPECT_STREQ(kdcs[0], "dc8.keb.test");
    EXPECT_EQ(std::string(kdcs[1]).find("127.0.0.1"), 0u) << kdcs[1];
    krb5_free_krbhst(ctx->krb, kdcs);
    ASSERT_EQ(keb_krb5_get_krbhst_names(ctx->krb, "KEB.TEST", KEB_KRBHST_CHANGEPW, &kdcs), 0);
    EXPECT_STREQ(kdcs[0], "dc7.keb.test");
    krb5_free_krbhst(ctx->krb, kdcs);
    libkeb_free(ctx, 1);

    // Without a context the configured KDC answers.
    ASSERT_EQ(libkeb_info_server_hostname(nullptr, &host), 0);
    EXPECT_EQ(take(host), "127.0.0.1");
}

TEST(Keytabs, PathForPrincipal) {
    struct Case {
        const char *name;
        const char *path;
    } cases[] = {
        {"host/", "/etc/opt/keb/host.keytab"},
        {"svc/web.a.b", "/etc/opt/keb/svc.web.a.b.keytab"},
        {"imap/mail.keb.test", "/etc/opt/keb/imap.mail.keb.test.keytab"},
        {"svc/web.a.b@A.B", "/etc/opt/keb/svc.web.a.b@A.B.keytab"},
        {"a/b/c/", "/etc/opt/keb/a.b.c.keytab"},
        {"../../etc/shadow", "/etc/opt/keb/......etc.shadow.keytab"},  // stays in the directory
    };
    for (const auto &c : cases) {
        char *path = nullptr;
        ASSERT_EQ(libkeb_keytab_for_principal(c.name, &path), 0);
        EXPECT_EQ(take(path), c.path) << c.name;
    }
    char *path = nullptr;
    EXPECT_EQ(libkeb_keytab_for_principal(nullptr, &path), EINVAL);
}

TEST_F(ContextTest, Options) {
    keb_ctx_t *ctx = nullptr;
    ASSERT_EQ(libkeb_alloc(&ctx, nullptr, 0, 0), 0);
    struct Case {
        int id;
        const char *value;
        int rc;
    } cases[] = {
        {KEB_OPTION_SEARCH_REALM, "OTHER.TEST", 0},
        {KEB_OPTION_SEARCH_BASE, "OU=x,DC=keb,DC=test", 0},
        {KEB_OPTION_SEARCH_SCOPE, "base", 0},
        {KEB_OPTION_SEARCH_SCOPE, "one", 0},
        {KEB_OPTION_SEARCH_SCOPE, "sub", 0},
        {KEB_OPTION_SEARCH_SCOPE, "SUB", EINVAL},
        {KEB_OPTION_SEARCH_SCOPE, "subtree", EINVAL},
        {KEB_OPTION_LDAP_SERVER_PORT, "3268", 0},
        {KEB_OPTION_LDAP_SERVER_PORT, "38a", EINVAL},
        {KEB_OPTION_LDAP_SERVER_PORT, "", EINVAL},
        {KEB_OPTION_LDAP_SERVER_PORT, "-1", EINVAL},
        {KEB_OPTION_LDAP_SERVER_PORT, " 389", EINVAL},
        {KEB_OPTION_LDAP_SERVER_PORT, "99999999999", EINVAL},
        {KEB_OPTION_LDAP_ANONYMOUS, "1", 0},
        {KEB_OPTION_LDAP_ANONYMOUS, "yes", EINVAL},
        {KEB_OPTION_LDAP_ANONYMOUS, nullptr, EINVAL},
        {KEB_OPTION_NONBLOCKING, "1", 0},
        {KEB_OPTION_NONBLOCKING, "10", EINVAL},
        {KEB_OPTION_NONBLOCKING, nullptr, EINVAL},
        {7, "x", EINVAL},
        {-1, nullptr, EINVAL},
    };
    for (const auto &c : cases) {
        ctx->err = keb::ErrorRecord();
        EXPECT_EQ(keb_opt_set(ctx, c.id, c.value), c.rc)
            << c.id << " " << (c.value ? c.value : "NULL");
        EXPECT_EQ(libkeb_error_kind(ctx), c.rc ? KEB_ERROR_INTERNAL : KEB_ERROR_NONE);
    }
    // Refused values left the last accepted ones in place.
    EXPECT_EQ(*ctx->search_realm, "OTHER.TEST");
    EXPECT_EQ(*ctx->search_base, "OU=x,DC=keb,DC=test");
    EXPECT_EQ(ctx->scope, KEB_SCOPE_SUBTREE);
    EXPECT_EQ(ctx->ldap_port, 3268);
    EXPECT_EQ(ctx->anonymous, 1);
    EXPECT_EQ(ctx->nonblocking, 1);

    EXPECT_EQ(keb_opt_set(ctx, KEB_OPTION_SEARCH_SCOPE, nullptr), 0);
    EXPECT_EQ(ctx->scope, KEB_SCOPE_UNSET);
    EXPECT_EQ(keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_PORT, nullptr), 0);
    EXPECT_EQ(ctx->ldap_port, KEB_LDAP_DEFAULT_PORT);
    EXPECT_EQ(keb_opt_set(ctx, KEB_OPTION_SEARCH_REALM, nullptr), 0);
    EXPECT_FALSE(ctx->search_realm);

    ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_SEARCH_REALM, "R"), 0);
    ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_SEARCH_SCOPE, "one"), 0);
    ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_LDAP_SERVER_PORT, "636"), 0);
    EXPECT_EQ(keb_opt_reset(ctx), 0);
    EXPECT_FALSE(ctx->search_realm);
    EXPECT_FALSE(ctx->search_base);
    EXPECT_EQ(ctx->scope, KEB_SCOPE_UNSET);
    EXPECT_EQ(ctx->ldap_port, KEB_LDAP_DEFAULT_PORT);
    EXPECT_EQ(ctx->anonymous, 0);
    EXPECT_EQ(ctx->nonblocking, 0);
    keb_deinit(ctx, 1);
}

TEST(Handles, NullAndDestroyedHandlesAreRefused) {
    keb_ctx dead;
    dead.magic = 0xdeadbeef;
    for (keb_ctx_t *bad : {static_cast<keb_ctx_t *>(nullptr), &dead}) {
        EXPECT_EQ(keb_deinit(bad, 1), EINVAL);
        EXPECT_EQ(keb_opt_set(bad, KEB_OPTION_SEARCH_SCOPE, "base"), EINVAL);
        EXPECT_EQ(keb_opt_reset(bad), EINVAL);
        EXPECT_STREQ(keb_error_string(bad), "");
        EXPECT_EQ(libkeb_ctx_is_valid(bad), 0);
        EXPECT_EQ(libkeb_ctx_krb5_context(bad), nullptr);
        EXPECT_EQ(libkeb_ctx_ccache(bad), nullptr);
        EXPECT_EQ(libkeb_ctx_principal(bad), nullptr);
        EXPECT_EQ(libkeb_ctx_keytab(bad), nullptr);
        EXPECT_EQ(libkeb_ctx_principal_name(bad), nullptr);
        EXPECT_EQ(libkeb_ctx_identity_kind(bad), -1);
        char *dn = nullptr;
        EXPECT_EQ(libkeb_hostname_to_dn(bad, "web1", nullptr, &dn), EINVAL);
        EXPECT_EQ(libkeb_group_to_dn(bad, "g", nullptr, &dn), EINVAL);
        EXPECT_EQ(libkeb_pname_from_username(bad, "alice", &dn), EINVAL);
    }
    // Nothing was written into the dead record.
    EXPECT_EQ(dead.magic, 0xdeadbeef);
    EXPECT_EQ(dead.scope, KEB_SCOPE_UNSET);
    EXPECT_EQ(dead.err.kind, KEB_ERROR_NONE);
    EXPECT_EQ(libkeb_free(nullptr, 1), 0);
    keb_ctx_t *out = nullptr;
    EXPECT_EQ(keb_init(nullptr, "alice", "x", 0, 0, nullptr), EINVAL);
    (void)out;
}

TEST_F(ContextTest, ContainersOfTheContextRealm) {
    keb_ctx_t *ctx = alloc("admin@KEB.TEST");
    ASSERT_NE(ctx, nullptr);
    char *dn = nullptr;
    ASSERT_EQ(libkeb_group_to_dn(ctx, "unix,group", nullptr, &dn), 0);
    EXPECT_EQ(take(dn), "CN=unix\\,group,CN=Users,DC=KEB,DC=TEST");
    ASSERT_EQ(libkeb_nismap_to_dn(ctx, "auto.home", nullptr, &dn), 0);
    EXPECT_EQ(take(dn), "CN=auto.home,CN=Computers,DC=KEB,DC=TEST");
    ASSERT_EQ(libkeb_group_to_dn(ctx, "g", "OU=Groups,DC=keb,DC=test", &dn), 0);
    EXPECT_EQ(take(dn), "CN=g,OU=Groups,DC=keb,DC=test");
    EXPECT_EQ(libkeb_group_to_dn(ctx, "", nullptr, &dn), EINVAL);
    ASSERT_EQ(libkeb_hostname_to_dn(ctx, "web1", nullptr, &dn), 0);
    EXPECT_EQ(take(dn), "CN=WEB1,CN=Computers,DC=KEB,DC=TEST");
    ASSERT_EQ(libkeb_hostname_to_dn(ctx, "host7.a.b", "OU=Srv,DC=a,DC=b", &dn), 0);
    EXPECT_EQ(take(dn), "CN=HOST7,OU=Srv,DC=a,DC=b");

    ASSERT_EQ(libkeb_pname_from_username(ctx, "Carol", &dn), 0);
    EXPECT_EQ(take(dn), "carol@keb.test");
    libkeb_free(ctx, 1);
}

// Many contexts made and destroyed leave nothing behind (the sanitizer
// build turns a leak into a failure).
TEST_F(ContextTest, RepeatedLifeCycles) {
    for (int i = 0; i < 1000; ++i) {
        keb_ctx_t *ctx = nullptr;
        ASSERT_EQ(libkeb_alloc(&ctx, i % 2 ? "host/" : "alice", KEB_FLAG_MEMORY_CCACHE, 1), 0);
        ASSERT_EQ(keb_opt_set(ctx, KEB_OPTION_SEARCH_BASE, "DC=keb,DC=test"), 0);
        libkeb_error_from_ldap_result(ctx, 32, "no such object");
        ASSERT_EQ(keb_deinit(ctx, 1), 0);
    }
}

}  // namespace
