// Internals shared by the BER memory, encoder and decoder sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keb/ldap.h"
#include "keb_internal/bytes.h"

namespace keb::ber {

// The least a buffer grows by. Requests are small; replies are decoded in
// the buffer they arrived in, never grown.
constexpr size_t kGrowStep = 1000;
// Tag octets plus the five octets reserved for the length of an open
// constructed element (0x84 and four length octets in the worst case).
constexpr size_t kLenReserve = 1 + keb::kMaxLengthOctets;

// Capacity of the encoder buffer (every buffer this layer allocates has one
// more, hidden octet after ber_end, so that a value decoded in place at the
// end of the data can still be NUL-terminated).
inline size_t capacity(const BerElement *ber) { return size_t(ber->ber_end - ber->ber_buf); }

// Remaining octets to decode.
inline size_t remaining(const BerElement *ber) {
    return ber->ber_ptr < ber->ber_end ? size_t(ber->ber_end - ber->ber_ptr) : 0;
}

// Records the octet at the cursor as the saved first octet of the next
// element (LBER_DEFAULT at the end of the data). Every decoding step that
// moves the cursor calls this before it writes anything into the buffer.
inline void save_next_octet(BerElement *ber) {
    ber->ber_tag = ber->ber_ptr < ber->ber_end ? ber_tag_t(uint8_t(*ber->ber_ptr)) : LBER_DEFAULT;
}

// What ber_get_stringbvr collects the string members of one constructed
// element into (the letters v, V, W and M of ber_scanf).
enum class Collect {
    Texts,       // v: char** of new NUL-terminated copies
    BervalPtrs,  // V: struct berval** of new bervals
    Bervals,     // W: struct berval[] ended by bv_val NULL, copies
    Records,     // M: records of rec_size octets, a berval at offset, in place
};

struct StringCollector {
    Collect kind;
    BerElement *ber;
    size_t rec_size = 0;
    size_t offset = 0;
    ber_len_t count = 0;     // out: number of values
    void *result = nullptr;  // out: the array; NULL for an empty element
};

// Reads every member of the constructed element at the cursor. Returns 0,
// or LBER_DEFAULT with nothing left allocated. Iterative: a reply may carry
// hundreds of thousands of values.
ber_tag_t ber_get_stringbvr(StringCollector &c);

}  // namespace keb::ber
