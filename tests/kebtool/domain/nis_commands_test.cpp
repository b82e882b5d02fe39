// kebtool's ypcat and nis-import through the command line on the joined
// client. The map parsers are stubs of the test under
// /opt/keb/libexec/nismaps (a tmpfs over /opt in this namespace): they show
// their argument vector and the file they are given, fail, die or print long
// lines. nis-import's objects are checked with ldapsearch; ypcat reads the
// cache's tables, filled by the test as kebcd fills them, and once by kebcd
// itself.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <glob.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_records.h"
#include "directory_fixture.h"
#include "keb/kebcache.h"
#include "keb/ipc.h"
#include "keb/kebdb.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace keb::test {
namespace {

// The directory holds one executable per map, and a stub's file name is what ypcat picks it by.
// Several tests spell this path out in full in the error texts they expect, so a change here has
// to be made in those strings as well.
constexpr const char *kParserDir = "/opt/keb/libexec/nismaps";
constexpr const char *kStateDir = "/var/state/keb/kebcd";
// Serves both as the glob for leftover files and as the expected start of the parser's file
// argument. Should kebtool change its naming, expect_args fails first; without that comparison the
// leftover checks would match nothing and pass for no reason.
constexpr const char *kTempPrefix = "/tmp/kebtool_tmp_ypcat_file-";
// Where a stub that must never run leaves its trace.
constexpr const char *kRanMark = "/tmp/ypcat-stub-ran";

// A stub parser: each argument on a line "arg: <arg>", then the file.
constexpr const char *kEchoParser =
    "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"arg: $a\"; done\nfor a; do f=$a; done\ncat \"$f\"\n";
// The loop leaves the last argument in f, so the stub finds its file with or without -k before it.
// cat adds nothing, which makes the output the file byte for byte.
constexpr const char *kCatParser = "#!/bin/sh\nfor a; do f=$a; done\ncat \"$f\"\n";
// Appends its own path, so the trace also tells which stub was run.
const std::string kMarkParser = std::string("#!/bin/sh\necho \"$0\" >>") + kRanMark + "\n";

// glob returns the paths sorted and a non-zero code when nothing matches, so a clean /tmp gives an
// empty vector. Tests compare that vector itself rather than its size where they can, since a
// failure then prints the names left behind.
std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    glob_t g{};
    if (glob((std::string(kTempPrefix) + "*").c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    // Runs on both outcomes; g starts zeroed, so after a failed match there is simply nothing to
    // release.
    globfree(&g);
    return out;
}

// Gives each test an empty parser directory, three new cache tables and an open cache handle. A
// test usually writes a stub with parser(), fills a row with cache_map() and then runs ypcat(),
// while imports go through the inherited kebtool() and are read back with at() or entry_at().
class NisCommands : public DirectoryCommandTest {
protected:
    void SetUp() override {
        DirectoryCommandTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function. Without
        // this line the mount and the deletions below would go ahead on a host that was never
        // prepared.
        if (IsSkipped() || HasFatalFailure()) return;
        // /opt of this namespace only: the host's stays untouched.
        static const bool opt_private = mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") == 0;
        // The static is set once per process, so the mount happens in the first test alone and
        // later tests share the same tmpfs. A failed mount therefore fails each later test here
        // too, before anything under /opt is touched.
        ASSERT_TRUE(opt_private) << "tmpfs over /opt";
        // The tmpfs outlives a single test, so stubs would too. remove_all is needed rather than a
        // removal of files: one test leaves a directory named hosts.byname, which parser() could
        // not overwrite.
        fs::remove_all(kParserDir);
        fs::create_directories(kParserDir);
        // Marks from an earlier run would look like a stub or an injected command that ran in this
        // one.
        fs::remove(kRanMark);
        fs::remove("/tmp/p");
        // A stale file would make the check in ypcat() fail for every following run, whichever run
        // had left it.
        for (const std::string &f : temp_files()) fs::remove(f);

        fs::create_directories(kStateDir);
        const char *const user_keys[] = {"userPrincipalName", "uidNumber", nullptr};
        const char *const group_keys[] = {"samAccountName", "gidNumber", nullptr};
        const char *const map_keys[] = {"nisMapName", nullptr};
        // Starting from no table at all keeps rows apart between tests: a map cached by one test
        // must not answer a lookup that another expects to fail.
        for (const char *t : {KEBDB_USERS_FILE, KEBDB_GROUPS_FILE, KEBDB_NISMAPS_FILE})
            fs::remove(std::string(kStateDir) + "/" + t);
        ASSERT_EQ(0, kebdb_create(kStateDir, KEBDB_USERS_FILE, user_keys, 0644));
        ASSERT_EQ(0, kebdb_create(kStateDir, KEBDB_GROUPS_FILE, group_keys, 0644));
        ASSERT_EQ(0, kebdb_create(kStateDir, KEBDB_NISMAPS_FILE, map_keys, 0644));
        // Opened only after the old tables are gone and the new ones exist; TearDown closes the
        // handle.
        ASSERT_EQ(0, kebcache_init(&cache_, nullptr, 1));
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp skipped or failed, so the handle may still be null
        // here.
        if (cache_) kebcache_deinit(cache_);
    }

    // Truncation lets a test replace a stub under the same name. The temporary stream is destroyed
    // at the end of its statement, so the script is written out and closed before it is run; Linux
    // refuses to execute a file still open for writing. chmod comes afterwards because ofstream
    // creates files without execute bits and leaves the mode of an existing file alone.
    static void parser(const std::string &name, const std::string &script, mode_t mode = 0755) {
        const std::string path = std::string(kParserDir) + "/" + name;
        std::ofstream(path, std::ios::trunc) << script;
        chmod(path.c_str(), mode);
    }
    // The name is the one ypcat looks up, which can differ from the word on its command line: for
    // auto_home the row must be called auto.home. A failed ASSERT returns from this helper only,
    // so the calling test goes on and fails at its own checks.
    void cache_map(const std::string &name, const std::string &entry) {
        kebcache_nismapinfo ni{};
        // The record's members are plain char pointers, hence the casts.
        ni.name = const_cast<char *>(name.c_str());
        ni.entry = const_cast<char *>(entry.c_str());
        ni.usn_changed_str = const_cast<char *>("1");
        ASSERT_EQ(0, kebcache_nismap_add(cache_, &ni)) << name;
    }

    // ypcat without credentials; every run must leave no temporary file.
    CommandResult ypcat(const std::string &args) {
        // Standard input is /dev/null, so a run can never sit waiting for someone to type.
        CommandResult r = run_kebtool("ypcat " + args + " </dev/null");
        EXPECT_EQ(temp_files(), std::vector<std::string>{}) << "ypcat " << args << " left its file";
        return r;
    }

    std::string computers() const { return "CN=Computers," + domain().base_dn; }
    // The default container as kebtool names it: from the realm of the
    // principal, whose case it keeps.
    std::string printed_computers() const {
        // For a realm KEB.TEST the loop first finds the dot at 3 and adds ",DC=KEB", then starts
        // at 4, finds no further dot and adds ",DC=TEST", giving CN=Computers,DC=KEB,DC=TEST.
        // computers() is for searches; this one is for comparing printed text, where case counts.
        std::string dn = "CN=Computers", realm = domain().realm;
        for (size_t at = 0; at <= realm.size();) {
            // min turns npos into the length, so the last label runs to the end of the realm and
            // the next start, length + 1, ends the loop.
            size_t dot = std::min(realm.find('.', at), realm.size());
            dn += ",DC=" + realm.substr(at, dot - at);
            at = dot + 1;
        }
        return dn;
    }
    // The one nisMapEntry value of the object at dn ("" when none).
    std::string entry_at(const std::string &dn) {
        // A missing object gives "" as well, so comparing the result with a non-empty text also
        // proves that the object exists.
        auto found = at(dn, "nisMapEntry");
        return found.size() == 1 ? found[0].value("nisMapEntry") : "";
    }
    // Binary mode and no added newline: the import test depends on a file whose last line is left
    // unfinished.
    static std::string write_map_file(const std::string &name, const std::string &text) {
        const std::string path = "/tmp/" + name;
        std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
        return path;
    }

    kebcache_t *cache_ = nullptr;
};

// The stub's lines for parser path and the temporary file, -k before it
// when given; the file's name is checked by its prefix.
void expect_args(const std::string &out, const std::string &parser_path, bool keys,
                 const std::string &text) {
    // Ends in the prefix without a newline, which leaves the variable rest of the file name out of
    // the comparison.
    std::string expected =
        "arg: " + parser_path + "\n" + (keys ? "arg: -k\n" : "") + "arg: " + kTempPrefix;
    ASSERT_EQ(out.substr(0, expected.size()), expected) << out;
    size_t file_end = out.find('\n', expected.size());
    // Must stop the function: npos + 1 wraps to 0, and the comparison below would then look at the
    // whole output.
    ASSERT_NE(file_end, std::string::npos);
    // Exact to the end, so an argument after the file name would show up as a further "arg:" line
    // and fail here.
    EXPECT_EQ(out.substr(file_end + 1), text);
}

// Parser and map name are derived separately from the same word. hosts runs hosts.byname on the
// row hosts; mail.aliases keeps its name as the parser but reads the row mail, while the nickname
// aliases runs that same parser on the row aliases. auto_home changes its underscore to a dot for
// the row only.
TEST_F(NisCommands, YpcatNamesTheParserAndTheCachedMap) {
    struct Case {
        const char *args;
        const char *parser;
        const char *map;
        bool keys;
    } cases[] = {
        {"hosts", "hosts.byname", "hosts", false},
        {"-k services", "services.byname", "services", true},
        {"auto_home", "auto_home", "auto.home", false},
        {"auto.master", "auto.master", "auto.master", false},
        {"mail.aliases", "mail.aliases", "mail", false},
        {"aliases", "mail.aliases", "aliases", false},
        {"hosts.byaddr", "hosts.byaddr", "hosts", false},
        // No shell splits the name: "a b" is one word, and "a" never runs.
        {"'a b'", "a b", "a b", false},
    };
    // Stays in place for the whole loop, since just the last case could reach it.
    parser("a", kMarkParser);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        parser(c.parser, kEchoParser);
        // The map's name is part of the text because rows of earlier cases remain in the table,
        // and a lookup of the wrong row has to show. The text has no final newline; the one
        // expected below is added by ypcat.
        const std::string text = std::string("entry of ") + c.map + "\nsecond line";
        cache_map(c.map, text);
        CommandResult r = ypcat(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_args(r.out, std::string(kParserDir) + "/" + c.parser, c.keys, text + "\n");
    }
    EXPECT_FALSE(fs::exists(kRanMark));

    // nomap has neither a row nor a parser, and the message expected is the lookup's, so the cache
    // is asked before the parser file is looked for. The exit status is the error code itself.
    CommandResult r = ypcat("nomap");
    EXPECT_EQ(r.status, ENOENT);
    EXPECT_EQ(r.err, "Could not look up NIS Map: nomap, err = No such file or directory\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(NisCommands, YpcatNicknameTableAndUsage) {
    CommandResult r = ypcat("-x");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "aliases  mail.aliases\nethers  ethers.byname\ngroup  group.byname\nhosts  hosts.byname\n"
        "networks  networks.byaddr\npasswd  passwd.byname\nprotocols  protocols.bynumber\nrpc  rpc.byname\n"
        "services  services.byname\n");
    // No map, two maps and an unknown option. Unquoted, a b is two words here, unlike the quoted
    // name in the test above.
    for (const char *args : {"", "a b", "-q hosts"}) {
        r = ypcat(args);
        EXPECT_EQ(r.status, 1) << args;
        // rfind from position 0 can match only at the start, so this tests for a prefix and leaves
        // the rest of the usage text free.
        EXPECT_EQ(r.err.rfind("Usage: kebtool ypcat", 0), 0u) << args << r.err;
    }
}

// No cache_map() call here: for these two maps kebtool builds the lines itself from the users and
// groups tables and hands them to the parser.
TEST_F(NisCommands, YpcatPasswdAndGroupFromTheCacheTables) {
    ASSERT_EQ(0, add_cached_user(cache_, {"alice@keb.test", "alice", "10001", "10000",
                                          "Alice Example", "/home/alice", "/bin/bash",
                                          "CN=alice,CN=Users,DC=keb,DC=test", "5"}));
    ASSERT_EQ(0, add_cached_group(cache_, "unixgroup@keb.test", "10000",
                                  {"alice@keb.test", "bob.smith@keb.test"}));
    parser("passwd.byname", kCatParser);
    parser("group.byname", kCatParser);
    CommandResult r = ypcat("passwd");
    EXPECT_EQ(r.status, 0) << r.err;
    // The password column holds KEB, the remaining fields follow in passwd order, and the DN and
    // the last value of the record do not appear.
    EXPECT_EQ(r.out, "alice:KEB:10001:10000:Alice Example:/home/alice:/bin/bash\n");
    r = ypcat("group");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "unixgroup:KEB:10000:alice,bob.smith\n");
    // Without a table: what was written is shown, and the table's code is
    // the result.
    fs::remove(std::string(kStateDir) + "/" + KEBDB_USERS_FILE);
    r = ypcat("passwd");
    EXPECT_EQ(r.status, ESRCH);
    EXPECT_EQ(r.out, "");
}

TEST_F(NisCommands, YpcatTemporaryFileIsPrivate) {
    // Without -k the file is the first argument. stat reports a link as a link, so the expected
    // line rules that out along with wider modes and another owner than root.
    parser("hosts.byname", "#!/bin/sh\nstat -c '%a %u %F' \"$1\"\n");
    // Some text is needed: for a file of length zero stat prints "regular empty file".
    cache_map("hosts", "10.0.0.1 h1");
    CommandResult r = ypcat("hosts");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "600 0 regular file\n");
}

