// Proves the test-domain harness: DNS, Kerberos and LDAP of the throwaway
// DC answer from the client namespace, the fixture objects are there as
// domain.h names them, and the client's system directories are private.
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <krb5.h>

#include "domain.h"
#include "keb_internal/heimdal_owners.h"
#include "temp_dir.h"

namespace keb::test {
namespace {

// Runs the ordinary client tools and the Kerberos library against the test DC and compares their
// answers with the constants of domain.h. HarnessTest gives each test a temporary directory and a
// ccache path; kinit_alice fills that ccache, and the GSSAPI searches then authenticate with it,
// so it has to run before them. Search output goes through parse_ldif and is compared entry by
// entry. The samba-tool test changes kCarol's login shell and leaves it changed, so on a shared DC
// the comparison of the fixture users must run earlier, as declared here. The last test looks only
// at the client's own system.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class HarnessTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // A skip inside DomainTest::SetUp returns only from that function, so it has to be asked
        // for here before the set-up goes on.
        if (IsSkipped()) return;
        ccache_ = "FILE:" + tmp_ / "ccache";
    }
    // A ccache with alice's TGT, or a failed assertion.
    void kinit_alice() {
        // The fatal assertion below leaves only this helper, not the test that called it; a failed
        // kinit therefore also shows up in the caller's next step that needs the ccache.
        auto r = domain().kinit(kAlice.sam, kAlice.password, ccache_);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    TempDir tmp_;
    std::string ccache_;
};

TEST_F(HarnessTest, SrvRecordsNameTheDc) {
    const auto &d = domain();
    struct Case {
        const char *service;
        unsigned port;
    } cases[] = {
        {"_ldap._tcp", 389}, {"_kerberos._udp", 88}, {"_kerberos._tcp", 88},
        {"_gc._tcp", 3268},  {"_kpasswd._udp", 464},
    };
    for (const auto &c : cases) {
        // The service and the DNS domain are joined with a dot, so the first case asks for
        // _ldap._tcp. followed by the domain.
        std::string name = std::string(c.service) + "." + d.dns_domain;
        auto records = d.srv_lookup(name);
        // Exactly one record is required, and the assertion must be fatal because records[0] is
        // read right after it.
        ASSERT_EQ(records.size(), 1u) << name;
        EXPECT_EQ(records[0].target, d.dc_host) << name;
        EXPECT_EQ(records[0].port, c.port) << name;
    }
    // A name that does not exist must give an empty list; otherwise the matches above could come
    // from a lookup that answers everything.
    EXPECT_TRUE(d.srv_lookup("_nosuch._tcp." + d.dns_domain).empty());

    addrinfo hints{};
    // Restricting the lookup to IPv4 keeps an IPv6 address from coming first in the list, since
    // only the first result is compared with dc_ip.
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    ASSERT_EQ(getaddrinfo(d.dc_host.c_str(), nullptr, &hints, &res), 0);
    char ip[NI_MAXHOST];
    // NI_NUMERICHOST turns the address into its dotted text without a reverse lookup, which would
    // give a name that never equals dc_ip.
    ASSERT_EQ(getnameinfo(res->ai_addr, res->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST),
              0);
    freeaddrinfo(res);
    EXPECT_EQ(ip, d.dc_ip);
}

TEST_F(HarnessTest, KinitWithFixturePasswordsAndKeytabs) {
    const auto &d = domain();
    kinit_alice();
    // Reading the ccache back shows that kinit stored a ticket for the expected principal, not
    // merely that it exited with 0.
    auto klist = run_command("klist -c " + shell_quote(ccache_));
    ASSERT_EQ(klist.status, 0) << klist.err;
    EXPECT_NE(klist.out.find("alice@" + d.realm), std::string::npos) << klist.out;

    // A wrong password fails: kinit's success above means something.
    auto bad = d.kinit(kBsmith.sam, "not-the-password", "FILE:" + tmp_ / "bad");
    EXPECT_NE(bad.status, 0);

    auto admin = d.kinit(d.admin_user, d.admin_password, "FILE:" + tmp_ / "admin");
    EXPECT_EQ(admin.status, 0) << admin.err;

    // The UPN whose prefix differs from the account name, as an enterprise name.
    auto upn = run_command("kinit --canonicalize --enterprise --password-file=STDIN -c " +
                               shell_quote("FILE:" + tmp_ / "upn") + " " + shell_quote(kBsmith.upn),
                           std::string(kBsmith.password) + "\n");
    EXPECT_EQ(upn.status, 0) << upn.err;

    auto host = d.kinit_keytab(kFixHostSam, d.fixture("fixhost.keytab"), "FILE:" + tmp_ / "host");
    EXPECT_EQ(host.status, 0) << host.err;
    // The same account authenticated with its password above; here its keytab has to hold keys
    // that the KDC accepts too.
    auto keyed = d.kinit_keytab(kAlice.sam, d.fixture("alice.keytab"), "FILE:" + tmp_ / "akt");
    EXPECT_EQ(keyed.status, 0) << keyed.err;
}

// The host/ entries of the computer's keytab must decrypt the service ticket
// that the KDC makes with the account's AES key, as an acceptor would.
TEST_F(HarnessTest, FixHostKeytabAcceptsServiceTickets) {
    krb5_context raw = nullptr;
    ASSERT_EQ(krb5_init_context(&raw), 0);  // KRB5_CONFIG names the test DC
    // The wrapper takes over the raw context at once, so a later fatal assertion still frees it.
    // It is declared before the principals, credentials and keytabs that are given the context,
    // and is therefore destroyed after them.
    UniqueKrbContext ctx(raw);
    KrbPrincipal client(ctx.get()), server(ctx.get());
    // The name has no realm, so the library adds the default realm from its configuration.
    ASSERT_EQ(krb5_parse_name(ctx.get(), kAlice.sam, client.out()), 0);
    ASSERT_EQ(krb5_parse_name(ctx.get(), "host/fixhost.keb.test", server.out()), 0);
    KrbCreds creds(ctx.get());
    krb5_error_code rc =
        krb5_get_init_creds_password(ctx.get(), creds.get(), client.get(), kAlice.password, nullptr,
                                     nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(rc, 0) << krb_error_text(ctx.get(), rc);
    struct Case {
        std::string keytab;
        bool accepts;
    } cases[] = {
        {domain().fixture("fixhost.keytab"), true},
        {domain().fixture("alice.keytab"), false},  // no host/ keys: the check can fail
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keytab);
        KrbKeytab kt(ctx.get());
        ASSERT_EQ(krb5_kt_resolve(ctx.get(), ("FILE:" + c.keytab).c_str(), kt.out()), 0);
        krb5_verify_init_creds_opt opt;
        krb5_verify_init_creds_opt_init(&opt);
        // Without this option the library may report success when the keytab has no key for the
        // server, and the alice.keytab case would then pass verification instead of failing.
        krb5_verify_init_creds_opt_set_ap_req_nofail(&opt, 1);
        // The same credentials serve both cases: the library gets a ticket for the host principal
        // and tries to decrypt it with the given keytab, so the keytab is the only thing that
        // differs.
        rc = krb5_verify_init_creds(ctx.get(), creds.get(), server.get(), kt.get(), nullptr, &opt);
        EXPECT_EQ(rc == 0, c.accepts) << krb_error_text(ctx.get(), rc);
    }
}

TEST_F(HarnessTest, PagedGssapiSearchListsEveryPageUser) {
    kinit_alice();
    // With 400 entries a page, the 2500 users need seven pages: six full ones make 2400 and the
    // last holds 100. A client or server that stopped after the first page would fail the count
    // below.
    auto r = domain().ldapsearch_gssapi(
        ccache_, "-b " + shell_quote(kPagingOu) +
                     " -E pr=400/noprompt '(objectClass=user)' sAMAccountName uidNumber");
    ASSERT_EQ(r.status, 0) << r.err;
    auto entries = parse_ldif(r.out);
    std::set<std::string> names;
    for (const auto &e : entries) {
        std::string sam = e.value("sAMAccountName");
        if (sam.empty()) continue;  // paging control lines
        ASSERT_EQ(sam.rfind("pageuser", 0), 0u) << sam;
        // The prefix "pageuser" is 8 characters long, so pageuser0042 leaves 0042, which stoi
        // reads as decimal 42; its uidNumber must then be kPageUserUidBase + 42.
        int n = std::stoi(sam.substr(8));
        EXPECT_EQ(e.value("uidNumber"), std::to_string(kPageUserUidBase + n)) << sam;
        names.insert(sam);
    }
    // The set drops duplicates, so a user returned on two pages cannot make up for one that is
    // missing.
    EXPECT_EQ(names.size(), static_cast<size_t>(kPageUsers));
    // The numbers are padded to four digits, so the set's text order is also the numeric order,
    // and its two ends are the lowest and highest user.
    EXPECT_EQ(*names.begin(), "pageuser0001");
    EXPECT_EQ(*names.rbegin(), "pageuser2500");
}

TEST_F(HarnessTest, FixtureUsersMatchTheHeader) {
    kinit_alice();
    const FixtureUser *users[] = {&kAlice,    &kBsmith,    &kCarol,    &kJaneDoe,
                                  &kStarUser, &kStarDecoy, &kBackslash};
    for (const FixtureUser *u : users) {
        SCOPED_TRACE(u->sam);
        auto r = domain().ldapsearch_gssapi(
            ccache_, "-b " + shell_quote(domain().base_dn) + " " +
                         shell_quote(std::string("(sAMAccountName=") + u->sam + ")") +
                         " cn userPrincipalName uidNumber gidNumber unixHomeDirectory loginShell");
        ASSERT_EQ(r.status, 0) << r.err;
        auto entries = parse_ldif(r.out);
        ASSERT_EQ(entries.size(), 1u) << r.out;
        const auto &e = entries[0];
        EXPECT_EQ(e.dn, u->dn);
        EXPECT_EQ(e.value("cn"), u->cn);
        EXPECT_EQ(e.value("userPrincipalName"), u->upn);
        // An id of 0 in the header means that the account has no such attribute, and the lookup
        // must then come back empty.
        EXPECT_EQ(e.value("uidNumber"), u->uid ? std::to_string(u->uid) : "");
        EXPECT_EQ(e.value("gidNumber"), u->gid ? std::to_string(u->gid) : "");
        EXPECT_EQ(e.value("unixHomeDirectory"), u->home);
        EXPECT_EQ(e.value("loginShell"), u->shell);
        // Alice's password was already proved by kinit_alice. The others each write a ccache of
        // their own, so ccache_ keeps her ticket for the searches of the next rounds.
        if (u != &kAlice) {
            auto k = domain().kinit(u->sam, u->password, "FILE:" + tmp_ / u->sam);
            EXPECT_EQ(k.status, 0) << k.err;
        }
    }
    // The escaped filter finds the star user alone; the decoy shows what an
    // unescaped one would do.
    auto star = domain().ldapsearch_gssapi(
        ccache_, "-b " + shell_quote(domain().base_dn) + " '(cn=star\\2auser)' sAMAccountName");
    ASSERT_EQ(star.status, 0) << star.err;
    // In an LDAP filter \2a is the escaped form of the asterisk, so it matches that literal
    // character and not any run of characters.
    EXPECT_EQ(parse_ldif(star.out).size(), 1u) << star.out;
    auto wild = domain().ldapsearch_gssapi(
        ccache_, "-b " + shell_quote(domain().base_dn) + " '(cn=star*user)' sAMAccountName");
    ASSERT_EQ(wild.status, 0) << wild.err;
    EXPECT_EQ(parse_ldif(wild.out).size(), 2u) << wild.out;
}

TEST_F(HarnessTest, FixtureGroupsAndForestPartitions) {
    kinit_alice();
    // Members are held as sets because the order in which a directory returns the values of an
    // attribute carries no meaning.
    struct Case {
        const FixtureGroup *group;
        std::set<std::string> members;
    } cases[] = {
        {&kUnixGroup, {kAlice.dn, kBsmith.dn}},
        {&kEmptyGroup, {}},
        {&kNoGidGroup, {kAlice.dn}},
        {&kEscapeGroup, {kJaneDoe.dn, kStarUser.dn, kBackslash.dn}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.group->sam);
        auto r = domain().ldapsearch_gssapi(
            ccache_,
            "-b " + shell_quote(c.group->dn) + " -s base '(objectClass=group)' gidNumber member");
        ASSERT_EQ(r.status, 0) << r.err;
        auto entries = parse_ldif(r.out);
        ASSERT_EQ(entries.size(), 1u) << r.out;
        EXPECT_EQ(entries[0].dn, c.group->dn);
        EXPECT_EQ(entries[0].value("gidNumber"), c.group->gid ? std::to_string(c.group->gid) : "");
        auto members = entries[0].values("member");
        EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), c.members);
    }

    auto r = domain().ldapsearch_gssapi(ccache_, "-b 'CN=Partitions,CN=Configuration," +
                                                     domain().base_dn +
                                                     "' -s one '(objectClass=crossRef)' nCName");
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> ncs;
    // Only the presence of the partitions named below is checked, so further naming contexts in
    // the forest do not fail the test.
    for (const auto &e : parse_ldif(r.out)) ncs.insert(e.value("nCName"));
    for (const char *nc : {"DC=keb,DC=test", "DC=sub,DC=keb,DC=test", "DC=badkeb,DC=test",
                           "DC=ForestDnsZones,DC=keb,DC=test", "DC=DomainDnsZones,DC=keb,DC=test"})
        EXPECT_EQ(ncs.count(nc), 1u) << nc;
}

