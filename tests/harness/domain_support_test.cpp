// The command runner and LDIF reader that domain tests build on: a fault in
// them shows up as a hung or wrongly green domain test, far from its cause.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "domain.h"

namespace keb::test {
namespace {

TEST(RunCommand, StatusOutputsAndInput) {
    struct Case {
        const char *command;
        std::string input;
        int status;
        std::string out, err;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", "", 3, "out\n", "err\n"},
        {"cat", "line one\nline two\n", 0, "line one\nline two\n", ""},
        {"kill -TERM $$", "", 128 + SIGTERM, "", ""},
        {"exec /nonexistent/program", "", 127, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        auto r = run_command(c.command, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, c.out);
        if (c.status != 127) {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// Both streams well past a pipe's buffer while the input is still being
// written: a runner that reads one stream at a time deadlocks here.
TEST(RunCommand, LargeStreamsBothWays) {
    std::string input(1 << 20, 'x');
    auto r = run_command("tee /dev/stderr | wc -c; head -c 300000 /dev/zero >&2", input,
                         std::chrono::seconds(30));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::to_string(input.size()) + "\n");
    EXPECT_EQ(r.err.size(), input.size() + 300000);
}

// A command that never reads its input must not raise SIGPIPE in the test.
TEST(RunCommand, UnreadInputIsDropped) {
    auto r = run_command("exit 0", std::string(4 << 20, 'y'));
    EXPECT_EQ(r.status, 0);
}

// The time-out kills the whole process group: a background child that
// holds the output pipe open would otherwise keep the runner waiting.
TEST(RunCommand, TimeoutKillsTheProcessGroup) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_command("sleep 60 & sleep 60", {}, std::chrono::seconds(1));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ShellQuote, SurvivesTheShell) {
    for (std::string value : {"plain", "it's", "a b", "$HOME `id` \"q\" \\ *", ""}) {
        auto r = run_command("printf %s " + shell_quote(value));
        EXPECT_EQ(r.out, value);
    }
}

TEST(ParseLdif, EntriesFoldedLinesAndBase64) {
    const char *text =
        "# refldap://keb.test/CN=Configuration\n"
        "dn: CN=alice,CN=Users,DC=keb,DC=test\n"
        "cn: alice\n"
        "memberOf: CN=unixgroup,CN=Users,DC=k\n"
        " eb,DC=test\n"
        "memberOf: CN=other,CN=Users,DC=keb,DC=test\n"
        "\n"
        "dn:: Q049RG9lXCwgSmFuZSAoUUEpLENOPVVzZXJzLERDPWtlYixEQz10ZXN0\n"
        "description:: IGxlYWRpbmcgYmxhbms=\n"
        "\n"
        "# search result\n"
        "# numEntries: 2\n";
    auto entries = parse_ldif(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].dn, "CN=alice,CN=Users,DC=keb,DC=test");
    EXPECT_EQ(entries[0].value("CN"), "alice");
    EXPECT_EQ(entries[0].values("memberof"),
              (std::vector<std::string>{"CN=unixgroup,CN=Users,DC=keb,DC=test",
                                        "CN=other,CN=Users,DC=keb,DC=test"}));
    EXPECT_EQ(entries[0].value("missing"), "");
    EXPECT_EQ(entries[1].dn, "CN=Doe\\, Jane (QA),CN=Users,DC=keb,DC=test");
    EXPECT_EQ(entries[1].value("description"), " leading blank");
}

// Outside run-suite the domain is unavailable and domain tests skip.
TEST(Domain, UnavailableWithoutRunSuite) {
    if (getenv("KEB_TEST_REALM")) GTEST_SKIP() << "running under run-suite";
    EXPECT_FALSE(Domain::get().available());
}

}  // namespace
}  // namespace keb::test
