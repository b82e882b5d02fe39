// create -p and load -p leave the argument vector as soon as the command
// has parsed its words, before any check or directory access.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "commands.h"

namespace {

// Writable words, as the argument vector is.
struct Argv {
    std::vector<std::string> words;
    std::vector<char *> ptrs;
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (auto &s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return ptrs.data(); }
    bool wiped(size_t i) const {
        for (char c : words[i])
            if (c != '\0') return false;
        return true;
    }
};

TEST(SecretOptions, CreateWipesThePasswordBeforeRefusingTheName) {
    Argv a({"-p", "Secret-Pw.1", "-x", "someone@other.test"});
    EXPECT_EQ(doCreate(nullptr, a.argc(), a.argv(), 1), EINVAL);
    EXPECT_TRUE(a.wiped(1));
    EXPECT_EQ(a.words[3], "someone@other.test");

    Argv joined({"-pSecret-Pw.1", "someone@other.test"});
    EXPECT_EQ(doCreate(nullptr, joined.argc(), joined.argv(), 1), EINVAL);
    EXPECT_EQ(joined.words[0].substr(0, 2), "-p");
    EXPECT_EQ(joined.words[0].find_first_not_of('\0', 2), std::string::npos);
}

TEST(SecretOptions, LoadWipesTheDefaultPassword) {
    Argv a({"-x", "-p", "Secret-Pw.1", "-r", "services"});
    EXPECT_EQ(doLoad(nullptr, a.argc(), a.argv(), 1), 0);
    EXPECT_TRUE(a.wiped(2));
}

}  // namespace
