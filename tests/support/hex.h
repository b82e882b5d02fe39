// Hex text <-> bytes for tests that compare wire encodings: "30 0D 02 01"
// (blanks and newlines ignored, either case) both ways.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keb::test {

inline std::string from_hex(std::string_view hex) {
    std::string out;
    int hi = -1;
    for (char c : hex) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            throw std::invalid_argument("not a hex digit in test data");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits in test data");
    return out;
}

// Upper-case octets separated by one blank.
inline std::string to_hex(const void *data, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    const auto *p = static_cast<const uint8_t *>(data);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

inline std::string to_hex(std::string_view s) { return to_hex(s.data(), s.size()); }

// Normalises hex text to to_hex's form, so literals can be written freely.
inline std::string norm_hex(std::string_view hex) { return to_hex(from_hex(hex)); }

}  // namespace keb::test
