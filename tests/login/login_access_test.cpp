// login.access decisions over the fixed rules file of a private /etc.
#include <unistd.h>

#include <ostream>
#include <string>

#include "login.h"
#include "login_etc.h"

namespace {

// Fields not set here stay zero or null. Only the pointer to the name is kept, so it must outlive
// the entry; the string literals below do.
struct passwd make_user(const char *name, uid_t uid, gid_t gid) {
    struct passwd pw = {};
    pw.pw_name = const_cast<char *>(name);
    pw.pw_uid = uid;
    pw.pw_gid = gid;
    return pw;
}

// The table keeps pointers to these entries, so they must live as long as the tests run.
const struct passwd kRoot = make_user("root", 0, 0);
const struct passwd kAlice = make_user("alice", 5001, 5001);  // kebstaff, member of kebwheel
const struct passwd kBob = make_user("bob", 5002, 100);
const struct passwd kCarol = make_user("carol", 5003, 100);  // member of kebwheel
const struct passwd kDave = make_user("dave", 5004, 100);

struct AccessCase {
    const char *what;
    std::string rules;
    const struct passwd *user;
    const char *origin;
    // 1 lets the user in, 0 refuses.
    int allowed;
};

// gtest finds this function through the argument's namespace and prints the case's name instead of
// the bytes of the struct.
void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.what; }

// The "#" and 1022 letters make 1023 characters, so the rule begins exactly where the next piece
// does. A reader that took each piece for a line of its own would obey it.
std::string long_comment_hiding(const char *rule) {
    // 1023 characters fill one piece; the rule follows on the same line.
    return "#" + std::string(1022, 'x') + rule + "\n";
}

// The first rule whose user and origin both match decides by its sign, and without a match the
// user is let in. Cases about malformed rules are built so that obeying them would turn the result
// round: "+:ALL" before "-:ALL:ALL" must give 0, and "-:ALL:ALL:x" alone must give 1. The same
// holds for the overlong ones. In the last case 7 characters, 1011 blanks and 4 more make 1022,
// and the rule must still count.
const AccessCase kCases[] = {
    {"root on a terminal line", "-:ALL EXCEPT root:LOCAL\n", &kRoot, "tty1", 1},
    {"others on a terminal line", "-:ALL EXCEPT root:LOCAL\n", &kAlice, "pts/3", 0},
    {"others from a remote host", "-:ALL EXCEPT root:LOCAL\n", &kAlice, "ws1.example.test", 1},
    {"LOCAL in any case", "-:ALL:local\n", &kBob, "tty2", 0},
    {"domain suffix", "-:ALL:.b.c\n", &kAlice, "a.b.c", 0},
    {"domain itself is not inside it", "-:ALL:.b.c\n", &kAlice, "b.c", 1},
    {"domain suffix in any case", "-:ALL:.B.C\n", &kAlice, "a.b.c", 0},
    {"network prefix", "+:alice:192.168.\n-:ALL:ALL\n", &kAlice, "192.168.1.5", 1},
    {"outside the network", "+:alice:192.168.\n-:ALL:ALL\n", &kAlice, "10.0.0.1", 0},
    {"network prefix is another user's", "+:alice:192.168.\n-:ALL:ALL\n", &kBob, "192.168.1.5", 0},
    {"exact origin in any case", "-:ALL:WS1.example.TEST\n", &kBob, "ws1.example.test", 0},
    {"two fields are no rule", "+:ALL\n-:ALL:ALL\n", &kAlice, "tty1", 0},
    {"four fields are no rule", "-:ALL:ALL:x\n", &kAlice, "tty1", 1},
    {"an empty field is no rule", "-::ALL\n", &kAlice, "tty1", 1},
    {"bad permission is no rule", "*:ALL:ALL\n", &kAlice, "tty1", 1},
    {"comments and blank lines", "# -:ALL:ALL\n\n  \t\n", &kAlice, "tty1", 1},
    {"trailing blanks", "-:alice:ALL  \t\n", &kAlice, "tty1", 0},
    {"name in any case", "-:ALICE:ALL\n", &kAlice, "tty1", 0},
    {"first match decides", "+:alice:ALL\n-:ALL:ALL\n", &kAlice, "tty1", 1},
    {"no matching rule", "-:bob:ALL\n", &kAlice, "tty1", 1},
    {"group member", "-:kebwheel:ALL\n", &kCarol, "tty1", 0},
    {"group member in another case", "-:kebwheel:ALL\n", &kAlice, "tty1", 0},
    {"primary group", "-:kebstaff:ALL\n", &kAlice, "tty1", 0},
    {"not in the group", "-:kebwheel:ALL\n", &kBob, "tty1", 1},
    {"user netgroup", "-:@admins:ALL\n", &kAlice, "tty1", 0},
    {"netgroup triple of another domain", "-:@admins:ALL\n", &kDave, "tty1", 0},
    {"not in the user netgroup", "-:@admins:ALL\n", &kBob, "tty1", 1},
    {"host netgroup", "-:ALL:@trusted\n", &kBob, "ws1.example.test", 0},
    {"host netgroup by address", "-:ALL:@trusted\n", &kBob, "10.1.2.3", 0},
    {"not in the host netgroup", "-:ALL:@trusted\n", &kBob, "ws2.example.test", 1},
    {"user at this host", std::string("-:alice@KEBHOST") + keb::test::kLoginTestDomain + ":ALL\n",
     &kAlice, "tty1", 0},
    {"user at this host's domain", std::string("-:alice@") + keb::test::kLoginTestDomain + ":ALL\n",
     &kAlice, "tty1", 0},
    {"user at another host", "-:alice@otherhost:ALL\n", &kAlice, "tty1", 1},
    {"other user at this host", "-:alice@ALL:ALL\n", &kBob, "tty1", 1},
    {"EXCEPT inside EXCEPT: excepted from the exception",
     "-:ALL EXCEPT kebwheel EXCEPT alice:ALL\n", &kAlice, "tty1", 0},
    {"EXCEPT inside EXCEPT: in the exception", "-:ALL EXCEPT kebwheel EXCEPT alice:ALL\n", &kCarol,
     "tty1", 1},
    {"EXCEPT inside EXCEPT: outside both", "-:ALL EXCEPT kebwheel EXCEPT alice:ALL\n", &kBob,
     "tty1", 0},
    {"EXCEPT in any case, commas and tabs", "-:ALL,except\tbob:ALL\n", &kBob, "tty1", 1},
    {"origin EXCEPT", "-:ALL:ALL EXCEPT .example.test\n", &kBob, "ws2.example.test", 1},
    {"origin EXCEPT, outside", "-:ALL:ALL EXCEPT .example.test\n", &kBob, "evil.example.org", 0},
    {"tail of an overlong comment is no rule", long_comment_hiding("-:ALL:ALL"), &kAlice, "tty1",
     1},
    {"rules after an overlong line still count", long_comment_hiding("+:ALL:ALL") + "-:alice:ALL\n",
     &kAlice, "tty1", 0},
    {"overlong rule is skipped", "-:" + std::string(1100, 'a') + ",alice:ALL\n", &kAlice, "tty1",
     1},
    {"last line without newline counts", "+:root:ALL\n-:ALL:ALL", &kAlice, "tty1", 0},
    {"line of 1022 characters fits", "-:alice" + std::string(1011, ' ') + ":ALL\n", &kAlice, "tty1",
     0},
};

