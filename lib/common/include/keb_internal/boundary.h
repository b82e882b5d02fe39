// The C boundary: every exported function runs its body through one of these,
// so a C++ exception never reaches a C caller. Running out of memory becomes
// the function's "no memory" result; anything else thrown (a library bug, a
// std::length_error from a hostile size) becomes its "I/O error" result.
//
//     extern "C" KEB_EXPORT int kebcache_user_add(kebcache_t *c, kebcache_userinfo *ui) {
//         if (!c || !ui) return EINVAL;
//         return keb::guard([&] { return keb::cache::add_user(*c, *ui); });
//     }
//
// Checks of handles and arguments come first, outside the body: they cannot
// throw. The core's entry points with a context use keb::guard(ctx, body)
// (lib/core/error.h), which also records the failure in the context.
#pragma once

#include <cerrno>
#include <new>
#include <type_traits>

namespace keb {

// Runs body(); on std::bad_alloc returns on_nomem, on any other exception
// on_error. For results that are not errno codes (LDAP result codes,
// pointers, counts).
template <typename R, typename F>
R guard_with(R on_nomem, R on_error, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return on_nomem;
    } catch (...) {
        return on_error;
    }
}

// For functions that return an errno code: ENOMEM or EIO.
template <typename F>
int guard(F &&body) noexcept {
    return guard_with(ENOMEM, EIO, static_cast<F &&>(body));
}

// For functions that return a value or a failure marker (NULL, -1, 0) and
// report the reason in errno: errno ENOMEM or EIO, result `failed`.
template <typename R, typename F>
R guard_errno(R failed, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return failed;
    } catch (...) {
        errno = EIO;
        return failed;
    }
}

// For functions without a result: the exception is dropped with errno set.
template <typename F>
void guard_void(F &&body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
    } catch (...) {
        errno = EIO;
    }
}

}  // namespace keb