TEST_F(HarnessTest, SambaToolRunsAgainstTheSuitesDc) {
    auto r = domain().samba_tool("user show alice --attributes=uidNumber");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("uidNumber: 10001"), std::string::npos) << r.out;

    // Changes made through KEB_TEST_SAMBA are what the DC serves at once.
    r = domain().samba_tool(
        "user create harnessprobe 'Probe-Pass.1' --uid-number=30001 --gid-number=10000");
    ASSERT_EQ(r.status, 0) << r.err;
    kinit_alice();
    auto s = domain().ldapsearch_gssapi(ccache_, "-b " + shell_quote(domain().base_dn) +
                                                     " '(sAMAccountName=harnessprobe)' uidNumber");
    ASSERT_EQ(s.status, 0) << s.err;
    auto entries = parse_ldif(s.out);
    ASSERT_EQ(entries.size(), 1u) << s.out;
    // The value was set by samba-tool but is read back over LDAP, which shows that both work on
    // the same database.
    EXPECT_EQ(entries[0].value("uidNumber"), "30001");

    // Straight into the database, with a control LDAP clients do not get.
    r = domain().ldbmodify("dn: " + std::string(kCarol.dn) +
                               "\nchangetype: modify\nreplace: loginShell\nloginShell: /bin/zsh\n",
                           "relax:0");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The base scope reads carol's entry alone, so the single entry expected below is the one just
    // modified.
    s = domain().ldapsearch_gssapi(ccache_, "-b " + shell_quote(kCarol.dn) + " -s base loginShell");
    ASSERT_EQ(s.status, 0) << s.err;
    entries = parse_ldif(s.out);
    ASSERT_EQ(entries.size(), 1u) << s.out;
    EXPECT_EQ(entries[0].value("loginShell"), "/bin/zsh");

    // A failing command reports its status and error text.
    r = domain().samba_tool("user show no-such-user");
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(r.err.empty());
}

