// The BER decoder: element readers and ber_scanf.
//
// Every read is bounded by the element's end; a header is parsed with a
// keb::ByteReader over the octets that remain. The cursor itself stays in
// the BerElement (a public record that callers copy to take several passes
// over one message), so the reader is made afresh for each header rather
// than kept.
//
// In-place decoding (alloc 0, letters m and M) writes a NUL after each
// value, over the first octet of the element that follows; ber_tag keeps
// that octet (see save_next_octet) and the identifier reader takes it from
// there.

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ber_int.h"
#include "keb/ldap.h"
#include "keb_internal/bytes.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"

using namespace keb::ber;

namespace {

struct Header {
    ber_tag_t tag;
    ber_len_t len;
    char *content;  // first content octet
};

inline keb::ByteReader reader_at_cursor(const BerElement *ber) {
    if (!ber->ber_ptr || ber->ber_ptr >= ber->ber_end) return {};
    return keb::ByteReader(ber->ber_ptr, size_t(ber->ber_end - ber->ber_ptr));
}

// The first identifier octet at the cursor: the saved one once the cursor
// has moved (an in-place NUL may cover it).
inline bool first_octet(const BerElement *ber, keb::ByteReader &r, uint8_t &first) {
    if (!r.get_u8(first)) return false;
    if (ber->ber_ptr != ber->ber_buf && ber->ber_tag != LBER_DEFAULT) first = uint8_t(ber->ber_tag);
    return true;
}

// Parses the identifier and length at the cursor without moving it.
// Refuses five-octet tags, the indefinite form, length fields of more than
// four octets and content that runs past the end of the data. Inline: it
// is the decoder's hot path, and every element reader starts with it.
inline bool parse_header(const BerElement *ber, Header &h) {
    keb::ByteReader r = reader_at_cursor(ber);
    uint8_t first;
    keb::TlvHeader t;
    if (!first_octet(ber, r, first) ||
        keb::read_tlv_after(first, r, keb::kLdapBer, t) != keb::Tlv::ok)
        return false;
    h.tag = ber_tag_t(t.tag);
    h.len = t.length;
    h.content = const_cast<char *>(reinterpret_cast<const char *>(r.cursor()));
    return true;
}

inline void move_to(BerElement *ber, char *p) {
    ber->ber_ptr = p;
    save_next_octet(ber);
}

// Terminates an in-place value that ends at p. The octet at p (when it is
// inside the data) was saved by move_to(); past the end of the data only
// buffers of our own have a spare octet.
inline void terminate_in_place(BerElement *ber, char *p) {
    if (p < ber->ber_end || !ber->ber_borrowed) *p = '\0';
}

}  // namespace

