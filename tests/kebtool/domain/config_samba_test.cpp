// configure samba run as an administrator would, in a sandbox of the client
// namespace (private /opt, /etc/opt/keb and host name) so that the host's
// Samba files, the joined client's keytab and its account stay untouched.
// The smbpasswd helper is a stub recording what it was given, or the one the
// product installs, running Samba's own tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "domain.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using namespace keb::test;

namespace {

constexpr const char *kWork = "/tmp/kt-samba";
constexpr const char *kStubLog = "/tmp/kt-samba/log";
constexpr const char *kHostName = "ktsamba";  // the account KTSAMBA$

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
void write_file(const std::string &path, const std::string &text,
                fs::perms mode = fs::perms(0644)) {
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

std::string repo_helper() {
    return (fs::path(__FILE__).parent_path() / "../../../kebtool/libexec/smbpasswd")
        .lexically_normal();
}

class ConfigSamba : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        if (IsSkipped()) return;
        fs::remove_all(kWork);
        fs::create_directories(kStubLog);
        // Each run: its words one a line, its standard input and its
        // environment, numbered in order; the exit status from a file.
        write_file(std::string(kWork) + "/stub",
                   "#!/bin/sh\n"
                   "d=" +
                       std::string(kStubLog) +
                       "\n"
                       "n=$(ls $d | grep -c '^argv')\n"
                       "printf '%s\\n' \"$0\" \"$@\" > $d/argv.$n\n"
                       "cat > $d/stdin.$n\n"
                       "env > $d/env.$n\n"
                       "exit $(cat " +
                       std::string(kWork) + "/status 2>/dev/null || echo 0)\n",
                   fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(kWork); }

    std::unique_ptr<Sandbox> sandbox(const std::string &helper) {
        Sandbox::Options o;
        o.keb_conf = read_file("/etc/opt/keb/keb.conf");
        o.tmpfs = {"/opt"};
        o.binds = {{"/opt/keb/libexec/smbpasswd", helper}};
        auto s = std::make_unique<Sandbox>(o);
        EXPECT_TRUE(s->ok()) << s->error();
        return s;
    }
    // kebtool as the administrator on a host named ktsamba.
    CommandResult kebtool(const Sandbox &s, const std::string &words,
                          const std::string &input = "") {
        const auto &d = domain();
        std::string cmd =
            "unshare --uts sh -c " +
            shell_quote("hostname " + std::string(kHostName) +
                        " && exec env -u KEB_TEST_ADMIN_PASSWORD " + KEB_KEBTOOL_PATH + " -u " +
                        d.admin_user + " -w " + shell_quote(d.admin_password) + " " + words);
        if (input.empty())
            cmd += " </dev/null";
        else
            cmd = "printf '%s' " + shell_quote(input) + " | " + cmd;
        CommandResult r = s.run(cmd, std::chrono::seconds(120));
        EXPECT_EQ(r.out.find(d.admin_password), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(d.admin_password), std::string::npos) << r.err;
        return r;
    }
    std::string log(const char *what, int n) {
        return read_file(std::string(kStubLog) + "/" + what + "." + std::to_string(n));
    }

    // "kvno principal" lines of the sandbox's host keytab.
    std::string keytab_kvnos(const Sandbox &s) {
        CommandResult r = s.run("ktutil -k /etc/opt/keb/host.keytab list");
        EXPECT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string out;
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string vno, type, principal;
            if (!(w >> vno >> type >> principal) ||
                vno.find_first_not_of("0123456789") != std::string::npos)
                continue;
            out += vno + " " + principal + "\n";
        }
        return out;
    }
    std::string directory_kvno() {
        CommandResult r = domain().samba_tool("computer show " + std::string(kHostName) +
                                              " --attributes=msDS-KeyVersionNumber");
        EXPECT_EQ(r.status, 0) << r.err;
        auto e = parse_ldif(r.out);
        return e.empty() ? "" : e[0].value("msDS-KeyVersionNumber");
    }
};

