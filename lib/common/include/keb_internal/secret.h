// Memory that held a password or key material is wiped before it is given
// back, including on error paths.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace keb {

inline void wipe(void *p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}

// Wipes and frees a malloc'd C string (the library's out-parameters).
inline void wipe_free(char *s) {
    if (s) {
        wipe(s, strlen(s));
        std::free(s);
    }
}

// A string for secrets: its bytes are wiped when it is destroyed or cleared.
// Growth goes through reserve() up front so no unwiped copy is left behind by
// a reallocation; callers that append should reserve first.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(const char *s) : s_(s ? s : "") {}
    SecretString(const char *s, size_t n) : s_(s, n) {}
    SecretString(const SecretString &) = delete;
    SecretString &operator=(const SecretString &) = delete;
    SecretString(SecretString &&o) noexcept : s_(std::move(o.s_)) {}
    SecretString &operator=(SecretString &&o) noexcept {
        if (this != &o) {
            clear();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~SecretString() { clear(); }

    void clear() {
        wipe(s_.data(), s_.capacity());
        s_.clear();
    }
    void assign(const char *p, size_t n) {
        clear();
        s_.reserve(n + 1);
        s_.assign(p, n);
    }
    const char *c_str() const { return s_.c_str(); }
    size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    std::string &str() { return s_; }
    const std::string &str() const { return s_; }

private:
    std::string s_;
};

// A byte buffer for key material and plaintexts that carried a password.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t n) : b_(n) {}
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    SecretBytes(SecretBytes &&o) noexcept : b_(std::move(o.b_)) {}
    ~SecretBytes() { wipe(b_.data(), b_.capacity()); }

    unsigned char *data() { return b_.data(); }
    const unsigned char *data() const { return b_.data(); }
    size_t size() const { return b_.size(); }
    void resize(size_t n) {
        if (n > b_.capacity()) {
            std::vector<unsigned char> bigger;
            bigger.reserve(n);
            bigger.assign(b_.begin(), b_.end());
            wipe(b_.data(), b_.capacity());
            b_.swap(bigger);
        }
        b_.resize(n);
    }

private:
    std::vector<unsigned char> b_;
};

}  // namespace keb
