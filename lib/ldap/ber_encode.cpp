// The BER encoder: a growing buffer, the element writers and ber_printf.
//
// Constructed elements get their length only when they are closed, so an
// open element reserves its tag and five length octets and its content is
// written after them; closing writes the header and (in DER mode) moves the
// content down over the unused length octets. The buffer is the
// BerElement's own (its pointers are part of the public record), which is
// why this is not built on keb::ByteWriter.

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ber_int.h"
#include "keb/ldap.h"

using namespace keb::ber;

namespace {

// Offset at which the next octet goes: inside the innermost open element,
// or at the cursor.
inline size_t write_offset(const BerElement *ber, bool nosos) {
    if (!nosos && ber->ber_sos) return ber->ber_sos->sos_ptr;
    return size_t(ber->ber_ptr - ber->ber_buf);
}

// Makes room for n octets at the write position and returns where they go;
// the position (and the open element's content length) then move past them.
// NULL when the buffer cannot grow or the element would pass 4 GiB.
inline char *reserve(BerElement *ber, size_t n, bool nosos) {
    size_t at = write_offset(ber, nosos);
    if (n > capacity(ber) - at) {
        if (n > UINT32_MAX - at || ber_realloc(ber, ber_len_t(n)) != 0) return nullptr;
    }
    char *p = ber->ber_buf + at;
    Seqorset *sos = ber->ber_sos;
    if (!nosos && sos) {
        if (n > UINT32_MAX - sos->sos_clen) return nullptr;
        sos->sos_ptr += ber_len_t(n);
        sos->sos_clen += ber_len_t(n);
    } else {
        ber->ber_ptr = p + n;
    }
    return p;
}

inline int tag_octets(ber_tag_t tag) {
    if (tag & 0xFF000000u) return 4;
    if (tag & 0x00FF0000u) return 3;
    if (tag & 0x0000FF00u) return 2;
    return 1;
}

inline int len_octets(ber_len_t len) {
    if (len < 0x80) return 1;
    if (len <= 0xFF) return 2;
    if (len <= 0xFFFF) return 3;
    if (len <= 0xFFFFFF) return 4;
    return 5;
}

// Writes the tag octets, first octet most significant; returns the count.
inline int store_tag(char *p, ber_tag_t tag) {
    int n = tag_octets(tag);
    for (int i = 0; i < n; ++i) p[i] = char(tag >> (8 * (n - 1 - i)));
    return n;
}

// Writes a length field, shortest form unless four_octets; returns the count.
inline int store_len(char *p, ber_len_t len, bool four_octets) {
    int n = four_octets ? 5 : len_octets(len);
    if (n == 1) {
        p[0] = char(len);
        return 1;
    }
    p[0] = char(0x80 | (n - 1));
    for (int i = 1; i < n; ++i) p[i] = char(len >> (8 * (n - 1 - i)));
    return n;
}

inline ber_tag_t or_default(ber_tag_t tag, ber_tag_t universal) {
    return tag == LBER_DEFAULT ? universal : tag;
}

// One primitive element: header and content in a single reservation.
int put_primitive(BerElement *ber, ber_tag_t tag, const void *content, size_t len) {
    if (len > UINT32_MAX) return -1;
    char hdr[keb::kMaxBerTagOctets + keb::kMaxLengthOctets + 1];
    int h = store_tag(hdr, tag);
    h += store_len(hdr + h, ber_len_t(len), false);
    char *p = reserve(ber, size_t(h) + len, false);
    if (!p) return -1;
    std::memcpy(p, hdr, size_t(h));
    if (len) std::memcpy(p + h, content, len);
    return int(size_t(h) + len);
}

}  // namespace

