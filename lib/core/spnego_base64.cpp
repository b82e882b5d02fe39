// Base64 (RFC 4648, "=" padding) for tokens that travel as text, such as the
// value of an "Authorization: Negotiate" header.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "spnego_private.h"

namespace keb {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, -1 for anything else.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int b64encode(const void *data, size_t length, char **out, size_t *out_length) {
    if (length == 0) {
        *out_length = 0;
        return 0;
    }
    const size_t groups = length / 3 + (length % 3 != 0);
    if (groups > SIZE_MAX / 4) return -1;
    char *buf = static_cast<char *>(std::realloc(*out, groups * 4));
    if (!buf) return -1;
    *out = buf;

    const auto *in = static_cast<const uint8_t *>(data);
    char *o = buf;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3f];
        *o++ = kAlphabet[(v >> 6) & 0x3f];
        *o++ = kAlphabet[v & 0x3f];
    }
    if (const size_t rest = length - i) {  // 1 or 2 bytes: never read beyond them
        uint32_t v = uint32_t(in[i]) << 16;
        if (rest == 2) v |= uint32_t(in[i + 1]) << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 0x3f];
        *o++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=';
        *o++ = '=';
    }
    *out_length = size_t(o - buf);
    return 0;
}

int b64decode(const char *text, size_t length, unsigned char **out, size_t *out_length) {
    if (length == 0) {
        *out_length = 0;
        return 0;
    }
    auto *buf = static_cast<unsigned char *>(std::realloc(*out, length));
    if (!buf) return -1;
    *out = buf;
    std::memset(buf, 0, length);

    size_t n = 0;
    uint32_t acc = 0;
    int have = 0;  // sextets in acc
    for (size_t i = 0; i < length; ++i) {
        const int s = sextet(static_cast<unsigned char>(text[i]));
        if (s < 0) continue;
        acc = acc << 6 | uint32_t(s);
        if (++have == 4) {
            buf[n++] = uint8_t(acc >> 16);
            buf[n++] = uint8_t(acc >> 8);
            buf[n++] = uint8_t(acc);
            acc = 0;
            have = 0;
        }
    }
    // A last group of 2 or 3 characters carries 1 or 2 bytes; a single
    // character carries fewer than 8 bits and gives nothing.
    if (have == 2) {
        buf[n++] = uint8_t(acc >> 4);
    } else if (have == 3) {
        buf[n++] = uint8_t(acc >> 10);
        buf[n++] = uint8_t(acc >> 2);
    }
    *out_length = n;
    return 0;
}

}  // namespace keb