namespace keb::ber {

ber_tag_t ber_get_stringbvr(StringCollector &c) {
    BerElement *ber = c.ber;
    c.count = 0;
    Header h;
    if (!parse_header(ber, h)) return LBER_DEFAULT;
    move_to(ber, h.content);
    char *last = h.content + h.len;
    const bool alloc = c.kind != Collect::Records;
    if (c.kind == Collect::Records &&
        (c.rec_size < sizeof(struct berval) || c.offset > c.rec_size - sizeof(struct berval)))
        return LBER_DEFAULT;
    // Values collect in a small local array first, so that the result is
    // allocated once with exactly the slots it needs.
    constexpr size_t kLocal = 32;
    struct berval local[kLocal];
    keb::UniqueMalloc<struct berval> grown;  // the values once local is full
    struct berval *vals = local;
    size_t n = 0, cap = kLocal;
    // The copies go with a failure; a result takes them over.
    keb::ScopeExit drop_copies([&] {
        if (alloc)
            for (size_t i = n; i-- > 0;) std::free(vals[i].bv_val);
    });
    while (ber->ber_ptr < last) {
        if (n == cap) {
            size_t ncap = cap * 2;
            auto *bigger = static_cast<struct berval *>(std::malloc(ncap * sizeof(struct berval)));
            if (!bigger) return LBER_DEFAULT;
            std::memcpy(bigger, vals, n * sizeof(struct berval));
            grown.reset(bigger);
            vals = bigger;
            cap = ncap;
        }
        if (ber_get_stringbv(ber, &vals[n], alloc ? 1 : 0) == LBER_DEFAULT) return LBER_DEFAULT;
        ++n;
    }
    if (n == 0) {  // an element without members: no array, success
        c.result = nullptr;
        return 0;
    }
    void *result = nullptr;
    switch (c.kind) {
    case Collect::Texts: {
        auto *arr = static_cast<char **>(std::malloc((n + 1) * sizeof(char *)));
        if (!arr) return LBER_DEFAULT;
        for (size_t i = 0; i < n; ++i) arr[i] = vals[i].bv_val;
        arr[n] = nullptr;
        result = arr;
        break;
    }
    case Collect::BervalPtrs: {
        // Each value moves into the array as its berval is made, so a
        // failure half-way releases each copy once.
        keb::BervalArrayPtr arr(
            static_cast<struct berval **>(std::malloc((n + 1) * sizeof(struct berval *))));
        if (!arr) return LBER_DEFAULT;
        struct berval **slot = arr.get();
        slot[0] = nullptr;
        for (size_t i = 0; i < n; ++i) {
            auto *bv = static_cast<struct berval *>(std::malloc(sizeof(struct berval)));
            if (!bv) return LBER_DEFAULT;
            *bv = vals[i];
            vals[i].bv_val = nullptr;
            slot[i] = bv;
            slot[i + 1] = nullptr;
        }
        result = arr.release();
        break;
    }
    case Collect::Bervals: {
        auto *arr = static_cast<struct berval *>(std::malloc((n + 1) * sizeof(struct berval)));
        if (!arr) return LBER_DEFAULT;
        std::memcpy(arr, vals, n * sizeof(struct berval));
        arr[n].bv_len = 0;
        arr[n].bv_val = nullptr;
        result = arr;
        break;
    }
    case Collect::Records: {
        auto *arr = static_cast<char *>(std::calloc(n + 1, c.rec_size));
        if (!arr) return LBER_DEFAULT;
        for (size_t i = 0; i < n; ++i)
            std::memcpy(arr + i * c.rec_size + c.offset, &vals[i], sizeof(struct berval));
        result = arr;
        break;
    }
    }
    drop_copies.dismiss();
    c.result = result;
    c.count = ber_len_t(n);
    return 0;
}

}  // namespace keb::ber

extern "C" {

KEB_EXPORT ber_tag_t ber_get_tag(BerElement *ber) {
    if (!ber) return LBER_DEFAULT;
    keb::ByteReader r = reader_at_cursor(ber);
    uint8_t first;
    keb::TlvHeader t;
    if (!first_octet(ber, r, first) ||
        keb::read_tag_after(first, r, keb::kLdapBer, t) != keb::Tlv::ok)
        return LBER_DEFAULT;
    move_to(ber, ber->ber_ptr + r.offset());
    return ber_tag_t(t.tag);
}

KEB_EXPORT ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len) {
    Header h;
    if (!ber || !len || !parse_header(ber, h)) return LBER_DEFAULT;
    *len = h.len;
    move_to(ber, h.content);
    return h.tag;
}

KEB_EXPORT ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len) {
    Header h;
    if (!ber || !len || !parse_header(ber, h)) return LBER_DEFAULT;
    *len = h.len;
    return h.tag;
}

KEB_EXPORT ber_tag_t ber_getnint(BerElement *ber, ber_int_t *num, ber_len_t len) {
    if (!ber || !num || len > 4 || len > remaining(ber)) return LBER_DEFAULT;
    ber_int_t v = 0;
    keb::ByteReader(ber->ber_ptr, len).get_be_signed(v, len);
    *num = v;
    move_to(ber, ber->ber_ptr + len);
    return ber_tag_t(len);
}

