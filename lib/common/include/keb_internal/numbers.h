// Strict number parsing for values that come from the directory, cache files
// and configuration: the whole text must be decimal digits, and the value
// must fit the target type. atoi's "not a number is 0" would turn garbage
// into uid 0.
#pragma once

#include <sys/types.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

namespace keb {

namespace detail {
// The whole of s, from its first character, as a T.
template <typename T>
bool whole_text_as(const char *s, T &out) {
    const char *end = s + std::strlen(s);
    T v{};
    auto [p, ec] = std::from_chars(s, end, v);
    if (ec != std::errc() || p != end) return false;
    out = v;
    return true;
}
}  // namespace detail

// True when s is one or more decimal digits (no sign, no blanks) whose value
// fits T; the value goes to out. out is untouched on failure.
template <typename T>
bool parse_decimal(const char *s, T &out) {
    static_assert(std::is_integral_v<T>);
    if (!s || *s < '0' || *s > '9') return false;
    return detail::whole_text_as(s, out);
}

// As parse_decimal, with one optional leading '-' (settings where a negative
// value means "off"). out is untouched on failure.
template <typename T>
bool parse_signed_decimal(const char *s, T &out) {
    static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
    if (!s) return false;
    const char *digits = *s == '-' ? s + 1 : s;
    if (*digits < '0' || *digits > '9') return false;
    return detail::whole_text_as(s, out);
}

// A user or group id from the directory: strict, in range of uid_t/gid_t,
// not 0 (a directory account must never be root's) and not (T)-1, which
// setuid/setgid/chown take as "leave the id as it is".
template <typename T>
bool parse_id(const char *s, T &out) {
    static_assert(std::is_same_v<T, uid_t> || std::is_same_v<T, gid_t>);
    T v{};
    if (!parse_decimal(s, v) || v == 0 || v == std::numeric_limits<T>::max()) return false;
    out = v;
    return true;
}

}  // namespace keb
