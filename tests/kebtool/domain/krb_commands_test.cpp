// kebtool kinit, kdestroy, klist and passwd in the throwaway domain: tickets
// from the real KDC, password changes checked with kinit, and klist over
// credentials caches built here with fixed times, flags and types.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <krb5-types.h>
#include <krb5_asn1.h>
}
#include <krb5.h>

#include "domain.h"
#include "kebcd_state.h"
#include "pty_process.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"

namespace fs = std::filesystem;
using keb::test::CommandResult;
using keb::test::run_command;
using keb::test::shell_quote;

namespace {

// kebtool with root's default credentials cache: a KRB5CCNAME that other
// suites' library contexts left in this process is not passed on.
CommandResult kebtool(const std::string &env, const std::string &words,
                      std::string_view input = {}) {
    // env handles -u before the assignments, so a KRB5CCNAME passed in `env` still reaches
    // kebtool. With an empty `env` the variable is unset and root's own default cache is used.
    return run_command("env -u KRB5CCNAME " + env + " " + KEB_KEBTOOL_PATH + " " + words, input,
                       std::chrono::seconds(60));
}

// The command on a pseudo-terminal (the prompts read /dev/tty): the
// password is typed at each of the two prompts once echo is off.
CommandResult on_terminal(const std::string &words, const std::string &password) {
    using namespace std::chrono_literals;
    keb::test::PtyProcess p(std::string("env -u KRB5CCNAME ") + KEB_KEBTOOL_PATH + " " + words);
    CommandResult r;
    if (!p.started()) return r;
    for (const char *prompt : {"New password for ", "Verify password"}) {
        // The password goes out only after echo is off. Sent sooner, the terminal itself would
        // echo it and the test's search for it in the output would fail. A prompt that does not
        // come ends the loop, but status and output are still gathered below for the failure
        // message.
        if (!p.wait_for(prompt, 20s) || !p.wait_for_no_echo(5s)) break;
        p.send(password + "\n");
    }
    r.status = p.finish(30s);
    // Read after finish, so it includes what follows the last prompt. A terminal has no separate
    // error stream: r.err is not filled in, and callers look for error messages in r.out too.
    r.out = p.output();
    return r;
}

// A credentials cache with one or two made-up tickets of alice: fixed
// times, flags and encryption types, and a real encoded Ticket.
void make_ccache(const std::string &name, bool second) {
    krb5_context k;
    ASSERT_EQ(0, krb5_init_context(&k));
    krb5_ccache cc;
    ASSERT_EQ(0, krb5_cc_resolve(k, name.c_str(), &cc));
    krb5_principal client, server;
    ASSERT_EQ(0, krb5_parse_name(k, "alice@KEB.TEST", &client));
    ASSERT_EQ(0, krb5_parse_name(k, "krbtgt/KEB.TEST@KEB.TEST", &server));
    // Writes the cache anew with alice as its principal, so tickets left at this name by an
    // earlier run are gone. It has to come before the first store.
    ASSERT_EQ(0, krb5_cc_initialize(k, cc, client));

    // An ASSERT in here leaves just the lambda, and one in make_ccache leaves just make_ccache.
    // The test that called it goes on, with the failure recorded.
    auto store = [&](krb5_principal srv, krb5_enctype tkt_etype, krb5_enctype session, time_t end,
                     bool expired_flags) {
        // krb5_creds has fields for the session key's type but none for the ticket's own type or
        // key version. klist can show those two only by decoding the ticket, so its bytes must be
        // a valid encoding.
        Ticket t{};
        t.tkt_vno = 5;
        t.realm = const_cast<char *>("KEB.TEST");
        // A shallow copy: the name's strings still belong to srv, so t must not be released with
        // free_Ticket.
        t.sname = srv->name;
        t.enc_part.etype = tkt_etype;
        // The version number is optional in a Ticket, hence the pointer. The local has to live
        // until the encoding below is done.
        int kvno = 2;
        t.enc_part.kvno = &kvno;
        char cipher[] = "cipher";
        t.enc_part.cipher.data = cipher;
        // Six bytes, without the string's closing null.
        t.enc_part.cipher.length = 6;
        size_t len = 0;
        void *buf = nullptr;
        krb5_error_code ret;
        // Allocates buf and sets len. The buffer is released with free once the cache has written
        // the credential.
        ASN1_MALLOC_ENCODE(Ticket, buf, len, &t, &len, ret);
        ASSERT_EQ(0, ret);
        krb5_creds c{};
        c.client = client;
        c.server = srv;
        // Kept apart from the ticket's type, so that one entry can have both alike and another can
        // have them differ.
        c.session.keytype = session;
        char key[32] = {};
        c.session.keyvalue.data = key;
        c.session.keyvalue.length = 32;
        c.times.authtime = 1700000000;  // Tue Nov 14 22:13:20 2023 UTC
        c.times.starttime = 1700000000;
        c.times.endtime = end;
        // 600000 seconds after the start, which is 6 days, 22 hours and 40 minutes: Nov 21
        // 20:53:20 in the verbose listing.
        c.times.renew_till = 1700600000;
        c.flags.b.forwardable = 1;
        c.flags.b.renewable = 1;
        // The one flag that differs between the two tickets: the first is listed as FRIA, the
        // expired one as FRA.
        c.flags.b.initial = !expired_flags;
        c.flags.b.pre_authent = 1;
        c.ticket.data = buf;
        c.ticket.length = len;
        ASSERT_EQ(0, krb5_cc_store_cred(k, cc, &c));
        free(buf);
    };
    store(server, ETYPE_AES256_CTS_HMAC_SHA1_96, ETYPE_AES256_CTS_HMAC_SHA1_96, 2114380800,
          false);  // 2037
    if (second) {
        // Expired: the bare context's clean-up of the default cache marks
        // it removed, which leaves it listed with its end time gone.
        krb5_principal ldap;
        ASSERT_EQ(0, krb5_parse_name(k, "ldap/dc1.keb.test@KEB.TEST", &ldap));
        // Ends 36000 seconds, ten hours, after its start, so it is long past. The session key type
        // differs from the ticket's, which makes the verbose form print a "Session key:" line.
        store(ldap, ETYPE_AES256_CTS_HMAC_SHA1_96, ETYPE_ARCFOUR_HMAC_MD5, 1700036000, true);
        krb5_free_principal(k, ldap);
    }
    // The credentials borrowed these principals, so they are freed here, once, after the last
    // store. Closing the cache keeps its file for kebtool to read, and the context goes last
    // because the other calls need it.
    krb5_free_principal(k, client);
    krb5_free_principal(k, server);
    krb5_cc_close(k, cc);
    krb5_free_context(k);
}

// Starts each test with jane.doe as a cached user and without a default credentials cache. The
// short name jdoe is what the passwd test gives on the command line, while the KDC is asked about
// jane.doe.
class KrbCommands : public keb::test::DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be looked for
        // here before the domain is relied on.
        if (IsSkipped()) return;
        // The state is renewed before the cache is opened; the other way round, the entries added
        // below could be lost.
        ASSERT_TRUE(keb::test::fresh_kebcd_state());
        kebcache_t *cache = nullptr;
        ASSERT_EQ(0, kebcache_init(&cache, nullptr, 1));
        ASSERT_EQ(0, kebcache_miscinfo_set(cache, KEBCACHE_MISC_DEFAULT_REALM, "keb.test"));
        kebcache_userinfo ui{};
        ui.upn = const_cast<char *>("jane.doe@keb.test");
        ui.pw_name = const_cast<char *>("jdoe");
        ui.uid = 10003;
        ui.gid = 10000;
        int existed = 0;
        ASSERT_EQ(0, kebcache_user_add(cache, &ui, &existed));
        // Closed before a test starts kebtool, which runs as a process of its own.
        kebcache_deinit(cache);
        // Root's default cache, which kebtool falls back to when KRB5CCNAME is unset. Tickets from
        // an earlier test would otherwise be used here. Removing a file that does not exist is no
        // error.
        fs::remove("/tmp/krb5cc_0");
    }
};

