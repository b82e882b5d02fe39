// The passwd and group line parsers of create -i and load, and the checks of
// command-line words before they reach a DN or a filter.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "directory.h"

namespace {

// Checks the passwd and group line parsers by tables of fields and return codes, then the group
// parser's use of its buffer, the computer name check and the escaping of filter values. The
// libkebc parsers work in place: they need a writable line, and the fields of the record point
// into it. The group parser also lays its array of member pointers behind the text in the same
// buffer, so size and alignment matter there. Failure is a returned errno value, EINVAL for a bad
// line or argument and ENOMEM for too little room.
struct PasswdCase {
    const char *line;
    int rc;
    uid_t uid;
    gid_t gid;
    const char *shell;
};

class PasswdLine : public ::testing::TestWithParam<PasswdCase> {};

TEST_P(PasswdLine, Parses) {
    const PasswdCase &c = GetParam();
    // The parser writes into its input, so it gets a copy and not the string literal.
    std::string line = c.line;
    struct passwd pw {};
    ASSERT_EQ(libkebc_nssparse_line_to_passwd(line.data(), line.size() + 1, &pw), c.rc) << c.line;
    // After a failure the record is not looked at, and the row's remaining columns have no
    // meaning.
    if (c.rc != 0) return;
    EXPECT_EQ(pw.pw_uid, c.uid);
    EXPECT_EQ(pw.pw_gid, c.gid);
    EXPECT_STREQ(pw.pw_shell, c.shell);
    // Every string field points into the caller's line.
    for (const char *f : {pw.pw_name, pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell}) {
        EXPECT_GE(f, line.data());
        // The bound takes in the terminating NUL, since an empty last field such as a missing
        // shell points there.
        EXPECT_LT(f, line.data() + line.size() + 1);
    }
}

// Twenty sevens exceed the largest unsigned 64-bit number, 18446744073709551615, so the value
// overflows even a 64-bit conversion.
const std::string k20Digits(20, '7');
// Kept at namespace scope because the table stores only the c_str() pointer, which must outlive
// the row.
const std::string kTwentyDigitLine = "a:x:" + k20Digits + ":10:g:/h:/bin/sh";

// Exactly seven fields are needed. The gecos and shell fields may be empty, the name may not, and
// a trailing carriage return does not become part of the shell.
INSTANTIATE_TEST_SUITE_P(
    Fields, PasswdLine,
    ::testing::Values(
        PasswdCase{"alice:x:10001:10000:Alice A:/home/alice:/bin/bash", 0, 10001, 10000,
                   "/bin/bash"},
        PasswdCase{"alice:x:10001:10000::/home/alice:", 0, 10001, 10000, ""},
        PasswdCase{"alice:x:10001:10000:g:/home/alice", EINVAL, 0, 0, ""},            // 6 fields
        PasswdCase{"alice:x:10001:10000:g:/home/alice:/bin/sh:x", EINVAL, 0, 0, ""},  // 8 fields
        PasswdCase{"", EINVAL, 0, 0, ""},
        PasswdCase{":x:10001:10000:g:/h:/bin/sh", EINVAL, 0, 0, ""},  // no name
        PasswdCase{"#alice:x:10001:10000:g:/h:/bin/sh", EINVAL, 0, 0, ""},
        PasswdCase{"# a comment", EINVAL, 0, 0, ""},
        // A file written with CR LF line ends.
        PasswdCase{"alice:x:10001:10000:g:/h:/bin/sh\r", 0, 10001, 10000, "/bin/sh"}));

// Valid ids run from 1 to 4294967294. The value 4294967295 equals (uid_t)-1, and 4294967296 would
// wrap to 0, root's id, if cut to 32 bits. The row with 65536 and 65537 would come out as 0 and 1
// if cut to 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Ids, PasswdLine,
    ::testing::Values(PasswdCase{"a:x::10:g:/h:/bin/sh", EINVAL, 0, 0, ""},
                      PasswdCase{"a:x:-5:10:g:/h:/bin/sh", EINVAL, 0, 0, ""},
                      PasswdCase{"a:x:+5:10:g:/h:/bin/sh", EINVAL, 0, 0, ""},
                      PasswdCase{"a:x:12a:10:g:/h:/bin/sh", EINVAL, 0, 0, ""},
                      PasswdCase{"a:x: 12:10:g:/h:/bin/sh", EINVAL, 0, 0, ""},
                      PasswdCase{"a:x:0:10:g:/h:/bin/sh", EINVAL, 0, 0, ""},  // root's uid
                      PasswdCase{"a:x:10:0:g:/h:/bin/sh", EINVAL, 0, 0, ""},  // root's gid
                      PasswdCase{"a:x:10::g:/h:/bin/sh", EINVAL, 0, 0, ""},
                      PasswdCase{"a:x:65536:65537:g:/h:/bin/sh", 0, 65536, 65537, "/bin/sh"},
                      PasswdCase{"a:x:4294967294:10:g:/h:/bin/sh", 0, 4294967294u, 10, "/bin/sh"},
                      PasswdCase{"a:x:4294967295:10:g:/h:/bin/sh", EINVAL, 0, 0, ""},  // (uid_t)-1
                      PasswdCase{"a:x:4294967296:10:g:/h:/bin/sh", EINVAL, 0, 0, ""},
                      PasswdCase{kTwentyDigitLine.c_str(), EINVAL, 0, 0, ""}));