TEST_F(NisCommands, YpcatParserFailuresAreReported) {
    // 102400 characters, more than the 64 KB a Linux pipe holds by default, so a line cannot pass
    // through one in a single piece.
    const std::string line(100 * 1024, 'x');
    struct Case {
        const char *name;
        std::string script;
        mode_t mode;
        // Once the parser has started, its failure gives 1 whatever its own code was: exit 3 and
        // signal 9 both do. When it cannot be started, the status is the error code, such as
        // EACCES or ENOEXEC.
        int status;
        // Lines printed before a failure still count as output. In the case that ends with printf
        // last, ypcat supplies the missing newline.
        std::string out;
        std::string err;
    } cases[] = {
        {"fails after partial output", "#!/bin/sh\necho one\necho two\nexit 3\n", 0755, 1,
         "one\ntwo\n", "YPCat parser hosts.byname failed with exit status 3.\n"},
        {"killed", "#!/bin/sh\necho one\nkill -KILL $$\n", 0755, 1, "one\n",
         "YPCat parser hosts.byname was ended by signal 9.\n"},
        {"100 KB lines",
         "#!/bin/sh\nfor i in 1 2; do printf '%s\\n' " + line + "; done\nprintf last\n", 0755, 0,
         line + "\n" + line + "\nlast\n", ""},
        {"not executable", kCatParser, 0644, EACCES, "",
         "YPCat parser file not found: /opt/keb/libexec/nismaps/hosts.byname\n"},
        {"a binary that cannot start",
         "\x7f"
         "ELF garbage",
         0755, ENOEXEC, "", "Failed to open ypcat parse file.\n"},
    };
    cache_map("hosts", "10.0.0.1 h1");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Same name each round, so mode and script both have to be set again.
        parser("hosts.byname", c.script, c.mode);
        CommandResult r = ypcat("hosts");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // The file has to go first, as a directory cannot be created over it. A directory normally
    // carries execute bits, so testing for those alone would accept it; the separate EISDIR status
    // shows that the type is looked at too.
    fs::remove(std::string(kParserDir) + "/hosts.byname");
    fs::create_directory(std::string(kParserDir) + "/hosts.byname");
    CommandResult r = ypcat("hosts");
    EXPECT_EQ(r.status, EISDIR);
    EXPECT_EQ(r.err, "YPCat parser file not found: /opt/keb/libexec/nismaps/hosts.byname\n");
}