TEST_F(KrbCommands, KlistTableAndVerboseForms) {
    make_ccache("FILE:/tmp/klist.cc", true);
    // TZ=UTC pins the printed times; in another zone 1700000000 would not read as 22:13:20.
    CommandResult r = kebtool("TZ=UTC KRB5CCNAME=FILE:/tmp/klist.cc", "klist -f");
    EXPECT_EQ(0, r.status) << r.err;
    // Position 0 means that the output starts with this text.
    EXPECT_EQ(0u, r.out.find("Credentials cache: FILE:/tmp/klist.cc\n"
                             "        Principal: alice@KEB.TEST\n"
                             "\n"))
        << r.out;
    // The Flags column between Expires and Principal; the first column
    // without a prefix, the others after two blanks.
    EXPECT_NE(std::string::npos,
              r.out.find("\n  Issued           Expires        Flags    Principal\n"))
        << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("\nNov 14 22:13:20  Jan  1 00:00:00  FRIA   krbtgt/KEB.TEST@KEB.TEST\n"))
        << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("\nNov 14 22:13:20  >>>Expired<<<    FRA    ldap/dc1.keb.test@KEB.TEST\n"))
        << r.out;

    r = kebtool("TZ=UTC KRB5CCNAME=FILE:/tmp/klist.cc", "klist --verbose");
    EXPECT_EQ(0, r.status) << r.err;
    // This ticket's session key has the ticket's own type and its start time equals its auth time;
    // the expected block has no line for either.
    EXPECT_EQ(0u, r.out.find("Credentials cache: FILE:/tmp/klist.cc\n"
                             "        Principal: alice@KEB.TEST\n"
                             "    Cache version: 4\n"
                             "\n"
                             "Server: krbtgt/KEB.TEST@KEB.TEST\n"
                             "Ticket etype: aes256-cts-hmac-sha1-96, kvno 2\n"
                             "Auth time:  Nov 14 22:13:20 2023\n"
                             "End time:   Jan  1 00:00:00 2037\n"
                             "Renew till: Nov 21 20:53:20 2023\n"
                             "Ticket flags: forwardable, renewable, initial, pre-authenticated\n"
                             "Addresses: \n"
                             "\n"))
        << r.out;
    // The expired ticket is matched in two pieces that leave out the date on its End time line,
    // since that value does not survive the clean-up described in make_ccache.
    size_t ldap = r.out.find(
        "Server: ldap/dc1.keb.test@KEB.TEST\n"
        "Ticket etype: aes256-cts-hmac-sha1-96, kvno 2\n"
        "Session key: arcfour-hmac-md5\n"
        "Auth time:  Nov 14 22:13:20 2023\n");
    ASSERT_NE(std::string::npos, ldap) << r.out;
    // Cuts the entry at its closing blank line, so that the next check cannot match text of
    // another ticket. Without a blank line the length is huge and substr stops at the end of the
    // output. The ASSERT above matters, as substr would throw for a start of npos.
    std::string block = r.out.substr(ldap, r.out.find("\n\n", ldap) - ldap);
    EXPECT_NE(std::string::npos,
              block.find(" (expired)\nRenew till: Nov 21 20:53:20 2023\n"
                         "Ticket flags: forwardable, renewable, pre-authenticated\n"))
        << block;

    // A missing cache counts as an empty one, with status 0, while an unknown option gives 1.
    r = kebtool("KRB5CCNAME=FILE:/tmp/no-such.cc", "klist");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Empty credentials cache\n", r.out);
    r = kebtool("", "klist -x");
    EXPECT_EQ(1, r.status);
}

