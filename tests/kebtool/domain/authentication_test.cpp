// kebtool's authentication against the test domain's KDC: the password typed
// on the terminal or read with -s, a wrong one, and the release of the
// command's context, which takes away only the memory cache it made itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "commands.h"
#include "domain.h"
#include "pty_process.h"

namespace keb::test {
namespace {

using namespace std::chrono_literals;

const std::string kKebtool = KEB_KEBTOOL_PATH;
constexpr const char *kNotAuthenticated = "Could not authenticate, error = ";

class Authentication : public DomainTest {};

// attrs authenticates with the default rule; whatever it then finds, a
// failed authentication would have stopped it before.
std::string attrs_as(const std::string &user) {
    return kKebtool + " -u " + shell_quote(user) + " attrs " + shell_quote(kAlice.upn);
}

TEST_F(Authentication, PasswordTypedOnTheTerminal) {
    PtyProcess p(attrs_as("alice"));
    ASSERT_TRUE(p.wait_for("Password for alice@KEB.TEST: ", 30s)) << p.output();
    ASSERT_TRUE(p.wait_for_no_echo(10s));
    p.send(std::string(kAlice.password) + "\n");
    p.finish(60s);
    EXPECT_EQ(p.output().find(kNotAuthenticated), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find(kAlice.password), std::string::npos) << p.output();
}

TEST_F(Authentication, WrongPasswordOnTheTerminalIsAskedOnce) {
    PtyProcess p(attrs_as("alice"));
    ASSERT_TRUE(p.wait_for("Password for alice@KEB.TEST: ", 30s)) << p.output();
    ASSERT_TRUE(p.wait_for_no_echo(10s));
    p.send("Not-Alice.1\n");
    EXPECT_EQ(p.finish(60s), 1) << p.output();
    EXPECT_NE(p.output().find(kNotAuthenticated), std::string::npos) << p.output();
    const std::string &out = p.output();
    EXPECT_EQ(out.find("Password for", out.find("Password for") + 1), std::string::npos) << out;
}

TEST_F(Authentication, PasswordFromStandardInput) {
    CommandResult r = run_command(kKebtool + " -s -u alice attrs " + shell_quote(kAlice.upn),
                                  std::string(kAlice.password) + "\n");
    EXPECT_NE(r.out.find("Waiting for input from stdin....\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kNotAuthenticated), std::string::npos) << r.err;
}

TEST_F(Authentication, WrongPasswordWithWIsNotAskedAgain) {
    CommandResult r = run_command(kKebtool + " -u alice -w Not-Alice.1 attrs alice@keb.test");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Password"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind(kNotAuthenticated, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("Not-Alice.1"), std::string::npos);
    EXPECT_EQ(r.err.find("Not-Alice.1"), std::string::npos);
}

// The caller's default cache holds the caller's tickets: a bare context for
// -u (the passwd and realms rows) works in it and must leave it as it is.
TEST_F(Authentication, ReleaseKeepsTheCallersDefaultCache) {
    const char *cache = "FILE:/tmp/krb5cc_0";
    CommandResult k = domain().kinit(kAlice.upn, kAlice.password, cache);
    ASSERT_EQ(k.status, 0) << k.err;
    unsetenv("KRB5CCNAME");

    kebtool_principal_name = const_cast<char *>("alice@KEB.TEST");
    keb_ctx_t *ctx = nullptr;
    ASSERT_EQ(noInit(&ctx, 0), 0);
    defaultDeinit(ctx);
    EXPECT_EQ(run_command("klist -t -c " + std::string(cache)).status, 0)
        << "the default cache was destroyed";

    // The memory cache of an authenticated context goes with it.
    kebtool_supplied_password = strdup(kAlice.password);
    ASSERT_EQ(defaultInit(&ctx, 0), 0);
    krb5_context kctx = libkeb_ctx_krb5_context(ctx);
    std::string name = std::string(krb5_cc_get_type(kctx, libkeb_ctx_ccache(ctx))) + ":" +
                       krb5_cc_get_name(kctx, libkeb_ctx_ccache(ctx));
    EXPECT_EQ(name.rfind("MEMORY:", 0), 0u) << name;
    defaultDeinit(ctx);
    EXPECT_EQ(kebtool_supplied_password, nullptr);

    krb5_context check = nullptr;
    ASSERT_EQ(krb5_init_context(&check), 0);
    krb5_ccache cc = nullptr;
    krb5_principal who = nullptr;
    ASSERT_EQ(krb5_cc_resolve(check, name.c_str(), &cc), 0);
    EXPECT_NE(krb5_cc_get_principal(check, cc, &who), 0) << "the memory cache outlived its context";
    if (who) krb5_free_principal(check, who);
    krb5_cc_close(check, cc);
    krb5_free_context(check);
    EXPECT_EQ(run_command("klist -t -c " + std::string(cache)).status, 0);
    kebtool_principal_name = nullptr;
}

}  // namespace
}  // namespace keb::test