TEST_F(NisCommands, YpcatRunsNothingForUnsafeNames) {
    // Stubs a shell or a path walk would reach.
    parser("x", kMarkParser);
    // One level above the parser directory, exactly where ../evil leads from there.
    std::ofstream("/opt/keb/libexec/evil", std::ios::trunc) << kMarkParser;
    chmod("/opt/keb/libexec/evil", 0755);
    for (const char *word :
         {"x;touch /tmp/p", "../evil", "..", "..hosts", "nismaps/../x", "a/b", "x|touch /tmp/p",
          "$(touch /tmp/p)", "`touch /tmp/p`", "x&", "x>/tmp/p", "x\ny"}) {
        SCOPED_TRACE(word);
        // Quoting brings each word to kebtool unchanged as one argument; otherwise the test's own
        // shell would act on the specials.
        CommandResult r = ypcat(shell_quote(word));
        EXPECT_EQ(r.status, ENOENT);
        // No map is cached in this test, yet the parser's message is expected and not the one for
        // a failed lookup, so these names are turned down before the cache is asked.
        EXPECT_EQ(r.err, "YPCat parser file not found: /opt/keb/libexec/nismaps/" +
                             std::string(word) + "\n");
        EXPECT_EQ(r.out, "");
    }
    // Two traces are needed. /tmp/p appears when a touch or a redirection is carried out, whereas
    // a word like x& leaves nothing there and would show only through the mark of the stub x.
    EXPECT_FALSE(fs::exists("/tmp/p"));
    EXPECT_FALSE(fs::exists(kRanMark));
}

