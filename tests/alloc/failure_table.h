// The driver of the allocation-failure tables. A case is one function that
// sets up what its call needs (disarmed), makes the call through the probe
// (armed) and checks the outcome. The driver runs the case with allocation
// 1, 2, 3, ... of the call failing until a run in which the call reaches no
// failing allocation, i.e. until it succeeds on its own.
//
// In every run the call must return its documented code for exhausted
// memory, or cope and succeed with a correct result; it must leave no C++
// exception to its C caller, and after the last run (under LeakSanitizer)
// nothing it allocated may be left unfreed.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "alloc_failure.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace keb::test::alloc {

// Thrown by the probe to end a run whose call let an exception through.
struct Escaped {};

class Probe {
public:
    explicit Probe(long n) : n_(n) {}

    // Runs call with allocation n failing. An exception that leaves it
    // fails the test and ends the run.
    // With KEB_ALLOC_TRAP set in the environment, such an exception stops
    // the process where it was thrown instead (std::terminate, for a
    // debugger's backtrace).
    template <class F>
    auto operator()(F &&call) -> decltype(call()) {
        Armed armed(n_);
        if (getenv("KEB_ALLOC_TRAP")) {
            auto result = [&]() noexcept { return call(); }();
            reached_ = fired();
            return result;
        }
        try {
            auto result = call();
            reached_ = fired();
            return result;
        } catch (const std::exception &e) {
            reached_ = fired();
            ADD_FAILURE() << "exception left the call: " << e.what();
        } catch (...) {
            reached_ = fired();
            ADD_FAILURE() << "exception left the call";
        }
        throw Escaped{};
    }

    // Whether the call reached the failing allocation.
    bool reached() const { return reached_; }

    // rc of the call: it must be `ok` when no allocation failed; when one
    // did, `ok` (the call coped) or `nomem`, its documented code. Returns
    // whether rc is `ok`.
    template <class T>
    bool succeeded(T rc, T ok, T nomem) {
        if (rc == ok) return true;
        if (!reached_)
            ADD_FAILURE() << "no allocation failed, yet the call returned " << rc << " (not " << ok
                          << ")";
        else if (rc != nomem)
            ADD_FAILURE() << "allocation " << n_ << " failed: the call returned " << rc << ", not "
                          << nomem;
        return false;
    }

    // A call whose failure is not a code of its own (-1, LBER_DEFAULT):
    // success must come when no allocation failed. Returns success.
    bool coped(bool success) {
        if (!success && !reached_) ADD_FAILURE() << "no allocation failed, yet the call failed";
        return success;
    }

    // A call that hands back a pointer: NULL with errno `nomem` (0: errno
    // is not part of the contract) when the failure got through.
    template <class P>
    bool made(P *p, int nomem = 0, int saved_errno = 0) {
        if (p) return true;
        if (!reached_)
            ADD_FAILURE() << "no allocation failed, yet the call returned NULL";
        else if (nomem && saved_errno != nomem)
            ADD_FAILURE() << "allocation " << n_ << " failed: NULL with errno " << saved_errno;
        return false;
    }

    long n() const { return n_; }

private:
    long n_;
    bool reached_ = false;
};

struct Case {
    const char *name;
    std::function<void(Probe &)> run;
};

// No call of the tables makes more allocations than this; a case that is
// still reaching its failing allocation after it runs away.
constexpr long kMaxRuns = 4000;

inline void run_case(const Case &c) {
    long n = 1;
    for (; n <= kMaxRuns; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        Probe probe(n);
        try {
            c.run(probe);
        } catch (const Escaped &) {
        }
        if (::testing::Test::HasFailure()) return;
        if (!probe.reached()) break;
    }
    EXPECT_LE(n, kMaxRuns) << "the call kept allocating";
    EXPECT_GT(n, 1) << "the call allocates nothing: the case shows nothing";
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "blocks leaked (see the report above)";
#endif
}

inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

inline std::string case_name(const ::testing::TestParamInfo<Case> &info) { return info.param.name; }

}  // namespace keb::test::alloc
