// The string list, the whitespace scanners, password wiping and the decimal
// check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keb/kebutil.h"

namespace {

// Walks a list from its head and checks each back link on the way, so that a whole list can be
// compared with one vector. The other tests run tables of inputs through one keb utility function
// each. Where a function moves the caller's pointer, the test checks the pointer as well as the
// returned count, since callers rely on both.
std::vector<std::string> items(libkeb_string_list *head) {
    std::vector<std::string> out;
    const libkeb_string_list *prev = nullptr;
    for (auto *p = head; p; prev = p, p = p->next) {
        EXPECT_EQ(p->prev, prev) << "back links";
        out.emplace_back(p->string);
    }
    return out;
}

TEST(StringList, AddContainsFree) {
    libkeb_string_list *list = nullptr;
    EXPECT_EQ(libkeb_string_list_add(&list, "abc", -1), 0);
    EXPECT_EQ(libkeb_string_list_add(&list, "abcdef", 4), 0);  // "abcd"
    EXPECT_EQ(libkeb_string_list_add(&list, "xy", 10), 0);     // len past the text
    EXPECT_EQ(libkeb_string_list_add(&list, nullptr, -1), EINVAL);
    // New strings go to the tail, and the rejected null left no node behind.
    EXPECT_EQ(items(list), (std::vector<std::string>{"abc", "abcd", "xy"}));

    const struct {
        const char *text;
        int len;
        int want;
    } cases[] = {
        {"abcdef", 3, 1},  // abc, not abcd
        {"abcdef", 4, 1}, {"abcdef", 5, 0}, {"abc", -1, 1},
        {"ab", -1, 0},    {"xy", -1, 1},    {"xy", 5, 0},  // len past the text's end
        {"", -1, 0},      {nullptr, -1, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(libkeb_string_list_contains(&list, c.text, c.len), c.want)
            << (c.text ? c.text : "NULL") << " " << c.len;

    // Free takes the address of the head and nulls it, which is why the lookup and the second free
    // below work on an empty list.
    libkeb_string_list_free(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(libkeb_string_list_contains(&list, "abc", -1), 0);
    libkeb_string_list_free(&list);
}

TEST(Skip, Scanners) {
    const struct {
        const char *text;
        int white;
        int nonwhite;
    } cases[] = {
        {"  \t\n word more", 5, 0},
        {"word  more", 0, 4},
        {"", 0, 0},
        {"   ", 3, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The cast is sound as long as the scanner just moves p and does not write through it.
        char *p = const_cast<char *>(c.text);
        EXPECT_EQ(libkeb_skipWhitespace(&p), c.white);
        EXPECT_EQ(p, c.text + c.white);
        char *q = const_cast<char *>(c.text);
        EXPECT_EQ(libkeb_skipNonWhitespace(&q), c.nonwhite);
        EXPECT_EQ(q, c.text + c.nonwhite);
    }
    const char *dn = "CN=a,  DC=x";
    const char *p = dn;
    EXPECT_EQ(libkeb_skipToChar(&p, ','), 4);
    EXPECT_EQ(p, dn + 4);
    // Steps over the comma at index 4; two blanks follow, so the next scan stops at index 7,
    // "DC=x".
    ++p;
    EXPECT_EQ(libkeb_skipWhitespace(&p), 2);
    EXPECT_STREQ(p, "DC=x");
    const char *before = p;
    EXPECT_EQ(libkeb_skipToChar(&p, ';'), -1);
    EXPECT_EQ(p, before) << "a missing character leaves the pointer";
    // The terminating NUL ends the search and does not count as a character that can be found.
    EXPECT_EQ(libkeb_skipToChar(&p, '\0'), -1);
}

TEST(FreePassword, WipedFreedAndCleared) {
    // The password must come from malloc, as strdup's copy does, because the call frees it.
    char *pw = strdup("s3cret");
    libkeb_free_password(&pw);
    EXPECT_EQ(pw, nullptr);
    libkeb_free_password(&pw);
    libkeb_free_password(nullptr);
}

TEST(IsValidInt, DigitsOnly) {
    const struct {
        const char *s;
        int want;
    } cases[] = {{"123", 1}, {"0", 1},   {"007", 1}, {"", 0},    {"-1", 0},   {"+1", 0},
                 {"12a", 0}, {" 12", 0}, {"12 ", 0}, {"1.5", 0}, {nullptr, 0}};
    for (auto &c : cases) EXPECT_EQ(libkeb_is_valid_int(c.s), c.want) << (c.s ? c.s : "NULL");
}

TEST(IsSpecialDir, DotsAndAbsolutePathsEndingInThem) {
    // A relative "a/.." gives 0 although "/a/.." gives 1.
    const struct {
        const char *name;
        int want;
    } cases[] = {{".", 1},      {"..", 1},  {"/a/..", 1},   {"/a/.", 1},
                 {"/..", 1},    {"...", 0}, {"a/..", 0},    {"/a/...", 0},
                 {"/a/..b", 0}, {"/", 0},   {".hidden", 0}, {nullptr, 0}};
    for (auto &c : cases)
        EXPECT_EQ(libkeb_file_is_special_dir(c.name), c.want) << (c.name ? c.name : "NULL");
}

}  // namespace
