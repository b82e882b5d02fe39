// kebtool create, delete and group against the test domain, each result
// read back with ldapsearch or samba-tool, each password proved with kinit.
#include <cctype>
#include <string>

#include "directory_fixture.h"

namespace {

using namespace keb::test;

// The tests run kebtool to create, delete or change objects in the live test domain, then read the
// directory back, so that a success message alone does not pass. The fixture base supplies the
// runs and lookups; the classes here add nothing to it and just group the tests. Refused commands
// are followed by a search showing that nothing was made or removed. Passwords are proved by
// kinit, whose error text contains_nocase searches after lowering its own copies of both strings,
// so the case of a Kerberos message does not matter.
bool contains_nocase(std::string text, std::string word) {
    for (auto *s : {&text, &word})
        for (char &c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find(word) != std::string::npos;
}

class CreateUserTest : public DirectoryCommandTest {};

TEST_F(CreateUserTest, TheDefaultPasswordIsAlwaysToBeChanged) {
    CommandResult r = kebtool("create kt-default");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Successfully created user kt-default@keb.test."), std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find(
            "kt-default@keb.test will be forced to change this password at first login attempt."),
        std::string::npos)
        << r.out;
    auto e = users("(sAMAccountName=kt-default)", "userAccountControl pwdLastSet");
    ASSERT_EQ(e.size(), 1u);
    // 512 is the flag of a normal account standing alone, so the account is enabled and its
    // password is not exempt from expiry. A pwdLastSet of 0 is how the directory marks a password
    // that must be changed at the next login.
    EXPECT_EQ(e[0].value("userAccountControl"), "512");
    EXPECT_EQ(e[0].value("pwdLastSet"), "0");
    // The password is right, and the KDC wants it changed.
    CommandResult k = kinit("kt-default@" + domain().realm, kDefaultInitialPassword);
    // The failure alone would fit a wrong password too; it is the word "expired" that shows the
    // password was accepted and a change demanded.
    EXPECT_NE(k.status, 0);
    EXPECT_TRUE(contains_nocase(k.out + k.err, "expired")) << k.out << k.err;
}

TEST_F(CreateUserTest, NoForcedChangeOnlyWithTheCallersPassword) {
    // No -p, no terminal and nothing on standard input: -x is refused and
    // nothing is made.
    CommandResult r = kebtool("create -x kt-nox");
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(users("(sAMAccountName=kt-nox)", "dn").empty());

    const std::string pw = "Kt-NoX-Pass.1";
    secret(pw);
    r = kebtool("create -x -p " + shell_quote(pw) + " kt-nox");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // With -x the notice about a forced change must be absent, and below pwdLastSet must be
    // nonzero, so that the first kinit succeeds outright.
    EXPECT_EQ(r.out.find("forced to change"), std::string::npos) << r.out;
    auto e = users("(sAMAccountName=kt-nox)", "userAccountControl pwdLastSet");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value("userAccountControl"), "512");
    EXPECT_NE(e[0].value("pwdLastSet"), "0");
    CommandResult k = kinit("kt-nox@" + domain().realm, pw);
    EXPECT_EQ(k.status, 0) << k.out << k.err;
}

