// The directory commands of kebtool run as an administrator does: the built
// program on a joined client, its results checked with ldapsearch and
// samba-tool. Every captured output is checked against every password the
// test knows: kebtool must never print one.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domain.h"
#include "joined_host.h"

namespace keb::test {

class DirectoryCommandTest : public DomainTest {
protected:
    static constexpr const char *kAdminCache = "FILE:/tmp/kebtool-directory-admin.cc";
    static constexpr const char *kDefaultInitialPassword = "Rotate.Up";

    void SetUp() override {
        DomainTest::SetUp();
        if (IsSkipped()) return;
        static const std::string joined = JoinedHost::join();
        ASSERT_EQ(joined, "");
        static const CommandResult admin = domain().kinit(
            domain().admin_user + "@" + domain().realm, domain().admin_password, kAdminCache);
        ASSERT_EQ(admin.status, 0) << admin.err;
        secrets_ = {domain().admin_password, kDefaultInitialPassword};
    }

    // A password kebtool is given or makes: no output may show it.
    void secret(const std::string &password) { secrets_.push_back(password); }

    // kebtool as the domain administrator (-u, -w), with `args` already
    // quoted for the shell.
    CommandResult kebtool(const std::string &args, std::string_view input = {}) {
        return run_kebtool("-u " + shell_quote(domain().admin_user) + " -w " +
                               shell_quote(domain().admin_password) + " " + args,
                           input);
    }
    // The same with environment settings ("VAR=value ...").
    CommandResult kebtool_with_env(const std::string &env, const std::string &args) {
        return run_kebtool("-u " + shell_quote(domain().admin_user) + " -w " +
                               shell_quote(domain().admin_password) + " " + args,
                           {}, "env " + env + " ");
    }
    CommandResult run_kebtool(const std::string &args, std::string_view input = {},
                              const std::string &prefix = "") {
        CommandResult r = run_command(prefix + std::string(KEB_KEBTOOL_PATH) + " " + args, input);
        for (const std::string &s : secrets_) {
            EXPECT_EQ(r.out.find(s), std::string::npos)
                << "kebtool " << args << " printed a password:\n"
                << r.out;
            EXPECT_EQ(r.err.find(s), std::string::npos)
                << "kebtool " << args << " printed a password:\n"
                << r.err;
        }
        return r;
    }

    // Entries that ldapsearch finds (subtree under base unless scope given).
    std::vector<LdifEntry> search(const std::string &base, const std::string &filter,
                                  const std::string &attrs, const std::string &scope = "sub") {
        CommandResult r =
            domain().ldapsearch_gssapi(kAdminCache, "-s " + scope + " -b " + shell_quote(base) +
                                                        " " + shell_quote(filter) + " " + attrs);
        EXPECT_TRUE(r.status == 0 || r.status == 32) << r.err;
        return parse_ldif(r.out);
    }
    std::vector<LdifEntry> users(const std::string &filter, const std::string &attrs) {
        return search(domain().base_dn, filter, attrs);
    }
    // The object at dn, or nothing.
    std::vector<LdifEntry> at(const std::string &dn, const std::string &attrs) {
        return search(dn, "(objectClass=*)", attrs, "base");
    }
    std::string user_dn(const std::string &cn) {
        return "CN=" + cn + ",CN=Users," + domain().base_dn;
    }

    void samba(const std::string &args) {
        CommandResult r = domain().samba_tool(args);
        ASSERT_EQ(r.status, 0) << args << "\n" << r.out << r.err;
    }
    // samba-tool's sorted member list of a group.
    std::vector<std::string> members(const std::string &group) {
        CommandResult r = domain().samba_tool("group listmembers " + shell_quote(group));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Heimdal's kinit with a password; the ccache is thrown away.
    CommandResult kinit(const std::string &principal, const std::string &password) {
        CommandResult r =
            domain().kinit(principal, password, "FILE:/tmp/kebtool-directory-user.cc");
        unlink("/tmp/kebtool-directory-user.cc");
        return r;
    }

    static std::string read_file(const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The path that follows `prefix` in text, up to the next blank, '.' + end
    // of line or newline.
    static std::string path_after(const std::string &text, const std::string &prefix) {
        size_t p = text.find(prefix);
        if (p == std::string::npos) return "";
        p += prefix.size();
        size_t e = text.find_first_of(" \n", p);
        std::string path = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (!path.empty() && path.back() == '.') path.pop_back();
        return path;
    }

private:
    std::vector<std::string> secrets_;
};

}  // namespace keb::test
