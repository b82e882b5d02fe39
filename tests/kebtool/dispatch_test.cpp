// kebtool's command line as a user meets it: usage texts, exit statuses, the
// root and -u checks, and passwords kept out of the argument vector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kebtool_run.h"

namespace keb::test {
namespace {

// Runs two programs as child processes and judges them by exit status and output alone. kebtool
// itself serves for usage texts and permission checks, driven by a table of UsageCase rows that
// one parameterised test works through. The probe takes the same options, but its nss command can
// return a chosen result or report its own argument vector and the passwords it received, which
// kebtool's output would not show.
const std::string kKebtool = KEB_KEBTOOL_PATH;
const std::string kProbe = KEB_KEBTOOL_PROBE;

// Both messages include their newline, because one test compares the whole of standard error with
// kUserMessage.
constexpr const char *kRootMessage = "You must have root access to run this command.\n";
constexpr const char *kUserMessage =
    "Please specify a user to run the kebtool command as using the -u option.\n";

enum class Where { kOut, kErr, kNone };

// Rows are filled by position, so a new field or another order changes the meaning of each row.
// The name becomes part of the test's name and must be unique and made of characters that
// GoogleTest accepts there.
struct UsageCase {
    const char *name;
    std::vector<std::string> words;  // after the program name
    bool non_root;                   // run as an ordinary user
    int status;
    Where where;  // where `text` must appear
    const char *text;
    const char *absent;  // in neither output, or nullptr
};

class UsageAndStatus : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageAndStatus, PrintsAndExits) {
    const UsageCase &c = GetParam();
    std::vector<std::string> words{kKebtool};
    words.insert(words.end(), c.words.begin(), c.words.end());
    // The prefix from as_non_root() makes the command run as an ordinary user; with an empty one
    // it runs as whoever started the tests.
    CommandResult r = run_kebtool(words, {}, c.non_root ? as_non_root() : "");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.where == Where::kOut) {
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    } else if (c.where == Where::kErr) {
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    // The text is looked for in both streams, since a message that moved to the other one would
    // still be wrong. The null check is needed because find() must not be given a null pointer.
    if (c.absent) {
        EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(c.absent), std::string::npos) << r.err;
    }
}