TEST_F(NisCommands, YpcatStoppedBySignalRemovesItsFile) {
    // The parser names its parent (kebtool, which starts it directly) and
    // waits; kebtool is then stopped.
    parser("hosts.byname",
           "#!/bin/sh\necho started\necho $PPID >/tmp/ypcat-parent\nexec sleep 30\n");
    // The stub prints started before it writes the process id, so that line is already out when
    // the signal is sent. exec puts sleep in the shell's place, leaving no extra process between
    // it and kebtool.
    cache_map("hosts", "10.0.0.1 h1");
    fs::remove("/tmp/ypcat-parent");
    // run_kebtool returns only when kebtool has ended, so it needs a thread of its own while this
    // one sends the signal. Should an ASSERT below return early, the future's destructor waits for
    // the run to finish.
    auto run =
        std::async(std::launch::async, [this] { return run_kebtool("ypcat hosts </dev/null"); });
    pid_t kebtool_pid = -1;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in("/tmp/ypcat-parent");
        // The file may exist before the number is in it; the read then fails and is tried again.
        // Requiring a value above 0 matters for the kill below, which with 0 or -1 would signal a
        // whole group or every process it may reach.
        return bool(in >> kebtool_pid) && kebtool_pid > 0;
    }));
    // Shows that the file existed while the parser ran; otherwise the empty list at the end would
    // prove nothing.
    EXPECT_EQ(temp_files().size(), 1u);
    kill(kebtool_pid, SIGTERM);
    CommandResult r = run.get();
    // 128 + 15 = 143, the shell's way of writing an end by SIGTERM.
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(NisCommands, ImportCreatesRefusesAndOverwrites) {
    const std::string dn = "CN=hosts," + computers();
    // The last line has no newline, but the stored entry is expected to end in one: nis-import
    // completes it.
    const std::string file = write_map_file("hosts.map", "10.0.0.1 h1\n10.0.0.2 h2\n10.0.0.3 h3");
    CommandResult r = kebtool("nis-import -f " + file + " hosts");
    ASSERT_EQ(r.status, 0) << r.err;
    // With -f there is no line about waiting for standard input, unlike the runs below that read
    // it.
    EXPECT_EQ(r.out, "Created NIS Map object for hosts at CN=hosts," + printed_computers() + "\n");
    auto found = at(dn, "cn objectClass nisMapName nisMapEntry description");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].value("nisMapEntry"), "10.0.0.1 h1\n10.0.0.2 h2\n10.0.0.3 h3\n");
    EXPECT_EQ(found[0].value("nisMapName"), "hosts");
    EXPECT_EQ(found[0].value("cn"), "hosts");
    EXPECT_EQ(found[0].value("description"), "Representation of the hosts NIS map");
    auto classes = found[0].values("objectClass");
    EXPECT_NE(std::find(classes.begin(), classes.end(), "nisObject"), classes.end());

    r = kebtool("nis-import hosts", "10.0.0.9 other\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: NIS Map already exists, use the overwrite option.\n");
    // The refusal alone does not prove that the old contents survived, so the object is read
    // again.
    EXPECT_EQ(entry_at(dn), "10.0.0.1 h1\n10.0.0.2 h2\n10.0.0.3 h3\n");

    r = kebtool("nis-import -o hosts", "10.0.0.9 other\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Waiting for input from stdin....\nSuccessfully set the NIS Map contents\n");
    found = at(dn, "nisMapEntry description");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].value("nisMapEntry"), "10.0.0.9 other\n");
    // Overwriting replaces the entry and leaves the description as it was made.
    EXPECT_EQ(found[0].value("description"), "Representation of the hosts NIS map");

    // What kebcd copies from the directory, ypcat shows through the parser.
    cache_map("hosts", entry_at(dn));
    parser("hosts.byname", kCatParser);
    r = ypcat("hosts");
    EXPECT_EQ(r.status, 0) << r.err;
    // Two newlines: one is stored in the entry, the other is the one ypcat puts after whatever it
    // read.
    EXPECT_EQ(r.out, "10.0.0.9 other\n\n");
}