TEST_F(ConfigSamba, RewritesGlobalJoinsAndSharesOnePassword) {
    const auto &d = domain();
    auto s = sandbox(std::string(kWork) + "/stub");
    const std::string conf = std::string(kWork) + "/smb.conf";
    write_file(
        conf,
        "# site settings\n[global]\n\tworkgroup = OLD\n   security = user\n   log level = 1\n"
        "[homes]\n   browseable = no\n",
        fs::perms(0640));

    CommandResult r = kebtool(*s, "configure samba " + conf + " KEB");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(
        r.out,
        "Samba Configuration was successful, please restart your smbd for the changes to take "
        "effect.\n");
    EXPECT_EQ(read_file(conf),
              "# site settings\n[global]\n"
              "   smb passwd file = /tmp/kt-samba/smbpasswd\n"
              "   encrypt passwords = yes\n"
              "   password server = " +
                  d.dc_host +
                  "\n"
                  "   machine password timeout = 2147483647\n"
                  " workgroup = KEB\n"
                  "   security = DOMAIN\n"
                  "   log level = 1\n"
                  "[homes]\n   browseable = no\n");
    // The old mode stays; no temporary file is left.
    EXPECT_EQ(fs::status(conf).permissions(), fs::perms(0640));
    EXPECT_EQ(std::distance(fs::directory_iterator(kWork), fs::directory_iterator()),
              3);  // stub, log, smb.conf

    // Two helper runs with their words; the passwords only on standard input.
    EXPECT_EQ(log("argv", 0), "/opt/keb/libexec/smbpasswd\n-s\n-j\nKEB\n-r\n" + d.dc_host +
                                  "\n-U\n" + d.admin_user + "\n-c\n" + conf + "\n");
    EXPECT_EQ(log("stdin", 0), d.admin_password + "\n");
    EXPECT_EQ(log("argv", 1), "/opt/keb/libexec/smbpasswd\n-T\nKEB\n-s\n-c\n" + conf + "\n");
    const std::string machine_line = log("stdin", 1);
    ASSERT_EQ(machine_line.size(), 15u) << "14 characters and a newline";
    const std::string machine = machine_line.substr(0, 14);
    for (int n : {0, 1}) {
        EXPECT_EQ(log("env", n).find(d.admin_password), std::string::npos);
        EXPECT_EQ(log("env", n).find(machine), std::string::npos);
        EXPECT_EQ(log("argv", n).find(machine), std::string::npos);
    }

    // The account of its own holds the password Samba got, set once: the
    // keytab stands at the directory's key version and proves itself.
    const std::string realm = d.realm;
    CommandResult k = d.kinit("KTSAMBA$@" + realm, machine, "FILE:/tmp/kt-samba/machine.cc");
    EXPECT_EQ(k.status, 0) << k.out << k.err;
    const std::string kvno = directory_kvno();
    ASSERT_FALSE(kvno.empty());
    const std::string host = "host/" + std::string(kHostName) + "." + d.dns_domain + "@" + realm;
    std::string want;
    for (const std::string &p : {"KTSAMBA$@" + realm, host})
        for (int i = 0; i < 3; ++i) want += kvno + " " + p + "\n";
    std::string got = keytab_kvnos(*s);
    EXPECT_EQ(got, want);
    k = s->run("kinit -k -t /etc/opt/keb/host.keytab --cache=FILE:/tmp/kt-samba/kt.cc 'KTSAMBA$@" +
               realm + "'");
    EXPECT_EQ(k.status, 0) << k.out << k.err;
}

TEST_F(ConfigSamba, PromptsForWhatIsNotGiven) {
    auto s = sandbox(std::string(kWork) + "/stub");
    const std::string conf = std::string(kWork) + "/new.conf";
    // Only the path: the workgroup is asked for; the file does not exist yet.
    CommandResult r = kebtool(*s, "configure samba " + conf, "\nKEB\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(
        r.out.find("Enter the workgroup for your domain: Enter the workgroup for your domain: "),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Could not open smb.conf, error = No such file or directory.\n"),
              std::string::npos);
    EXPECT_EQ(read_file(conf).substr(0, 9), "[global]\n");
    EXPECT_EQ(fs::status(conf).permissions(), fs::perms(0644));
    // End of input at the path prompt.
    r = kebtool(*s, "configure samba");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not get smb.conf path.\n");
}

TEST_F(ConfigSamba, AFailingHelperIsReportedWithItsStatus) {
    auto s = sandbox(std::string(kWork) + "/stub");
    const std::string conf = std::string(kWork) + "/smb.conf";
    write_file(conf, "");
    write_file(std::string(kWork) + "/status", "3\n");
    CommandResult r = kebtool(*s, "configure samba " + conf + " KEB");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not join the KEB domain.\nthe smbpasswd helper exited with status 3\n");
    // The rewrite happened before the join; nothing ran after it.
    EXPECT_NE(read_file(conf).find("security = DOMAIN"), std::string::npos);
    EXPECT_TRUE(fs::exists(std::string(kStubLog) + "/argv.0"));
    EXPECT_FALSE(fs::exists(std::string(kStubLog) + "/argv.1"));

    // A control character never reaches smb.conf or the helper.
    r = kebtool(*s, "configure samba " + conf + " " + shell_quote("KEB\nsecurity = user"));
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "Invalid workgroup: it holds a control character.\n");
}

TEST_F(ConfigSamba, TheInstalledHelperRunsSambasTools) {
    // The test domain's DC serves no SMB, so Samba's join fails there: the
    // helper's real run must end in the join's failure line, with net's
    // status, and without the password on its command line.
    auto s = sandbox(repo_helper());
    const std::string conf = std::string(kWork) + "/smb.conf";
    write_file(conf,
               "[global]\n   private dir = /tmp/kt-samba\n   lock directory = /tmp/kt-samba\n"
               "   state directory = /tmp/kt-samba\n   cache directory = /tmp/kt-samba\n"
               "   name resolve order = host\n");
    CommandResult r = kebtool(*s, "configure samba " + conf + " KEB");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(
        r.err.rfind("Could not join the KEB domain.\nthe smbpasswd helper exited with status ", 0),
        0u)
        << r.err;
    // Storing a machine password needs the domain's record that a join
    // leaves in Samba's secrets: without it net refuses, and so does the
    // helper, with net's status.
    r = s->run("printf 'Kt-Machine-1x\\n' | /opt/keb/libexec/smbpasswd -T KEB -s -c " + conf);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("Unable to write the machine account password"),
              std::string::npos)
        << r.out << r.err;
    // The helper's usage check: words it does not know.
    r = s->run("/opt/keb/libexec/smbpasswd -x </dev/null");
    EXPECT_EQ(r.status, 2);
}

}  // namespace
