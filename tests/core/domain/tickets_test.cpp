// Contexts and tickets against the test domain's KDC: passwords, keytabs,
// the proof of a ticket against the host key, and error kinds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context.h"
#include "domain.h"
#include "keb/keb.h"
#include "keb_internal/heimdal_owners.h"
#include "temp_dir.h"

namespace {

using keb::test::kAlice;
using keb::test::kBsmith;

const char kHostKeytab[] = "/etc/opt/keb/host.keytab";
const char kHostService[] = "host/fixhost.keb.test@KEB.TEST";

class TicketTest : public keb::test::DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        if (IsSkipped()) return;
        cache_ = "FILE:" + tmp_.file("cc");
        setenv("KRB5CCNAME", cache_.c_str(), 1);
        // This host answers to FIXHOST's names, whose keytab the domain
        // exported: "host/" then means host/fixhost.keb.test@KEB.TEST.
        tmp_.write(
            "override.conf",
            "[libdefaults]\n\tcomputer_name_override = FIXHOST\n\tticket_lifetime = 36000\n");
        saved_config_ = getenv("KRB5_CONFIG") ? getenv("KRB5_CONFIG") : "";
        setenv("KRB5_CONFIG", ("/etc/opt/keb/keb.conf:" + tmp_.file("override.conf")).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KRB5CCNAME");
        unsetenv("KRB5_KTNAME");
        if (!saved_config_.empty()) setenv("KRB5_CONFIG", saved_config_.c_str(), 1);
        unlink(kHostKeytab);
    }

