// The replacements behind alloc_failure.h. Linked into one test binary only:
// a binary that has them routes every allocation of the process through here.
#include "alloc_failure.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <new>

extern "C" {
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own entry points: its runtime defines malloc and the
// others as weak aliases of these, which the definitions below override.
void *__interceptor_malloc(size_t n);
void *__interceptor_calloc(size_t count, size_t size);
void *__interceptor_realloc(void *p, size_t n);
void __interceptor_free(void *p);
#define REAL_MALLOC __interceptor_malloc
#define REAL_CALLOC __interceptor_calloc
#define REAL_REALLOC __interceptor_realloc
#define REAL_FREE __interceptor_free
#else
// glibc's allocator under its internal names, which a program that
// replaces malloc may call.
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t n);
void __libc_free(void *p);
#define REAL_MALLOC __libc_malloc
#define REAL_CALLOC __libc_calloc
#define REAL_REALLOC __libc_realloc
#define REAL_FREE __libc_free
#endif
}

// The replacements run before the sanitizer has set itself up (it allocates
// while it starts): they must not be instrumented.
#define UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

namespace {

// The state is plain data with constant initialisation: the allocator runs
// before any constructor, inside the dynamic loader and at thread start.
struct Counter {
    long left;     // allocations to go until the failing one; 0: disarmed
    long counted;  // since arm
    bool sticky;
    bool fired;
};

thread_local Counter t_counter;  // Scope::kThread

std::atomic<long> g_left{0};  // Scope::kProcess
std::atomic<long> g_counted{0};
std::atomic<bool> g_sticky{false};
std::atomic<bool> g_fired{false};

UNINSTRUMENTED bool should_fail() {
    Counter &t = t_counter;
    if (t.left > 0) {
        ++t.counted;
        if (--t.left > 0) return false;
        t.fired = true;
        if (t.sticky) t.left = 1;
        return true;
    }
    long left = g_left.load(std::memory_order_relaxed);
    while (left > 0 && !g_left.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
    }
    if (left <= 0) return false;
    g_counted.fetch_add(1, std::memory_order_relaxed);
    if (left > 1) return false;
    g_fired.store(true, std::memory_order_relaxed);
    if (g_sticky.load(std::memory_order_relaxed)) g_left.store(1, std::memory_order_relaxed);
    return true;
}

UNINSTRUMENTED void *fail_null() {
    errno = ENOMEM;
    return nullptr;
}

UNINSTRUMENTED void *counted_malloc(size_t n) {
    return should_fail() ? fail_null() : REAL_MALLOC(n);
}

UNINSTRUMENTED void *new_block(size_t n) {
    for (;;) {
        if (void *p = counted_malloc(n ? n : 1)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

namespace keb::test::alloc {

void arm(long n, Scope scope, bool sticky) {
    if (n < 1) n = 1;
    t_counter = Counter{};
    g_fired.store(false);
    g_counted.store(0);
    if (scope == Scope::kThread) {
        t_counter = Counter{n, 0, sticky, false};
    } else {
        g_sticky.store(sticky);
        g_left.store(n);
    }
}

bool disarm() {
    bool was = fired();
    t_counter.left = 0;
    g_left.store(0);
    return was;
}

bool fired() { return t_counter.fired || g_fired.load(); }

long counted() { return t_counter.counted + g_counted.load(); }

}  // namespace keb::test::alloc

extern "C" {

UNINSTRUMENTED void *malloc(size_t n) { return counted_malloc(n); }

UNINSTRUMENTED void *calloc(size_t count, size_t size) {
    return should_fail() ? fail_null() : REAL_CALLOC(count, size);
}

UNINSTRUMENTED void *realloc(void *p, size_t n) {
    return should_fail() ? fail_null() : REAL_REALLOC(p, n);
}

UNINSTRUMENTED void free(void *p) { REAL_FREE(p); }

// The sanitizer's strdup allocates without calling malloc: count these too.
UNINSTRUMENTED char *strdup(const char *s) {
    size_t n = strlen(s) + 1;
    char *p = static_cast<char *>(counted_malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

UNINSTRUMENTED char *strndup(const char *s, size_t max) {
    size_t n = strnlen(s, max);
    char *p = static_cast<char *>(counted_malloc(n + 1));
    if (!p) return nullptr;
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

}  // extern "C"

UNINSTRUMENTED void *operator new(size_t n) { return new_block(n); }
UNINSTRUMENTED void *operator new[](size_t n) { return new_block(n); }
UNINSTRUMENTED void *operator new(size_t n, const std::nothrow_t &) noexcept {
    return counted_malloc(n ? n : 1);
}
UNINSTRUMENTED void *operator new[](size_t n, const std::nothrow_t &) noexcept {
    return counted_malloc(n ? n : 1);
}
UNINSTRUMENTED void operator delete(void *p) noexcept { REAL_FREE(p); }
UNINSTRUMENTED void operator delete[](void *p) noexcept { REAL_FREE(p); }
UNINSTRUMENTED void operator delete(void *p, size_t) noexcept { REAL_FREE(p); }
UNINSTRUMENTED void operator delete[](void *p, size_t) noexcept { REAL_FREE(p); }
UNINSTRUMENTED void operator delete(void *p, const std::nothrow_t &) noexcept { REAL_FREE(p); }
UNINSTRUMENTED void operator delete[](void *p, const std::nothrow_t &) noexcept { REAL_FREE(p); }
