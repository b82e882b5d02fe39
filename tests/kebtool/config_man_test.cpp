// configure man / unconfigure man with each of the three manual
// configuration files, the product's MANPATH script under its three names,
// and failing or missing scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kebtool_run.h"
#include "private_system.h"

namespace keb::test {
namespace {

// Runs kebtool configure man and unconfigure man and checks the exit status, the error text and
// the exact contents of the configuration files under /etc. The fixture installs one script under
// three names in /opt/keb/libexec/; each test then prepares the /etc files it needs and runs the
// command. The paths are absolute, so PrivateSystemTest has to be set up before anything is
// written.
const std::string kKebtool = KEB_KEBTOOL_PATH;
const std::string kLibexec = "/opt/keb/libexec/";
constexpr const char *kScripts[] = {"man.configure.linux.redhat", "man.configure.linux.suse",
                                    "man.configure.zorv"};

class ConfigMan : public PrivateSystemTest {
protected:
    void SetUp() override {
        PrivateSystemTest::SetUp();
        // A skip in the base SetUp only returns from that function, so without this check the
        // scripts would still be written to /opt/keb.
        if (IsSkipped()) return;
        // The execute bits matter: a script without them is treated as missing.
        for (const char *name : kScripts)
            write_file(kLibexec + name, read_file(KEB_MAN_CONFIGURE_SCRIPT), 0755);
    }
    static CommandResult kebtool(const std::string &command) {
        return run_kebtool({kKebtool, command, "man"});
    }
};

TEST_F(ConfigMan, EachManualConfigurationFile) {
    struct {
        const char *file;
        const char *line;
    } cases[] = {
        {"/etc/man.config", "MANPATH /opt/keb/man\n"},
        {"/etc/manpath.config", "MANDATORY_MANPATH /opt/keb/man\n"},
        {"/etc/default/man", "MANPATH=/opt/keb/man\n"},
    };
    // Holds a MANDATORY_MANPATH line for another directory, which both commands must leave alone.
    const std::string original = "# the system's own settings\nMANDATORY_MANPATH /usr/man\n";
    for (const auto &c : cases) {
        // A file left from the previous round could come earlier in the order and be changed in
        // place of this one.
        for (const char *f : {"/etc/man.config", "/etc/manpath.config", "/etc/default/man"})
            std::remove(f);
        // An unusual mode, so that a file recreated with default permissions would show up in the
        // check below.
        write_file(c.file, original, 0640);
        CommandResult r = kebtool("configure");
        EXPECT_EQ(r.status, 0) << c.file << r.err;
        EXPECT_EQ(read_file(c.file), original + c.line) << c.file;
        // Twice is the same as once.
        EXPECT_EQ(kebtool("configure").status, 0);
        EXPECT_EQ(read_file(c.file), original + c.line) << c.file;
        struct stat st;
        ASSERT_EQ(stat(c.file, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.file;
        r = kebtool("unconfigure");
        EXPECT_EQ(r.status, 0) << c.file << r.err;
        // Unconfigure takes out just the added line, even after configure ran twice.
        EXPECT_EQ(read_file(c.file), original) << c.file;
    }
}

TEST_F(ConfigMan, FirstFileInOrderWins) {
    write_file("/etc/man.config", "");
    write_file("/etc/manpath.config", "");
    EXPECT_EQ(kebtool("configure").status, 0);
    EXPECT_EQ(read_file("/etc/man.config"), "MANPATH /opt/keb/man\n");
    EXPECT_EQ(read_file("/etc/manpath.config"), "");
}

// Having no file to change is not an error: configure explains what to do by hand and returns 0,
// and unconfigure says nothing.
TEST_F(ConfigMan, NoManualConfigurationFile) {
    CommandResult r = kebtool("configure");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "This system does not support a system wide global manpath.\n"
              "You will need to set your MANPATH environment variable to /opt/keb/man,\n"
              "or use \"man -M /opt/keb/man <manpage>\" to view KEB man pages.\n");
    r = kebtool("unconfigure");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(ConfigMan, FailingOrMissingScript) {
    write_file("/etc/manpath.config", "");
    // This is the script run for /etc/manpath.config, so replacing it alone is enough.
    write_file(kLibexec + "man.configure.linux.suse", "#!/bin/sh\nexit 3\n", 0755);
    CommandResult r = kebtool("configure");
    // A script that runs and fails gives status 1, with its own exit status 3 in the message; one
    // that cannot be run gives 255 and the system's error text.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Configuring global MANPATH failed on file /etc/manpath.config, error = "
              "script exit status 3.\n");
    std::remove((kLibexec + "man.configure.linux.suse").c_str());
    r = kebtool("unconfigure");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "Unconfiguring global MANPATH failed on file /etc/manpath.config, error = "
              "No such file or directory.\n");
    // A script that may not be executed is missing as well.
    write_file(kLibexec + "man.configure.linux.suse", "#!/bin/sh\nexit 0\n", 0644);
    // The script would exit 0 if it ran, so 255 shows that it was not started.
    EXPECT_EQ(kebtool("configure").status, 255);
}

}  // namespace
}  // namespace keb::test