// One name has to be written in two syntaxes. In the DN, a,b+c=d becomes a\,b\+c\=d, and a leading
// blank or # gets a backslash. The star and parentheses of st*r(x)\y are special only to a filter,
// so the DN keeps them and doubles just the backslash. The nisMapName value stays the raw name.
TEST_F(NisCommands, ImportEscapesTheMapNameInTheDnAndTheFilter) {
    struct Case {
        const char *map;
        const char *rdn;  // as the DN carries it
    } cases[] = {
        {"a,b+c=d", "a\\,b\\+c\\=d"},   {"#hash", "\\#hash"},
        {" lead", "\\ lead"},           {"semi;colon<x>", "semi\\;colon\\<x\\>"},
        {"st*r(x)\\y", "st*r(x)\\\\y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.map);
        const std::string dn = std::string("CN=") + c.rdn + "," + computers();
        CommandResult r =
            kebtool("nis-import " + shell_quote(c.map), std::string("line of ") + c.map + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Waiting for input from stdin....\nCreated NIS Map object for " +
                             std::string(c.map) + " at CN=" + c.rdn + "," + printed_computers() +
                             "\n");
        auto found = at(dn, "nisMapName nisMapEntry");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].value("nisMapName"), c.map);
        EXPECT_EQ(found[0].value("nisMapEntry"), std::string("line of ") + c.map + "\n");
        // The filter finds the literal name again.
        r = kebtool("nis-import " + shell_quote(c.map), "again\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: NIS Map already exists, use the overwrite option.\n");
    }
    // A wildcard in the name matches no other map: mapX exists, map* is new.
    ASSERT_EQ(kebtool("nis-import mapX", "x\n").status, 0);
    CommandResult r = kebtool("nis-import 'map*'", "star\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entry_at("CN=map*," + computers()), "star\n");
    EXPECT_EQ(entry_at("CN=mapX," + computers()), "x\n");
}