TEST_F(CreateUserTest, ThePasswordFromStandardInput) {
    const std::string pw = "Kt-Stdin-Pass.1";
    secret(pw);
    // The -s stands before the command word. The newline ends the password without being part of
    // it, since kinit succeeds below with the bare text.
    CommandResult r = kebtool("-s create -x kt-stdin", pw + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(kinit("kt-stdin@" + domain().realm, pw).status, 0);
    // Given, but to be changed at first login without -x.
    r = kebtool("-s create kt-stdin2", pw + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto e = users("(sAMAccountName=kt-stdin2)", "pwdLastSet");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value("pwdLastSet"), "0");
}

TEST_F(CreateUserTest, TheInformationStringGivesTheUnixAttributes) {
    // The string has the passwd layout: name, x, uid, gid, gecos, home and shell. The uid 65536 is
    // the first that does not fit in 16 bits; cut to that size it would be stored as 0.
    CommandResult r =
        kebtool("create -i 'kt-info:x:65536:10000:KT Info:/home/kt-info:/bin/sh' kt-info");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto e =
        users("(sAMAccountName=kt-info)", "uidNumber gidNumber gecos unixHomeDirectory loginShell");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value("uidNumber"), "65536");
    EXPECT_EQ(e[0].value("gidNumber"), "10000");
    EXPECT_EQ(e[0].value("gecos"), "KT Info");
    EXPECT_EQ(e[0].value("unixHomeDirectory"), "/home/kt-info");
    EXPECT_EQ(e[0].value("loginShell"), "/bin/sh");

    // Each row breaks one rule: another name than the argument, a uid with a letter, uid 0, a
    // missing shell field, and a foreign domain. All are refused with 22, which is EINVAL, and the
    // message is compared whole, so extra output would fail too.
    struct {
        const char *args;
        const char *message;
    } refused[] = {
        {"create -i 'other:x:10:10:g:/h:/bin/sh' kt-info2",
         "Specified user name does not match supplied information.\n"},
        {"create -i 'kt-info2:x:12a:10:g:/h:/bin/sh' kt-info2",
         "Invalid user information string.\n"},
        {"create -i 'kt-info2:x:0:10:g:/h:/bin/sh' kt-info2", "Invalid user information string.\n"},
        {"create -i 'kt-info2:x:10:10:g:/h' kt-info2", "Invalid user information string.\n"},
        {"create kt-info2@other.test", "Users can only be created in the default domain.\n"},
    };
    for (const auto &c : refused) {
        r = kebtool(c.args);
        EXPECT_EQ(r.status, 22) << c.args << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, c.message) << c.args;
    }
    // Every refused row but the first two arguments' own checks aims at the same account name, so
    // one search shows that no partial account was left behind.
    EXPECT_TRUE(users("(sAMAccountName=kt-info2)", "dn").empty());
}

TEST_F(CreateUserTest, TheDefaultInitialPasswordIsASetting) {
    const std::string site = "Kt-Site-Initial.1";
    secret(site);
    // write_keb_conf returns an error text, and an empty string means success.
    ASSERT_EQ(JoinedHost::write_keb_conf("[kebtool]\n\tdefault_initial_password = " + site + "\n"),
              "");
    // Not set-uid, kebtool reads $KRB5_CONFIG: point it at keb.conf.
    CommandResult r =
        kebtool_with_env("KRB5_CONFIG=" + std::string(JoinedHost::kKebConf), "create kt-site");
    // The plain configuration is restored before the result of the run is checked: a failed
    // assertion leaves the test at once, and the setting would then leak into later tests.
    ASSERT_EQ(JoinedHost::write_keb_conf(""), "");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    CommandResult k = kinit("kt-site@" + domain().realm, site);
    // "expired" shows that the configured password was the one set. It is still treated as a
    // default, so the change at first login remains compulsory.
    EXPECT_TRUE(contains_nocase(k.out + k.err, "expired")) << k.out << k.err;
    auto e = users("(sAMAccountName=kt-site)", "pwdLastSet");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value("pwdLastSet"), "0");
}

TEST_F(CreateUserTest, ServicesAreNotMade) {
    // A name with a slash is taken as a service unless its first part is host, which leads to a
    // computer account. The two commands differ in status: create reports 0, delete 1.
    CommandResult r = kebtool("create HTTP/web.keb.test");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Creating services is not supported yet...\n");
    r = kebtool("delete HTTP/web.keb.test");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Deleting services is not available yet.\n");
}

class CreateGroupTest : public DirectoryCommandTest {};

TEST_F(CreateGroupTest, GidAndMembersFromTheInformationString) {
    // The layout is that of the group file: name, x, gid and a comma-separated member list. The
    // member given as bob.smith is read back as bsmith, so members are resolved to accounts and
    // not stored as typed.
    CommandResult r = kebtool("create -g -i 'kt-grp:x:30001:alice,bob.smith' kt-grp");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "The kt-grp group was successfully created.\n");
    auto e = users("(sAMAccountName=kt-grp)", "gidNumber");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].value("gidNumber"), "30001");
    EXPECT_EQ(members("kt-grp"), (std::vector<std::string>{"alice", "bsmith"}));

    // The member field is missing here, colon included, which makes the string malformed. The next
    // one ends in a colon and so has an empty list, and it is refused for its name instead.
    r = kebtool("create -g -i 'kt-grp2:x:30002' kt-grp2");
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "Invalid group information string.\n");
    r = kebtool("create -g -i 'other:x:30002:' kt-grp2");
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "Specified group name does not match supplied information.\n");
    EXPECT_TRUE(users("(sAMAccountName=kt-grp2)", "dn").empty());
}

