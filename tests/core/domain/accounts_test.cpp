// Computer accounts, the host keytab and user passwords against the test
// domain: the keytab is proved with Heimdal's own kinit and krb5_rd_req,
// the key version against the directory's msDS-KeyVersionNumber.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>

#include "domain.h"
#include "keb/keb.h"
#include "keb/kebkrb5.h"
#include "keb_internal/heimdal_owners.h"
#include "temp_dir.h"

namespace {

using namespace keb::test;

// Runs the library's computer, user, group and service calls against a live test domain and checks
// their effects by other routes: ldapsearch, samba-tool, kinit and Heimdal's own calls. SetUp
// opens an administrator context for the library, a ticket cache file for the command-line tools
// and a separate Heimdal context for the checks. Tests act through admin_, then read the result
// back with the helpers. The host keytab has one fixed path, so the tests share it: TearDown
// removes it, and two tests must not run at once on one host.
class AccountsTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // A skip in the base SetUp only returns from that function. Without this check the lines
        // below would still run and try to log in to a domain that the test is not meant to use.
        if (IsSkipped()) return;
        const auto &d = domain();
        char *err = nullptr;
        int rc = keb_init(&admin_, (d.admin_user + "@" + d.realm).c_str(), d.admin_password.c_str(),
                          0, KEB_FLAG_MEMORY_CCACHE, &err);
        ASSERT_EQ(rc, 0) << (err ? err : "");
        // The ldapsearch helpers run as separate processes, so they get the administrator's ticket
        // from a file cache of their own and do not depend on the library's context.
        admin_cache_ = "FILE:" + tmp_.file("admin.cc");
        ASSERT_EQ(d.kinit(d.admin_user + "@" + d.realm, d.admin_password, admin_cache_).status, 0);
        ASSERT_EQ(krb5_init_context(&kc_), 0);
    }
    // GoogleTest calls this even when SetUp was skipped or stopped at a failed assertion, so
    // either context may still be null. The result of unlink is ignored because many tests write
    // no keytab.
    void TearDown() override {
        if (admin_) keb_deinit(admin_, 1);
        if (kc_) krb5_free_context(kc_);
        unlink(KEB_HOST_KEYTAB);
    }

    // ASSERT_EQ in a helper returns from the helper only. A failed command marks the test as
    // failed, but the test body goes on with its next line.
    void samba(const std::string &args) {
        auto r = domain().samba_tool(args);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.out << r.err;
    }

    // samba-tool makes computer accounts disabled.
    void create_computer(const std::string &name, const std::string &options) {
        samba("computer create " + name + " " + options);
        // The account name is the computer name with a $ at the end: HOST7 is enabled as HOST7$.
        // It is quoted because the arguments are passed as one command line.
        samba("user enable " + shell_quote(name + "$"));
    }

    // One attribute of the object that filter finds, read with ldapsearch.
    std::vector<std::string> directory_values(const std::string &filter, const std::string &attr) {
        auto r =
            domain().ldapsearch_gssapi(admin_cache_, "-b " + shell_quote(domain().base_dn) + " " +
                                                         shell_quote(filter) + " " + attr);
        EXPECT_EQ(r.status, 0) << r.err;
        auto entries = parse_ldif(r.out);
        // Only the first entry counts, so the filter should match a single object. No match gives
        // an empty vector, which is why callers check the size before they index it.
        return entries.empty() ? std::vector<std::string>{} : entries[0].values(attr);
    }

    // principal -> (key version, key types) of the host keytab.
    std::map<std::string, std::vector<std::pair<int, int>>> host_keytab() {
        std::map<std::string, std::vector<std::pair<int, int>>> out;
        keb::KrbKeytab kt(kc_);
        // A keytab that cannot be opened or read gives an empty map and no failure here. That lets
        // a test count entries after a deletion without caring whether the file is still there.
        if (krb5_kt_resolve(kc_, "FILE:" KEB_HOST_KEYTAB, kt.out()) != 0) return out;
        krb5_kt_cursor cur;
        if (krb5_kt_start_seq_get(kc_, kt.get(), &cur) != 0) return out;
        krb5_keytab_entry e;
        while (krb5_kt_next_entry(kc_, kt.get(), &e, &cur) == 0) {
            char *name = nullptr;
            krb5_unparse_name(kc_, e.principal, &name);
            // Entries are appended in file order, so a comparison with an expected vector also
            // checks the order of the keys and finds any left over from an earlier password.
            out[name].emplace_back(int(e.vno), int(e.keyblock.keytype));
            free(name);
            // Each entry read owns its principal and key, so it is freed before the next read
            // overwrites e. The unparsed name is a separate allocation with its own free.
            krb5_kt_free_entry(kc_, &e);
        }
        krb5_kt_end_seq_get(kc_, kt.get(), &cur);
        return out;
    }

    // alice asks the KDC for a ticket to service and the host keytab must
    // take its AP-REQ apart (Heimdal's krb5_rd_req, not the library's check).
    void expect_keytab_accepts_ticket_for(const std::string &service,
                                          const std::string &keytab = KEB_HOST_KEYTAB) {
        // Plays both sides of a Kerberos exchange in one process: password to TGT, TGT to service
        // ticket, ticket to AP-REQ, then the AP-REQ is read with the keytab. It succeeds only if
        // the keytab holds the key, version and type with which the KDC encrypted the ticket.
        keb::KrbPrincipal client(kc_), server(kc_);
        ASSERT_EQ(krb5_parse_name(kc_, (std::string(kAlice.sam) + "@" + domain().realm).c_str(),
                                  client.out()),
                  0);
        ASSERT_EQ(krb5_parse_name(kc_, service.c_str(), server.out()), 0);
        keb::KrbCreds tgt(kc_);
        ASSERT_EQ(krb5_get_init_creds_password(kc_, tgt.get(), client.get(), kAlice.password,
                                               nullptr, nullptr, 0, nullptr, nullptr),
                  0);
        keb::KrbCcache cc(kc_);
        // A unique memory cache keeps alice's tickets apart from every other cache. It must be
        // initialised with her principal before the TGT can be stored, and krb5_get_credentials
        // finds the TGT there.
        ASSERT_EQ(krb5_cc_new_unique(kc_, "MEMORY", nullptr, cc.out()), 0);
        ASSERT_EQ(krb5_cc_initialize(kc_, cc.get(), client.get()), 0);
        ASSERT_EQ(krb5_cc_store_cred(kc_, cc.get(), tgt.get()), 0);
        keb::KrbCreds in(kc_);
        // The request gets its own copies of both names because its owner frees what it holds.
        // Sharing the pointers with client and server would free them twice.
        ASSERT_EQ(krb5_copy_principal(kc_, client.get(), &in->client), 0);
        ASSERT_EQ(krb5_copy_principal(kc_, server.get(), &in->server), 0);
        keb::KrbCredsPtr st(kc_);
        krb5_error_code kr = krb5_get_credentials(kc_, 0, cc.get(), in.get(), st.out());
        ASSERT_EQ(kr, 0) << keb::krb_error_text(kc_, kr);
        keb::KrbAuthContext ac(kc_);
        krb5_data ap_req;
        ASSERT_EQ(krb5_mk_req_extended(kc_, ac.out(), 0, nullptr, st.get(), &ap_req), 0);
        keb::KrbKeytab kt(kc_);
        ASSERT_EQ(krb5_kt_resolve(kc_, ("FILE:" + keytab).c_str(), kt.out()), 0);
        keb::KrbAuthContext server_ac(kc_);
        keb::KrbTicket ticket(kc_);
        // Passing the server principal makes Heimdal accept the request for that name only. The
        // result is kept in kr so that the AP-REQ buffer is freed before the check.
        kr = krb5_rd_req(kc_, server_ac.out(), &ap_req, server.get(), kt.get(), nullptr,
                         ticket.out());
        krb5_data_free(&ap_req);
        EXPECT_EQ(kr, 0) << keb::krb_error_text(kc_, kr);
        // krb5_cc_destroy also closes the handle, so ownership is released first; otherwise the
        // wrapper would close it a second time.
        krb5_cc_destroy(kc_, cc.release());
    }

    // Every value of attr of the object at dn (base search), sorted.
    std::vector<std::string> values_at(const std::string &dn, const std::string &attr) {
        auto r =
            domain().ldapsearch_gssapi(admin_cache_, "-s base -b " + shell_quote(dn) +
                                                         " '(objectClass=*)' " + shell_quote(attr));
        auto entries = parse_ldif(r.out);
        std::vector<std::string> v =
            entries.empty() ? std::vector<std::string>{} : entries[0].values(attr);
        // A directory promises no order for the values of an attribute. Sorting lets tests compare
        // with a fixed list, which they must write in sorted order.
        std::sort(v.begin(), v.end());
        return v;
    }
    bool exists(const std::string &dn) {
        auto r = domain().ldapsearch_gssapi(
            admin_cache_, "-s base -b " + shell_quote(dn) + " '(objectClass=*)' dn");
        // A base search for a missing DN ends with an error status, so both a good status and at
        // least one entry are needed for a yes.
        return r.status == 0 && !parse_ldif(r.out).empty();
    }
    // samba-tool's member list, sorted.
    std::vector<std::string> listmembers(const std::string &group) {
        auto r = domain().samba_tool("group listmembers " + shell_quote(group));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out;
        size_t pos = 0;
        // Splits the output into lines, with or without a final newline, and drops empty ones. For
        // "jdoe\nbackslash\n" the first pass adds jdoe and moves pos to 5, the second adds
        // backslash and moves it to 15, the length, which ends the loop. Sorting then gives
        // backslash, jdoe.
        while (pos < r.out.size()) {
            size_t nl = r.out.find('\n', pos);
            std::string line =
                r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (!line.empty()) out.push_back(line);
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    keb_ctx_t *admin_ = nullptr;
    // Used for the tests' own Kerberos work. The library has its own context, and objects made
    // with one should be freed with the same one.
    krb5_context kc_ = nullptr;
    TempDir tmp_;
    std::string admin_cache_;
};

TEST_F(AccountsTest, ComputerPasswordWritesAHostKeytabThatWorks) {
    const auto &d = domain();
    const std::string host = "host7." + d.dns_domain;
    create_computer("HOST7", "--service-principal-name=host/" + host);

    // The second round changes the password of an account that already has keytab entries. The
    // same checks must hold again, so the old version's keys have to be replaced and not kept
    // beside the new ones.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // With a null password the test never learns what was set. The keytab is then the only way
        // to log in as the computer, which the kinit below relies on.
        ASSERT_EQ(libkeb_computer_set_password(admin_, host.c_str(), nullptr), 0)
            << keb_error_string(admin_);
        struct stat st;
        ASSERT_EQ(stat(KEB_HOST_KEYTAB, &st), 0);
        // The mask 07777 keeps the set-id and sticky bits as well as the permissions, so the mode
        // must be exactly 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        auto kvnos = directory_values("(sAMAccountName=HOST7$)", "msDS-KeyVersionNumber");
        ASSERT_EQ(kvnos.size(), 1u);
        const int kvno = std::stoi(kvnos[0]);
        // One set of entries per principal, at the directory's key version.
        auto kt = host_keytab();
        // The size is checked before the lookups because operator[] on the map adds an empty
        // vector for a missing principal, which would change the count.
        ASSERT_EQ(kt.size(), 2u);
        const std::vector<std::pair<int, int>> want = {{kvno, 18}, {kvno, 17}, {kvno, 23}};
        EXPECT_EQ(kt["HOST7$@" + d.realm], want);
        EXPECT_EQ(kt["host/" + host + "@" + d.realm], want);

        auto r =
            d.kinit_keytab("HOST7$@" + d.realm, KEB_HOST_KEYTAB, "FILE:" + tmp_.file("host.cc"));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        expect_keytab_accepts_ticket_for("host/" + host + "@" + d.realm);
    }

    // The host/ entries go, the account's stay.
    ASSERT_EQ(libkeb_computer_delete_keytab_entry(admin_, host.c_str()), 0)
        << keb_error_string(admin_);
    auto kt = host_keytab();
    EXPECT_EQ(kt.count("host/" + host + "@" + d.realm), 0u);
    EXPECT_EQ(kt["HOST7$@" + d.realm].size(), 3u);
    // The entries are already gone, and deleting them again still counts as success. Compare
    // keb_computer_delete, which reports ENOENT for a missing object.
    EXPECT_EQ(libkeb_computer_delete_keytab_entry(admin_, host.c_str()), 0);
}

