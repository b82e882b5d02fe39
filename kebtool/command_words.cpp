// Checks and conversions of the words that the directory commands take from
// their command line before those reach a filter, a DN or a process listing.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "directory.h"
#include "keb_internal/owners.h"

namespace kebtool {

namespace {
// sAMAccountName of a computer is limited to 15 characters before its '$'
// (the NetBIOS name).
constexpr size_t kMaxComputerAccountName = 15;

bool host_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

std::string filter_value(const char *value) {
    char *escaped = nullptr;
    if (libkeb_escape_filter_value(value ? value : "", &escaped) != 0) throw std::bad_alloc();
    return keb::UniqueMalloc<char>(escaped).get();
}

bool valid_computer_name(const char *name) {
    if (!name || !*name) return false;
    size_t label = 0;
    bool first = true;
    for (const char *p = name;; ++p) {
        if (*p == '.' || *p == '\0') {
            if (label == 0) return false;
            if (first && label > kMaxComputerAccountName) return false;
            if (*p == '\0') return true;
            first = false;
            label = 0;
            continue;
        }
        if (!host_label_char(*p)) return false;
        ++label;
    }
}

}  // namespace kebtool
