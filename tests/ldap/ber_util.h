// Small helpers for the BER tests: an owning pointer and the encoded bytes.
#pragma once

#include <memory>
#include <string>

#include "hex.h"
#include "keb/ldap.h"

namespace keb::test {

struct BerFree {
    void operator()(BerElement *b) const { ber_free(b, 1); }
};
using BerPtr = std::unique_ptr<BerElement, BerFree>;

inline BerPtr der_element() { return BerPtr(ber_alloc_t(LBER_USE_DER)); }

// The octets written so far (buffer start to cursor).
inline std::string encoded(const BerElement *b) {
    return b->ber_buf ? std::string(b->ber_buf, size_t(b->ber_ptr - b->ber_buf)) : std::string();
}
inline std::string encoded_hex(const BerElement *b) { return to_hex(encoded(b)); }

// A decoding element over a copy of the bytes.
inline BerPtr reader(const std::string &bytes) {
    struct berval bv = {ber_len_t(bytes.size()), const_cast<char *>(bytes.data())};
    return BerPtr(ber_init(&bv));
}

}  // namespace keb::test