TEST(PasswdLine, FailureLeavesTheNameAsTheLinesText) {
    // load logs the line "as the parser left it": the name, never the
    // password field behind it.
    std::string line = "bob:Secret-Pw.1:12a:10:g:/h:/bin/sh";
    struct passwd pw {};
    // The uid 12a fails the parse after the first colon has been overwritten with a NUL, which is
    // why c_str() then ends at bob.
    ASSERT_EQ(libkebc_nssparse_line_to_passwd(line.data(), 0, &pw), EINVAL);
    EXPECT_STREQ(line.c_str(), "bob");
}

// A buffer aligned as malloc's are, of a chosen size.
struct Buffer {
    // Elements of the most strictly aligned type give the storage its alignment; a vector of char
    // would not promise it. The count is rounded up, so there may be more storage than size says.
    std::vector<std::max_align_t> words;
    size_t size;
    Buffer(const std::string &text, size_t n) : words(n / sizeof(std::max_align_t) + 1), size(n) {
        // Copies the NUL too if it fits; with a smaller n the text is cut off.
        std::memcpy(data(), text.c_str(), std::min(text.size() + 1, n));
    }
    char *data() { return reinterpret_cast<char *>(words.data()); }
};

std::vector<std::string> members_of(const struct group &gr) {
    std::vector<std::string> out;
    // A null pointer ends the array, so an empty member name is kept and does not stop the loop.
    for (char **m = gr.gr_mem; *m; ++m) out.emplace_back(*m);
    return out;
}

struct GroupCase {
    const char *line;
    int rc;
    gid_t gid;
    std::vector<std::string> members;
};

class GroupLine : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupLine, Parses) {
    const GroupCase &c = GetParam();
    // The qualified name is needed because the fixture here is called GroupLine as well.
    kebtool::GroupLine line;
    ASSERT_EQ(kebtool::parse_group_line(c.line, line), c.rc) << c.line;
    if (c.rc != 0) return;
    EXPECT_STREQ(line.record.gr_name, "staff");
    EXPECT_EQ(line.record.gr_gid, c.gid);
    EXPECT_EQ(members_of(line.record), c.members);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line.record.gr_mem) % alignof(char *), 0u);
}

// Nothing after the last colon means no members, but a comma always separates two: "a," gives a
// and an empty name, and "a,,b" gives three entries. Group ids follow the same limits as in passwd
// lines.
INSTANTIATE_TEST_SUITE_P(
    Lines, GroupLine,
    ::testing::Values(
        GroupCase{"staff:x:100:alice,bob", 0, 100, {"alice", "bob"}},
        GroupCase{"staff:x:100:", 0, 100, {}}, GroupCase{"staff:x:100:alice", 0, 100, {"alice"}},
        GroupCase{"staff:x:100:a,,b", 0, 100, {"a", "", "b"}},
        GroupCase{"staff:x:100:a,", 0, 100, {"a", ""}},
        GroupCase{"staff:x:100:a,b\r", 0, 100, {"a", "b"}},
        GroupCase{"staff:x:65536:a", 0, 65536, {"a"}}, GroupCase{"staff:x:100", EINVAL, 0, {}},
        GroupCase{"staff:x:100:a:b", EINVAL, 0, {}}, GroupCase{"staff:x::a", EINVAL, 0, {}},
        GroupCase{"staff:x:0:a", EINVAL, 0, {}}, GroupCase{"staff:x:-1:a", EINVAL, 0, {}},
        GroupCase{"staff:x:4294967296:a", EINVAL, 0, {}},
        GroupCase{"# staff:x:100:a", EINVAL, 0, {}}));