extern "C" {

KEB_EXPORT int ber_realloc(BerElement *ber, ber_len_t n) {
    if (!ber) return -1;
    size_t cap = capacity(ber);
    size_t at = write_offset(ber, false);
    // Open elements may have reserved room past the end; cover it too.
    size_t beyond = at > cap ? at - cap : 0;
    size_t grow = std::max<size_t>(kGrowStep, n) + beyond;
    size_t newcap = cap + grow;
    if (newcap > UINT32_MAX) return -1;
    size_t ptr_off = size_t(ber->ber_ptr - ber->ber_buf);
    size_t rw_off = ber->ber_rwptr ? size_t(ber->ber_rwptr - ber->ber_buf) : 0;
    // One hidden octet past the capacity (see capacity()).
    auto *nb = static_cast<char *>(std::realloc(ber->ber_buf, newcap + 1));
    if (!nb) return -1;
    nb[newcap] = '\0';
    ber->ber_buf = nb;
    ber->ber_ptr = nb + ptr_off;
    ber->ber_end = nb + newcap;
    if (ber->ber_rwptr) ber->ber_rwptr = nb + rw_off;
    return 0;
}

KEB_EXPORT int ber_write(BerElement *ber, const char *src, ber_len_t n, int nosos) {
    if (!ber || (!src && n)) return -1;
    char *p = reserve(ber, n, nosos != 0);
    if (!p) return -1;
    if (n) std::memcpy(p, src, n);
    return int(n);
}

KEB_EXPORT int ber_calc_taglen(ber_tag_t tag) { return tag_octets(tag); }

KEB_EXPORT int ber_calc_lenlen(ber_len_t len) { return len_octets(len); }

KEB_EXPORT int ber_put_tag(BerElement *ber, ber_tag_t tag, int nosos) {
    if (!ber) return -1;
    char buf[keb::kMaxBerTagOctets];
    int n = store_tag(buf, tag);
    return ber_write(ber, buf, ber_len_t(n), nosos);
}

KEB_EXPORT int ber_put_len(BerElement *ber, ber_len_t len, int nosos) {
    if (!ber) return -1;
    char buf[keb::kMaxLengthOctets + 1];
    int n = store_len(buf, len, false);
    return ber_write(ber, buf, ber_len_t(n), nosos);
}

KEB_EXPORT int ber_put_int_or_enum(BerElement *ber, ber_int_t num, ber_tag_t tag) {
    if (!ber) return -1;
    uint32_t u = uint32_t(num);
    uint8_t sign = num < 0 ? 0xFF : 0x00;
    // Drop leading octets that only repeat the sign, then keep one more when
    // the highest kept octet's top bit would flip the sign.
    // (The first octet's top bit always is the sign, so at most all four
    // octets are kept.)
    int first = 0;
    while (first < 3 && uint8_t(u >> (8 * (3 - first))) == sign) ++first;
    if ((uint8_t(u >> (8 * (3 - first))) & 0x80) != (sign & 0x80)) --first;
    char content[4];
    int n = 0;
    for (int i = first; i < 4; ++i) content[n++] = char(u >> (8 * (3 - i)));
    return put_primitive(ber, tag, content, size_t(n));
}

KEB_EXPORT int ber_put_int(BerElement *ber, ber_int_t num, ber_tag_t tag) {
    return ber_put_int_or_enum(ber, num, or_default(tag, LBER_INTEGER));
}

KEB_EXPORT int ber_put_enum(BerElement *ber, ber_int_t num, ber_tag_t tag) {
    return ber_put_int_or_enum(ber, num, or_default(tag, LBER_ENUMERATED));
}

KEB_EXPORT int ber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag) {
    if (!ber || (!str && len)) return -1;
    return put_primitive(ber, or_default(tag, LBER_OCTETSTRING), str, len);
}

KEB_EXPORT int ber_put_string(BerElement *ber, const char *str, ber_tag_t tag) {
    if (!ber || !str) return -1;
    return put_primitive(ber, or_default(tag, LBER_OCTETSTRING), str, std::strlen(str));
}

KEB_EXPORT int ber_put_berval(BerElement *ber, const struct berval *bv, ber_tag_t tag) {
    if (!ber) return -1;
    if (!bv || !bv->bv_len || !bv->bv_val)
        return put_primitive(ber, or_default(tag, LBER_OCTETSTRING), nullptr, 0);
    return put_primitive(ber, or_default(tag, LBER_OCTETSTRING), bv->bv_val, bv->bv_len);
}

KEB_EXPORT int ber_put_bitstring(BerElement *ber, const char *str, ber_len_t bit_count,
                                 ber_tag_t tag) {
    if (!ber || (!str && bit_count)) return -1;
    size_t bytes = (size_t(bit_count) + 7) / 8;
    char unused = char(8 * bytes - bit_count);
    char hdr[keb::kMaxBerTagOctets + keb::kMaxLengthOctets + 2];
    int h = store_tag(hdr, or_default(tag, LBER_BITSTRING));
    h += store_len(hdr + h, ber_len_t(bytes + 1), false);
    hdr[h++] = unused;
    char *p = reserve(ber, size_t(h) + bytes, false);
    if (!p) return -1;
    std::memcpy(p, hdr, size_t(h));
    if (bytes) std::memcpy(p + h, str, bytes);
    return int(size_t(h) + bytes);
}

KEB_EXPORT int ber_put_null(BerElement *ber, ber_tag_t tag) {
    if (!ber) return -1;
    return put_primitive(ber, or_default(tag, LBER_NULL), nullptr, 0);
}

KEB_EXPORT int ber_put_boolean(BerElement *ber, ber_int_t boolval, ber_tag_t tag) {
    if (!ber) return -1;
    char v = boolval ? char(0xFF) : char(0x00);
    return put_primitive(ber, or_default(tag, LBER_BOOLEAN), &v, 1);
}

