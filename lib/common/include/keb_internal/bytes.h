// One bounded reader and one growing writer for every wire and file format
// libkeb parses or builds (BER, cache requests, table blocks, SNTP packets,
// set-password replies, SPNEGO tokens). A reader never reads past its end: a
// short read fails and leaves the reader where it was, so each format is a
// short function of get_* calls that stops at the first false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace keb {

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const void *data, size_t len)
        : p_(static_cast<const uint8_t *>(data)), n_(data ? len : 0) {}

    size_t remaining() const { return n_ - off_; }
    size_t offset() const { return off_; }
    bool empty() const { return off_ == n_; }
    const uint8_t *cursor() const { return p_ + off_; }

    bool skip(size_t k) {
        if (k > remaining()) return false;
        off_ += k;
        return true;
    }
    bool peek_u8(uint8_t &v) const {
        if (remaining() < 1) return false;
        v = p_[off_];
        return true;
    }
    bool get_u8(uint8_t &v) {
        if (!peek_u8(v)) return false;
        ++off_;
        return true;
    }
    bool get_be16(uint16_t &v) { return get_be(v, 2); }
    bool get_be32(uint32_t &v) { return get_be(v, 4); }
    bool get_be64(uint64_t &v) { return get_be(v, 8); }
    // Little-endian and native words, for the formats that store host words.
    bool get_le32(uint32_t &v) {
        if (remaining() < 4) return false;
        v = uint32_t(p_[off_]) | uint32_t(p_[off_ + 1]) << 8 | uint32_t(p_[off_ + 2]) << 16 |
            uint32_t(p_[off_ + 3]) << 24;
        off_ += 4;
        return true;
    }
    bool get_bytes(void *dst, size_t k) {
        if (k > remaining()) return false;
        if (k) std::memcpy(dst, p_ + off_, k);
        off_ += k;
        return true;
    }
    // A NUL-terminated string: out views its characters (borrowed), the NUL
    // is consumed. Fails, without moving, when no NUL comes before the end.
    bool get_cstr(std::string_view &out) {
        const void *nul = remaining() ? std::memchr(p_ + off_, 0, remaining()) : nullptr;
        if (!nul) return false;
        size_t k = size_t(static_cast<const uint8_t *>(nul) - (p_ + off_));
        out = std::string_view(reinterpret_cast<const char *>(p_ + off_), k);
        off_ += k + 1;
        return true;
    }
    // A view of the next k bytes, borrowed from the underlying buffer.
    bool get_view(size_t k, const uint8_t *&out) {
        if (k > remaining()) return false;
        out = p_ + off_;
        off_ += k;
        return true;
    }
    // A sub-reader over the next k bytes; this reader moves past them.
    bool get_sub(size_t k, ByteReader &sub) {
        if (k > remaining()) return false;
        sub = ByteReader(p_ + off_, k);
        off_ += k;
        return true;
    }

private:
    template <typename T>
    bool get_be(T &v, size_t k) {
        if (remaining() < k) return false;
        T r = 0;
        for (size_t i = 0; i < k; ++i) r = T(r << 8) | p_[off_ + i];
        v = r;
        off_ += k;
        return true;
    }

    const uint8_t *p_ = nullptr;
    size_t n_ = 0;
    size_t off_ = 0;
};

class ByteWriter {
public:
    void put_u8(uint8_t v) { b_.push_back(v); }
    void put_be16(uint16_t v) { put_be(v, 2); }
    void put_be32(uint32_t v) { put_be(v, 4); }
    void put_be64(uint64_t v) { put_be(v, 8); }
    void put_le32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b_.push_back(uint8_t(v >> (8 * i)));
    }
    void put_bytes(const void *p, size_t k) {
        const auto *q = static_cast<const uint8_t *>(p);
        b_.insert(b_.end(), q, q + k);
    }
    void put_string(std::string_view s) { put_bytes(s.data(), s.size()); }
    // Overwrites a big-endian word written earlier (lengths known only later).
    void patch_be32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b_[at + i] = uint8_t(v >> (8 * (3 - i)));
    }

    size_t size() const { return b_.size(); }
    const uint8_t *data() const { return b_.data(); }
    std::vector<uint8_t> &bytes() { return b_; }
    const std::vector<uint8_t> &bytes() const { return b_; }

private:
    template <typename T>
    void put_be(T v, size_t k) {
        for (size_t i = 0; i < k; ++i) b_.push_back(uint8_t(v >> (8 * (k - 1 - i))));
    }

    std::vector<uint8_t> b_;
};

// Fills a fixed buffer from its end towards its start, the way DER encoders
// work: a value's content is written first, then its header, whose length is
// only known by then. It refuses to write past the buffer's start. Made
// without a buffer it only counts, so one encoding function also measures
// what it would write.
class BackWriter {
public:
    BackWriter() = default;  // counting only
    BackWriter(void *buf, size_t cap) : b_(static_cast<uint8_t *>(buf)), cap_(cap), counting_(false) {}

    size_t size() const { return n_; }
    bool put_u8(uint8_t v) { return put_bytes(&v, 1); }
    // Writes k bytes in front of everything written so far.
    bool put_bytes(const void *p, size_t k) {
        if (counting_) {
            if (k > SIZE_MAX - n_) return false;
            n_ += k;
            return true;
        }
        if (k > cap_ - n_) return false;
        n_ += k;
        if (k) std::memcpy(b_ + cap_ - n_, p, k);
        return true;
    }

private:
    uint8_t *b_ = nullptr;
    size_t cap_ = 0;
    size_t n_ = 0;
    bool counting_ = true;
};

}  // namespace keb