KEB_EXPORT ber_tag_t ber_get_int(BerElement *ber, ber_int_t *num) {
    Header h;
    if (!ber || !num || !parse_header(ber, h) || h.len > 4) return LBER_DEFAULT;
    ber->ber_ptr = h.content;
    if (ber_getnint(ber, num, h.len) == LBER_DEFAULT) return LBER_DEFAULT;
    return h.tag;
}

KEB_EXPORT ber_tag_t ber_get_boolean(BerElement *ber, ber_int_t *boolval) {
    Header h;
    if (!ber || !boolval || !parse_header(ber, h) || h.len != 1) return LBER_DEFAULT;
    *boolval = *h.content != 0;
    move_to(ber, h.content + 1);
    return h.tag;
}

KEB_EXPORT ber_tag_t ber_get_null(BerElement *ber) {
    Header h;
    if (!ber || !parse_header(ber, h) || h.len != 0) return LBER_DEFAULT;
    move_to(ber, h.content);
    return h.tag;
}

KEB_EXPORT ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len) {
    Header h;
    if (!ber || !buf || !len || !parse_header(ber, h) || h.len >= *len) return LBER_DEFAULT;
    std::memcpy(buf, h.content, h.len);
    buf[h.len] = '\0';
    *len = h.len;
    move_to(ber, h.content + h.len);
    return h.tag;
}

KEB_EXPORT ber_tag_t ber_get_stringbv(BerElement *ber, struct berval *bv, int alloc) {
    if (!bv) return LBER_DEFAULT;
    bv->bv_len = 0;
    bv->bv_val = nullptr;
    Header h;
    if (!ber || !parse_header(ber, h)) return LBER_DEFAULT;
    char *end = h.content + h.len;
    if (alloc) {
        auto *copy = static_cast<char *>(std::malloc(size_t(h.len) + 1));
        if (!copy) return LBER_DEFAULT;
        std::memcpy(copy, h.content, h.len);
        copy[h.len] = '\0';
        bv->bv_val = copy;
        move_to(ber, end);
    } else {
        bv->bv_val = h.content;
        move_to(ber, end);  // saves the octet the NUL overwrites
        terminate_in_place(ber, end);
    }
    bv->bv_len = h.len;
    return h.tag;
}

KEB_EXPORT ber_tag_t ber_get_stringa(BerElement *ber, char **buf) {
    if (!buf) return LBER_DEFAULT;
    struct berval bv;
    ber_tag_t tag = ber_get_stringbv(ber, &bv, 1);
    *buf = bv.bv_val;
    return tag;
}

KEB_EXPORT ber_tag_t ber_get_stringal(BerElement *ber, struct berval **bvp) {
    if (!bvp) return LBER_DEFAULT;
    *bvp = nullptr;
    keb::UniqueMalloc<struct berval> bv(
        static_cast<struct berval *>(std::malloc(sizeof(struct berval))));
    if (!bv) return LBER_DEFAULT;
    ber_tag_t tag = ber_get_stringbv(ber, bv.get(), 1);
    if (tag == LBER_DEFAULT) return LBER_DEFAULT;
    *bvp = bv.release();
    return tag;
}

KEB_EXPORT ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *bit_count) {
    if (!buf || !bit_count) return LBER_DEFAULT;
    *buf = nullptr;
    *bit_count = 0;
    Header h;
    if (!ber || !parse_header(ber, h) || h.len == 0) return LBER_DEFAULT;
    uint8_t unused = uint8_t(*h.content);
    ber_len_t bytes = h.len - 1;
    // Unused bits lie in the last octet; without octets there are none.
    if (unused > 7 || (bytes == 0 && unused != 0)) return LBER_DEFAULT;
    auto *copy = static_cast<char *>(std::malloc(size_t(bytes) + 1));
    if (!copy) return LBER_DEFAULT;
    std::memcpy(copy, h.content + 1, bytes);
    copy[bytes] = '\0';
    *buf = copy;
    *bit_count = bytes * 8 - unused;
    move_to(ber, h.content + h.len);
    return h.tag;
}