TEST_F(NisCommands, ImportRefusesBadInputBeforeWriting) {
    struct Case {
        const char *args;
        std::string input;
        std::string err;
        // Used to search the directory after each refusal, because an exit status cannot show that
        // nothing was written.
        const char *dn_cn;  // the object that must not appear
    } cases[] = {
        {"-f /dev/null emptymap", "", "The NIS Map input is empty: nothing was imported.\n",
         "emptymap"},
        {"emptymap", "", "The NIS Map input is empty: nothing was imported.\n", "emptymap"},
        {"-f /nonexistent/map nomap", "",
         "Could not open input file: /nonexistent/map, error = No such file or directory\n",
         "nomap"},
        {"-f /tmp dirmap", "", "Could not read input file: /tmp, error = Is a directory\n",
         "dirmap"},
        {"passwd", "root:x:0:0::/:/bin/sh\n",
         "Sorry, you cannot import a passwd or group map.\nPlease use the kebtool load command to import groups and "
         "users.\n",
         "passwd"},
        {"group", "g:x:1:\n",
         "Sorry, you cannot import a passwd or group map.\nPlease use the kebtool load command to import groups and "
         "users.\n",
         "group"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        CommandResult r = kebtool(std::string("nis-import ") + c.args, c.input);
        // Always 1 here, even where the message carries a system error; ypcat, in contrast,
        // returns the error code. A directory given to -f can be opened and fails only when read,
        // hence the different wording for /tmp.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.find("Created"), std::string::npos);
        EXPECT_TRUE(at(std::string("CN=") + c.dn_cn + "," + computers(), "cn").empty());
    }
    // passwd is refused before any input is read.
    CommandResult r = kebtool("nis-import passwd", "x\n");
    // Had reading begun, the line about waiting for standard input would be here.
    EXPECT_EQ(r.out, "");
    for (const char *args : {"", "-q hosts", "-f"}) {
        r = kebtool(std::string("nis-import ") + args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_EQ(r.err.rfind("Usage: kebtool nis-import", 0), 0u) << args << r.err;
    }
}

TEST_F(NisCommands, ImportOfAMapTooLargeForTheDirectoryWritesNothing) {
    // Lines are numbered by the length so far: host0 takes 15 bytes, so the next is host15, and so
    // on. The loop stops at the first length above 2048, at most one line over.
    std::string big;
    while (big.size() <= 2048) big += "host" + std::to_string(big.size()) + " 10.0.0.1\n";
    const std::string dn = "CN=bigmap," + computers();
    CommandResult r = kebtool("nis-import bigmap", big);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not create NIS Map object, error = "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("more than the directory may hold in nisMapEntry"), std::string::npos)
        << r.err;
    EXPECT_TRUE(at(dn, "cn").empty());

    // Second half: the same text must fail through the overwrite path too, and there the earlier
    // contents have to remain.
    ASSERT_EQ(kebtool("nis-import bigmap", "small\n").status, 0);
    r = kebtool("nis-import -o bigmap", big);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not set NIS Map contents, err = "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Nothing was written."), std::string::npos) << r.err;
    EXPECT_EQ(entry_at(dn), "small\n");
}

}  // namespace
}  // namespace keb::test

