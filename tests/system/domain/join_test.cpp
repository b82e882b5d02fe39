// kebtool join and unjoin end to end, as an administrator runs them on a
// fresh host (a suite of its own: it joins, and leaves, the client host that
// other suites find joined): the system is installed (cmake --install of this build) into
// the client namespace's private /opt, /etc and /var/state/keb, the host
// joins the throwaway domain with the password on standard input, kebcd is
// started by its init script, and the domain's own tools check the result.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "domain.h"

namespace fs = std::filesystem;
using keb::test::CommandResult;
using keb::test::run_command;
using keb::test::shell_quote;

namespace {

constexpr const char *kKebtool = "/opt/keb/bin/kebtool";
constexpr const char *kAdminCcache = "FILE:/tmp/krb5cc_admin";
constexpr const char *kHostKeytab = "/etc/opt/keb/host.keytab";

std::string build_dir() { return KEB_BUILD_DIR; }

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Join : public keb::test::DomainTest {
protected:
    static void SetUpTestSuite() {
        if (!keb::test::Domain::get().available()) return;
        // The client namespace's mounts are its own: /opt becomes a private
        // tmpfs into which this build is installed as on a real host.
        installed_ =
            mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") == 0 &&
            run_command("cmake --install " + shell_quote(build_dir()) + " >/dev/null").status == 0;
    }

    void SetUp() override {
        DomainTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(installed_) << "could not install the build into a private /opt";
        ASSERT_EQ(0, domain().kinit("Administrator", domain().admin_password, kAdminCcache).status);
    }

    // kebtool as root runs it: keb.conf is its configuration (the harness's
    // KRB5_CONFIG is not in the way), the administrator's password comes on
    // standard input.
    static CommandResult kebtool(const std::string &words, std::string_view input = {}) {
        return run_command("env -u KRB5_CONFIG " + std::string(kKebtool) + " " + words, input,
                           std::chrono::seconds(120));
    }
    CommandResult admin(const std::string &words) {
        return kebtool("-u Administrator -s " + words, domain().admin_password + "\n");
    }

    CommandResult ldapsearch(const std::string &args) {
        return domain().ldapsearch_gssapi(kAdminCcache, args);
    }

    // The computer object's attributes, or none when it does not exist.
    keb::test::LdifEntry computer(const std::string &name) {
        auto entries = keb::test::parse_ldif(
            ldapsearch(
                "-b CN=Computers,DC=keb,DC=test '(sAMAccountName=" + name +
                "$)' userAccountControl msDS-SupportedEncryptionTypes dNSHostName servicePrincipalName "
                "msDS-KeyVersionNumber")
                .out);
        return entries.empty() ? keb::test::LdifEntry{} : entries.front();
    }

    static bool kebcd_runs() {
        std::ifstream in("/var/state/keb/kebcd/.kebcd.pid");
        pid_t pid = 0;
        return (in >> pid) && pid > 0 && kill(pid, 0) == 0;
    }

    static bool installed_;
};
bool Join::installed_ = false;

TEST_F(Join, JoinsAndLeavesTheDomain) {
    CommandResult r = admin("join keb.test");
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Configuring Realm keb.test......OK\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Detecting Domain Services for keb.test....OK\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Detecting All Domain Services.....OK\n")) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("Adding host/kebclient.keb.test@KEB.TEST to the Domain.....OK\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Detecting Schema Configuration.....OK\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Loading Account cache.....OK\n")) << r.out;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(domain().admin_password));

    // The object as the directory holds it, and a keytab at its key version.
    auto obj = computer("KEBCLIENT");
    ASSERT_FALSE(obj.dn.empty()) << "no computer object";
    EXPECT_EQ("69632", obj.value("userAccountControl"));
    EXPECT_EQ("28", obj.value("msDS-SupportedEncryptionTypes"));
    EXPECT_EQ("kebclient.keb.test", obj.value("dNSHostName"));
    auto klist = run_command(std::string("ktutil -k ") + kHostKeytab + " list");
    EXPECT_NE(std::string::npos, klist.out.find(" " + obj.value("msDS-KeyVersionNumber") +
                                                "  aes256-cts-hmac-sha1-96  KEBCLIENT$@KEB.TEST"))
        << obj.value("msDS-KeyVersionNumber") << "\n"
        << klist.out;
    EXPECT_EQ(
        0,
        domain().kinit_keytab("KEBCLIENT$@KEB.TEST", kHostKeytab, "FILE:/tmp/krb5cc_host").status);

    // keb.conf names the realm, and kebcd runs with the domain's users cached.
    std::string conf = read_file("/etc/opt/keb/keb.conf");
    EXPECT_NE(std::string::npos, conf.find("default_realm = KEB.TEST")) << conf;
    EXPECT_TRUE(kebcd_runs());
    CommandResult users = kebtool("list -c users");
    EXPECT_NE(std::string::npos, users.out.find("alice@keb.test:KEB:10001:10000:"))
        << users.out << users.err;

    // A second join without -f finds the object and stops.
    r = admin("join keb.test");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(
        std::string::npos,
        r.err.find("A computer object already exists for: kebclient.keb.test at: CN=KEBCLIENT,"))
        << r.err;

    r = admin("unjoin");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Removing Computer from the Domain.....OK\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Removing KEB users and groups.....OK\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Clearing KEB caches.....OK\n")) << r.out;
    EXPECT_TRUE(computer("KEBCLIENT").dn.empty());
    EXPECT_FALSE(kebcd_runs());
    EXPECT_EQ(std::string::npos, read_file("/etc/passwd").find(":KEB:"));
    EXPECT_TRUE(fs::is_empty("/var/state/keb"));
}

TEST_F(Join, RefusedJoins) {
    CommandResult r = admin("join -n bad.name keb.test");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("User specified computer names must not contain the '.' character.\n"))
        << r.err;

    r = kebtool("-u Administrator -s join keb.test", "wrong-password\n");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Could not authenticate, error = ")) << r.err;

    r = admin("join nosuchrealm.test");
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find("Detecting Domain Services for nosuchrealm.test....FAILED, error = "))
        << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("The servers for the nosuchrealm.test domain could not be detected."));

    r = kebtool("join keb.test");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Please specify a user to run the kebtool command as using the -u option.\n", r.err);
}

}  // namespace