class ComputerTest : public DirectoryCommandTest {};

TEST_F(ComputerTest, ANamedComputerIsMadeAndDeleted) {
    CommandResult r = kebtool("create -p Never-Used.1 host/kt-web01");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The computer principal was created.\n"), std::string::npos) << r.out;
    // The account name is the host label in capitals with a dollar sign added, so the search uses
    // KT-WEB01$ for host/kt-web01.
    auto e = users("(sAMAccountName=KT-WEB01$)", "userAccountControl servicePrincipalName");
    ASSERT_EQ(e.size(), 1u);
    // 69632 is 4096 + 65536: a workstation account whose password does not expire.
    EXPECT_EQ(e[0].value("userAccountControl"), "69632");
    EXPECT_FALSE(e[0].values("servicePrincipalName").empty());
    // -p never reaches a computer: it gets a random password.
    EXPECT_NE(kinit("KT-WEB01$@" + domain().realm, "Never-Used.1").status, 0);

    r = kebtool("delete host/kt-web01");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "The computer principal was successfully deleted.\n");
    EXPECT_TRUE(users("(sAMAccountName=KT-WEB01$)", "dn").empty());
}

TEST_F(ComputerTest, NamesThatAreNoHostLabelsAreRefused) {
    // Most of these hold characters with a meaning in LDAP filters or DNs. The last has 16
    // letters, one more than the 15 a NetBIOS computer name may have.
    for (const char *name : {"kt*web", "kt(web)", "kt\\web", "kt,web", "kt+web", "kt=web", "#ktweb",
                             " ktweb", "ABCDEFGHIJKLMNOP"}) {
        // Delete is tried as well as create, because there a name read as a pattern could hit an
        // existing computer.
        for (const char *command : {"create", "delete"}) {
            CommandResult r =
                kebtool(std::string(command) + " " + shell_quote(std::string("host/") + name));
            EXPECT_EQ(r.status, 22) << command << " " << name << "\n" << r.out << r.err;
            EXPECT_EQ(r.err, std::string("Invalid computer name: ") + name + "\n");
        }
    }
    // FIXHOST is untouched by the refused delete of its look-alikes.
    EXPECT_EQ(users("(sAMAccountName=FIXHOST$)", "dn").size(), 1u);
}

class DeleteTest : public DirectoryCommandTest {};

