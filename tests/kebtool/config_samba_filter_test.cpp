// configure samba's smb.conf rewrite as input/expected-output tables: the six
// managed [global] parameters stand once each, every other line is kept.
#include <gtest/gtest.h>

#include <string>

#include "config_samba.h"

namespace kebtool {
namespace {

#define SECURITY "security = DOMAIN\n"
#define ENCRYPT "encrypt passwords = yes\n"
#define SERVER "password server = dc1.keb.test\n"
#define WORKGROUP "workgroup = KEB\n"
#define TIMEOUT "machine password timeout = 2147483647\n"
#define PASSWD "smb passwd file = /etc/samba/smbpasswd\n"
// The order in which the missing ones are added at the end of [global].
#define ALL_APPENDED \
    "   " SECURITY "   " ENCRYPT "   " SERVER "   " WORKGROUP "   " TIMEOUT "   " PASSWD "\n"

const SambaSettings kSettings{"KEB", "/etc/samba/smbpasswd", "dc1.keb.test"};

struct Case {
    const char *name;
    const char *input;
    const char *output;
};

const Case kCases[] = {
    {"a new file", "", "[global]\n" ALL_APPENDED},
    {"all six in place keep their layout",
     "[global]\n"
     "\tworkgroup = OLD\n"
     "  smb passwd file = /etc/samba/smbpasswd\n"
     "encrypt passwords = no\n"
     " \tpassword server = *\n"
     "    machine password timeout = 5\n"
     "  security = user\n"
     "  server string = %h\n",
     "[global]\n"
     " " WORKGROUP "  " PASSWD ENCRYPT "  " SERVER "    " TIMEOUT "  " SECURITY
     "  server string = %h\n"},
    {"missing ones right after the header, security once in place",
     "[global]\n"
     "   security = user\n"
     "   security = share\n"
     "   workgroup = KEB\n"
     "   smb passwd file = /etc/samba/smbpasswd\n"
     "   log level = 1\n",
     "[global]\n"
     "   " ENCRYPT "   " SERVER "   " TIMEOUT "   " SECURITY "   " WORKGROUP "   " PASSWD
     "   log level = 1\n"},
    {"no [global]: other sections kept, one appended",
     "# shares\n[homes]\n   browseable = no\n; printers\n[printers]\n   path = /var/spool/samba\n",
     "# shares\n[homes]\n   browseable = no\n; printers\n[printers]\n   path = /var/spool/samba\n[global]\n" ALL_APPENDED},
    {"[global] before [homes]: everything stays in [global]",
     "[global]\n   security = user\n   workgroup = KEB\n   smb passwd file = /etc/samba/smbpasswd\n"
     "[homes]\n   security = user\n",
     "[global]\n   " ENCRYPT "   " SERVER "   " TIMEOUT "   " SECURITY "   " WORKGROUP "   " PASSWD
     "[homes]\n   security = user\n"},
    // The defaults are read from "global" alone, the rewrite takes any case:
    // the file's values are not known, so the managed lines follow the header.
    {"[GLOBAL]: its values are no defaults",
     "[GLOBAL]\n   security = user\n   workgroup = OLD\n[homes]\n",
     "[GLOBAL]\n   " WORKGROUP "   " PASSWD "   " ENCRYPT "   " SERVER "   " TIMEOUT "   " SECURITY
     "[homes]\n"},
    {"names match whole and without case in the rewrite",
     "[global]\n   Security = user\n   securityx = 1\n   workgroup = KEB\n   smb passwd file = /etc/samba/smbpasswd\n",
     "[global]\n   " ENCRYPT "   " SERVER "   " TIMEOUT "   " SECURITY
     "   securityx = 1\n   " WORKGROUP "   " PASSWD},
};

TEST(SambaConfFilter, Table) {
    for (const Case &c : kCases) {
        SambaDefaults d = samba_defaults(c.input);
        EXPECT_EQ(filter_smb_conf(c.input, d, kSettings), c.output) << c.name;
    }
}

TEST(SambaConfFilter, DefaultsAreReadFromGlobalOnly) {
    SambaDefaults d = samba_defaults(
        "[homes]\n workgroup = NOT\n[global]\n workgroup = FIRST\n workgroup =  LAST\n smb passwd file = /x/pw\n"
        " Security = user\n password server = *\n[printers]\n encrypt passwords = yes\n");
    ASSERT_TRUE(d.workgroup);
    EXPECT_EQ(*d.workgroup, "LAST");
    ASSERT_TRUE(d.smb_passwd_file);
    EXPECT_EQ(*d.smb_passwd_file, "/x/pw");
    EXPECT_TRUE(d.has_password_server);
    EXPECT_FALSE(d.has_security);  // case-sensitive here
    EXPECT_FALSE(d.has_encrypt_passwords);
}

TEST(SambaConfFilter, TheTakenDefaultWorkgroupMovesBehindTheHeader) {
    // The prompt's default taken: the workgroup is no longer a default of
    // the file, so it is written after the header and the old line goes.
    const char *input = "[global]\n   log level = 1\n   workgroup = KEB\n";
    SambaDefaults d = samba_defaults(input);
    d.workgroup.reset();
    std::string out = filter_smb_conf(input, d, kSettings);
    EXPECT_EQ(out.find("   workgroup = KEB\n"), std::string("[global]\n").size()) << out;
    EXPECT_EQ(out.find("workgroup", out.find("workgroup") + 1), std::string::npos) << out;
}

}  // namespace
}  // namespace kebtool
