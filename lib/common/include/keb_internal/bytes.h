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
#include <type_traits>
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
    bool get_be24(uint32_t &v) { return get_be(v, 3); }
    bool get_be32(uint32_t &v) { return get_be(v, 4); }
    bool get_be64(uint64_t &v) { return get_be(v, 8); }
    // An unsigned big-endian number of k octets (k at most sizeof v).
    template <typename T>
    bool get_be(T &v, size_t k) {
        static_assert(std::is_unsigned_v<T>);
        if (k > sizeof(T) || remaining() < k) return false;
        T r = 0;
        for (size_t i = 0; i < k; ++i) r = T(r << 8) | p_[off_ + i];
        v = r;
        off_ += k;
        return true;
    }
    // A two's complement big-endian number of k octets (at most 4),
    // sign-extended from its first octet; no octets read as 0.
    bool get_be_signed(int32_t &v, size_t k) {
        uint32_t u = 0;
        if (k > 4 || !get_be(u, k)) return false;
        if (k && k < 4 && (u >> (8 * k - 1)) & 1) u |= ~uint32_t(0) << (8 * k);
        v = int32_t(u);
        return true;
    }
    // Little-endian and native words, for the formats that store host words.
    bool get_le32(uint32_t &v) {
        if (remaining() < 4) return false;
        v = uint32_t(p_[off_]) | uint32_t(p_[off_ + 1]) << 8 | uint32_t(p_[off_ + 2]) << 16 |
            uint32_t(p_[off_ + 3]) << 24;
        off_ += 4;
        return true;
    }
    // A base-128 number: seven bits an octet, the high bit set on every
    // octet but the last (OID subidentifiers). Fails, without moving, when
    // it runs past the end or would need more than 57 bits.
    bool get_base128(uint64_t &v) {
        uint64_t r = 0;
        size_t i = off_;
        uint8_t b = 0;
        do {
            if (i == n_ || r >> 50) return false;
            b = p_[i++];
            r = r << 7 | (b & 0x7f);
        } while (b & 0x80);
        v = r;
        off_ = i;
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
    const uint8_t *p_ = nullptr;
    size_t n_ = 0;
    size_t off_ = 0;
};

// ------------------------------------------------- tag-and-length headers
//
// Every BER or DER value libkeb receives starts with identifier octets and
// a length; they are read here and nowhere else. The hard limits of that
// reading, each named once:

// Octets of a long-form length after its first octet: no element we read
// comes near 4 GiB, and every length fits a 32-bit ber_len_t.
constexpr size_t kMaxLengthOctets = 4;
// The largest LDAP message, header included: its length is held in 32 bits
// wherever it is received.
constexpr uint64_t kMaxLdapMessage = 0xFFFFFFFFu;
// Identifier octets of an LDAP tag, the first one counted: a ber_tag_t
// keeps all of them, first octet most significant.
constexpr size_t kMaxBerTagOctets = 4;
// Identifier octets of a value in a security token, the first one counted:
// tag numbers above 2^28 (four octets of seven bits) are nonsense there.
constexpr size_t kMaxTokenTagOctets = 5;
// How deep the token reader follows nested indefinite-length values inside
// the elements it skips.
constexpr int kMaxTokenSkipDepth = 8;

// How lengths may be written.
enum class TlvForm : uint8_t {
    ber,             // definite, in as many octets as the sender likes
    ber_indefinite,  // as ber; constructed values may also be indefinite
    der,             // definite and minimal, tags minimal too
};

struct TlvRules {
    TlvForm form;
    size_t max_tag_octets;
};

// LDAP messages: indefinite lengths are never used there.
constexpr TlvRules kLdapBer{TlvForm::ber, kMaxBerTagOctets};
// Tokens clients send (SPNEGO): BER as encoders produce it.
constexpr TlvRules kTokenBer{TlvForm::ber_indefinite, kMaxTokenTagOctets};
constexpr TlvRules kDer{TlvForm::der, kMaxTokenTagOctets};

enum class Tlv : uint8_t {
    ok,
    truncated,    // the header runs past the data (TlvHeader::size: the least it needs)
    long_tag,     // more identifier octets than the rules allow
    long_length,  // more length octets than kMaxLengthOctets
    indefinite,   // the indefinite form where the rules or the value refuse it
    not_minimal,  // DER: a tag or length in more octets than it needs
    past_end,     // the content runs past the data
};