TEST_F(HarnessTest, ClientSystemDirectoriesArePrivateCopies) {
    // keb.conf names the realm and the DC.
    std::string conf = read_file("/etc/opt/keb/keb.conf");
    EXPECT_NE(conf.find("default_realm = " + domain().realm), std::string::npos) << conf;
    EXPECT_NE(conf.find("kdc = " + domain().dc_host), std::string::npos) << conf;
    EXPECT_NE(conf.find("default_keytab_name = /etc/opt/keb/host.keytab"), std::string::npos);

    // Renames onto the account files work: /etc is a directory of its own
    // here, not bind-mounted files.
    for (const char *target :
         {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/opt/keb/keb.conf"}) {
        SCOPED_TRACE(target);
        std::string before = read_file(target);
        // The temporary file lies beside its target because rename works only within one file
        // system.
        std::string tmp = std::string(target) + "-harness";
        {
            // The inner block closes the stream, and so flushes it, before the rename; the old
            // content is written first so that the accounts and settings stay usable.
            std::ofstream out(tmp);
            out << before << "# harness probe\n";
        }
        ASSERT_EQ(rename(tmp.c_str(), target), 0) << strerror(errno);
        EXPECT_NE(read_file(target).find("# harness probe"), std::string::npos);
    }
    for (const char *dir : {"/var/state/keb", "/etc/opt/keb", "/etc/skel", "/tmp"}) {
        SCOPED_TRACE(dir);
        std::string probe = std::string(dir) + "/.harness-probe";
        // The unnamed stream is destroyed at the end of this statement, so the file is written and
        // closed before stat looks for it.
        std::ofstream(probe) << "x";
        struct stat st;
        EXPECT_EQ(stat(probe.c_str(), &st), 0);
        EXPECT_EQ(unlink(probe.c_str()), 0);
    }

    utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    // Comparing only the beginning accepts a node name that is either the short host name or the
    // full one.
    EXPECT_EQ(domain().client_host.rfind(uts.nodename, 0), 0u) << uts.nodename;

    // The only links are loopback and the veth to the DC; no default route.
    ifaddrs *ifs = nullptr;
    ASSERT_EQ(getifaddrs(&ifs), 0);
    std::set<std::string> names;
    // getifaddrs lists an interface once for each of its addresses, so the set reduces the list to
    // distinct names.
    for (ifaddrs *i = ifs; i; i = i->ifa_next) names.insert(i->ifa_name);
    freeifaddrs(ifs);
    EXPECT_EQ(names, (std::set<std::string>{"lo", "keb0"}));
    std::string routes = read_file("/proc/net/route");
    std::istringstream lines(routes);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, dest;
        fields >> iface >> dest;
        EXPECT_NE(dest, "00000000") << "default route via " << iface;
    }
}

}  // namespace
}  // namespace keb::test