    // Copies the domain's FIXHOST keytab to path (mode 0600).
    void install_fixhost_keytab(const std::string &path) {
        std::string cmd = "install -m 0600 " +
                          keb::test::shell_quote(domain().fixture("fixhost.keytab")) + " " +
                          keb::test::shell_quote(path);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // A keytab with FIXHOST's entries (same principals, versions and
    // types) whose key bytes are all changed.
    void write_wrong_key_keytab(const std::string &path) {
        krb5_context kc = nullptr;
        ASSERT_EQ(krb5_init_context(&kc), 0);
        keb::UniqueKrbContext owner(kc);
        keb::KrbKeytab in(kc), out(kc);
        ASSERT_EQ(
            krb5_kt_resolve(kc, ("FILE:" + domain().fixture("fixhost.keytab")).c_str(), in.out()),
            0);
        ASSERT_EQ(krb5_kt_resolve(kc, ("WRFILE:" + path).c_str(), out.out()), 0);
        krb5_kt_cursor cur;
        ASSERT_EQ(krb5_kt_start_seq_get(kc, in.get(), &cur), 0);
        krb5_keytab_entry e;
        int n = 0;
        while (krb5_kt_next_entry(kc, in.get(), &e, &cur) == 0) {
            auto *bytes = static_cast<unsigned char *>(e.keyblock.keyvalue.data);
            for (size_t i = 0; i < e.keyblock.keyvalue.length; ++i) bytes[i] ^= 0x5a;
            EXPECT_EQ(krb5_kt_add_entry(kc, out.get(), &e), 0);
            krb5_kt_free_entry(kc, &e);
            ++n;
        }
        krb5_kt_end_seq_get(kc, in.get(), &cur);
        ASSERT_GT(n, 0);
    }

    // Principal that the file cache belongs to, or "".
    std::string cache_owner() {
        krb5_context kc = nullptr;
        EXPECT_EQ(krb5_init_context(&kc), 0);
        keb::UniqueKrbContext owner(kc);
        keb::KrbCcache cc(kc);
        if (krb5_cc_resolve(kc, cache_.c_str(), cc.out())) return "";
        keb::KrbPrincipal p(kc);
        if (krb5_cc_get_principal(kc, cc.get(), p.out())) return "";
        char *text = nullptr;
        krb5_unparse_name(kc, p.get(), &text);
        std::string r = text ? text : "";
        krb5_xfree(text);
        return r;
    }

    keb::test::TempDir tmp_;
    std::string cache_;
    std::string saved_config_;
};

TEST_F(TicketTest, PasswordStoresTgtAndReplacesForeignCache) {
    const auto &d = domain();
    auto r = d.kinit(d.admin_user, d.admin_password, cache_);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(cache_owner(), d.admin_user + "@" + d.realm);

    keb_ctx_t *ctx = nullptr;
    char *msg = nullptr;
    ASSERT_EQ(keb_init(&ctx, kAlice.sam, kAlice.password, 0, 0, &msg), 0) << (msg ? msg : "");
    EXPECT_EQ(libkeb_ctx_identity_kind(ctx), KEB_IDENTITY_USER);
    EXPECT_EQ(libkeb_cred_check(ctx), 0) << keb_error_string(ctx);
    // Asked for no lifetime, the context takes the configuration's.
    EXPECT_EQ(libkeb_ctx_ticket_lifetime(ctx), 36000);
    keb_deinit(ctx, 0);
    EXPECT_EQ(cache_owner(), std::string("alice@") + d.realm);

    // The calling user's cached ticket now suffices without a password; the
    // default cache is the user's, and no context destroys it.
    ASSERT_EQ(keb_init(&ctx, kAlice.sam, nullptr, 0, 0, nullptr), 0);
    keb_deinit(ctx, 1);
    EXPECT_EQ(cache_owner(), std::string("alice@") + d.realm);
    ASSERT_EQ(keb_init(&ctx, kAlice.sam, "not-the-password", 0, 0, nullptr), EACCES);
    EXPECT_EQ(cache_owner(), std::string("alice@") + d.realm);
}

// The realm part of a principal is the Kerberos realm in whatever case it is
// written (the directory and the users cache hold alice@keb.test): every
// step after the ticket-granting ticket works with each spelling.
TEST_F(TicketTest, RealmInAnyCase) {
    const auto &d = domain();
    install_fixhost_keytab(tmp_.file("fixhost.keytab"));
    struct Case {
        const char *principal;
        const char *password;
        const char *canonical;
        const char *sam;
    } cases[] = {
        {"alice@keb.test", kAlice.password, "alice@KEB.TEST", "alice"},
        {"alice@KEB.TEST", kAlice.password, "alice@KEB.TEST", "alice"},
        {"bob.smith@keb.test", kBsmith.password, "bob.smith@KEB.TEST", "bsmith"},
        {"ALICE@keb.test", kAlice.password, "ALICE@KEB.TEST", "alice"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.principal);
        keb_ctx_t *ctx = nullptr;
        char *msg = nullptr;
        // Ticket-granting ticket.
        ASSERT_EQ(keb_init(&ctx, c.principal, c.password, 0, KEB_FLAG_MEMORY_CCACHE, &msg), 0)
            << (msg ? msg : "");
        EXPECT_STREQ(libkeb_ctx_principal_name(ctx), c.canonical);
        EXPECT_STREQ(libkeb_ctx_realm(ctx), "KEB.TEST");
        // Verified host ticket.
        setenv("KRB5_KTNAME", ("FILE:" + tmp_.file("fixhost.keytab")).c_str(), 1);
        EXPECT_EQ(libkeb_get_ticket(ctx, nullptr, "host/", 1), 0) << keb_error_string(ctx);
        unsetenv("KRB5_KTNAME");
        // Directory search, bound with the context's own credentials.
        keb_attrs_t *attrs = nullptr;
        const char *names[] = {"sAMAccountName", nullptr};
        std::string filter = std::string("(sAMAccountName=") + c.sam + ")";
        EXPECT_EQ(keb_attrs_find(ctx, names, filter.c_str(), &attrs), 0) << keb_error_string(ctx);
        if (attrs) keb_attrs_free(attrs);
        keb_deinit(ctx, 1);

        // Credentials check over the user's own kinit.
        auto r = d.kinit(c.principal, c.password, cache_);
        ASSERT_EQ(r.status, 0) << r.err;
        ctx = nullptr;
        EXPECT_EQ(keb_init(&ctx, c.principal, nullptr, 0, 0, &msg), 0) << (msg ? msg : "");
        if (ctx) keb_deinit(ctx, 0);
        std::free(msg);
        msg = nullptr;
    }
}

TEST_F(TicketTest, WrongPasswordIsAKerberosRefusal) {
    keb_ctx_t *ctx = nullptr;
    char *msg = nullptr;
    EXPECT_EQ(keb_init(&ctx, kAlice.sam, "not-the-password", 0, KEB_FLAG_MEMORY_CCACHE, &msg),
              EACCES);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_NE(msg, nullptr);
    EXPECT_STRNE(msg, "");
    std::free(msg);

    ASSERT_EQ(libkeb_alloc(&ctx, kAlice.sam, KEB_FLAG_MEMORY_CCACHE, 1), 0);
    EXPECT_EQ(libkeb_get_ticket(ctx, "not-the-password", nullptr, 0), EACCES);
    EXPECT_EQ(libkeb_error_kind(ctx), KEB_ERROR_KRB5);
    // A failed exchange stores nothing: the memory cache has no principal.
    EXPECT_NE(libkeb_cred_check(ctx), 0);
    keb_deinit(ctx, 1);
}

TEST_F(TicketTest, UnreachableKdc) {
    tmp_.write("dead.conf",
               "[libdefaults]\n\tdefault_realm = KEB.TEST\n\tdns_lookup_kdc = false\n"
               "\tkdc_timeout = 1\n\tmax_retries = 1\n"
               "[realms]\n\tKEB.TEST = {\n\t\tkdc = 127.0.0.1:1\n\t}\n");
    setenv("KRB5_CONFIG", tmp_.file("dead.conf").c_str(), 1);
    keb_ctx_t *ctx = nullptr;
    EXPECT_EQ(keb_init(&ctx, kAlice.sam, kAlice.password, 0, KEB_FLAG_MEMORY_CCACHE, nullptr),
              ENETUNREACH);
}

TEST_F(TicketTest, ComputerContextFromKeytab) {
    install_fixhost_keytab(kHostKeytab);
    keb_ctx_t *ctx = nullptr;
    char *msg = nullptr;
    ASSERT_EQ(keb_init(&ctx, "host/", nullptr, 0, 0, &msg), 0) << (msg ? msg : "");
    EXPECT_EQ(libkeb_ctx_identity_kind(ctx), KEB_IDENTITY_COMPUTER);
    EXPECT_STREQ(libkeb_ctx_principal_name(ctx), "FIXHOST$@KEB.TEST");
    EXPECT_NE(libkeb_ctx_keytab(ctx), nullptr);
    EXPECT_EQ(libkeb_cred_check(ctx), 0) << keb_error_string(ctx);
    EXPECT_EQ(std::string(getenv("KRB5CCNAME")).rfind("MEMORY:keb-krbcc-", 0), 0u);
    // The keytab identity renews itself when asked to.
    EXPECT_EQ(libkeb_get_ticket(ctx, nullptr, nullptr, 0), 0) << keb_error_string(ctx);
    keb_deinit(ctx, 1);
}

// The proof that the KDC knows the host key: passes only with the key.
TEST_F(TicketTest, HostTicketVerification) {
    keb_ctx_t *ctx = nullptr;
    ASSERT_EQ(keb_init(&ctx, kAlice.sam, kAlice.password, 0, KEB_FLAG_MEMORY_CCACHE, nullptr), 0);

    struct Case {
        const char *what;
        const char *file;
        bool pass;
    } cases[] = {
        {"right keytab", "right.keytab", true},
        {"wrong key", "wrong.keytab", false},
        {"empty keytab", "empty.keytab", false},
        {"missing keytab", "missing.keytab", false},
    };
    install_fixhost_keytab(tmp_.file("right.keytab"));
    write_wrong_key_keytab(tmp_.file("wrong.keytab"));
    tmp_.write("empty.keytab", std::string("\x05\x02", 2));
    for (const auto &c : cases) {
        setenv("KRB5_KTNAME", ("FILE:" + tmp_.file(c.file)).c_str(), 1);
        // From the cached ticket-granting ticket ...
        int rc = libkeb_get_ticket(ctx, nullptr, "host/", 1);
        if (c.pass) {
            EXPECT_EQ(rc, 0) << c.what << ": " << keb_error_string(ctx);
        } else {
            EXPECT_NE(rc, 0) << c.what;
            EXPECT_EQ(libkeb_error_kind(ctx), KEB_ERROR_KRB5) << c.what;
        }
        // ... and in an initial exchange with the password, which stores
        // nothing when the proof fails.
        rc = libkeb_get_ticket(ctx, kAlice.password, kHostService, 1);
        EXPECT_EQ(rc == 0, c.pass) << c.what << ": " << keb_error_string(ctx);
    }
    keb_deinit(ctx, 1);
}

// A caller other than root that may not read the host keytab cannot prove
// anything and is let through; one that finds no keytab at all is not.
TEST_F(TicketTest, NonRootWithoutReadAccess) {
    install_fixhost_keytab(tmp_.file("root-only.keytab"));
    ASSERT_EQ(chmod(tmp_.c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        keb_ctx_t *ctx = nullptr;
        if (keb_init(&ctx, kAlice.sam, kAlice.password, 0, KEB_FLAG_MEMORY_CCACHE, nullptr))
            _exit(11);
        setenv("KRB5_KTNAME", ("FILE:" + tmp_.file("root-only.keytab")).c_str(), 1);
        if (libkeb_get_ticket(ctx, nullptr, "host/", 1) != 0) _exit(12);
        setenv("KRB5_KTNAME", ("FILE:" + tmp_.file("absent.keytab")).c_str(), 1);
        if (libkeb_get_ticket(ctx, nullptr, "host/", 1) == 0) _exit(13);
        keb_deinit(ctx, 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10 setuid, 11 keb_init, 12 unreadable refused, 13 absent passed";
}

// bsmith's UPN prefix is not its account name: the ticket is asked for the
// UPN, and the service ticket the KDC issues carries the PAC.
TEST_F(TicketTest, UpnPrefixDiffersFromAccountName) {
    keb_ctx_t *ctx = nullptr;
    char *msg = nullptr;
    ASSERT_EQ(keb_init(&ctx, "bob.smith", kBsmith.password, 0, KEB_FLAG_MEMORY_CCACHE, &msg), 0)
        << (msg ? msg : "");
    EXPECT_STREQ(libkeb_ctx_principal_name(ctx), "bob.smith@KEB.TEST");

    setenv("KRB5_KTNAME", ("FILE:" + tmp_.file("fixhost.keytab")).c_str(), 1);
    install_fixhost_keytab(tmp_.file("fixhost.keytab"));
    ASSERT_EQ(libkeb_get_ticket(ctx, nullptr, kHostService, 1), 0) << keb_error_string(ctx);

    // Decrypt the service ticket with the host key and look for the PAC.
    krb5_context kc = libkeb_ctx_krb5_context(ctx);
    keb::KrbCreds in(kc);
    ASSERT_EQ(krb5_parse_name(kc, kHostService, &in->server), 0);
    ASSERT_EQ(krb5_copy_principal(kc, libkeb_ctx_principal(ctx), &in->client), 0);
    keb::KrbCredsPtr creds(kc);
    ASSERT_EQ(
        krb5_get_credentials(kc, KRB5_GC_CACHED, libkeb_ctx_ccache(ctx), in.get(), creds.out()), 0);
    keb::KrbKeytab kt(kc);
    ASSERT_EQ(krb5_kt_resolve(kc, ("FILE:" + tmp_.file("fixhost.keytab")).c_str(), kt.out()), 0);
    keb::KrbAuthContext ac(kc);
    krb5_data req;
    krb5_data_zero(&req);
    ASSERT_EQ(krb5_mk_req_extended(kc, ac.out(), 0, nullptr, creds.get(), &req), 0);
    keb::KrbAuthContext ac2(kc);
    keb::KrbTicket ticket(kc);
    ASSERT_EQ(krb5_rd_req(kc, ac2.out(), &req, in->server, kt.get(), nullptr, ticket.out()), 0);
    krb5_data_free(&req);
    krb5_data pac;
    krb5_data_zero(&pac);
    EXPECT_EQ(
        krb5_ticket_get_authorization_data_type(kc, ticket.get(), KRB5_AUTHDATA_WIN2K_PAC, &pac),
        0);
    EXPECT_GT(pac.length, 0u);
    krb5_data_free(&pac);
    keb_deinit(ctx, 1);
}

}  // namespace