// A row checks one text in one stream, so a call without words needs two: the command list goes to
// standard output, the options to standard error. HelpBeforeVersion puts -v last to show that -h
// still wins. UnjoinAsUserAsksForRootFirst fixes the order of two checks: without root, the
// message about -u must not appear at all.
INSTANTIATE_TEST_SUITE_P(
    Kebtool, UsageAndStatus,
    ::testing::Values(
        UsageCase{"NoWord", {}, false, 1, Where::kOut, "Available commands:\n", nullptr},
        UsageCase{"NoWordShowsOptions",
                  {},
                  false,
                  1,
                  Where::kErr,
                  "-w password  Password to use in authentication",
                  nullptr},
        UsageCase{"HelpWithoutWordIsOptionError",
                  {"-h"},
                  false,
                  1,
                  Where::kOut,
                  "Available commands:",
                  nullptr},
        UsageCase{"HelpUnknownCommand",
                  {"-h", "frobnicate"},
                  false,
                  1,
                  Where::kOut,
                  "Available commands:",
                  nullptr},
        UsageCase{"HelpCommand",
                  {"-h", "timesync"},
                  false,
                  0,
                  Where::kErr,
                  "kebtool timesync",
                  "Available commands:"},
        UsageCase{"HelpBeforeVersion",
                  {"-h", "configure", "-v"},
                  false,
                  0,
                  Where::kErr,
                  "kebtool configure",
                  "kebtool from"},
        UsageCase{"Version", {"-v"}, false, 0, Where::kOut, "kebtool from KEB 2.1.1\n", nullptr},
        UsageCase{
            "UnknownOption", {"-x", "list"}, false, 1, Where::kOut, "Available commands:", nullptr},
        UsageCase{"UnknownCommand",
                  {"Configure"},
                  false,
                  1,
                  Where::kErr,
                  "Unknown kebtool command: Configure\n",
                  nullptr},
        UsageCase{"RootRowAsUser",
                  {"configure", "realm", "x"},
                  true,
                  1,
                  Where::kErr,
                  kRootMessage,
                  nullptr},
        UsageCase{"UnjoinAsUserAsksForRootFirst",
                  {"unjoin"},
                  true,
                  1,
                  Where::kErr,
                  kRootMessage,
                  kUserMessage},
        UsageCase{"CommandWordsWrong",
                  {"iskeb", "alice"},
                  false,
                  1,
                  Where::kErr,
                  "Usage: kebtool iskeb",
                  nullptr},
        // The command list leaves schema out, yet schema runs when named.
        UsageCase{"HiddenCommandNotListed",
                  {},
                  false,
                  1,
                  Where::kOut,
                  "   search:        Perform",
                  "schema:"},
        UsageCase{"HiddenCommandRuns",
                  {"-u", "alice@KEB.TEST", "schema"},
                  false,
                  1,
                  Where::kErr,
                  "Usage: kebtool schema { list | detect | load }",
                  nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The second half of the order that UnjoinAsUserAsksForRootFirst begins: once the root check
// passes, the missing -u is reported. An ordinary user would be stopped by the root check, hence
// the skip.
TEST(Kebtool, UnjoinAsRootWithoutUserAsksForUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    CommandResult r = run_kebtool({kKebtool, "unjoin"});
    EXPECT_EQ(r.status, 1);
    // Equality rather than a search: no usage text may follow the message.
    EXPECT_EQ(r.err, kUserMessage);
    EXPECT_EQ(r.out, "");
}

// The system passes on only the low byte of an exit status: -1 arrives as 255, and 278 = 256 + 22
// arrives as 22.
TEST(Kebtool, ExitStatusIsLowEightBitsOfResult) {
    struct {
        const char *result;
        int status;
    } cases[] = {{"0", 0}, {"22", 22}, {"-1", 255}, {"278", 22}};
    for (const auto &c : cases) {
        CommandResult r = run_kebtool({kProbe, "nss", "exit", c.result});
        EXPECT_EQ(r.status, c.status) << c.result;
    }
}

// Process listings read /proc/PID/cmdline: the password's characters must be
// gone from there before the command does anything.
TEST(Kebtool, PasswordsLeaveTheArgumentVector) {
    // The rows cover the ways a password can be written: as a word of its own, attached to its
    // option (-wS3cret!), or after a group of letters (-sw, -xp). In the attached forms the option
    // letters must survive and only the password's bytes go. The last row gives -w as the value of
    // -u, so the word after it is the command and not a password.
    struct {
        std::vector<std::string> words;
        std::vector<std::string> shown;  // what /proc shows; a wiped byte is a NUL ('|')
        const char *global;              // the frame's copy of -w
        const char *option;              // the command's copy of its own -p
    } cases[] = {
        {{"-w", "S3cret!", "nss", "cmdline"},
         {"-w", "|||||||", "nss", "cmdline"},
         "S3cret!",
         "(none)"},
        {{"-wS3cret!", "nss", "cmdline"}, {"-w|||||||", "nss", "cmdline"}, "S3cret!", "(none)"},
        {{"-sw", "S3cret!", "-u", "bob", "nss", "cmdline"},
         {"-sw", "|||||||", "-u", "bob", "nss", "cmdline"},
         "S3cret!",
         "(none)"},
        // The later -w wins; the earlier one is wiped as well.
        {{"-w", "first", "-w", "second", "nss", "cmdline"},
         {"-w", "|||||", "-w", "||||||", "nss", "cmdline"},
         "second",
         "(none)"},
        {{"nss", "-x", "-p", "Opt-Pass", "cmdline"},
         {"nss", "-x", "-p", "||||||||", "cmdline"},
         "(none)",
         "Opt-Pass"},
        {{"nss", "-xpOpt-Pass", "cmdline"},
         {"nss", "-xp||||||||", "cmdline"},
         "(none)",
         "Opt-Pass"},
        // A word that only looks like the value of -w is left alone.
        {{"-u", "-w", "nss", "cmdline"}, {"-u", "-w", "nss", "cmdline"}, "(none)", "(none)"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words{kProbe};
        words.insert(words.end(), c.words.begin(), c.words.end());
        CommandResult r = run_kebtool(words);
        ASSERT_EQ(r.status, 0) << r.err;
        // Each argument ends in a NUL, shown as one more bar. In the first row -w is therefore
        // followed by nine bars: its own end, the seven wiped characters of S3cret! and the end of
        // that word. Wiping keeps the length, so the later words stay where they were.
        std::string expected = "cmdline=" + kProbe + "|";
        for (const std::string &w : c.shown) expected += w + "|";
        // The newline ties the match to the end of the line, so extra arguments after the expected
        // ones would fail.
        EXPECT_NE(r.out.find(expected + "\n"), std::string::npos) << r.out;
        // The copies show that wiping did not lose the password: the command still gets it, and
        // "(none)" stands where none was given.
        EXPECT_NE(r.out.find(std::string("global=") + c.global + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string("option=") + c.option + "\n"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace keb::test
