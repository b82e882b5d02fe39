// BER elements and counted strings: making, copying and releasing them.

#include <cstdlib>
#include <cstring>

#include "ber_int.h"
#include "keb/ldap.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"

using namespace keb::ber;
using keb::BervalPtr;
using keb::UniqueMalloc;

namespace {

// A decoding element over [data, data + len) that is either a private copy
// (owned, with the hidden NUL after the data) or the caller's bytes.
BerElement *make_reader(char *data, ber_len_t len, bool borrowed) {
    // Zeroed memory leaves ber_sos and ber_rwptr null and ber_options zero, so a reader starts
    // with no open elements.
    auto *ber = static_cast<BerElement *>(std::calloc(1, sizeof(BerElement)));
    if (!ber) return nullptr;
    ber->ber_buf = ber->ber_ptr = data;
    ber->ber_end = data + len;
    ber->ber_borrowed = borrowed ? 1 : 0;
    // ber_flatten_no_copy reports this length, and moving the cursor does not change it.
    if (borrowed) ber->ber_len = len;
    // This has to follow the setting of ber_ptr and ber_end, which it compares. For empty data it
    // stores LBER_DEFAULT.
    save_next_octet(ber);
    return ber;
}

}  // namespace

extern "C" {

// The element starts without a buffer, which ber_flatten treats as an empty value.
KEB_EXPORT BerElement *ber_alloc_t(int options) {
    auto *ber = static_cast<BerElement *>(std::calloc(1, sizeof(BerElement)));
    if (!ber) return nullptr;
    ber->ber_tag = LBER_DEFAULT;
    ber->ber_options = uint32_t(options);
    return ber;
}

// Releases the buffer unless it is borrowed, then the whole ber_sos chain. The pointers are
// cleared so that a second call, or ber_free after this one, finds nothing left to free.
KEB_EXPORT void ber_free_buf(BerElement *ber) {
    if (!ber) return;
    if (!ber->ber_borrowed) std::free(ber->ber_buf);
    for (Seqorset *s = ber->ber_sos; s;) {
        Seqorset *next = s->sos_next;
        std::free(s);
        s = next;
    }
    ber->ber_buf = ber->ber_ptr = ber->ber_end = ber->ber_rwptr = nullptr;
    ber->ber_sos = nullptr;
}

// With free_buffer 0 only the structure goes. The caller must already hold the buffer pointer, or
// the buffer is lost.
KEB_EXPORT void ber_free(BerElement *ber, int free_buffer) {
    if (!ber) return;
    if (free_buffer) ber_free_buf(ber);
    std::free(ber);
}

KEB_EXPORT BerElement *ber_init(const struct berval *bv) {
    if (!bv || (!bv->bv_val && bv->bv_len)) return nullptr;
    // The length is widened before the addition, so the extra octet is counted in size_t. A value
    // of 3 octets takes 4, with the NUL at index 3.
    UniqueMalloc<char> copy(static_cast<char *>(std::malloc(size_t(bv->bv_len) + 1)));
    if (!copy) return nullptr;
    if (bv->bv_len) std::memcpy(copy.get(), bv->bv_val, bv->bv_len);
    copy.get()[bv->bv_len] = '\0';
    BerElement *ber = make_reader(copy.get(), bv->bv_len, false);
    if (ber) copy.release();  // the element's buffer now
    return ber;
}

// The element points at the caller's bytes, which must outlive it. No octet is added after the
// data.
KEB_EXPORT BerElement *ber_init_no_copy(const struct berval *bv) {
    if (!bv || (!bv->bv_val && bv->bv_len)) return nullptr;
    return make_reader(bv->bv_val, bv->bv_len, true);
}

// Copies what lies between the start of the buffer and the cursor, which for an encoder is
// everything written so far. A null or unwritten element still succeeds and yields a berval with a
// null bv_val and length 0. On failure *bvp is left untouched.
KEB_EXPORT int ber_flatten(BerElement *ber, struct berval **bvp) {
    if (!bvp) return -1;
    BervalPtr bv(static_cast<struct berval *>(std::calloc(1, sizeof(struct berval))));
    if (!bv) return -1;
    if (ber && ber->ber_buf && ber->ber_ptr > ber->ber_buf) {
        size_t n = size_t(ber->ber_ptr - ber->ber_buf);
        bv->bv_val = static_cast<char *>(std::malloc(n + 1));
        if (!bv->bv_val) return -1;
        std::memcpy(bv->bv_val, ber->ber_buf, n);
        bv->bv_val[n] = '\0';
        bv->bv_len = ber_len_t(n);
    }
    *bvp = bv.release();
    return 0;
}

// The result points into the element's buffer, so it must not be freed and lasts only as long as
// that buffer.
KEB_EXPORT int ber_flatten_no_copy(BerElement *ber, struct berval *bv) {
    if (!ber || !bv) return -1;
    bv->bv_val = ber->ber_buf;
    bv->bv_len = ber->ber_len;
    return 0;
}

KEB_EXPORT void ber_bvfree(struct berval *bv) {
    if (!bv) return;
    std::free(bv->bv_val);
    std::free(bv);
}

KEB_EXPORT void ber_bvecfree(struct berval **bvec) {
    if (!bvec) return;
    for (struct berval **p = bvec; *p; ++p) ber_bvfree(*p);
    std::free(bvec);
}

KEB_EXPORT void ber_memvfree(void **vec) {
    if (!vec) return;
    for (void **p = vec; *p; ++p) std::free(*p);
    std::free(vec);
}

KEB_EXPORT struct berval *ber_bvdup(const struct berval *bv) {
    if (!bv) return nullptr;
    BervalPtr dup(static_cast<struct berval *>(std::calloc(1, sizeof(struct berval))));
    if (!dup) return nullptr;
    // An empty source gives a null bv_val, even where the source pointer was not null.
    if (bv->bv_val && bv->bv_len) {
        dup->bv_val = static_cast<char *>(std::malloc(size_t(bv->bv_len) + 1));
        if (!dup->bv_val) return nullptr;
        std::memcpy(dup->bv_val, bv->bv_val, bv->bv_len);
        dup->bv_val[bv->bv_len] = '\0';
        dup->bv_len = bv->bv_len;
    }
    return dup.release();
}

// Copies raw octets without looking at tags. With 10 octets left, asking for 4 returns 4, asking
// for 20 returns 10, and the next call returns 0.
KEB_EXPORT ber_slen_t ber_read(BerElement *ber, char *dest, ber_len_t n) {
    if (!ber || (!dest && n)) return -1;
    size_t k = remaining(ber);
    if (k > n) k = n;
    if (k) std::memcpy(dest, ber->ber_ptr, k);
    ber->ber_ptr += k;
    save_next_octet(ber);
    return ber_slen_t(k);
}

// Turns a written element into a readable one: after 20 octets are written, ber_end marks octet 20
// and the cursor returns to the start. The end must be taken from the cursor before the cursor
// moves. Otherwise the cursor goes to the end, leaving nothing to decode.
KEB_EXPORT void ber_reset_internal(BerElement *ber, int was_writing) {
    if (!ber) return;
    if (was_writing) {
        ber->ber_end = ber->ber_ptr;
        ber->ber_ptr = ber->ber_buf;
    } else {
        ber->ber_ptr = ber->ber_end;
    }
    save_next_octet(ber);
    ber->ber_rwptr = nullptr;
}

}  // extern "C"