TEST_F(DeleteTest, SeveralNamesReturnTheFirstFailure) {
    samba("user create kt-del1 Kt-Del-Pass.1");
    samba("user create kt-del2 Kt-Del-Pass.1");
    secret("Kt-Del-Pass.1");
    // The name that fails stands in the middle, so the run shows that later names are still
    // handled and that their success does not overwrite the status.
    CommandResult r = kebtool("delete kt-del1 kt-nosuch kt-del2");
    EXPECT_EQ(r.status, 2) << r.out << r.err;  // ENOENT of kt-nosuch, not kt-del2's 0
    EXPECT_EQ(r.out,
              "User: kt-del1 was successfully deleted.\nUser: kt-del2 was successfully deleted.\n");
    EXPECT_NE(r.err.find("Could not delete user: kt-nosuch, the error: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("1 of 3 names could not be deleted, the first of them: kt-nosuch\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(users("(|(sAMAccountName=kt-del1)(sAMAccountName=kt-del2))", "dn").empty());

    r = kebtool("-h delete");
    EXPECT_EQ(r.status, 0);
    // A group and a NIS map cannot be asked for at once, so this is refused with status 1.
    r = kebtool("delete -g -n kt-del1");
    EXPECT_EQ(r.status, 1);
}

TEST_F(DeleteTest, UserNamesMatchLiterally) {
    // '(' ')' '#' may stand in an account name; "kt(u)#*" is no pattern.
    for (const char *name : {"kt(u)#1", "kt(u)#1x"}) {
        CommandResult r = kebtool("create -x -p Kt-Literal-Pass.1 " + shell_quote(name));
        ASSERT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    }
    secret("Kt-Literal-Pass.1");
    CommandResult r = kebtool("delete 'kt(u)#*'");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // In an LDAP filter the parentheses of a value are written as \28 and \29; the doubled
    // backslashes are for C++. Both accounts must still be there after the delete with the
    // asterisk.
    EXPECT_EQ(
        users("(|(sAMAccountName=kt\\28u\\29#1)(sAMAccountName=kt\\28u\\29#1x))", "dn").size(), 2u);
    r = kebtool("delete 'kt(u)#1'");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto left =
        users("(|(sAMAccountName=kt\\28u\\29#1)(sAMAccountName=kt\\28u\\29#1x))", "sAMAccountName");
    // Just the longer name may remain, which shows that the delete took an exact match.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].value("sAMAccountName"), "kt(u)#1x");
}

TEST_F(DeleteTest, NisMapNamesAreEscapedIntoTheirDn) {
    // Leading blank, ',' '+' '=' inside, a leading '#', '\' '*' '(' ')':
    // each must name its own object and nothing else.
    struct Map {
        const char *name;
        const char *rdn;  // as RFC 4514 writes it
    } maps[] = {
        {" m,a+p=#1", "\\ m\\,a\\+p\\=#1"},
        {"#m\\x*(y)", "\\#m\\\\x*(y)"},
    };
    const std::string computers = "CN=Computers," + domain().base_dn;
    std::string ldif;
    for (const auto &m : maps)
        ldif += "dn: CN=" + std::string(m.rdn) + "," + computers +
                "\nchangetype: add\nobjectClass: nisMap\nnisMapName: " + m.name + "\n\n";
    // This map is a decoy. Put into a DN unescaped, " m,a+p=#1" would lose its leading blank and
    // end at the comma, leaving CN=m, so a faulty delete would aim at a name like this one.
    ldif += "dn: CN=m," + computers + "\nchangetype: add\nobjectClass: nisMap\nnisMapName: m\n\n";
    CommandResult add = domain().ldbmodify(ldif);
    ASSERT_EQ(add.status, 0) << add.out << add.err;
    // The maps must be found under their escaped DNs beforehand, or their absence after the delete
    // would prove nothing.
    for (const auto &m : maps)
        ASSERT_EQ(at("CN=" + std::string(m.rdn) + "," + computers, "dn").size(), 1u) << m.rdn;

    for (const auto &m : maps) {
        CommandResult r = kebtool("delete -n " + shell_quote(m.name));
        EXPECT_EQ(r.status, 0) << m.name << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "NIS Map: " + std::string(m.name) + " was deleted.\n");
        EXPECT_TRUE(at("CN=" + std::string(m.rdn) + "," + computers, "dn").empty()) << m.rdn;
    }
    // The decoy has to survive both deletes.
    EXPECT_EQ(at("CN=m," + computers, "dn").size(), 1u);
    CommandResult r = kebtool("delete -n kt-nosuchmap");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Could not delete the kt-nosuchmap NIS Map, error: "), std::string::npos)
        << r.err;
}

TEST_F(DeleteTest, ADnAndAGroup) {
    samba("group add kt-delgroup");
    CommandResult r = kebtool("delete -g kt-delgroup");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Group: kt-delgroup was successfully deleted.\n");
    EXPECT_TRUE(users("(sAMAccountName=kt-delgroup)", "dn").empty());

    samba("user create kt-deldn Kt-Del-Pass.1");
    secret("Kt-Del-Pass.1");
    // With -d the argument is a full DN instead of an account name; it is quoted so that the shell
    // passes it as one word.
    r = kebtool("delete -d " + shell_quote(user_dn("kt-deldn")));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(at(user_dn("kt-deldn"), "dn").empty());
}

class GroupTest : public DirectoryCommandTest {};

TEST_F(GroupTest, MembersAddedAndRemoved) {
    samba("group add kt-members");
    // Members may be given by the user part of the upn: bob.smith is the account bsmith in the
    // list read back.
    CommandResult r = kebtool("group kt-members add alice bob.smith");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "The group: kt-members was successfully modified.\n");
    EXPECT_EQ(members("kt-members"), (std::vector<std::string>{"alice", "bsmith"}));
    r = kebtool("group kt-members del alice");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(members("kt-members"), (std::vector<std::string>{"bsmith"}));
    // A member nobody has changes nothing.
    r = kebtool("group kt-members add alice kt-nobody");
    // Alice is valid, stands first and was removed just before, so her absence afterwards shows
    // that one unknown name stops the whole change and not just its own part.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(members("kt-members"), (std::vector<std::string>{"bsmith"}));

    // An add without members and an unknown verb, "rm" instead of "del", are both usage errors
    // with status 1.
    EXPECT_EQ(kebtool("group kt-members add").status, 1);
    EXPECT_EQ(kebtool("group kt-members rm alice").status, 1);
}

}  // namespace