TEST(GroupBuffer, TooSmallReportsTheSizeThenAReparseFits) {
    const std::string text = "staff:x:100:alice,bob,carol";
    Buffer small(text, text.size() + 1);
    struct group gr {};
    size_t needed = 0;
    ASSERT_EQ(libkebc_nssparse_line_to_group(small.data(), small.size, &gr, &needed), ENOMEM);
    // Text, its NUL, padding to a pointer boundary, four pointers.
    size_t text_end = text.size() + 1;
    // With 8-byte pointers, the 28 bytes of text and NUL round up to 32, and four pointers (three
    // members and the null) bring the size to 64.
    size_t array = (text_end + alignof(char *) - 1) / alignof(char *) * alignof(char *);
    EXPECT_EQ(needed, array + 4 * sizeof(char *));

    Buffer exact(text, needed);
    ASSERT_EQ(libkebc_nssparse_line_to_group(exact.data(), exact.size, &gr, nullptr), 0);
    EXPECT_EQ(members_of(gr), (std::vector<std::string>{"alice", "bob", "carol"}));
    // The terminating NULL is the buffer's last pointer.
    EXPECT_EQ(reinterpret_cast<char *>(&gr.gr_mem[3]) + sizeof(char *), exact.data() + needed);

    // One byte less than the reported size must fail, which shows that the size is exact and not
    // merely enough.
    Buffer one_short(text, needed - 1);
    EXPECT_EQ(libkebc_nssparse_line_to_group(one_short.data(), one_short.size, &gr, nullptr),
              ENOMEM);
}

TEST(GroupBuffer, WithoutARecordOnlyTheSizeIsAnswered) {
    const std::string text = "staff:x:100:a";
    Buffer big(text, 256);
    size_t needed = 0;
    // The buffer is large enough, so EINVAL comes from the null record; the size is still filled
    // in.
    EXPECT_EQ(libkebc_nssparse_line_to_group(big.data(), big.size, nullptr, &needed), EINVAL);
    EXPECT_GT(needed, text.size() + 1);
}

TEST(GroupBuffer, UnalignedOrUnterminatedBuffersAreRefused) {
    Buffer b("staff:x:100:a", 256);
    struct group gr {};
    // One byte past an aligned start cannot be aligned for pointers; the length of 255 keeps the
    // range inside the buffer.
    EXPECT_EQ(libkebc_nssparse_line_to_group(b.data() + 1, 255, &gr, nullptr), EINVAL);
    // The text and its NUL take 14 bytes, so 16 letters leave no terminator within the length
    // passed below.
    std::memset(b.data(), 'a', 16);
    EXPECT_EQ(libkebc_nssparse_line_to_group(b.data(), 16, &gr, nullptr), EINVAL);
}

TEST(ComputerName, HostLabelsOnly) {
    // The limit of 15 characters holds for the first label only, so a longer domain label behind
    // it passes.
    struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"fixhost", true},
        {"web-01", true},
        {"web-01.keb.test", true},
        {"ABCDEFGHIJKLMNO", true},    // 15 characters
        {"ABCDEFGHIJKLMNOP", false},  // 16
        {"short.a-rather-long-domain-label.test", true},
        {"", false},
        {"a..b", false},
        {"a.", false},
        {".a", false},
        {"a b", false},
        {"a*", false},
        {"a(b)", false},
        {"a\\b", false},
        {"a,b", false},
        {"a+b", false},
        {"a=b", false},
        {"#a", false},
        {" a", false},
        {"a$", false},
        {"a_b", false},
    };
    for (const auto &c : cases) EXPECT_EQ(kebtool::valid_computer_name(c.name), c.ok) << c.name;
    EXPECT_FALSE(kebtool::valid_computer_name(nullptr));
}

TEST(FilterValue, EscapesTheFilterSpecials) {
    // Each special character becomes a backslash and the two hex digits of its byte, so * turns
    // into \2a. Plus and comma matter in a DN but not in a filter, and stay as they are.
    EXPECT_EQ(kebtool::filter_value("star*user"), "star\\2auser");
    EXPECT_EQ(kebtool::filter_value("R+D, Sales* (EU)"), "R+D, Sales\\2a \\28EU\\29");
    EXPECT_EQ(kebtool::filter_value("back\\slash"), "back\\5cslash");
}

}  // namespace
