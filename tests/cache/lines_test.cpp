// Line reading, finding a line by a field, splitting fields.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keb/kebutil.h"

namespace {

TEST(Readline, LinesOfEveryLength) {
    // The buffer grows in steps of 4096 and needs room for the NUL: 4095 characters just fit into
    // 4096, 4096 already take 8192, and 10000 take three steps, 12288.
    const struct {
        size_t len;
        size_t size_after;
    } cases[] = {{0, 4096}, {1, 4096}, {4095, 4096}, {4096, 8192}, {10000, 12288}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        std::string line(c.len, 'l');
        std::string text = line + "\nnext\n";
        FILE *f = fmemopen(text.data(), text.size(), "r");
        // A null buffer of size 0 makes the function allocate one. The next line reuses it, and
        // the caller frees it at the end.
        char *buf = nullptr;
        size_t size = 0;
        EXPECT_EQ(libkeb_file_readline(f, &buf, &size), ssize_t(c.len));
        EXPECT_EQ(std::string(buf), line);
        EXPECT_EQ(size, c.size_after);
        // The length returned leaves out the newline. An empty line gives 0, which keeps it apart
        // from the -1 at the end of the file.
        EXPECT_EQ(libkeb_file_readline(f, &buf, &size), 4);
        EXPECT_STREQ(buf, "next");
        EXPECT_EQ(libkeb_file_readline(f, &buf, &size), -1) << "end of file";
        free(buf);
        fclose(f);
    }
}

TEST(Readline, LastLineWithoutNewlineAndCallersBuffer) {
    std::string text = "first\nno newline at the end";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    size_t size = 8;
    // The buffer comes from malloc because the function may enlarge it, and free() has to suit
    // whatever pointer is left afterwards.
    char *buf = static_cast<char *>(malloc(size));
    EXPECT_EQ(libkeb_file_readline(f, &buf, &size), 5);
    EXPECT_EQ(size, 8u) << "a line that fits keeps the caller's buffer";
    // 21 characters and the NUL do not fit into 8 bytes, so one step is added to the caller's
    // size: 8 + 4096 = 4104. The missing newline at the end of the file is no error.
    EXPECT_EQ(libkeb_file_readline(f, &buf, &size), 21);
    EXPECT_STREQ(buf, "no newline at the end");
    EXPECT_EQ(size, 8u + 4096u);
    EXPECT_EQ(libkeb_file_readline(f, &buf, &size), -1);
    free(buf);
    fclose(f);
}

TEST(Readline, ArgumentErrors) {
    char *buf = nullptr;
    // Starts at 99 so that the reset to 0 is visible. errno is cleared before each call so that an
    // old value can't pass for the expected EINVAL.
    size_t size = 99;
    errno = 0;
    EXPECT_EQ(libkeb_file_readline(nullptr, &buf, &size), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(size, 0u);
    std::string text = "x\n";
    FILE *f = fmemopen(text.data(), text.size(), "r");
    errno = 0;
    EXPECT_EQ(libkeb_file_readline(f, &buf, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    fclose(f);
}

// ROOT tests the comparison without case, "rooter" has another name as its prefix, "short" has no
// separator, and the last field of alice is a word that is also a name.
const std::string kPasswd =
    "ROOT:x:0:0:Super User:/root:/bin/sh\n"
    "daemon:x:1:1::/:/usr/sbin/nologin\n"
    "rooter:x:7:7::/:/bin/sh\n"
    "short\n"
    "alice:KEB:1000:100:Alice:/home/alice:root\n";

TEST(FindEntry, FieldsComparedWithoutCaseAndFollowedBySeparator) {
    const struct {
        const char *key;
        int field;
        int want;
        const char *line;  // the line found
    } cases[] = {
        {"root", 0, 0, "ROOT:x:0:0:Super User:/root:/bin/sh"},
        {"DAEMON", 0, 0, "daemon:x:1:1::/:/usr/sbin/nologin"},
        {"0", 2, 0, "ROOT:x:0:0:Super User:/root:/bin/sh"},
        {"1000", 2, 0, "alice:KEB:1000:100:Alice:/home/alice:root"},
        {"roo", 0, ENOENT, nullptr},                      // a prefix is no match
        {"root", 6, ENOENT, nullptr},                     // only ever the last field
        {"/bin/sh", 6, ENOENT, nullptr},                  // the last field never matches
        {"", 4, 0, "daemon:x:1:1::/:/usr/sbin/nologin"},  // an empty field
        {"short", 3, ENOENT, nullptr},  // compared from its start: no ':' after it
        {"alice", 9, 0,
         "alice:KEB:1000:100:Alice:/home/alice:root"},  // fewer fields: from the start
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in field " + std::to_string(c.field));
        // A fresh copy for each case, since fmemopen wants a writable buffer and each search must
        // start at the first line.
        std::string text = kPasswd;
        FILE *f = fmemopen(text.data(), text.size(), "r");
        char *line = nullptr;
        size_t size = 0;
        // With 1 as the last argument the function allocates the line itself, starting from null
        // and size 0. The caller frees it whether or not an entry was found.
        EXPECT_EQ(libkeb_file_find_entry(f, c.key, ':', c.field, &line, &size, 1), c.want);
        if (c.line) {
            EXPECT_STREQ(line, c.line);
        }
        free(line);
        fclose(f);
    }
}

TEST(FindEntry, CopyIntoTheCallersBufferAndGoOnFromThere) {
    std::string text = kPasswd;
    FILE *f = fmemopen(text.data(), text.size(), "r");
    char small[8];
    char *line = small;
    size_t size = sizeof small;
    // With 0 as the last argument the caller's buffer is never enlarged. The line has 23
    // characters, so with its NUL it needs 24 bytes: too many for 8, few enough for 64.
    EXPECT_EQ(libkeb_file_find_entry(f, "rooter", ':', 0, &line, &size, 0), ENOMEM);
    char big[64];
    line = big;
    size = sizeof big;
    // The failed call has already read past the entry, so without this the next search would miss
    // it.
    rewind(f);
    EXPECT_EQ(libkeb_file_find_entry(f, "7", ':', 2, &line, &size, 0), 0);
    EXPECT_STREQ(big, "rooter:x:7:7::/:/bin/sh");
    // The search goes on after the line found.
    EXPECT_EQ(libkeb_file_find_entry(f, "root", ':', 0, &line, &size, 0), ENOENT);
    rewind(f);
    // Without a place for the line the call only tells whether there is an entry. Asking for an
    // allocated line that way is an error, as the last check shows.
    EXPECT_EQ(libkeb_file_find_entry(f, "root", ':', 0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(libkeb_file_find_entry(nullptr, "root", ':', 0, nullptr, nullptr, 0), EINVAL);
    EXPECT_EQ(libkeb_file_find_entry(f, "root", ':', 0, nullptr, nullptr, 1), EINVAL);
    fclose(f);
}

// The result is 0 only for exactly n fields. With more, the last one keeps the rest with its
// separators, as in "b:c". With fewer, the entries left over become null.
TEST(LineToEntry, ExactFieldCount) {
    const struct {
        const char *line;
        int n;
        int want;
        std::vector<const char *> fields;
    } cases[] = {
        {"a:b:c", 3, 0, {"a", "b", "c"}},
        {"a:b:c", 2, 1, {"a", "b:c"}},
        {"a:b:c", 4, 1, {"a", "b", "c", nullptr}},
        {"::", 3, 0, {"", "", ""}},
        {"", 1, 0, {""}},
        {"name:x:1000:100:gecos:/home/x:/bin/sh",
         7,
         0,
         {"name", "x", "1000", "100", "gecos", "/home/x", "/bin/sh"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.line) + " n=" + std::to_string(c.n));
        // The line is split in place and the fields point into it, so it has to be a writable copy
        // that outlives the checks.
        std::string line = c.line;
        // Filled with a pointer that is not null, so an entry the function left alone can't pass
        // for one it set to null.
        std::vector<char *> fields(size_t(c.n), reinterpret_cast<char *>(1));
        EXPECT_EQ(libkeb_file_line_to_entry(line.data(), ':', fields.data(), c.n), c.want);
        for (size_t i = 0; i < c.fields.size(); ++i) {
            if (c.fields[i])
                EXPECT_STREQ(fields[i], c.fields[i]) << i;
            else
                EXPECT_EQ(fields[i], nullptr) << i;
        }
    }
    char *f[1];
    EXPECT_EQ(libkeb_file_line_to_entry(nullptr, ':', f, 1), 1);
}

}  // namespace
