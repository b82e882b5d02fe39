// The string list, whitespace scanners, password wiping and the decimal
// check.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "keb/kebutil.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"

extern "C" {

// Small C helpers for text: a doubly linked string list, scanners that advance the caller's
// pointer and return the distance moved, a password release and a digit test. The list owns copies
// of its strings, and its head pointer must be null before the first add.
KEB_EXPORT int libkeb_string_list_add(libkeb_string_list **head, const char *text, int len) {
    if (!head || !text || len < -1) return EINVAL;
    size_t n = len == -1 ? std::strlen(text) : ::strnlen(text, size_t(len));
    keb::UniqueMalloc<libkeb_string_list> owned(
        static_cast<libkeb_string_list *>(std::calloc(1, sizeof(libkeb_string_list))));
    if (!owned) return ENOMEM;
    owned->string = ::strndup(text, n);
    if (!owned->string) return ENOMEM;
    // Ownership is given up only after both allocations succeed, so a failure leaves the list
    // unchanged.
    libkeb_string_list *node = owned.release();
    if (!*head) {
        *head = node;
        return 0;
    }
    libkeb_string_list *tail = *head;
    while (tail->next) tail = tail->next;
    tail->next = node;
    node->prev = tail;
    return 0;
}

KEB_EXPORT int libkeb_string_list_contains(libkeb_string_list **head, const char *text, int len) {
    if (!head || !text || len < -1) return 0;
    size_t n = len == -1 ? std::strlen(text) : size_t(len);
    // A length that reaches past a NUL can match nothing, and stopping here keeps memcmp from
    // reading beyond the text.
    if (::strnlen(text, n) < n) return 0;  // no node holds a NUL
    for (libkeb_string_list *p = *head; p; p = p->next)
        if (std::strlen(p->string) == n && std::memcmp(p->string, text, n) == 0) return 1;
    return 0;
}

KEB_EXPORT void libkeb_string_list_free(libkeb_string_list **head) {
    if (!head) return;
    for (libkeb_string_list *p = *head; p;) {
        libkeb_string_list *next = p->next;
        std::free(p->string);
        std::free(p);
        p = next;
    }
    *head = nullptr;
}

KEB_EXPORT int libkeb_skipWhitespace(char **p) {
    if (!p || !*p) return 0;
    int n = 0;
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 127 may have.
    while (**p && std::isspace(static_cast<unsigned char>(**p))) {
        ++*p;
        ++n;
    }
    return n;
}

KEB_EXPORT int libkeb_skipNonWhitespace(char **p) {
    if (!p || !*p) return 0;
    int n = 0;
    while (**p && !std::isspace(static_cast<unsigned char>(**p))) {
        ++*p;
        ++n;
    }
    return n;
}

KEB_EXPORT int libkeb_skipToChar(char **p, char ch) {
    // A NUL is refused because strchr would find the terminator. On -1 the pointer stays put; for
    // "a=b" and '=' the result is 1.
    if (!p || !*p || ch == '\0') return -1;
    char *at = std::strchr(*p, ch);
    if (!at) return -1;
    int n = int(at - *p);
    *p = at;
    return n;
}

KEB_EXPORT void libkeb_free_password(char **p) {
    if (!p || !*p) return;
    keb::wipe_free(*p);
    *p = nullptr;
}

// Accepts digits only and checks no range: "007" passes, as does a number too large for int, while
// "-1" and "" fail.
KEB_EXPORT int libkeb_is_valid_int(const char *s) {
    if (!s || !*s) return 0;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return 0;
    return 1;
}

}  // extern "C"
