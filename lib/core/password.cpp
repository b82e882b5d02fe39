// Random passwords for computer accounts, service keytabs and new users,
// made to meet Active Directory's complexity rule.
#include <cctype>
#include <cstring>

#include "accounts.h"
#include "keb/keb.h"
#include "keb_internal/boundary.h"

namespace keb {

// Fills a caller's buffer with random characters, then repairs the result in place so that it
// holds an upper-case letter, a lower-case letter and a digit where its length allows. Random
// numbers come through a RandomSource argument; the exported C entry point passes the Kerberos
// generator below. The repair counts the classes first, then walks the password again, changing
// characters until no class is missing. Size includes the terminating NUL throughout, so at most
// size - 1 characters are read or changed.
uint32_t krb5_random_u32() {
    uint32_t v = 0;
    krb5_generate_random_block(&v, sizeof v);
    return v;
}

namespace {

enum class CharClass { kUpper, kLower, kDigit, kPunct, kOther };

CharClass classify(char c) {
    // The ctype functions are undefined for negative values other than EOF, which a plain char
    // above 0x7f can be.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isupper(u)) return CharClass::kUpper;
    if (std::islower(u)) return CharClass::kLower;
    if (std::isdigit(u)) return CharClass::kDigit;
    if (std::ispunct(u)) return CharClass::kPunct;
    return CharClass::kOther;
}

char random_from(const char *alphabet, size_t n, const RandomSource &rnd) {
    return alphabet[rnd() % n];
}
char random_digit(const RandomSource &rnd) { return random_from(kPasswordDigits, 10, rnd); }
char random_letter(const RandomSource &rnd) { return random_from(kPasswordLetters, 52, rnd); }
char as_upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char as_lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Punctuation is not counted, because complete() does not ask for it.
struct Counts {
    int upper = 0, lower = 0, digit = 0;
    bool complete() const { return upper > 0 && lower > 0 && digit > 0; }
};

}  // namespace

// With size 5, "abcd" counts four lower: 'a' becomes 'A', 'b' becomes a random digit, and the walk
// stops with "cd" untouched. A one- or two-character password cannot hold three classes and stays
// incomplete.
void fix_pw_for_complexity(char *password, unsigned size, const RandomSource &rnd) {
    if (!password || size < 2) return;
    const unsigned n = size - 1;
    Counts k;
    for (unsigned i = 0; i < n && password[i]; ++i) {
        switch (classify(password[i])) {
        case CharClass::kUpper:
            ++k.upper;
            break;
        case CharClass::kLower:
            ++k.lower;
            break;
        case CharClass::kDigit:
            ++k.digit;
            break;
        default:
            break;
        }
    }
    for (unsigned i = 0; i < n && password[i] && !k.complete(); ++i) {
        char &c = password[i];
        switch (classify(c)) {
        case CharClass::kLower:
            // A letter is given up only while another of its class remains, so filling one gap
            // never opens another.
            if (k.lower > 1 && k.upper == 0) {
                c = as_upper(c);
                ++k.upper, --k.lower;
            } else if (k.lower > 1 && k.digit == 0) {
                c = random_digit(rnd);
                ++k.digit, --k.lower;
            }
            break;
        case CharClass::kUpper:
            if (k.upper > 1 && k.lower == 0) {
                c = as_lower(c);
                ++k.lower, --k.upper;
            } else if (k.upper > 1 && k.digit == 0) {
                c = random_digit(rnd);
                ++k.digit, --k.upper;
            }
            break;
        case CharClass::kDigit:
            if (k.digit > 1 && k.upper == 0) {
                c = as_upper(random_letter(rnd));
                ++k.upper, --k.digit;
            } else if (k.digit > 1 && k.lower == 0) {
                c = as_lower(random_letter(rnd));
                ++k.lower, --k.digit;
            }
            break;
        // Punctuation fills no required class, so it can be replaced without checking for a spare.
        case CharClass::kPunct:
            if (k.upper == 0) {
                c = as_upper(random_letter(rnd));
                ++k.upper;
            } else if (k.lower == 0) {
                c = as_lower(random_letter(rnd));
                ++k.lower;
            } else if (k.digit == 0) {
                c = random_digit(rnd);
                ++k.digit;
            }
            break;
        case CharClass::kOther:
            break;
        }
    }
}

void random_password(char *buf, unsigned size, bool alphanumeric_only, const RandomSource &rnd) {
    if (!buf || size == 0) return;
    // Zeroing supplies the terminator: the loop below leaves the last byte alone, and size 1
    // yields an empty string.
    std::memset(buf, 0, size);
    const char *alphabet = alphanumeric_only ? kPasswordAlphabetAlnum : kPasswordAlphabetFull;
    const size_t len = std::strlen(alphabet);
    for (unsigned i = 0; i + 1 < size; ++i) buf[i] = alphabet[rnd() % len];
    fix_pw_for_complexity(buf, size, rnd);
}

}  // namespace keb

// A 16-byte buffer receives 15 characters; a null buf or zero size leaves everything untouched,
// with nothing reported to the caller.
extern "C" KEB_EXPORT void libkeb_random_password(char *buf, unsigned size, int alphanumeric_only) {
    keb::guard_void(
        [&] { keb::random_password(buf, size, alphanumeric_only != 0, keb::krb5_random_u32); });
}
