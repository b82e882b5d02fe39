// Computer accounts, the host keytab and user passwords against the test
// domain: the keytab is proved with Heimdal's own kinit and krb5_rd_req,
// the key version against the directory's msDS-KeyVersionNumber.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "domain.h"
#include "keb/keb.h"
#include "keb_internal/heimdal_owners.h"
#include "temp_dir.h"

namespace {

using namespace keb::test;

class AccountsTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        if (IsSkipped()) return;
        const auto &d = domain();
        char *err = nullptr;
        int rc = keb_init(&admin_, (d.admin_user + "@" + d.realm).c_str(), d.admin_password.c_str(), 0,
                          KEB_FLAG_MEMORY_CCACHE, &err);
        ASSERT_EQ(rc, 0) << (err ? err : "");
        admin_cache_ = "FILE:" + tmp_.file("admin.cc");
        ASSERT_EQ(d.kinit(d.admin_user + "@" + d.realm, d.admin_password, admin_cache_).status, 0);
        ASSERT_EQ(krb5_init_context(&kc_), 0);
    }
    void TearDown() override {
        if (admin_) keb_deinit(admin_, 1);
        if (kc_) krb5_free_context(kc_);
        unlink(KEB_HOST_KEYTAB);
    }

    void samba(const std::string &args) {
        auto r = domain().samba_tool(args);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.out << r.err;
    }

    // samba-tool makes computer accounts disabled.
    void create_computer(const std::string &name, const std::string &options) {
        samba("computer create " + name + " " + options);
        samba("user enable " + shell_quote(name + "$"));
    }

    // One attribute of the object that filter finds, read with ldapsearch.
    std::vector<std::string> directory_values(const std::string &filter, const std::string &attr) {
        auto r = domain().ldapsearch_gssapi(admin_cache_, "-b " + shell_quote(domain().base_dn) + " " +
                                                              shell_quote(filter) + " " + attr);
        EXPECT_EQ(r.status, 0) << r.err;
        auto entries = parse_ldif(r.out);
        return entries.empty() ? std::vector<std::string>{} : entries[0].values(attr);
    }

    // principal -> (key version, key types) of the host keytab.
    std::map<std::string, std::vector<std::pair<int, int>>> host_keytab() {
        std::map<std::string, std::vector<std::pair<int, int>>> out;
        keb::KrbKeytab kt(kc_);
        if (krb5_kt_resolve(kc_, "FILE:" KEB_HOST_KEYTAB, kt.out()) != 0) return out;
        krb5_kt_cursor cur;
        if (krb5_kt_start_seq_get(kc_, kt.get(), &cur) != 0) return out;
        krb5_keytab_entry e;
        while (krb5_kt_next_entry(kc_, kt.get(), &e, &cur) == 0) {
            char *name = nullptr;
            krb5_unparse_name(kc_, e.principal, &name);
            out[name].emplace_back(int(e.vno), int(e.keyblock.keytype));
            free(name);
            krb5_kt_free_entry(kc_, &e);
        }
        krb5_kt_end_seq_get(kc_, kt.get(), &cur);
        return out;
    }

    // alice asks the KDC for a ticket to service and the host keytab must
    // take its AP-REQ apart (Heimdal's krb5_rd_req, not the library's check).
    void expect_keytab_accepts_ticket_for(const std::string &service) {
        keb::KrbPrincipal client(kc_), server(kc_);
        ASSERT_EQ(krb5_parse_name(kc_, (std::string(kAlice.sam) + "@" + domain().realm).c_str(), client.out()), 0);
        ASSERT_EQ(krb5_parse_name(kc_, service.c_str(), server.out()), 0);
        keb::KrbCreds tgt(kc_);
        ASSERT_EQ(krb5_get_init_creds_password(kc_, tgt.get(), client.get(), kAlice.password, nullptr, nullptr, 0,
                                               nullptr, nullptr),
                  0);
        keb::KrbCcache cc(kc_);
        ASSERT_EQ(krb5_cc_new_unique(kc_, "MEMORY", nullptr, cc.out()), 0);
        ASSERT_EQ(krb5_cc_initialize(kc_, cc.get(), client.get()), 0);
        ASSERT_EQ(krb5_cc_store_cred(kc_, cc.get(), tgt.get()), 0);
        keb::KrbCreds in(kc_);
        ASSERT_EQ(krb5_copy_principal(kc_, client.get(), &in->client), 0);
        ASSERT_EQ(krb5_copy_principal(kc_, server.get(), &in->server), 0);
        keb::KrbCredsPtr st(kc_);
        krb5_error_code kr = krb5_get_credentials(kc_, 0, cc.get(), in.get(), st.out());
        ASSERT_EQ(kr, 0) << keb::krb_error_text(kc_, kr);
        keb::KrbAuthContext ac(kc_);
        krb5_data ap_req;
        ASSERT_EQ(krb5_mk_req_extended(kc_, ac.out(), 0, nullptr, st.get(), &ap_req), 0);
        keb::KrbKeytab kt(kc_);
        ASSERT_EQ(krb5_kt_resolve(kc_, "FILE:" KEB_HOST_KEYTAB, kt.out()), 0);
        keb::KrbAuthContext server_ac(kc_);
        keb::KrbTicket ticket(kc_);
        kr = krb5_rd_req(kc_, server_ac.out(), &ap_req, server.get(), kt.get(), nullptr, ticket.out());
        krb5_data_free(&ap_req);
        EXPECT_EQ(kr, 0) << keb::krb_error_text(kc_, kr);
        krb5_cc_destroy(kc_, cc.release());
    }

    keb_ctx_t *admin_ = nullptr;
    krb5_context kc_ = nullptr;
    TempDir tmp_;
    std::string admin_cache_;
};