TEST_F(KrbCommands, KinitKlistKdestroyAgainstTheKdc) {
    // Puts alice's ticket into the cache that kebtool reads by default; the service tickets below
    // are obtained with it.
    ASSERT_EQ(0, domain().kinit("alice@KEB.TEST", "Alice-Pass.1", "FILE:/tmp/krb5cc_0").status);
    // The unknown service stands in the middle, so the cifs ticket found later proves that kinit
    // goes on after a failure, although the status is nonzero.
    CommandResult r =
        kebtool("", "kinit ldap/dc1.keb.test nosuch/service.keb.test cifs/dc1.keb.test");
    EXPECT_NE(0, r.status);
    EXPECT_EQ(0u,
              r.err.rfind("Could not get ticket for service nosuch/service.keb.test, error = ", 0))
        << r.err;
    // One failure line, for the second service only (a sanitizer build may
    // add its own report lines).
    size_t first = r.err.find("Could not get ticket for service");
    // If the first search found nothing, first + 1 wraps to 0 and this one looks through the whole
    // text again.
    EXPECT_EQ(std::string::npos, r.err.find("Could not get ticket for service", first + 1))
        << r.err;
    r = kebtool("", "klist");
    EXPECT_NE(std::string::npos, r.out.find("ldap/dc1.keb.test@KEB.TEST")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("cifs/dc1.keb.test@KEB.TEST")) << r.out;

    r = kebtool("", "kdestroy");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Successfully destroyed the credentials cache: /tmp/krb5cc_0.\n", r.out);
    EXPECT_FALSE(fs::exists("/tmp/krb5cc_0"));

    // With -u the tickets go into a private cache that goes with the command.
    r = kebtool("", "-u alice@keb.test -s kinit ldap/dc1.keb.test", "Alice-Pass.1\n");
    EXPECT_EQ(0, r.status) << r.err;
    // kdestroy removed the file just before, so finding it here would mean that the -u tickets had
    // landed in the default cache.
    EXPECT_FALSE(fs::exists("/tmp/krb5cc_0"));
}