struct TlvHeader {
    uint8_t first = 0;    // the first identifier octet: class, constructed, number or 0x1f
    uint64_t tag = 0;     // every identifier octet, the first most significant
    uint32_t length = 0;  // content octets (0 when indefinite)
    bool indefinite = false;
    size_t size = 0;  // octets of identifier and length
    bool constructed() const { return first & 0x20; }
};

// Reads the identifier octets after the first, which the caller has taken
// from r or from where it keeps it (the LDAP decoder keeps it aside, since
// an in-place NUL may cover it). h.size counts the identifier octets. On
// failure r does not move.
inline Tlv read_tag_after(uint8_t first, ByteReader &r, const TlvRules &rules, TlvHeader &h) {
    h.first = first;
    h.tag = first;
    h.size = 1;
    if ((first & 0x1f) != 0x1f) return Tlv::ok;
    ByteReader s = r;
    uint8_t octet = 0;
    do {
        if (h.size == rules.max_tag_octets) return Tlv::long_tag;
        if (!s.get_u8(octet)) {
            h.size += 2;  // one more identifier octet and a length octet at least
            return Tlv::truncated;
        }
        // A number below 31 has a short form; a leading group of zero bits pads.
        if (rules.form == TlvForm::der && h.size == 1 && (octet == 0x80 || octet < 0x1f))
            return Tlv::not_minimal;
        h.tag = h.tag << 8 | octet;
        ++h.size;
    } while (octet & 0x80);
    r = s;
    return Tlv::ok;
}

// Reads the length that follows the identifier read into h; h.size grows by
// its octets. The content is not checked against what remains (a message's
// header is read before its content arrives). On failure r does not move.
inline Tlv read_length(ByteReader &r, const TlvRules &rules, TlvHeader &h) {
    static_assert(kMaxLengthOctets <= sizeof h.length);
    h.length = 0;
    h.indefinite = false;
    ByteReader s = r;
    uint8_t l = 0;
    if (!s.get_u8(l)) {
        h.size += 1;
        return Tlv::truncated;
    }
    if (l & 0x80) {
        const size_t k = l & 0x7f;
        if (k == 0) {
            if (rules.form != TlvForm::ber_indefinite || !h.constructed()) return Tlv::indefinite;
            h.indefinite = true;
        } else {
            if (k > kMaxLengthOctets) return Tlv::long_length;
            if (!s.get_be(h.length, k)) {
                h.size += 1 + k;
                return Tlv::truncated;
            }
            if (rules.form == TlvForm::der && (h.length < 0x80 || h.length >> (8 * (k - 1)) == 0))
                return Tlv::not_minimal;
        }
    } else {
        h.length = l;
    }
    h.size += s.offset() - r.offset();
    r = s;
    return Tlv::ok;
}

// Identifier and length, the first identifier octet already taken.
inline Tlv read_tlv_header_after(uint8_t first, ByteReader &r, const TlvRules &rules,
                                 TlvHeader &h) {
    ByteReader s = r;
    Tlv t = read_tag_after(first, s, rules, h);
    if (t == Tlv::ok) t = read_length(s, rules, h);
    if (t == Tlv::ok) r = s;
    return t;
}

// Identifier and length at r. Truncated input leaves in h.size the least
// number of octets the header takes, given those there are.
inline Tlv read_tlv_header(ByteReader &r, const TlvRules &rules, TlvHeader &h) {
    ByteReader s = r;
    uint8_t first = 0;
    if (!s.get_u8(first)) {
        h.size = 2;
        return Tlv::truncated;
    }
    Tlv t = read_tlv_header_after(first, s, rules, h);
    if (t == Tlv::ok) r = s;
    return t;
}

// A whole header whose content (unless indefinite) lies within what
// remains; r moves to the content.
inline Tlv read_tlv_after(uint8_t first, ByteReader &r, const TlvRules &rules, TlvHeader &h) {
    ByteReader s = r;
    Tlv t = read_tlv_header_after(first, s, rules, h);
    if (t == Tlv::ok && !h.indefinite && h.length > s.remaining()) t = Tlv::past_end;
    if (t == Tlv::ok) r = s;
    return t;
}

inline Tlv read_tlv(ByteReader &r, const TlvRules &rules, TlvHeader &h) {
    ByteReader s = r;
    Tlv t = read_tlv_header(s, rules, h);
    if (t == Tlv::ok && !h.indefinite && h.length > s.remaining()) t = Tlv::past_end;
    if (t == Tlv::ok) r = s;
    return t;
}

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
    BackWriter(void *buf, size_t cap)
        : b_(static_cast<uint8_t *>(buf)), cap_(cap), counting_(false) {}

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