KEB_EXPORT ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last) {
    if (!len || !last) return LBER_DEFAULT;
    *len = 0;
    *last = nullptr;
    Header h;
    if (!ber || !parse_header(ber, h)) return LBER_DEFAULT;
    move_to(ber, h.content);
    *last = h.content + h.len;
    if (h.len == 0) return LBER_DEFAULT;
    return ber_peek_tag(ber, len);
}

KEB_EXPORT ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, const char *last) {
    if (!ber || !len || !last || ber->ber_ptr >= last) return LBER_DEFAULT;
    return ber_peek_tag(ber, len);
}

KEB_EXPORT ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...) {
    if (!ber || !fmt) return LBER_DEFAULT;
    va_list ap, undo;
    va_start(ap, fmt);
    va_copy(undo, ap);
    ber_tag_t rc = 0;
    const char *f = fmt;
    for (; *f; ++f) {
        switch (*f) {
        case '{':
        case '[': {
            // v V W M enter the constructed element themselves.
            char next = f[1];
            if (next == 'v' || next == 'V' || next == 'W' || next == 'M') continue;
            ber_len_t len;
            rc = ber_skip_tag(ber, &len);
            break;
        }
        case '}':
        case ']':
            continue;
        case 'x': {
            Header h;
            if (parse_header(ber, h)) {
                move_to(ber, h.content + h.len);
                rc = h.tag;
            } else {
                rc = LBER_DEFAULT;
            }
            break;
        }
        case 't': {
            auto *tagp = va_arg(ap, ber_tag_t *);
            ber_len_t len;
            rc = ber_peek_tag(ber, &len);
            if (tagp) *tagp = rc;
            break;
        }
        case 'T': {
            auto *tagp = va_arg(ap, ber_tag_t *);
            ber_len_t len;
            rc = ber_skip_tag(ber, &len);
            if (tagp) *tagp = rc;
            break;
        }
        case 'l': {
            auto *lenp = va_arg(ap, ber_len_t *);
            ber_len_t len = 0;
            rc = ber_peek_tag(ber, &len);
            if (lenp) *lenp = len;
            break;
        }
        case 'i':
        case 'e':
            rc = ber_get_int(ber, va_arg(ap, ber_int_t *));
            break;
        case 'b':
            rc = ber_get_boolean(ber, va_arg(ap, ber_int_t *));
            break;
        case 'n':
            rc = ber_get_null(ber);
            break;
        case 'a':
            rc = ber_get_stringa(ber, va_arg(ap, char **));
            break;
        case 's': {
            char *buf = va_arg(ap, char *);
            auto *lenp = va_arg(ap, ber_len_t *);
            rc = ber_get_stringb(ber, buf, lenp);
            break;
        }
        case 'o':
            rc = ber_get_stringbv(ber, va_arg(ap, struct berval *), 1);
            break;
        case 'O':
            rc = ber_get_stringal(ber, va_arg(ap, struct berval **));
            break;
        case 'm':
            rc = ber_get_stringbv(ber, va_arg(ap, struct berval *), 0);
            break;
        case 'B': {
            auto **buf = va_arg(ap, char **);
            auto *bits = va_arg(ap, ber_len_t *);
            rc = ber_get_bitstringa(ber, buf, bits);
            break;
        }
        case 'v':
        case 'V':
        case 'W': {
            void **out = va_arg(ap, void **);
            if (!out) {
                rc = LBER_DEFAULT;
                break;
            }
            *out = nullptr;
            StringCollector c;
            c.kind = *f == 'v'   ? Collect::Texts
                     : *f == 'V' ? Collect::BervalPtrs
                                 : Collect::Bervals;
            c.ber = ber;
            rc = ber_get_stringbvr(c);
            if (rc != LBER_DEFAULT) *out = c.result;
            break;
        }
        case 'M': {
            void **out = va_arg(ap, void **);
            auto *count = va_arg(ap, ber_len_t *);
            ber_len_t offset = va_arg(ap, ber_len_t);
            if (!out || !count) {
                rc = LBER_DEFAULT;
                break;
            }
            *out = nullptr;
            StringCollector c;
            c.kind = Collect::Records;
            c.ber = ber;
            c.rec_size = *count;
            c.offset = offset;
            *count = 0;
            rc = ber_get_stringbvr(c);
            if (rc != LBER_DEFAULT) {
                *out = c.result;
                *count = c.count;
            }
            break;
        }
        case '!': {
            auto fn = va_arg(ap, BERDecodeCallback);
            void *arg = va_arg(ap, void *);
            int r = fn ? fn(ber, arg, 0) : -1;
            rc = r == -1 ? LBER_DEFAULT : ber_tag_t(r);
            break;
        }
        default:
            rc = LBER_DEFAULT;
            break;
        }
        if (rc == LBER_DEFAULT) break;
    }
    va_end(ap);

    if (rc == LBER_DEFAULT) {
        // Undo everything handed out up to and including the failing letter,
        // stepping over the arguments as the first pass did. Every letter
        // that allocates set its pointers to NULL before it could fail.
        for (const char *u = fmt; u <= f && *u; ++u) {
            switch (*u) {
            case 't':
            case 'T':
                (void)va_arg(undo, ber_tag_t *);
                break;
            case 'l':
                (void)va_arg(undo, ber_len_t *);
                break;
            case 'i':
            case 'e':
            case 'b':
                (void)va_arg(undo, ber_int_t *);
                break;
            case 'a': {
                auto **s = va_arg(undo, char **);
                if (s) {
                    std::free(*s);
                    *s = nullptr;
                }
                break;
            }
            case 's':
                (void)va_arg(undo, char *);
                (void)va_arg(undo, ber_len_t *);
                break;
            case 'o': {
                auto *bv = va_arg(undo, struct berval *);
                if (bv) {
                    std::free(bv->bv_val);
                    bv->bv_val = nullptr;
                    bv->bv_len = 0;
                }
                break;
            }
            case 'O': {
                auto **bvp = va_arg(undo, struct berval **);
                if (bvp) {
                    ber_bvfree(*bvp);
                    *bvp = nullptr;
                }
                break;
            }
            case 'm':
                (void)va_arg(undo, struct berval *);
                break;
            case 'B': {
                auto **buf = va_arg(undo, char **);
                auto *bits = va_arg(undo, ber_len_t *);
                if (buf) {
                    std::free(*buf);
                    *buf = nullptr;
                }
                if (bits) *bits = 0;
                break;
            }
            case 'v': {
                auto ***vec = va_arg(undo, char ***);
                if (vec) {
                    ber_memvfree(reinterpret_cast<void **>(*vec));
                    *vec = nullptr;
                }
                break;
            }
            case 'V': {
                auto ***vec = va_arg(undo, struct berval ***);
                if (vec) {
                    ber_bvecfree(*vec);
                    *vec = nullptr;
                }
                break;
            }
            case 'W': {
                auto **arr = va_arg(undo, struct berval **);
                if (arr && *arr) {
                    for (struct berval *p = *arr; p->bv_val; ++p) std::free(p->bv_val);
                    std::free(*arr);
                    *arr = nullptr;
                }
                break;
            }
            case 'M': {
                auto **arr = va_arg(undo, void **);
                auto *count = va_arg(undo, ber_len_t *);
                (void)va_arg(undo, ber_len_t);
                if (arr) {
                    std::free(*arr);  // the values point into the buffer
                    *arr = nullptr;
                }
                if (count) *count = 0;
                break;
            }
            case '!': {
                auto fn = va_arg(undo, BERDecodeCallback);
                void *arg = va_arg(undo, void *);
                if (fn) fn(ber, arg, 1);
                break;
            }
            default:
                break;
            }
        }
    }
    va_end(undo);
    return rc;
}

}  // extern "C"