// The first base brings the private /etc, the second the case that GetParam returns.
class LoginAccessTest : public keb::test::LoginEtcTest,
                        public ::testing::WithParamInterface<AccessCase> {};

TEST_P(LoginAccessTest, Decides) {
    const AccessCase &c = GetParam();
    // The file is written anew for each case, so no rule of another case takes part.
    keb::test::write_etc_file(LOGIN_ACCESS_PATH, c.rules);
    EXPECT_EQ(login_access(c.user, c.origin), c.allowed) << c.what;
}

// Without a name generator the tests are numbered by their place in the table, so a case put in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Rules, LoginAccessTest, ::testing::ValuesIn(kCases));

using LoginAccessFileTest = keb::test::LoginEtcTest;

// Checked for a terminal line and for a remote host, as both kinds of origin must pass without
// rules.
TEST_F(LoginAccessFileTest, NoFileAllowsEveryone) {
    unlink(LOGIN_ACCESS_PATH);
    EXPECT_EQ(login_access(&kAlice, "tty1"), 1);
    EXPECT_EQ(login_access(&kRoot, "ws1.example.test"), 1);
}

TEST_F(LoginAccessFileTest, UnreadableFileAllows) {
    // A directory in place of the file cannot be read as rules.
    unlink(LOGIN_ACCESS_PATH);
    // On Linux a directory can be opened for reading while each read fails, so this takes another
    // path than a missing file.
    ASSERT_EQ(mkdir(LOGIN_ACCESS_PATH, 0700), 0);
    EXPECT_EQ(login_access(&kAlice, "tty1"), 1);
    // unlink does not remove a directory, hence rmdir.
    rmdir(LOGIN_ACCESS_PATH);
}

TEST(LoginAccessLists, ExceptChains) {
    // list_match hands the item on as an untyped pointer, so the callback must cast it back to the
    // type the test passed in. "ALL" is matched here, by the callback.
    auto any_of = [](const std::string &pattern, const void *item) {
        return pattern == *static_cast<const std::string *>(item) || pattern == "ALL";
    };
    const std::string a = "a", b = "b", c = "c";
    struct {
        const char *list;
        const std::string *item;
        // An exception is itself a list that may have an exception. For item a, "ALL EXCEPT b
        // EXCEPT a" gives 1: ALL matches, and the exception "b EXCEPT a" does not, as a is not b.
        // In "a EXCEPT a" the exception matches and the result is 0. With nothing before EXCEPT
        // there is nothing to match, and with nothing after it nothing is taken away.
        int match;
    } cases[] = {
        {"a b c", &b, 1},
        {"a b c", &c, 1},
        {"a b", &c, 0},
        {"ALL EXCEPT a", &a, 0},
        {"ALL EXCEPT a", &b, 1},
        {"a EXCEPT a", &a, 0},
        {"ALL EXCEPT b EXCEPT a", &a, 1},
        {"EXCEPT a", &a, 0},
        {"", &a, 0},
        {"  ,\t", &a, 0},
        {"ALL EXCEPT", &a, 1},
    };
    // The unary plus turns the lambda, which captures nothing, into a plain function pointer.
    for (const auto &t : cases)
        EXPECT_EQ(list_match(t.list, t.item, +any_of), t.match) << t.list << " / " << *t.item;
}

}  // namespace
