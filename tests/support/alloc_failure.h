// A switch that makes the Nth allocation from now fail, for tests of what a
// function does when memory runs out. Only a binary that links
// alloc_failure/alloc_failure.cpp has it (tests/alloc): that file replaces
// malloc, calloc, realloc, free, strdup, strndup and the plain operator
// new/new[]/delete forms for the whole process, so the library's own
// allocations, the C++ runtime's and those of the system libraries it calls
// are all counted. The switch is disarmed at start; disarmed, every call
// goes straight to the real allocator.
//
// In the release build the replacements call glibc's __libc_malloc family;
// under AddressSanitizer they call the sanitizer's allocator
// (__interceptor_malloc ...), so ASan still sees every block and LSan still
// finds leaks.
//
// A failing malloc/calloc/realloc/strdup returns NULL with errno ENOMEM
// (realloc leaves the old block); a failing operator new throws
// std::bad_alloc (the nothrow forms return NULL).
#pragma once

namespace keb::test::alloc {

enum class Scope {
    kThread,   // only allocations of the arming thread count
    kProcess,  // allocations of every thread count
};

// Arms the switch: allocation number n (1 = the next one) fails. With
// sticky, every allocation after it fails too. Counting starts at 0.
// REQUIRES: n >= 1; the switch is not armed already in the same scope.
void arm(long n, Scope scope = Scope::kThread, bool sticky = false);

// Disarms both scopes. Returns whether an allocation was made to fail since
// arm (the call under test reached allocation n).
bool disarm();

// Whether an allocation was made to fail since the latest arm.
bool fired();

// Allocations counted since the latest arm (up to the failing one when not
// sticky: counting stops there).
long counted();

// Arms in its constructor and disarms in its destructor.
class Armed {
public:
    explicit Armed(long n, Scope scope = Scope::kThread, bool sticky = false) {
        arm(n, scope, sticky);
    }
    ~Armed() { disarm(); }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
};

}  // namespace keb::test::alloc