// A host name outside the realm's DNS domain: the default salt of
// host/<name> is not the account's, the KDC refuses the first keys and the
// keys of its suggested salt are the ones written.
TEST_F(AccountsTest, KeysFromTheKdcsSaltWhenTheDefaultSaltIsNotTheAccounts) {
    const auto &d = domain();
    const std::string host = "host4.elsewhere.test";
    create_computer("HOST4", "--service-principal-name=host/" + host);
    const char *password = "Salted-Pass.4";
    ASSERT_EQ(libkeb_computer_set_password(admin_, host.c_str(), password), 0)
        << keb_error_string(admin_);
    // Samba salts a computer's AES keys with realm, "host" and the account
    // name in its own DNS domain.
    const std::string account_salt = d.realm + "hosthost4." + d.dns_domain;
    // The expected key is derived here from the password and the account's salt, without looking
    // at the keytab. If the realm were EXAMPLE.TEST and its domain example.test, the salt would be
    // EXAMPLE.TESThosthost4.example.test.
    keb::KrbKeyblock want(kc_);
    ASSERT_EQ(keb_krb5_string_to_key_use_pwsalt(kc_, ETYPE_AES256_CTS_HMAC_SHA1_96, password,
                                                account_salt.c_str(), want.get()),
              0);
    {
        keb::KrbKeytab k(kc_);
        ASSERT_EQ(krb5_kt_resolve(kc_, "FILE:" KEB_HOST_KEYTAB, k.out()), 0);
        // Both principals belong to one account with one password and salt, so each must hold the
        // very same key.
        for (const std::string &who : {"HOST4$@" + d.realm, "host/" + host + "@" + d.realm}) {
            keb::KrbPrincipal p(kc_);
            ASSERT_EQ(krb5_parse_name(kc_, who.c_str(), p.out()), 0);
            krb5_keytab_entry e;
            // Key version 0 asks Heimdal for the newest entry of this principal and key type, so
            // the test need not know the version.
            ASSERT_EQ(
                krb5_kt_get_entry(kc_, k.get(), p.get(), 0, ETYPE_AES256_CTS_HMAC_SHA1_96, &e), 0)
                << who;
            // Key bytes may contain zeros, so the strings are built with an explicit length and
            // not as C strings.
            EXPECT_EQ(std::string(static_cast<char *>(e.keyblock.keyvalue.data),
                                  e.keyblock.keyvalue.length),
                      std::string(static_cast<char *>(want->keyvalue.data), want->keyvalue.length))
                << who;
            krb5_kt_free_entry(kc_, &e);
        }
    }
    auto kt = host_keytab();
    // Three entries for each principal mean one set of keys: those tried first with the wrong salt
    // did not stay in the file.
    EXPECT_EQ(kt["HOST4$@" + d.realm].size(), 3u);
    EXPECT_EQ(kt["host/" + host + "@" + d.realm].size(), 3u);
    auto r = d.kinit_keytab("HOST4$@" + d.realm, KEB_HOST_KEYTAB, "FILE:" + tmp_.file("host4.cc"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_keytab_accepts_ticket_for("host/" + host + "@" + d.realm);
}

TEST_F(AccountsTest, GivenComputerPasswordIsCutAt32Characters) {
    const auto &d = domain();
    const std::string host = "host8." + d.dns_domain;
    create_computer("HOST8", "--service-principal-name=host/" + host);
    const std::string forty = "Abcdefgh1-Abcdefgh2-Abcdefgh3-Abcdefgh4-";
    ASSERT_EQ(libkeb_computer_set_password(admin_, host.c_str(), forty.c_str()), 0)
        << keb_error_string(admin_);
    // Each group such as "Abcdefgh1-" has 10 characters, so the first 32 are three whole groups
    // and "Ab". That prefix must log in, and the full 40 must not, which shows that the cut
    // happened before the password was set.
    EXPECT_EQ(d.kinit("HOST8$@" + d.realm, forty.substr(0, 32), "MEMORY:cut").status, 0);
    EXPECT_NE(d.kinit("HOST8$@" + d.realm, forty, "MEMORY:whole").status, 0);
}

TEST_F(AccountsTest, UnwritableHostKeytabIsRefusedBeforeThePasswordChanges) {
    const auto &d = domain();
    create_computer("HOST9", "");
    // The keytab must exist and belong to the test's user before the child drops its rights, so
    // that the child meets a file it cannot write.
    ASSERT_EQ(std::system("install -m 0600 /dev/null " KEB_HOST_KEYTAB), 0);
    // A caller that may not write the keytab (root writes any mode).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, since a process that has given up root may no longer change
        // it. Exit code 2 tells a failed switch from a failed check, which gives 1.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int rc =
            libkeb_computer_set_password(admin_, ("host9." + d.dns_domain).c_str(), "Never-Set.1");
        // A failed assertion in the child would not reach the parent, so the verdict travels as
        // the exit status. _exit avoids running the parent's exit handlers and flushing its
        // buffered output twice. KEB_ERROR_NONE shows that the refusal was not recorded as a
        // server error.
        _exit(rc == EACCES && libkeb_error_kind(admin_) == KEB_ERROR_NONE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED comes first because a child killed by a signal has no valid exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The password from the refused call must not log in: the account has to be left as it was
    // when the keytab cannot follow it.
    EXPECT_NE(d.kinit("HOST9$@" + d.realm, "Never-Set.1", "MEMORY:no").status, 0);
}

TEST_F(AccountsTest, UserPasswordsSetByTheAdministratorAndChangedByTheUser) {
    const auto &d = domain();
    samba("user create pwuser Initial-Pass.1");
    const std::string upn = "pwuser@" + d.realm;

    ASSERT_EQ(keb_user_set_password(admin_, upn.c_str(), "Admin-Set.2"), 0)
        << keb_error_string(admin_);
    EXPECT_EQ(d.kinit(upn, "Admin-Set.2", "MEMORY:a").status, 0);
    // The password service's ticket stayed out of the administrator's cache.
    {
        keb::KrbCreds match(kc_), found(kc_);
        // The cache belongs to the library's context, so it is searched with that context and not
        // with kc_.
        krb5_context kc = libkeb_ctx_krb5_context(admin_);
        ASSERT_EQ(krb5_parse_name(kc, ("kadmin/changepw@" + d.realm).c_str(), &match->server), 0);
        EXPECT_NE(krb5_cc_retrieve_cred(kc, libkeb_ctx_ccache(admin_), 0, match.get(), found.get()),
                  0);
        krb5_free_principal(kc, match->server);
        // The name was parsed with the library's context and has just been freed with it. Clearing
        // the pointer stops the owner of match from freeing it again.
        match->server = nullptr;
    }
    // Policy violations are soft errors, told in the server's own words.
    EXPECT_EQ(keb_user_set_password(admin_, upn.c_str(), "short"), EFAULT);
    EXPECT_EQ(libkeb_error_kind(admin_), KEB_ERROR_KRB5);
    EXPECT_STREQ(keb_error_string(admin_),
                 "Password too short, password must be at least 7 characters long.");

    char *msg = nullptr;
    // A bare name is completed with the default realm.
    EXPECT_EQ(keb_user_change_password("pwuser", "Admin-Set.2", "User-Changed.3", &msg), 0)
        << (msg ? msg : "");
    free(msg);
    // The caller owns the message. Resetting the pointer after each free means that a later call
    // which sets no message cannot lead to a second free of the old one.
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
    // A missing old password is an argument error. The null message pointer is allowed: the caller
    // may do without the text.
    EXPECT_EQ(keb_user_change_password(upn.c_str(), nullptr, "y", nullptr), EINVAL);
    // None of the refused calls above may have changed anything, so the last accepted password
    // still works.
    EXPECT_EQ(d.kinit(upn, "User-Changed.3", "MEMORY:c").status, 0);
    // A disabled account may not change its password.
    samba("user disable pwuser");
    EXPECT_EQ(keb_user_change_password(upn.c_str(), "User-Changed.3", "User-Changed.6", nullptr),
              EACCES);
}

TEST_F(AccountsTest, ComputerObjectIsMadeOnceAndDeletedWithItsKeytabEntries) {
    const auto &d = domain();
    const std::string host = "host7." + d.dns_domain;
    // The object's name comes from the first label of the host name in capitals: host7 and the
    // domain give CN=HOST7, and the account name adds a $.
    const std::string dn = "CN=HOST7,CN=Computers," + d.base_dn;
    ASSERT_EQ(libkeb_computer_create(admin_, host.c_str(), nullptr), 0) << keb_error_string(admin_);
    EXPECT_EQ(values_at(dn, "sAMAccountName"), std::vector<std::string>{"HOST7$"});
    EXPECT_EQ(
        values_at(dn, "objectClass"),
        (std::vector<std::string>{"computer", "organizationalPerson", "person", "top", "user"}));
    EXPECT_EQ(values_at(dn, "dNSHostName"), std::vector<std::string>{host});
    EXPECT_EQ(values_at(dn, "servicePrincipalName"), std::vector<std::string>{"host/" + host});
    EXPECT_EQ(values_at(dn, "userAccountControl"), std::vector<std::string>{"69632"});
    EXPECT_EQ(values_at(dn, "msDS-SupportedEncryptionTypes"), std::vector<std::string>{"28"});
    // Only the number of values is checked, not the text.
    EXPECT_EQ(values_at(dn, "operatingSystem").size(), 1u);
    // The directory gives each new object its own objectGUID and keeps it for the object's life.
    // An equal value after the second create proves that the object was not deleted and made anew.
    const auto guid = values_at(dn, "objectGUID");

    char *found = nullptr;
    // The exists calls answer 1 for found and 0 for not found, unlike the other calls, where 0 is
    // success. The DN they return is freed by the caller, and a null pointer is accepted when only
    // the answer matters.
    EXPECT_EQ(libkeb_computer_exists(admin_, host.c_str(), &found), 1);
    EXPECT_STREQ(found, dn.c_str());
    free(found);
    // Made again: the same object, not a second add.
    ASSERT_EQ(libkeb_computer_create(admin_, host.c_str(), nullptr), 0) << keb_error_string(admin_);
    EXPECT_EQ(values_at(dn, "objectGUID"), guid);

    ASSERT_EQ(libkeb_computer_set_password(admin_, host.c_str(), nullptr), 0)
        << keb_error_string(admin_);
    auto r = d.kinit_keytab("HOST7$@" + d.realm, KEB_HOST_KEYTAB, "FILE:" + tmp_.file("host.cc"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_keytab_accepts_ticket_for("host/" + host + "@" + d.realm);

    ASSERT_EQ(keb_computer_delete(admin_, host.c_str()), 0) << keb_error_string(admin_);
    EXPECT_FALSE(exists(dn));
    EXPECT_EQ(libkeb_computer_exists(admin_, host.c_str(), nullptr), 0);
    EXPECT_EQ(host_keytab().count("host/" + host + "@" + d.realm), 0u);
    EXPECT_EQ(keb_computer_delete(admin_, host.c_str()), ENOENT);
    EXPECT_EQ(keb_computer_delete(nullptr, host.c_str()), EINVAL);
}

TEST_F(AccountsTest, RefusedServiceNameDeletesOnlyAnObjectThisCallMade) {
    const auto &d = domain();
    // Another account holds the names already: the directory refuses them
    // as duplicates.
    samba("computer create TAKEN --service-principal-name=host/host5." + d.dns_domain +
          " --service-principal-name=host/host6." + d.dns_domain);
    // HOST6 exists beforehand but without the service name, so the create below finds its object
    // and fails only when it adds the name. HOST5 does not exist, so there the call makes the
    // object itself.
    samba("computer create HOST6");
    EXPECT_EQ(libkeb_computer_create(admin_, ("host5." + d.dns_domain).c_str(), nullptr), 1);
    // The failed call must take back its own HOST5, or a half-made computer would stay behind.
    // HOST6 was there before the call and has to survive the same failure.
    EXPECT_FALSE(exists("CN=HOST5,CN=Computers," + d.base_dn));
    EXPECT_EQ(libkeb_computer_create(admin_, ("host6." + d.dns_domain).c_str(), nullptr), 1);
    EXPECT_TRUE(exists("CN=HOST6,CN=Computers," + d.base_dn));
    EXPECT_EQ(libkeb_error_kind(admin_), KEB_ERROR_LDAP);
}

TEST_F(AccountsTest, UserLifeCycle) {
    const auto &d = domain();
    const std::string upn = "newuser@" + d.dns_domain;
    // The fields of struct passwd are plain char pointers, so the values live in writable arrays
    // that must outlast the create call.
    char name[] = "newuser", pw[] = "x", gecos[] = "New User", home[] = "/home/newuser",
         shell[] = "/bin/sh";
    struct passwd entry {};
    entry.pw_name = name;
    entry.pw_passwd = pw;
    entry.pw_uid = 100000;
    entry.pw_gid = 100001;
    entry.pw_gecos = gecos;
    entry.pw_dir = home;
    entry.pw_shell = shell;
    char *dn_raw = nullptr;
    ASSERT_EQ(libkeb_user_create(admin_, upn.c_str(), nullptr, &entry, &dn_raw), 0)
        << keb_error_string(admin_);
    const std::string dn = dn_raw;
    free(dn_raw);
    EXPECT_EQ(dn, "CN=newuser,CN=Users," + d.base_dn);
    // A new user starts disabled, with 514. Enabling it further down gives 512: the bit worth 2 is
    // cleared and the rest stays.
    EXPECT_EQ(values_at(dn, "userAccountControl"), std::vector<std::string>{"514"});
    EXPECT_EQ(values_at(dn, "uidNumber"), std::vector<std::string>{"100000"});
    EXPECT_EQ(values_at(dn, "gidNumber"), std::vector<std::string>{"100001"});
    EXPECT_EQ(values_at(dn, "displayName"), std::vector<std::string>{"New User"});
    EXPECT_EQ(libkeb_user_create(admin_, upn.c_str(), nullptr, nullptr, nullptr), EEXIST);

    // The password is set while the account is still disabled, and the account is enabled
    // afterwards. Only after both steps can kinit succeed.
    ASSERT_EQ(keb_user_set_password(admin_, upn.c_str(), "First-Pass.1"), 0)
        << keb_error_string(admin_);
    ASSERT_EQ(libkeb_user_enable(admin_, dn.c_str()), 0) << keb_error_string(admin_);
    EXPECT_EQ(values_at(dn, "userAccountControl"), std::vector<std::string>{"512"});
    EXPECT_EQ(d.kinit(upn, "First-Pass.1", "MEMORY:u").status, 0);
    ASSERT_EQ(libkeb_user_force_password_change(admin_, nullptr, upn.c_str()), 0)
        << keb_error_string(admin_);
    // A pwdLastSet of 0 marks the password as one that must be changed at the next logon. The
    // change below must therefore work with a password that no longer gives a normal login.
    EXPECT_EQ(values_at(dn, "pwdLastSet"), std::vector<std::string>{"0"});
    EXPECT_EQ(
        libkeb_user_force_password_change(admin_, nullptr, ("nobody@" + d.dns_domain).c_str()),
        ENOENT);

    // The user must change it now, with the old one.
    char *msg = nullptr;
    EXPECT_EQ(keb_user_change_password(upn.c_str(), "First-Pass.1", "Second-Pass.2", &msg), 0)
        << (msg ? msg : "");
    free(msg);
    EXPECT_EQ(d.kinit(upn, "Second-Pass.2", "MEMORY:v").status, 0);

    char *found = nullptr;
    EXPECT_EQ(libkeb_user_exists(admin_, upn.c_str(), &found), 1);
    EXPECT_STREQ(found, dn.c_str());
    free(found);
    ASSERT_EQ(keb_user_delete(admin_, upn.c_str()), 0) << keb_error_string(admin_);
    EXPECT_FALSE(exists(dn));
    EXPECT_EQ(libkeb_user_exists(admin_, upn.c_str(), nullptr), 0);
    EXPECT_EQ(keb_user_delete(admin_, upn.c_str()), ENOENT);
}

TEST_F(AccountsTest, NamesThatNeedEscaping) {
    const auto &d = domain();
    // The fixture's group with such a name, and members with such names;
    // starxuser (the decoy of star*user) is never touched.
    const char *members[] = {kStarUser.upn, nullptr};
    // The member is removed and then added again, which also leaves the fixture's group as other
    // tests expect it. Comparing the whole list each time shows that no other member was touched.
    ASSERT_EQ(keb_group_remove(admin_, kEscapeGroup.sam, members), 0) << keb_error_string(admin_);
    EXPECT_EQ(listmembers(kEscapeGroup.sam), (std::vector<std::string>{"backslash", "jdoe"}));
    ASSERT_EQ(keb_group_add(admin_, kEscapeGroup.sam, members), 0) << keb_error_string(admin_);
    EXPECT_EQ(listmembers(kEscapeGroup.sam),
              (std::vector<std::string>{"backslash", "jdoe", "staruser"}));

    // Users whose DNs carry , + * ( ) \ are found by principal and deleted
    // (made here: other tests need the fixture's users as they are).
    struct Renamed {
        const char *sam;
        const char *rdn;  // as written in a DN
    } renamed[] = {{"esc1", "CN=Del\\, Me\\+1 (a*)\\\\b"}, {"esc2", "CN=back\\\\slash\\+2"}};
    for (const Renamed &r : renamed) {
        SCOPED_TRACE(r.sam);
        samba(std::string("user create ") + r.sam + " Esc-Pass.1");
        const std::string dn = std::string(r.rdn) + ",CN=Users," + d.base_dn;
        // The user is first made under a plain name and then renamed, so the CN holds the special
        // characters while the account name stays esc1 or esc2 and the principal still finds it.
        // In the DN text a backslash protects the comma, the plus and the backslash itself.
        auto m = d.ldbmodify(std::string("dn: CN=") + r.sam + ",CN=Users," + d.base_dn +
                             "\nchangetype: modrdn\nnewrdn: " + r.rdn + "\ndeleteoldrdn: 1\n");
        ASSERT_EQ(m.status, 0) << m.out << m.err;
        ASSERT_TRUE(exists(dn));
        const std::string upn = std::string(r.sam) + "@" + d.dns_domain;
        char *found = nullptr;
        ASSERT_EQ(libkeb_user_exists(admin_, upn.c_str(), &found), 1);
        // The DN must come back in its escaped form, character for character, because it is
        // compared with the text used for the rename.
        EXPECT_STREQ(found, dn.c_str());
        free(found);
        ASSERT_EQ(keb_user_delete(admin_, upn.c_str()), 0) << keb_error_string(admin_);
        EXPECT_FALSE(exists(dn));
    }

    // What the directory allows in an account name (the CN is also the
    // account name): parentheses and blanks.
    const std::string upn = "Lee (QA) x@" + d.dns_domain;
    ASSERT_EQ(keb_user_create(admin_, upn.c_str()), 0) << keb_error_string(admin_);
    char *dn = nullptr;
    ASSERT_EQ(libkeb_user_exists(admin_, upn.c_str(), &dn), 1);
    EXPECT_STREQ(dn, ("CN=Lee (QA) x,CN=Users," + d.base_dn).c_str());
    free(dn);
    ASSERT_EQ(keb_user_delete(admin_, upn.c_str()), 0) << keb_error_string(admin_);
    EXPECT_EQ(libkeb_user_exists(admin_, upn.c_str(), nullptr), 0);
    // An account name the directory refuses is its refusal, not ours.
    EXPECT_NE(keb_user_create(admin_, ("a,b*c@" + d.dns_domain).c_str()), 0);

    // Parentheses are part of the syntax of LDAP filters, so this name can only be found if it is
    // escaped there. In a DN they need no escaping, as the values_at line shows.
    const std::string group = "Ops (EU)";
    ASSERT_EQ(keb_group_create(admin_, group.c_str(), 100000), 0) << keb_error_string(admin_);
    EXPECT_EQ(values_at("CN=Ops (EU),CN=Users," + d.base_dn, "gidNumber"),
              std::vector<std::string>{"100000"});
    ASSERT_EQ(keb_group_delete(admin_, group.c_str()), 0) << keb_error_string(admin_);
    EXPECT_EQ(keb_group_delete(admin_, group.c_str()), ENOENT);
}

TEST_F(AccountsTest, GroupMembersAgreeWithSambaAfterEachStep) {
    const auto &d = domain();
    char name[] = "kebgroup", pw[] = "x";
    std::string alice = kAlice.upn, bob = kBsmith.upn;
    // The member pointers refer to the strings' own buffers, so alice and bob must stay alive and
    // unchanged while entry is in use. The null pointer ends the list.
    char *members[] = {alice.data(), bob.data(), nullptr};
    struct group entry {};
    entry.gr_name = name;
    entry.gr_passwd = pw;
    entry.gr_gid = 70000;
    entry.gr_mem = members;
    ASSERT_EQ(libkeb_group_create(admin_, "kebgroup", nullptr, &entry), 0)
        << keb_error_string(admin_);
    EXPECT_EQ(listmembers("kebgroup"), (std::vector<std::string>{"alice", "bsmith"}));
    EXPECT_EQ(values_at("CN=kebgroup,CN=Users," + d.base_dn, "gidNumber"),
              std::vector<std::string>{"70000"});
    EXPECT_EQ(libkeb_group_create(admin_, "kebgroup", nullptr, &entry), EEXIST);

    const char *jane[] = {kJaneDoe.upn, nullptr};
    ASSERT_EQ(keb_group_add(admin_, "kebgroup", jane), 0) << keb_error_string(admin_);
    EXPECT_EQ(listmembers("kebgroup"), (std::vector<std::string>{"alice", "bsmith", "jdoe"}));
    const char *remove[] = {kAlice.upn, kJaneDoe.upn, nullptr};
    ASSERT_EQ(keb_group_remove(admin_, "kebgroup", remove), 0) << keb_error_string(admin_);
    EXPECT_EQ(listmembers("kebgroup"), std::vector<std::string>{"bsmith"});

    // One unknown member: the call fails and changes nothing.
    std::string nobody = "nobody@" + d.dns_domain;
    // The valid member comes first on purpose. If members were added one at a time, alice would
    // already be in the group when the unknown name failed, and the next check would show it.
    const char *partly[] = {kAlice.upn, nobody.c_str(), nullptr};
    EXPECT_EQ(keb_group_add(admin_, "kebgroup", partly), ENOENT);
    EXPECT_EQ(listmembers("kebgroup"), std::vector<std::string>{"bsmith"});
    EXPECT_EQ(keb_group_add(admin_, "nosuchgroup", jane), ENOENT);
    // Removing a member that is not there is the directory's refusal.
    EXPECT_NE(keb_group_remove(admin_, "kebgroup", jane), 0);
    EXPECT_EQ(listmembers("kebgroup"), std::vector<std::string>{"bsmith"});
    const char *none[] = {nullptr};
    // A list with nothing before its null pointer is an argument error and not a successful call
    // that does nothing.
    EXPECT_EQ(keb_group_add(admin_, "kebgroup", none), EINVAL);

    char other[] = "partgroup";
    char *unknown[] = {alice.data(), nobody.data(), nullptr};
    entry.gr_name = other;
    entry.gr_mem = unknown;
    // The entry is used again with a new name and member list. An unknown member must fail the
    // whole creation, and the next check makes sure that no group without its members is left
    // behind.
    EXPECT_EQ(libkeb_group_create(admin_, "partgroup", nullptr, &entry), ENOENT);
    EXPECT_FALSE(exists("CN=partgroup,CN=Users," + d.base_dn));

    ASSERT_EQ(keb_group_create(admin_, "plaingroup", -1), 0) << keb_error_string(admin_);
    // A group id of -1 asks for a group without a gidNumber, so the attribute must be absent and
    // not hold -1.
    EXPECT_TRUE(values_at("CN=plaingroup,CN=Users," + d.base_dn, "gidNumber").empty());
    ASSERT_EQ(keb_group_delete(admin_, "kebgroup"), 0) << keb_error_string(admin_);
    EXPECT_FALSE(exists("CN=kebgroup,CN=Users," + d.base_dn));
    // A user of that name is not a group.
    EXPECT_EQ(keb_group_delete(admin_, "alice"), ENOENT);
}

TEST_F(AccountsTest, ServicePrincipalKeytabDecryptsTheKdcsTickets) {
    const auto &d = domain();
    // This host joined: its object and host keytab.
    ASSERT_EQ(libkeb_computer_create(admin_, nullptr, nullptr), 0) << keb_error_string(admin_);
    // A null host name stands for the machine the test runs on, whose object is read below as
    // CN=KEBCLIENT.
    ASSERT_EQ(libkeb_computer_set_password(admin_, nullptr, nullptr), 0)
        << keb_error_string(admin_);
    const std::string service = "svc/web." + d.dns_domain;
    // The slash of the service name becomes a dot in the file name: svc/web and the domain give
    // svc.web, the domain and .keytab.
    const std::string keytab = "/etc/opt/keb/svc.web." + d.dns_domain + ".keytab";
    // Creating the service a second time must succeed too, with a keytab that still opens the
    // KDC's tickets. The count of 1 below shows that the name was not added to the computer twice.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(keb_service_create(admin_, service.c_str()), 0) << keb_error_string(admin_);
        struct stat st;
        ASSERT_EQ(stat(keytab.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        expect_keytab_accepts_ticket_for(service + "@" + d.realm, keytab);
    }
    auto spns = values_at("CN=KEBCLIENT,CN=Computers," + d.base_dn, "servicePrincipalName");
    EXPECT_EQ(std::count(spns.begin(), spns.end(), service), 1);
    EXPECT_EQ(keb_service_delete(admin_, service.c_str()), EINVAL);
    // The service name is valid, but the computer it should belong to has no object, so the call
    // reports ENOENT.
    EXPECT_EQ(libkeb_service_create(admin_, service.c_str(), ("nohost." + d.dns_domain).c_str()),
              ENOENT);
    // TearDown removes the host keytab only, so the service's own file is deleted here.
    unlink(keytab.c_str());
}

}  // namespace