TEST_F(KrbCommands, PasswdChangesSetsAndCaches) {
    // Input is the old password, the new one and its repeat. The order matters: the first three
    // cases must leave Jane-Pass.1 in force, because the last one still gives it as the old
    // password. A mismatch is reported on stderr; a wrong password and a policy refusal are
    // reported on stdout, with an errno value as exit status.
    struct Case {
        const char *input;
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {"Jane-Pass.1\nFresh-Pass.2\nOther-Pass.3\n", 1, "",
         "Password change failed: Could not read in new password from stdin.\n"},
        {"wrong\nFresh-Pass.2\nFresh-Pass.2\n", EBADF, "Password is incorrect.\n", ""},
        {"Jane-Pass.1\nab\nab\n", EFAULT,
         "This new password does not meet your domain's password policy requirements.\nContact your "
         "Administrator for information on the minimum password length, password complexity, and password "
         "history requirements.\n",
         ""},
        {"Jane-Pass.1\nFresh-Pass.2\nFresh-Pass.2\n", 0, "The password was successfully changed.\n",
         ""},
    };
    for (const Case &c : cases) {
        CommandResult r = kebtool("", "passwd -s jdoe", c.input);
        EXPECT_EQ(c.status, r.status) << c.input;
        EXPECT_EQ(c.out, r.out) << c.input;
        EXPECT_EQ(c.err, r.err) << c.input;
    }
    EXPECT_EQ(0, domain().kinit("jane.doe@KEB.TEST", "Fresh-Pass.2", "FILE:/tmp/jane.cc").status);
    // The old password must be refused as well, which shows that the KDC's copy was replaced.
    EXPECT_NE(0, domain().kinit("jane.doe@KEB.TEST", "Jane-Pass.1", "FILE:/tmp/jane.cc").status);

    // The administrator sets it back; the password is typed on the terminal
    // twice, and never shows there.
    ASSERT_EQ(
        0, domain().kinit("Administrator", domain().admin_password, "FILE:/tmp/krb5cc_0").status);
    // Jane's old password is not typed here: on_terminal answers just the two new-password
    // prompts. The right to set it comes from the administrator's ticket in the default cache.
    CommandResult r = on_terminal("passwd jdoe", "Jane-Pass.1");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("The password was set successfully.")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Jane-Pass.1")) << r.out;
    EXPECT_EQ(0, domain().kinit("jane.doe@KEB.TEST", "Jane-Pass.1", "FILE:/tmp/jane.cc").status);

    // -c keeps the password for offline logins; a user outside the cache is
    // refused without asking kebcd.
    r = on_terminal("passwd -c jane.doe", "Offline-Pass.1");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Upated cached password.")) << r.out;
    kebcache_userinfo ui{};
    ui.upn = const_cast<char *>("jane.doe@keb.test");
    // Zero means that the password matches the cached one. The second check shows that the former
    // password no longer does.
    EXPECT_EQ(0, libkebcache_check_password(&ui, "Offline-Pass.1"));
    EXPECT_NE(0, libkebcache_check_password(&ui, "Jane-Pass.1"));
    r = on_terminal("passwd -c nosuchuser", "Offline-Pass.1");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Could not find user: nosuchuser@keb.test")) << r.out;

    // No user name, or two of them, gives the usage text on stderr and status 1.
    for (const char *words : {"passwd -s", "passwd -c", "passwd -s a b"}) {
        r = kebtool("", words);
        EXPECT_EQ(1, r.status) << words;
        EXPECT_EQ(0u, r.err.rfind("Usage: kebtool passwd", 0)) << words << r.err;
    }
}

}  // namespace