TEST_F(AccountsTest, ComputerPasswordWritesAHostKeytabThatWorks) {
    const auto &d = domain();
    const std::string host = "host7." + d.dns_domain;
    create_computer("HOST7", "--service-principal-name=host/" + host);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(libkeb_computer_set_password(admin_, host.c_str(), nullptr), 0) << keb_error_string(admin_);
        struct stat st;
        ASSERT_EQ(stat(KEB_HOST_KEYTAB, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        auto kvnos = directory_values("(sAMAccountName=HOST7$)", "msDS-KeyVersionNumber");
        ASSERT_EQ(kvnos.size(), 1u);
        const int kvno = std::stoi(kvnos[0]);
        // One set of entries per principal, at the directory's key version.
        auto kt = host_keytab();
        ASSERT_EQ(kt.size(), 2u);
        const std::vector<std::pair<int, int>> want = {{kvno, 18}, {kvno, 17}, {kvno, 23}};
        EXPECT_EQ(kt["HOST7$@" + d.realm], want);
        EXPECT_EQ(kt["host/" + host + "@" + d.realm], want);

        auto r = d.kinit_keytab("HOST7$@" + d.realm, KEB_HOST_KEYTAB, "FILE:" + tmp_.file("host.cc"));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        expect_keytab_accepts_ticket_for("host/" + host + "@" + d.realm);
    }

    // The host/ entries go, the account's stay.
    ASSERT_EQ(libkeb_computer_delete_keytab_entry(admin_, host.c_str()), 0) << keb_error_string(admin_);
    auto kt = host_keytab();
    EXPECT_EQ(kt.count("host/" + host + "@" + d.realm), 0u);
    EXPECT_EQ(kt["HOST7$@" + d.realm].size(), 3u);
    EXPECT_EQ(libkeb_computer_delete_keytab_entry(admin_, host.c_str()), 0);
}

TEST_F(AccountsTest, GivenComputerPasswordIsCutAt32Characters) {
    const auto &d = domain();
    const std::string host = "host8." + d.dns_domain;
    create_computer("HOST8", "--service-principal-name=host/" + host);
    const std::string forty = "Abcdefgh1-Abcdefgh2-Abcdefgh3-Abcdefgh4-";
    ASSERT_EQ(libkeb_computer_set_password(admin_, host.c_str(), forty.c_str()), 0) << keb_error_string(admin_);
    EXPECT_EQ(d.kinit("HOST8$@" + d.realm, forty.substr(0, 32), "MEMORY:cut").status, 0);
    EXPECT_NE(d.kinit("HOST8$@" + d.realm, forty, "MEMORY:whole").status, 0);
}

TEST_F(AccountsTest, UnwritableHostKeytabIsRefusedBeforeThePasswordChanges) {
    const auto &d = domain();
    create_computer("HOST9", "");
    ASSERT_EQ(std::system("install -m 0600 /dev/null " KEB_HOST_KEYTAB), 0);
    // A caller that may not write the keytab (root writes any mode).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int rc = libkeb_computer_set_password(admin_, ("host9." + d.dns_domain).c_str(), "Never-Set.1");
        _exit(rc == EACCES && libkeb_error_kind(admin_) == KEB_ERROR_NONE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(d.kinit("HOST9$@" + d.realm, "Never-Set.1", "MEMORY:no").status, 0);
}

TEST_F(AccountsTest, UserPasswordsSetByTheAdministratorAndChangedByTheUser) {
    const auto &d = domain();
    samba("user create pwuser Initial-Pass.1");
    const std::string upn = "pwuser@" + d.realm;

    ASSERT_EQ(keb_user_set_password(admin_, upn.c_str(), "Admin-Set.2"), 0) << keb_error_string(admin_);
    EXPECT_EQ(d.kinit(upn, "Admin-Set.2", "MEMORY:a").status, 0);
    // The password service's ticket stayed out of the administrator's cache.
    {
        keb::KrbCreds match(kc_), found(kc_);
        krb5_context kc = libkeb_ctx_krb5_context(admin_);
        ASSERT_EQ(krb5_parse_name(kc, ("kadmin/changepw@" + d.realm).c_str(), &match->server), 0);
        EXPECT_NE(krb5_cc_retrieve_cred(kc, libkeb_ctx_ccache(admin_), 0, match.get(), found.get()), 0);
        krb5_free_principal(kc, match->server);
        match->server = nullptr;
    }
    // Policy violations are soft errors.
    EXPECT_EQ(keb_user_set_password(admin_, upn.c_str(), "short"), EFAULT);

    char *msg = nullptr;
    // A bare name is completed with the default realm.
    EXPECT_EQ(keb_user_change_password("pwuser", "Admin-Set.2", "User-Changed.3", &msg), 0) << (msg ? msg : "");
    free(msg);
    msg = nullptr;
    EXPECT_EQ(d.kinit(upn, "User-Changed.3", "MEMORY:b").status, 0);

    EXPECT_EQ(keb_user_change_password(upn.c_str(), "Wrong-Old.4", "User-Changed.5", &msg), EBADF);
    EXPECT_NE(msg, nullptr);
    free(msg);
    msg = nullptr;
    EXPECT_EQ(keb_user_change_password(upn.c_str(), "User-Changed.3", "abc", &msg), EFAULT);
    free(msg);
    msg = nullptr;
    EXPECT_EQ(keb_user_change_password(("nosuchuser@" + d.realm).c_str(), "x", "y", &msg), ENOENT);
    free(msg);
    EXPECT_EQ(keb_user_change_password(upn.c_str(), nullptr, "y", nullptr), EINVAL);
    EXPECT_EQ(d.kinit(upn, "User-Changed.3", "MEMORY:c").status, 0);
}

}  // namespace
