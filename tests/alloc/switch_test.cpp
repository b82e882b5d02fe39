// The switch itself: it must fail exactly the allocation it was armed for,
// on the thread it was armed on, through every allocation path the library
// uses, or the tables built on it prove nothing.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "alloc_failure.h"

namespace {

using keb::test::alloc::Armed;
using keb::test::alloc::Scope;
namespace alloc = keb::test::alloc;

struct Path {
    const char *name;
    bool (*allocates)();  // false when the allocation failed
};

bool by_malloc() {
    void *p = malloc(32);
    free(p);
    return p != nullptr;
}
bool by_calloc() {
    void *p = calloc(4, 8);
    free(p);
    return p != nullptr;
}
bool by_realloc() {
    // The first allocation must go through: the switch counts only
    // the realloc.
    void *p = nullptr;
    void *q = realloc(p, 64);
    free(q);
    return q != nullptr;
}
bool by_strdup() {
    char *p = strdup("value");
    free(p);
    return p != nullptr;
}
bool by_strndup() {
    char *p = strndup("value", 3);
    free(p);
    return p != nullptr;
}
bool by_new() {
    try {
        // A new and delete pair may be elided: keep the block observable.
        int *volatile p = new int(1);
        delete p;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}
bool by_std_string() {
    try {
        std::string s(100, 'x');
        return !s.empty();
    } catch (const std::bad_alloc &) {
        return false;
    }
}
bool by_asprintf() {
    char *p = nullptr;
    int n = asprintf(&p, "%s-%d", "text", 42);
    free(p);
    return n >= 0;
}

const Path kPaths[] = {
    {"malloc", by_malloc},         {"calloc", by_calloc},     {"realloc", by_realloc},
    {"strdup", by_strdup},         {"strndup", by_strndup},   {"new", by_new},
    {"std_string", by_std_string}, {"asprintf", by_asprintf},
};

class SwitchPath : public ::testing::TestWithParam<Path> {};

TEST_P(SwitchPath, FailsTheFirstAllocationAndCountsIt) {
    bool ok;
    {
        Armed armed(1);
        ok = GetParam().allocates();
        EXPECT_TRUE(alloc::fired());
        EXPECT_GE(alloc::counted(), 1);
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(GetParam().allocates()) << "disarmed, the allocation goes through";
}

TEST_P(SwitchPath, LaterArmingPointIsNotReached) {
    Armed armed(1000);
    EXPECT_TRUE(GetParam().allocates());
    EXPECT_FALSE(alloc::fired());
}

INSTANTIATE_TEST_SUITE_P(Paths, SwitchPath, ::testing::ValuesIn(kPaths),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Switch, FailsOnlyTheNthUnlessSticky) {
    void *a, *b, *c;
    {
        Armed armed(2);
        a = malloc(8);
        b = malloc(8);
        c = malloc(8);
    }
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_NE(c, nullptr);
    free(a);
    free(c);
    {
        Armed armed(2, Scope::kThread, true);
        a = malloc(8);
        b = malloc(8);
        c = malloc(8);
    }
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c, nullptr);
    free(a);
}

// One malloc on a thread of its own, made and started before the switch is
// armed (making and starting a thread allocates).
void *allocate_on_other_thread(Scope scope) {
    std::atomic<bool> ready{false}, go{false};
    void *other = reinterpret_cast<void *>(1);
    std::thread t([&] {
        ready.store(true);
        while (!go.load()) std::this_thread::yield();
        other = malloc(16);
    });
    // A starting thread allocates (its sanitizer state, for one).
    while (!ready.load()) std::this_thread::yield();
    {
        Armed armed(1, scope, true);
        go.store(true);
        // The other thread's malloc is done once it ends; joining itself
        // allocates nothing.
        t.join();
    }
    return other;
}

TEST(Switch, ThreadScopeLeavesOtherThreadsAlone) {
    void *other = allocate_on_other_thread(Scope::kThread);
    EXPECT_NE(other, nullptr);
    free(other);
}

TEST(Switch, ProcessScopeReachesOtherThreads) {
    EXPECT_EQ(allocate_on_other_thread(Scope::kProcess), nullptr);
}

TEST(Switch, ReallocFailureKeepsTheOldBlock) {
    char *p = static_cast<char *>(malloc(4));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abc", 4);
    // Called through a pointer: the compiler cannot know p stays valid.
    void *(*volatile grow)(void *, size_t) = realloc;
    void *q;
    {
        Armed armed(1);
        q = grow(p, 1 << 20);
    }
    EXPECT_EQ(q, nullptr);
    EXPECT_STREQ(p, "abc");
    free(p);
}

}  // namespace