namespace keb::test {
namespace {

// The whole road: nis-import writes the object, kebcd (running on the
// joined host) copies it into its nismaps table when ypcat asks, and the
// parser prints it.
TEST_F(NisCommands, ImportedMapReachesYpcatThroughKebcd) {
    // A path ending in /kebtool/kebtool becomes one ending in /kebcd/kebcd beside it. If the
    // ending is not found, rfind gives npos, the whole path is kept, the result names no program
    // and the test is skipped.
    std::string kebcd = KEB_KEBTOOL_PATH;
    kebcd = kebcd.substr(0, kebcd.rfind("/kebtool/kebtool")) + "/kebcd/kebcd";
    if (access(kebcd.c_str(), X_OK) != 0) GTEST_SKIP() << "kebcd is not built: " << kebcd;
    // Names the same container that nis-import writes to.
    ASSERT_EQ(0,
              kebcache_miscinfo_set(cache_, KEBCACHE_MISC_COMPUTER_CONTAINER, computers().c_str()));
    // cache_map() is left out on purpose: the nismaps table starts empty, so the text printed at
    // the end can have come only through kebcd.
    CommandResult r = kebtool("nis-import netgroup", "ng1 (h1,,)\nng2 (h2,,)\n");
    ASSERT_EQ(r.status, 0) << r.err;

    ASSERT_EQ(run_command("env -u KRB5_CONFIG " + kebcd + " -t 0 >/dev/null 2>&1").status, 0);
    // A guard, so that kebcd is stopped on an early return from an ASSERT as well. It waits until
    // the daemon is gone, because the next SetUp deletes and recreates the tables kebcd works on.
    struct StopKebcd {
        ~StopKebcd() {
            run_command("kill $(cat /var/state/keb/kebcd/.kebcd.pid)");
            eventually([] { return kebcache_is_daemon_running() != 1; });
        }
    } stop;
    // Comes after the guard is declared, so a daemon that started but does not answer in time is
    // also ended.
    ASSERT_TRUE(eventually([] { return kebcache_is_daemon_running() == 1; }));
    parser("netgroup", kCatParser);
    r = ypcat("netgroup");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ng1 (h1,,)\nng2 (h2,,)\n\n");
}

}  // namespace
}  // namespace keb::test
