// libkeb in one process with OpenLDAP's libldap, linked in either order:
// OpenLDAP's own calls never reach libkeb's functions of the same names, and
// libkeb's never reach OpenLDAP's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>

#include "domain.h"

namespace {

using keb::test::kAlice;

// The interop programs are built in tests/core/tools beside this binary.
std::string tool(const std::string &name) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string dir(self, size_t(n));
    return dir.substr(0, dir.rfind('/')) + "/core/tools/" + name;
}

class InteropTest : public keb::test::DomainTest {};

TEST_F(InteropTest, OpenLdapAndLibkebInOneProcessInEitherOrder) {
    const auto &d = domain();
    for (const char *order : {"openldap_interop_keb_first", "openldap_interop_ldap_first"}) {
        SCOPED_TRACE(order);
        std::string path = tool(order);
        ASSERT_EQ(access(path.c_str(), X_OK), 0) << path;
        std::string cmd =
            keb::test::shell_quote(path) + " " + keb::test::shell_quote("ldap://" + d.dc_host) +
            " " + keb::test::shell_quote(d.admin_user + "@" + d.dns_domain) + " " +
            keb::test::shell_quote(d.admin_password) + " " +
            keb::test::shell_quote(std::string("(sAMAccountName=") + kAlice.sam + ")");
        auto r = keb::test::run_command(cmd);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("found alice\nok\n"), std::string::npos) << r.out << r.err;
    }
}

}  // namespace
