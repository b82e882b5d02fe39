// The password prompt: typed on the terminal without echo (the reader opens
// /dev/tty), or one line of standard input with -s; a read that fails or is
// interrupted gives no password and, during authentication, the error line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kebtool_run.h"
#include "pty_process.h"

namespace keb::test {
namespace {

using namespace std::chrono_literals;

// Runs the password reader on a pseudo-terminal and over standard input, and checks both what the
// user sees and what the reader returns. Commands with kProbe print the return code and the
// password between brackets, while those with kKebtool go through authentication and are judged by
// its error line. Tests that type wait for the prompt first, then send their bytes, and then
// collect the exit status with finish().
const std::string kKebtool = KEB_KEBTOOL_PATH;
const std::string kProbe = KEB_KEBTOOL_PROBE;
const std::string kEnv = "env KRB5_CONFIG=/dev/null KRB5CCNAME=FILE:/nonexistent/cc ";

TEST(PasswordPrompt, TerminalReadsWithoutEcho) {
    PtyProcess p(kEnv + shell_words({kProbe, "nss", "read", "alice@KEB.TEST"}));
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for("Password for alice@KEB.TEST: ", 10s)) << p.output();
    // The prompt may show before echo is off, and bytes sent in between would be echoed by the
    // terminal and fail the last check.
    ASSERT_TRUE(p.wait_for_no_echo(10s));
    p.send("Typed-Pass.1\n");
    EXPECT_EQ(p.finish(10s), 0) << p.output();
    EXPECT_NE(p.output().find("rc=0 password=[Typed-Pass.1]"), std::string::npos) << p.output();
    // Only the probe's own line shows it: the terminal did not echo it.
    std::string before = p.output().substr(0, p.output().find("rc="));
    EXPECT_EQ(before.find("Typed-Pass.1"), std::string::npos) << p.output();
}

TEST(PasswordPrompt, NameWithoutRealmTakesTheConfiguredRealm) {
    TempDir dir;
    dir.write("krb5.conf", "[libdefaults]\n default_realm = EXAMPLE.ORG\n");
    PtyProcess p("env KRB5_CONFIG=" + dir.file("krb5.conf") + " KRB5CCNAME=FILE:/nonexistent/cc " +
                 shell_words({kProbe, "nss", "read", "bob"}));
    ASSERT_TRUE(p.wait_for("Password for bob@EXAMPLE.ORG: ", 10s)) << p.output();
    p.send("x\n");
    EXPECT_EQ(p.finish(10s), 0) << p.output();
}

TEST(PasswordPrompt, NameWithoutAnyRealmIsRefused) {
    PtyProcess p(kEnv + shell_words({kProbe, "nss", "read", "bob"}));
    // The probe itself exits with 0; the reader's failure shows in the printed rc=22, which is
    // EINVAL.
    EXPECT_EQ(p.finish(10s), 0) << p.output();
    EXPECT_NE(p.output().find("Could not load the default realm, please ensure that your realm is "
                              "properly configured."),
              std::string::npos)
        << p.output();
    EXPECT_NE(p.output().find("rc=22 password=[(none)]"), std::string::npos) << p.output();
}

TEST(PasswordPrompt, EndOfInputOnTerminalGivesNoPassword) {
    PtyProcess p(kEnv + shell_words({kProbe, "nss", "read", "alice@KEB.TEST"}));
    ASSERT_TRUE(p.wait_for("Password for alice@KEB.TEST: ", 10s)) << p.output();
    p.send("part");
    p.send("\x04");  // ^D after a partial line: the read ends without a newline
    // The first ^D only hands over the pending "part"; this one finds an empty line and gives a
    // read of zero bytes, which is end of input.
    p.send("\x04");
    EXPECT_EQ(p.finish(10s), 0) << p.output();
    EXPECT_NE(p.output().find("could not read in password"), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("password=[(none)]"), std::string::npos) << p.output();
}

TEST(PasswordPrompt, InterruptedReadEndsTheCommand) {
    PtyProcess p(kEnv + shell_words({kProbe, "nss", "read", "alice@KEB.TEST"}));
    ASSERT_TRUE(p.wait_for("Password for alice@KEB.TEST: ", 10s)) << p.output();
    p.send("half");
    p.send("\x03");  // ^C
    int status = p.finish(10s);
    // Only a status other than 0 is asked for, not a particular one.
    EXPECT_NE(status, 0) << p.output();
    // The closing bracket is left out so that any password beginning with the typed text is found.
    EXPECT_EQ(p.output().find("password=[half"), std::string::npos) << p.output();
}

TEST(PasswordPrompt, StdinGivesOneLine) {
    struct {
        // Only the first line counts, and its newline is optional. Empty input gives an empty
        // password with rc=0, unlike end of input on the terminal, which gives none.
        const char *input;
        const char *shown;
    } cases[] = {
        {"Line-Pass.1\nsecond line\n", "rc=0 password=[Line-Pass.1]"},
        {"no newline", "rc=0 password=[no newline]"},
        {"", "rc=0 password=[]"},
    };
    for (const auto &c : cases) {
        CommandResult r = run_kebtool({kProbe, "-s", "nss", "read", "alice@KEB.TEST"}, c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        // Compares the whole output, so any further text, such as the second input line, would
        // fail it.
        EXPECT_EQ(r.out, std::string("Waiting for input from stdin....\n") + c.shown + "\n");
        EXPECT_EQ(r.err.find("Password"), std::string::npos) << r.err;
    }
}

TEST(PasswordPrompt, StdinTakesALongLineWhole) {
    // A reader with a fixed buffer of 4096 bytes would cut this line short.
    std::string long_password(5000, 'p');
    CommandResult r = run_kebtool({kProbe, "-s", "nss", "read"}, long_password + "\n");
    EXPECT_NE(r.out.find("password=[" + long_password + "]"), std::string::npos);
}

// Authentication prompts once when no password was given and the principal
// is a user; a failed read is the authentication error.
TEST(PasswordPrompt, AuthenticationPromptsOnceForAUser) {
    PtyProcess p(kEnv + shell_words({kKebtool, "-u", "alice@KEB.TEST", "attrs", "alice"}));
    ASSERT_TRUE(p.wait_for("Password for alice@KEB.TEST: ", 10s)) << p.output();
    p.send("wrong\n");
    EXPECT_EQ(p.finish(30s), 1) << p.output();
    EXPECT_NE(p.output().find("Could not authenticate, error = "), std::string::npos) << p.output();
    // The second search starts one character after the first match, so finding nothing means that
    // the prompt came once.
    EXPECT_EQ(p.output().find("Password for", p.output().find("Password for") + 1),
              std::string::npos)
        << p.output();
}

TEST(PasswordPrompt, FailedReadDuringAuthentication) {
    PtyProcess p(kEnv + shell_words({kKebtool, "-u", "alice@KEB.TEST", "attrs", "alice"}));
    ASSERT_TRUE(p.wait_for("Password for alice@KEB.TEST: ", 10s)) << p.output();
    // Nothing has been typed before it, so a single ^D is end of input here.
    p.send("\x04");
    EXPECT_EQ(p.finish(30s), 1) << p.output();
    // The terminal turns the newline into CR LF on output, hence the \r.
    EXPECT_NE(p.output().find("Could not authenticate, error = no error message supplied.\r\n"),
              std::string::npos)
        << p.output();
}

TEST(PasswordPrompt, NoPromptWithPasswordOrForServicePrincipals) {
    // The first row brings its password with -w; the others name principals of the host/ and HTTP/
    // form, which are not prompted for.
    const std::vector<std::vector<std::string>> cases = {
        {kKebtool, "-u", "alice@KEB.TEST", "-w", "wrong", "attrs", "alice"},
        {kKebtool, "-u", "host/client.keb.test@KEB.TEST", "attrs", "alice"},
        {kKebtool, "-u", "HTTP/client.keb.test@KEB.TEST", "attrs", "alice"},
    };
    for (const auto &words : cases) {
        PtyProcess p(kEnv + shell_words(words));
        // Nothing is sent, so a command that waited for a password would not end by itself with
        // status 1.
        EXPECT_EQ(p.finish(30s), 1) << p.output();
        EXPECT_EQ(p.output().find("Password"), std::string::npos) << p.output();
        EXPECT_NE(p.output().find("Could not authenticate, error = "), std::string::npos)
            << p.output();
    }
}

}  // namespace
}  // namespace keb::test