KEB_EXPORT int ber_start_seqorset(BerElement *ber, ber_tag_t tag) {
    if (!ber) return -1;
    size_t room = size_t(tag_octets(tag)) + kLenReserve;
    size_t at = write_offset(ber, false);
    // Reserving room always keeps it inside the buffer, so no position ever
    // points past the end.
    if (room > capacity(ber) - at && ber_realloc(ber, ber_len_t(room)) != 0) return -1;
    auto *sos = static_cast<Seqorset *>(std::malloc(sizeof(Seqorset)));
    if (!sos) return -1;
    sos->sos_ber = ber;
    sos->sos_clen = 0;
    sos->sos_tag = tag;
    sos->sos_first = ber_len_t(at);
    sos->sos_ptr = ber_len_t(at + room);
    sos->sos_next = ber->ber_sos;
    ber->ber_sos = sos;
    return 0;
}

KEB_EXPORT int ber_start_seq(BerElement *ber, ber_tag_t tag) {
    return ber_start_seqorset(ber, or_default(tag, LBER_SEQUENCE));
}

KEB_EXPORT int ber_start_set(BerElement *ber, ber_tag_t tag) {
    return ber_start_seqorset(ber, or_default(tag, LBER_SET));
}

KEB_EXPORT int ber_put_seqorset(BerElement *ber) {
    if (!ber || !ber->ber_sos) return -1;
    Seqorset *sos = ber->ber_sos;
    const bool der = (ber->ber_options & LBER_USE_DER) != 0;
    ber_len_t clen = sos->sos_clen;
    int t = tag_octets(sos->sos_tag);
    char *first = ber->ber_buf + sos->sos_first;
    char *content = first + t + kLenReserve;
    store_tag(first, sos->sos_tag);
    int l = store_len(first + t, clen, !der);
    if (l < int(kLenReserve) && clen) std::memmove(first + t + l, content, clen);
    size_t total = size_t(t) + size_t(l) + clen;
    if (total > UINT32_MAX) return -1;

    Seqorset *outer = sos->sos_next;
    if (outer) {
        if (total > UINT32_MAX - outer->sos_clen) return -1;
        outer->sos_ptr = ber_len_t(sos->sos_first + total);
        outer->sos_clen += ber_len_t(total);
    } else {
        ber->ber_ptr = first + total;
    }
    ber->ber_sos = outer;
    std::free(sos);
    return int(total);
}

KEB_EXPORT int ber_printf(BerElement *ber, const char *fmt, ...) {
    if (!ber || !fmt) return -1;
    va_list ap;
    va_start(ap, fmt);
    int rc = 0;
    for (const char *f = fmt; *f && rc != -1; ++f) {
        ber_tag_t tag = ber->ber_tag;
        switch (*f) {
        case 't':
            ber->ber_tag = va_arg(ap, ber_tag_t);
            ber->ber_usertag = 1;
            continue;  // the tag stays pending for the next letter
        case 'b':
            rc = ber_put_boolean(ber, va_arg(ap, int), tag);
            break;
        case 'i':
            rc = ber_put_int(ber, va_arg(ap, int), tag);
            break;
        case 'e':
            rc = ber_put_enum(ber, va_arg(ap, int), tag);
            break;
        case 'n':
            rc = ber_put_null(ber, tag);
            break;
        case 'N':
            rc = 0;
            break;
        case 'o': {
            const char *s = va_arg(ap, const char *);
            ber_len_t len = va_arg(ap, ber_len_t);
            rc = ber_put_ostring(ber, s, len, tag);
            break;
        }
        case 's':
            rc = ber_put_string(ber, va_arg(ap, const char *), tag);
            break;
        case 'O': {
            const struct berval *bv = va_arg(ap, const struct berval *);
            rc = bv ? ber_put_berval(ber, bv, tag) : 0;
            break;
        }
        case 'B':
        case 'X': {
            const char *s = va_arg(ap, const char *);
            ber_len_t bits = va_arg(ap, ber_len_t);
            rc = ber_put_bitstring(ber, s, bits, tag);
            break;
        }
        case 'v': {
            char **v = va_arg(ap, char **);
            rc = 0;
            for (; v && *v && rc != -1; ++v) rc = ber_put_string(ber, *v, tag);
            break;
        }
        case 'V': {
            struct berval **v = va_arg(ap, struct berval **);
            rc = 0;
            for (; v && *v && rc != -1; ++v) rc = ber_put_berval(ber, *v, tag);
            break;
        }
        case 'W': {
            struct berval *v = va_arg(ap, struct berval *);
            rc = 0;
            for (; v && v->bv_val && rc != -1; ++v) rc = ber_put_berval(ber, v, tag);
            break;
        }
        case '{':
            rc = ber_start_seq(ber, tag);
            break;
        case '[':
            rc = ber_start_set(ber, tag);
            break;
        case '}':
        case ']':
            rc = ber_put_seqorset(ber);
            break;
        case '!': {
            BEREncodeCallback fn = va_arg(ap, BEREncodeCallback);
            void *arg = va_arg(ap, void *);
            rc = fn ? fn(ber, arg) : -1;
            break;
        }
        default:
            rc = -1;
            break;
        }
        ber->ber_tag = LBER_DEFAULT;
        ber->ber_usertag = 0;
    }
    va_end(ap);
    return rc;
}

}  // extern "C"
