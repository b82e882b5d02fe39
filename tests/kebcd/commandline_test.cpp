// kebcd's command line over the [kebcd] keys of the Kerberos configuration
// (KRB5_CONFIG names the test's copy: the test is not set-uid).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kebcd.h"
#include "supervisor.h"
#include "temp_dir.h"

namespace {

// What one call of commandline() left behind: its return code and copies of the globals it fills,
// so a later parse cannot change a result already taken.
struct Parsed {
    int rc;
    kebcd_cmdline cl;
    int version;
};

// Runs commandline() on a temporary keb.conf holding conf. The words come without the program
// name, which is put in front here. The environment is restored before returning, so cases do not
// affect each other through KRB5_CONFIG.
Parsed parse(const std::string &conf, std::vector<std::string> words) {
    keb::test::TempDir dir;
    dir.write("keb.conf", conf);
    const char *old = getenv("KRB5_CONFIG");
    // A copy is needed because setenv may invalidate the pointer that getenv returned; after that,
    // old serves only as a null test.
    std::string saved = old ? old : "";
    setenv("KRB5_CONFIG", dir.file("keb.conf").c_str(), 1);
    words.insert(words.begin(), "kebcd");
    // The pointers go into the strings of words, so words must not grow or change from here on.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    // The closing null is not counted in argc: {"-c", "9"} gives three words, four pointers and an
    // argc of 3.
    argv.push_back(nullptr);
    // Keeps the messages of the refused command lines out of the test's output; the captured text
    // is dropped.
    testing::internal::CaptureStderr();
    int rc = commandline(int(argv.size() - 1), argv.data());
    testing::internal::GetCapturedStderr();
    // Testing old rather than saved keeps a variable that was set but empty apart from one that
    // was unset.
    if (old)
        setenv("KRB5_CONFIG", saved.c_str(), 1);
    else
        unsetenv("KRB5_CONFIG");
    Parsed p{rc, G_kebcd_cmdline, G_kebcd_version};
    // The strings point into words, which die here: keep only the numbers.
    p.cl.pidfile = p.cl.user = p.cl.logname = p.cl.principal = nullptr;
    return p;
}

constexpr const char *kNoKeys = "[libdefaults]\n\tdefault_realm = KEB.TEST\n";

// Each line of body brings its own tab and newline, as the text is appended unchanged under the
// section heading.
std::string keys(const std::string &body) { return std::string(kNoKeys) + "[kebcd]\n" + body; }

TEST(Commandline, IntervalsFromDefaultsKeysAndOptions) {
    // An option beats a key, and a key beats the built-in value. Only an update interval of 0 is
    // raised to 1; -5 stays -5. The key 0x10 is not read as 16: timesync keeps its 12.
    const struct {
        const char *name;
        std::string conf;
        std::vector<std::string> words;
        int update, timesync, realms;
    } cases[] = {
        {"built-in defaults", kNoKeys, {}, 600, 12, 30},
        {"keys",
         keys(
             "\tupdate-interval = 300\n\ttimesync-interval = 2\n\trealmscache-sync-interval = 45\n"),
         {},
         300,
         2,
         45},
        {"options over keys",
         keys("\tupdate-interval = 300\n\ttimesync-interval = 2\n"),
         {"-c", "100", "-t", "5", "-r", "7"},
         100,
         5,
         7},
        {"update-interval = 0 becomes 1", keys("\tupdate-interval = 0\n"), {}, 1, 12, 30},
        {"-c 0 becomes 1", kNoKeys, {"-c", "0"}, 1, 12, 30},
        {"-t 0 and -r 0 stay", kNoKeys, {"-t", "0", "-r", "0"}, 600, 0, 0},
        {"negative values stay", kNoKeys, {"-c", "-5", "-t", "-1", "-r", "-2"}, -5, -1, -2},
        {"a key that is no number keeps the default",
         keys("\tupdate-interval = 12x\n\ttimesync-interval = 0x10\n"),
         {},
         600,
         12,
         30},
        {"non-option words are ignored", kNoKeys, {"-c", "9", "extra", "words"}, 9, 12, 30},
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.conf, c.words);
        EXPECT_EQ(p.rc, 0) << c.name;
        EXPECT_EQ(p.cl.update_interval, c.update) << c.name;
        EXPECT_EQ(p.cl.timesync_interval, c.timesync) << c.name;
        EXPECT_EQ(p.cl.realmscache_sync_interval, c.realms) << c.name;
    }
}

TEST(Commandline, StringsFlagsAndUsageErrors) {
    // Calls commandline() directly because parse() clears the string fields. The words must
    // outlive the checks below, since the globals point into them. No interval is checked, as
    // KRB5_CONFIG is left as the environment has it.
    std::vector<std::string> words = {
        "kebcd",          "-d", "-p", "/tmp/x.pid", "-o", "nobody", "-f", "/var/log/other", "-n",
        "host/h.keb.test"};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    ASSERT_EQ(commandline(int(argv.size()), argv.data()), 0);
    EXPECT_EQ(G_kebcd_cmdline.debug, 1);
    EXPECT_STREQ(G_kebcd_cmdline.pidfile, "/tmp/x.pid");
    EXPECT_STREQ(G_kebcd_cmdline.user, "nobody");
    EXPECT_STREQ(G_kebcd_cmdline.logname, "/var/log/other");
    EXPECT_STREQ(G_kebcd_cmdline.principal, "host/h.keb.test");

    // A second parse starts again from the built-in values.
    std::vector<std::string> none = {"kebcd"};
    std::vector<char *> argv2 = {none[0].data()};
    ASSERT_EQ(commandline(1, argv2.data()), 0);
    EXPECT_EQ(G_kebcd_cmdline.debug, 0);
    EXPECT_STREQ(G_kebcd_cmdline.pidfile, "/var/state/keb/kebcd/.kebcd.pid");
    EXPECT_STREQ(G_kebcd_cmdline.user, "daemon");
    EXPECT_STREQ(G_kebcd_cmdline.logname, "/var/log/kebcd");
    EXPECT_STREQ(G_kebcd_cmdline.principal, "host/");

    EXPECT_EQ(parse(kNoKeys, {"-v"}).version, 1);
    EXPECT_EQ(parse(kNoKeys, {"-v"}).rc, 0);
    // Unlike a malformed key, a malformed option value fails the whole parse. 99999999999 is above
    // the 32-bit int limit of 2147483647, and a leading plus is refused although a leading minus
    // is accepted.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"-h"},
                                                                              {"-x"},
                                                                              {"-c"},
                                                                              {"-c", "12x"},
                                                                              {"-t", "99999999999"},
                                                                              {"-r", "+3"},
                                                                              {"-c", ""}}) {
        // A case with a single word has no bad[1], so the size is tested before the value is added
        // to the message.
        EXPECT_EQ(parse(kNoKeys, bad).rc, 1) << bad[0] << (bad.size() > 1 ? " " + bad[1] : "");
    }
}

}  // namespace
