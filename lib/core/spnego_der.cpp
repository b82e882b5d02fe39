// DER codecs of the SPNEGO types. Decoding reads BER as clients send it
// (definite or indefinite lengths for constructed values) through one
// bounded reader: every length is checked against the bytes that enclose it,
// so no value reaches past the token. Encoding writes DER backwards into the
// caller's buffer, the way Heimdal's generated encoders do, and measures with
// the same code.
#include <asn1_err.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "keb_internal/bytes.h"
#include "spnego_private.h"

namespace keb {

namespace {
// The arrays are not const because MechType holds a plain unsigned pointer. They have static
// storage, so the constants built on them must never be handed to free_MechType.
unsigned spnego_components[] = {1, 3, 6, 1, 5, 5, 2};
unsigned krb5_components[] = {1, 2, 840, 113554, 1, 2, 2};
unsigned alt_krb5_components[] = {1, 2, 840, 48018, 1, 2, 2};
}  // namespace

// The count must match the array behind it, since keb_gss_mechtype_cmp and put_oid walk exactly
// this many components.
const MechType G_spnego_oid = {7, spnego_components};
const MechType G_kerberos_v5_oid = {7, krb5_components};
const MechType G_alt_kerberos_v5_oid = {7, alt_krb5_components};

namespace {

// Identifier octets.
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kEnumerated = 0x0A;
// 0x30 is universal tag 16 with the constructed bit 0x20 set. Only constructed values may use the
// indefinite length form.
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kApplication0 = 0x60;
// 0xA0 marks a context-specific constructed tag and n sits in the low five bits, so context_tag(3)
// is 0xA3. This single-octet form holds only for n below 31.
constexpr uint8_t context_tag(int n) { return uint8_t(0xA0 | n); }

// ----------------------------------------------------------------- reading

// One constructed or primitive value being read. A definite-length body is
// exactly the value's content; an indefinite-length body runs to the end of
// the enclosing value and the content ends at the end-of-contents octets.
struct Element {
    ByteReader body;
    bool indefinite = false;
};

// Moves r past one identifier and length and turns the outcome of read_tlv into an ASN.1 error
// code. For an indefinite value the end is not known yet, so callers must test the flag before
// they use len.
int get_header(ByteReader &r, uint8_t &id, size_t &len, bool &indefinite) {
    TlvHeader h;
    switch (read_tlv(r, kTokenBer, h)) {
    case Tlv::ok:
        break;
    case Tlv::long_tag:
        return ASN1_BAD_ID;
    case Tlv::long_length:
        return ASN1_BAD_LENGTH;
    case Tlv::indefinite:  // only constructed values may be indefinite
        return ASN1_BAD_FORMAT;
    default:
        return ASN1_OVERRUN;
    }
    // Values are told apart by their first identifier octet: high tag
    // numbers only occur in extensions, which are skipped.
    id = h.first;
    len = h.length;
    indefinite = h.indefinite;
    return 0;
}

// Reads the header of a value that must carry identifier `want`.
int open(ByteReader &r, uint8_t want, Element &e) {
    uint8_t id = 0;
    size_t len = 0;
    bool indefinite = false;
    if (int err = get_header(r, id, len, indefinite)) return err;
    if (id != want) return ASN1_BAD_ID;
    e.indefinite = indefinite;
    // An indefinite body is a second reader over the same bytes: r stays at the start of the
    // content until close moves it. A definite body is cut out at once, so r already stands behind
    // the value and primitive readers need no close.
    if (indefinite)
        e.body = ByteReader(r.cursor(), r.remaining());
    else
        r.get_sub(len, e.body);  // cannot fail: get_header checked len
    return 0;
}

// True when the content of e has been read up to its end.
bool at_end(const Element &e) {
    uint8_t b = 0;
    if (!e.indefinite) return e.body.empty();
    // Running out of bytes also counts as the end here, which stops the loops over a truncated
    // value. The missing end-of-contents octets are then reported by close.
    return !e.body.peek_u8(b) || b == 0;
}

// Tests for an optional field without consuming anything. Asking at_end first keeps an
// end-of-contents octet from being taken for a field.
bool next_is(const Element &e, uint8_t id) {
    uint8_t b = 0;
    return !at_end(e) && e.body.peek_u8(b) && b == id;
}

// Ends a value: its content must be used up (definite) or be followed by
// the end-of-contents octets (indefinite), past which r then moves.
int close(ByteReader &r, Element &e) {
    if (!e.indefinite) return e.body.empty() ? 0 : ASN1_EXTRA_DATA;
    uint8_t a = 0, b = 0;
    if (!e.body.get_u8(a) || !e.body.get_u8(b)) return ASN1_INDEF_OVERRUN;
    if (a != 0 || b != 0) return ASN1_BAD_FORMAT;
    // offset counts what the body has read since r stood at the same place, including the two zero
    // octets. With 10 content bytes r moves by 12 and lands on the next value.
    r.skip(e.body.offset());
    return 0;
}

// Steps over one value of any type. A definite value is passed in one jump without looking inside;
// an indefinite one has to be walked child by child to find its end, and depth bounds that
// recursion so that nested input cannot exhaust the stack.
int skip_element(ByteReader &r, int depth) {
    if (depth > kMaxTokenSkipDepth) return ASN1_BAD_FORMAT;
    uint8_t id = 0;
    size_t len = 0;
    bool indefinite = false;
    if (int err = get_header(r, id, len, indefinite)) return err;
    if (id == 0) return ASN1_BAD_ID;  // end-of-contents where no value may end
    if (!indefinite) {
        r.skip(len);
        return 0;
    }
    Element e{ByteReader(r.cursor(), r.remaining()), true};
    // Each round consumes at least a header or returns an error, so the loop ends. at_end stops it
    // before an end-of-contents octet could reach the id check above.
    while (!at_end(e))
        if (int err = skip_element(e.body, depth + 1)) return err;
    return close(r, e);
}

// Decodes an object identifier in two passes: the first counts subidentifiers to size the array,
// the second fills it. The content 2B 06 01 05 05 02 has six, giving room for seven components: 1,
// 3, 6, 1, 5, 5, 2. oid is written only on success, so a caller's cleanup never meets the array
// freed here.
int get_oid(ByteReader &r, MechType &oid) {
    Element e;
    if (int err = open(r, kOid, e)) return err;
    const size_t n = e.body.remaining();
    if (n == 0) return ASN1_BAD_FORMAT;
    // Each subidentifier ends with an octet below 0x80; the first one holds
    // two components.
    size_t subids = 0;
    for (size_t i = 0; i < n; ++i)
        if (!(e.body.cursor()[i] & 0x80)) ++subids;
    // A set top bit in the last octet means the final number is cut off. Refusing it here also
    // guarantees that the second pass yields exactly subids numbers and stays inside the
    // allocation.
    if (e.body.cursor()[n - 1] & 0x80) return ASN1_BAD_FORMAT;

    // One extra slot, because the first subidentifier expands to two components.
    auto *c = static_cast<unsigned *>(std::malloc((subids + 1) * sizeof(unsigned)));
    if (!c) return ENOMEM;
    size_t k = 0;
    while (!e.body.empty()) {
        uint64_t v = 0;
        uint8_t b = 0;
        e.body.peek_u8(b);
        if (b == 0x80) {  // a leading 0x80 pads a subidentifier: not allowed
            std::free(c);
            return ASN1_BAD_FORMAT;
        }
        if (!e.body.get_base128(v)) {  // only too large: the last octet ends every number
            std::free(c);
            return ASN1_OVERFLOW;
        }
        if (k == 0) {
            // The first number is 40 * first + second, and second is below 40 unless first is 2.
            // So 43 gives 1 and 3, while 120 gives 2 and 40.
            const uint64_t top = v < 40 ? 0 : v < 80 ? 1 : 2;
            c[k++] = unsigned(top);
            v -= 40 * top;
        }
        // Checked after the subtraction, so a second component up to UINT_MAX is still accepted
        // although its encoded sum is larger. The 64-bit v leaves room for that sum.
        if (v > UINT_MAX) {
            std::free(c);
            return ASN1_OVERFLOW;
        }
        c[k++] = unsigned(v);
    }
    oid.length = k;
    oid.components = c;
    return 0;
}

// Copies the content into memory that s then owns. An empty string is valid and becomes length 0
// with a null pointer, without an allocation.
int get_octets(ByteReader &r, heim_octet_string &s) {
    Element e;
    if (int err = open(r, kOctetString, e)) return err;
    const size_t n = e.body.remaining();
    s.length = 0;
    s.data = nullptr;
    if (n == 0) return 0;
    s.data = std::malloc(n);
    if (!s.data) return ENOMEM;
    e.body.get_bytes(s.data, n);
    s.length = n;
    return 0;
}

// A newly allocated octet string, for optional fields.
int get_octets_ptr(ByteReader &r, heim_octet_string *&p) {
    // The struct is attached to p before its content is read. If get_octets then fails, the
    // release function of the enclosing type finds and frees it.
    p = static_cast<heim_octet_string *>(std::calloc(1, sizeof *p));
    if (!p) return ENOMEM;
    return get_octets(r, *p);
}

// Reads a SEQUENCE OF object identifiers into an array that grows 4, 8, 16 and so on. list must
// come in zeroed, because the local capacity starts at 0 and is compared with list.len.
int get_mech_list(ByteReader &r, MechTypeList &list) {
    Element e;
    if (int err = open(r, kSequence, e)) return err;
    unsigned cap = 0;
    while (!at_end(e)) {
        if (list.len == cap) {
            // Keeps the doubling below from wrapping around in unsigned arithmetic.
            if (cap > UINT_MAX / 2 - 1) return ASN1_OVERFLOW;
            const unsigned ncap = cap ? cap * 2 : 4;
            auto *v = static_cast<MechType *>(std::realloc(list.val, ncap * sizeof(MechType)));
            if (!v) return ENOMEM;
            list.val = v;
            cap = ncap;
        }
        // The new slot is uninitialised memory, so len goes up only after get_oid has filled it.
        // free_MechTypeList walks len entries and therefore never frees a garbage pointer.
        if (int err = get_oid(e.body, list.val[list.len])) return err;
        ++list.len;
    }
    return close(r, e);
}

// The first content octet of a BIT STRING gives the number of unused bits at its end, 0 to 7. Bit
// 0 of the string is the top bit of the next octet, so 0x62 means mutual, replay and integ. Octets
// after that one are not looked at.
int get_flags(ByteReader &r, ContextFlags &f) {
    Element e;
    if (int err = open(r, kBitString, e)) return err;
    uint8_t unused = 0, bits = 0;
    if (!e.body.get_u8(unused)) return ASN1_BAD_FORMAT;
    if (unused > 7) return ASN1_BAD_FORMAT;
    e.body.get_u8(bits);  // an empty string has no flags set
    std::memset(&f, 0, sizeof f);
    f.delegFlag = (bits & 0x80) != 0;
    f.mutualFlag = (bits & 0x40) != 0;
    f.replayFlag = (bits & 0x20) != 0;
    f.sequenceFlag = (bits & 0x10) != 0;
    f.anonFlag = (bits & 0x08) != 0;
    f.confFlag = (bits & 0x04) != 0;
    f.integFlag = (bits & 0x02) != 0;
    return 0;
}

int get_neg_result(ByteReader &r, NegResult &v) {
    Element e;
    if (int err = open(r, kEnumerated, e)) return err;
    const size_t n = e.body.remaining();
    // More than four octets would not fit the int32_t that takes the value, and a valid ENUMERATED
    // has at least one.
    if (n == 0 || n > sizeof(int32_t)) return ASN1_BAD_FORMAT;
    int32_t x = 0;
    e.body.get_be_signed(x, n);
    // The range check comes before the cast, so v only ever receives a value between the two named
    // limits.
    if (x < KEB_NEG_ACCEPT_COMPLETED || x > KEB_NEG_REQUEST_MIC) return ASN1_BAD_FORMAT;
    v = NegResult(x);
    return 0;
}

// Opens the explicit tag [n], hands its content to get and closes it.
template <typename Get>
int get_explicit(ByteReader &r, int n, Get get) {
    // The tag wraps a complete value with its own header. get must read all of it: close refuses a
    // definite wrapper that still holds bytes and an indefinite one without its end marker.
    Element e;
    if (int err = open(r, context_tag(n), e)) return err;
    if (int err = get(e.body)) return err;
    return close(r, e);
}

// Skips what follows the known fields of an extensible SEQUENCE. A known
// field met there came out of order or twice.
int skip_extensions(Element &seq, int known_fields) {
    while (!at_end(seq)) {
        uint8_t id = 0;
        seq.body.peek_u8(id);
        // The callers have already tested each known tag once in ascending order. If field 2 is
        // followed by field 1, the test for 1 has passed by then, and 0xA1 is caught here instead
        // of being skipped as an extension.
        for (int n = 0; n < known_fields; ++n)
            if (id == context_tag(n)) return ASN1_MISPLACED_FIELD;
        if (int err = skip_element(seq.body, 0)) return err;
    }
    return 0;
}

// Reads four optional fields in tag order; an absent one leaves its pointer null. Each struct is
// stored in t before it is filled, so on an error the partly built t can be released as a whole. t
// must start zeroed, which decode_with sees to.
int get_neg_token_init(ByteReader &r, NegTokenInit &t) {
    Element seq;
    if (int err = open(r, kSequence, seq)) return err;
    ByteReader &in = seq.body;
    if (next_is(seq, context_tag(0))) {
        t.mechTypes = static_cast<MechTypeList *>(std::calloc(1, sizeof(MechTypeList)));
        if (!t.mechTypes) return ENOMEM;
        if (int err = get_explicit(
                in, 0, [&](ByteReader &b) -> int { return get_mech_list(b, *t.mechTypes); }))
            return err;
    }
    if (next_is(seq, context_tag(1))) {
        t.reqFlags = static_cast<ContextFlags *>(std::calloc(1, sizeof(ContextFlags)));
        if (!t.reqFlags) return ENOMEM;
        if (int err = get_explicit(in, 1,
                                   [&](ByteReader &b) -> int { return get_flags(b, *t.reqFlags); }))
            return err;
    }
    if (next_is(seq, context_tag(2))) {
        if (int err = get_explicit(
                in, 2, [&](ByteReader &b) -> int { return get_octets_ptr(b, t.mechToken); }))
            return err;
    }
    if (next_is(seq, context_tag(3))) {
        if (int err = get_explicit(
                in, 3, [&](ByteReader &b) -> int { return get_octets_ptr(b, t.mechListMIC); }))
            return err;
    }
    if (int err = skip_extensions(seq, 4)) return err;
    return close(r, seq);
}

// Unlike in NegTokenInit, fields 0 to 2 are mandatory here, so a reply without a result, a
// mechanism or a response token is refused. Only mechListMIC may be absent.
int get_neg_token_targ(ByteReader &r, NegTokenTarg &t) {
    Element seq;
    if (int err = open(r, kSequence, seq)) return err;
    ByteReader &in = seq.body;
    if (!next_is(seq, context_tag(0))) return ASN1_MISSING_FIELD;
    if (int err = get_explicit(
            in, 0, [&](ByteReader &b) -> int { return get_neg_result(b, t.negResult); }))
        return err;
    if (!next_is(seq, context_tag(1))) return ASN1_MISSING_FIELD;
    if (int err =
            get_explicit(in, 1, [&](ByteReader &b) -> int { return get_oid(b, t.supportedMech); }))
        return err;
    if (!next_is(seq, context_tag(2))) return ASN1_MISSING_FIELD;
    if (int err = get_explicit(
            in, 2, [&](ByteReader &b) -> int { return get_octets(b, t.responseToken); }))
        return err;
    if (next_is(seq, context_tag(3))) {
        if (int err = get_explicit(
                in, 3, [&](ByteReader &b) -> int { return get_octets_ptr(b, t.mechListMIC); }))
            return err;
    }
    if (int err = skip_extensions(seq, 4)) return err;
    return close(r, seq);
}

int get_reply_token(ByteReader &r, NegTokenTarg &t) {
    return get_explicit(r, 1, [&](ByteReader &b) -> int { return get_neg_token_targ(b, t); });
}

// The outer wrapper holds the mechanism identifier directly, followed by the NegTokenInit under
// tag [0]. thisMech is stored as read and not compared with a known mechanism here.
int get_initial_context_token(ByteReader &r, InitialContextToken &t) {
    Element app;
    if (int err = open(r, kApplication0, app)) return err;
    if (int err = get_oid(app.body, t.thisMech)) return err;
    if (int err = get_explicit(app.body, 0, [&](ByteReader &b) -> int {
            return get_neg_token_init(b, t.negTokenInit);
        }))
        return err;
    return close(r, app);
}

// Runs a reader over (p, len) into *data, which starts zeroed and is freed
// again when the reader fails.
template <typename T, typename Get, typename Free>
int decode_with(const unsigned char *p, size_t len, T *data, size_t *size, Get get, Free release) {
    if (!data) return EINVAL;
    std::memset(data, 0, sizeof *data);
    ByteReader r(p, len);
    if (int err = get(r, *data)) {
        // The reader may have stopped halfway, so release relies on the zeroing above to tell
        // filled fields from untouched ones. The second memset leaves data empty, and freeing it
        // again does no harm.
        release(data);
        std::memset(data, 0, sizeof *data);
        return err;
    }
    // Bytes after the value are not an error. size tells the caller how many were used, so
    // comparing it with len shows whether something follows.
    if (size) *size = r.offset();
    return 0;
}

// ----------------------------------------------------------------- writing

int put_header(BackWriter &w, uint8_t id, size_t len) {
    if (len < 0x80) {
        if (!w.put_u8(uint8_t(len))) return ASN1_OVERFLOW;
    } else {
        uint8_t n = 0;
        // The low octet goes first because the writer moves towards lower addresses. For 300 it
        // writes 2C, 01, 82 and then id, which reads forwards as id 82 01 2C.
        for (size_t v = len; v; v >>= 8, ++n)
            if (!w.put_u8(uint8_t(v))) return ASN1_OVERFLOW;
        if (!w.put_u8(uint8_t(0x80 | n))) return ASN1_OVERFLOW;
    }
    return w.put_u8(id) ? 0 : ASN1_OVERFLOW;
}

// Writes the content produced by put, then the header that announces it.
template <typename Put>
int put_value(BackWriter &w, uint8_t id, Put put) {
    // Writing backwards means the content is finished before its header, so its length is simply
    // the growth since mark. No separate length pass is needed for nested values.
    const size_t mark = w.size();
    if (int err = put()) return err;
    return put_header(w, id, w.size() - mark);
}

int put_subidentifier(BackWriter &w, uint64_t v) {
    // Written backwards: the last octet (no continuation bit) comes first.
    uint8_t cont = 0;
    // The loop runs at least once, so 0 still produces one octet. 840 is 6 * 128 + 72: it writes
    // 48 and then 86, which reads forwards as 86 48.
    do {
        if (!w.put_u8(uint8_t((v & 0x7f) | cont))) return ASN1_OVERFLOW;
        cont = 0x80;
        v >>= 7;
    } while (v);
    return 0;
}

int put_oid(BackWriter &w, const MechType &oid) {
    // At least two components are needed because they share the first subidentifier. The check
    // also keeps length - 1 in the loop below from wrapping and c[1] inside the array.
    if (oid.length < 2 || !oid.components) return ASN1_BAD_FORMAT;
    const unsigned *c = oid.components;
    if (c[0] > 2 || (c[0] < 2 && c[1] >= 40)) return ASN1_BAD_FORMAT;
    return put_value(w, kOid, [&]() -> int {
        for (size_t i = oid.length - 1; i >= 2; --i)
            if (int err = put_subidentifier(w, c[i])) return err;
        // Written last so that it stands first in the output: 1, 2 becomes 42. The 64-bit product
        // leaves room for a second component near UINT_MAX when the first one is 2.
        return put_subidentifier(w, uint64_t(c[0]) * 40 + c[1]);
    });
}

int put_octets(BackWriter &w, const heim_octet_string &s) {
    // A length without data is refused before the writer would read from a null pointer. An empty
    // string with a null pointer passes.
    if (s.length && !s.data) return ASN1_BAD_FORMAT;
    return put_value(w, kOctetString,
                     [&]() -> int { return w.put_bytes(s.data, s.length) ? 0 : ASN1_OVERFLOW; });
}

int put_mech_list(BackWriter &w, const MechTypeList &list) {
    if (list.len && !list.val) return ASN1_BAD_FORMAT;
    return put_value(w, kSequence, [&]() -> int {
        // Runs from the last entry to the first so that the mechanisms keep their list order when
        // read forwards. Counting i down to 1 avoids an unsigned index going below 0.
        for (unsigned i = list.len; i > 0; --i)
            if (int err = put_oid(w, list.val[i - 1])) return err;
        return 0;
    });
}

// The inverse of the bit tests in get_flags; both must change together. The lowest bit stays
// clear.
uint8_t flags_octet(const ContextFlags &f) {
    return uint8_t((f.delegFlag ? 0x80 : 0) | (f.mutualFlag ? 0x40 : 0) |
                   (f.replayFlag ? 0x20 : 0) | (f.sequenceFlag ? 0x10 : 0) |
                   (f.anonFlag ? 0x08 : 0) | (f.confFlag ? 0x04 : 0) | (f.integFlag ? 0x02 : 0));
}

// Tag and length are part of the constant bytes, so put_value is not used. Length 5 covers the
// unused-bits octet and four flag octets, of which only the first can be non-zero.
int put_flags(BackWriter &w, const ContextFlags &f) {
    // Always 32 bits with none unused, as every peer has sent them.
    const uint8_t bytes[] = {kBitString, 0x05, 0x00, flags_octet(f), 0x00, 0x00, 0x00};
    return w.put_bytes(bytes, sizeof bytes) ? 0 : ASN1_OVERFLOW;
}

int put_neg_result(BackWriter &w, NegResult v) {
    return put_value(w, kEnumerated, [&]() -> int {
        // Minimal two's complement, least significant octet first.
        int64_t x = int64_t(v);
        for (;;) {
            const uint8_t b = uint8_t(x & 0xff);
            if (!w.put_u8(b)) return ASN1_OVERFLOW;
            x >>= 8;  // arithmetic: keeps the sign
            // Stops once the remaining bits only repeat the sign already shown by the top bit of
            // b. 1 takes one octet; 128 would give 80 and then need a 00, since 80 alone would
            // read as negative.
            if ((x == 0 && !(b & 0x80)) || (x == -1 && (b & 0x80))) return 0;
        }
    });
}

template <typename Put>
int put_explicit(BackWriter &w, int n, Put put) {
    return put_value(w, context_tag(n), put);
}

int put_neg_token_init(BackWriter &w, const NegTokenInit &t) {
    return put_value(w, kSequence, [&]() -> int {
        // Fields are written from tag 3 down to tag 0, so they appear in ascending order when
        // read. Null pointers are left out, matching the optional fields of get_neg_token_init.
        if (t.mechListMIC)
            if (int err =
                    put_explicit(w, 3, [&]() -> int { return put_octets(w, *t.mechListMIC); }))
                return err;
        if (t.mechToken)
            if (int err = put_explicit(w, 2, [&]() -> int { return put_octets(w, *t.mechToken); }))
                return err;
        if (t.reqFlags)
            if (int err = put_explicit(w, 1, [&]() -> int { return put_flags(w, *t.reqFlags); }))
                return err;
        if (t.mechTypes)
            if (int err =
                    put_explicit(w, 0, [&]() -> int { return put_mech_list(w, *t.mechTypes); }))
                return err;
        return 0;
    });
}

int put_neg_token_targ(BackWriter &w, const NegTokenTarg &t) {
    return put_value(w, kSequence, [&]() -> int {
        if (t.mechListMIC)
            if (int err =
                    put_explicit(w, 3, [&]() -> int { return put_octets(w, *t.mechListMIC); }))
                return err;
        // The response token is written even when it is empty, because get_neg_token_targ requires
        // the field to be present.
        if (int err = put_explicit(w, 2, [&]() -> int { return put_octets(w, t.responseToken); }))
            return err;
        if (int err = put_explicit(w, 1, [&]() -> int { return put_oid(w, t.supportedMech); }))
            return err;
        return put_explicit(w, 0, [&]() -> int { return put_neg_result(w, t.negResult); });
    });
}

int put_reply_token(BackWriter &w, const NegTokenTarg &t) {
    return put_value(w, context_tag(1), [&]() -> int { return put_neg_token_targ(w, t); });
}

// p is the last byte of a buffer of len bytes.
template <typename T, typename Put>
int encode_with(unsigned char *p, size_t len, const T *data, size_t *size, Put put) {
    if (!data) return EINVAL;
    // The writer takes the start of the buffer, while callers pass its last byte: for len 8 and p
    // at buf + 7 this gives buf. The result is flush with the end, so it begins at p + 1 - size.
    BackWriter w(p ? p + 1 - len : nullptr, p ? len : 0);
    if (int err = put(w, *data)) return err;
    if (size) *size = w.size();
    return 0;
}

template <typename T, typename Put>
size_t length_with(const T *data, Put put) {
    // Runs the same put function over a writer without a buffer, which only counts. The error code
    // is dropped; a value that cannot be encoded is reported when encode_with runs put again.
    if (!data) return 0;
    BackWriter w;
    put(w, *data);
    return w.size();
}

// ----------------------------------------------------------------- copying

int copy_octets(const heim_octet_string &from, heim_octet_string &to) {
    // to is emptied first, so after a failed allocation it can still be freed. Whatever it held
    // before is overwritten, not released.
    to.length = 0;
    to.data = nullptr;
    if (from.length == 0) return 0;
    to.data = std::malloc(from.length);
    if (!to.data) return ENOMEM;
    std::memcpy(to.data, from.data, from.length);
    to.length = from.length;
    return 0;
}

heim_octet_string *dup_octets(const heim_octet_string *from, int &err) {
    // err is both input and output: once it is set, later calls do nothing and return null. This
    // lets the copy functions chain several fields and test for failure once at the end.
    if (!from || err) return nullptr;
    auto *to = static_cast<heim_octet_string *>(std::calloc(1, sizeof(heim_octet_string)));
    if (!to || copy_octets(*from, *to)) {
        // copy_octets leaves data null when it fails, so freeing the struct alone is enough.
        std::free(to);
        err = ENOMEM;
        return nullptr;
    }
    return to;
}

void free_octets_ptr(heim_octet_string *&p) {
    if (p) std::free(p->data);
    std::free(p);
    p = nullptr;
}

}  // namespace

// ------------------------------------------------------- the inner token

int decode_InitialContextToken(const unsigned char *data, size_t length, InitialContextToken *token,
                               size_t *size) {
    if (!token) return ASN1_BAD_FORMAT;
    int err =
        decode_with(data, length, token, size, get_initial_context_token, free_InitialContextToken);
    // Every failure, running out of memory included, is reported as ASN1_BAD_FORMAT. The token has
    // been emptied by then.
    return err ? ASN1_BAD_FORMAT : 0;
}

// Measures the reply, allocates exactly that much and encodes into it. As the encoder fills the
// buffer from its end and the size matches, the token starts at buf. On success the caller owns
// *out and releases it with free; on failure both outputs stay untouched.
int encode_reply_token(const NegTokenTarg *reply, unsigned char **out, size_t *out_length) {
    const size_t length = length_with(reply, put_reply_token);
    // malloc(0) may return null, which would look like running out of memory, so at least one byte
    // is requested.
    auto *buf = static_cast<unsigned char *>(std::malloc(length ? length : 1));
    if (!buf) return ENOMEM;
    size_t size = 0;
    if (int err = encode_with(buf + length - 1, length, reply, &size, put_reply_token)) {
        std::free(buf);
        return err;
    }
    *out = buf;
    *out_length = size;
    return 0;
}

int decode_reply_token(const unsigned char *data, size_t length, NegTokenTarg *reply,
                       size_t *size) {
    // Passes the exact error code on, unlike decode_InitialContextToken.
    return decode_with(data, length, reply, size, get_reply_token, free_NegTokenTarg);
}

// Frees what the token points to, not the token itself. It also serves as the release step of
// decode_with, so it has to cope with a token that was only partly filled.
void free_InitialContextToken(InitialContextToken *token) {
    if (!token) return;
    free_MechType(&token->thisMech);
    free_NegTokenInit(&token->negTokenInit);
}

// Tests for equality only: 1 means different and says nothing about order. Two null pointers are
// equal, and a null differs from any identifier.
int keb_gss_mechtype_cmp(const MechType *a, const MechType *b) {
    if (!a || !b) return a == b ? 0 : 1;
    if (a->length != b->length) return 1;
    for (size_t i = 0; i < a->length; ++i)
        if (a->components[i] != b->components[i]) return 1;
    return 0;
}

}  // namespace keb

using namespace keb;

// ---------------------------------------------------------- exported codecs

extern "C" {

// Here delegFlag is the lowest bit, the reverse of the wire octet where it is the highest. Deleg
// and integ together give 1 + 64 = 65, but 0x82 in flags_octet.
KEB_EXPORT unsigned ContextFlags2int(ContextFlags f) {
    return unsigned(f.delegFlag) | unsigned(f.mutualFlag) << 1 | unsigned(f.replayFlag) << 2 |
           unsigned(f.sequenceFlag) << 3 | unsigned(f.anonFlag) << 4 | unsigned(f.confFlag) << 5 |
           unsigned(f.integFlag) << 6;
}

// The inverse of ContextFlags2int, so 65 sets deleg and integ. Bits above bit 6 are ignored.
KEB_EXPORT ContextFlags int2ContextFlags(unsigned n) {
    ContextFlags f;
    std::memset(&f, 0, sizeof f);
    f.delegFlag = n & 1;
    f.mutualFlag = (n >> 1) & 1;
    f.replayFlag = (n >> 2) & 1;
    f.sequenceFlag = (n >> 3) & 1;
    f.anonFlag = (n >> 4) & 1;
    f.confFlag = (n >> 5) & 1;
    f.integFlag = (n >> 6) & 1;
    return f;
}

// MechType

KEB_EXPORT int encode_MechType(unsigned char *p, size_t len, const MechType *data, size_t *size) {
    return encode_with(p, len, data, size, put_oid);
}
KEB_EXPORT int decode_MechType(const unsigned char *p, size_t len, MechType *data, size_t *size) {
    return decode_with(p, len, data, size, get_oid, free_MechType);
}
KEB_EXPORT size_t length_MechType(const MechType *data) { return length_with(data, put_oid); }
KEB_EXPORT int copy_MechType(const MechType *from, MechType *to) {
    to->length = 0;
    to->components = nullptr;
    if (from->length == 0) return 0;
    // Keeps the byte count below from wrapping, which would allocate too little for the memcpy.
    if (from->length > SIZE_MAX / sizeof(unsigned)) return ENOMEM;
    to->components = static_cast<unsigned *>(std::malloc(from->length * sizeof(unsigned)));
    if (!to->components) return ENOMEM;
    std::memcpy(to->components, from->components, from->length * sizeof(unsigned));
    // The length is set only after the array exists, so a failed copy leaves an empty identifier
    // that free_MechType accepts.
    to->length = from->length;
    return 0;
}
KEB_EXPORT void free_MechType(MechType *data) {
    if (!data) return;
    std::free(data->components);
    data->components = nullptr;
    data->length = 0;
}

// MechTypeList

KEB_EXPORT int encode_MechTypeList(unsigned char *p, size_t len, const MechTypeList *data,
                                   size_t *size) {
    return encode_with(p, len, data, size, put_mech_list);
}
KEB_EXPORT int decode_MechTypeList(const unsigned char *p, size_t len, MechTypeList *data,
                                   size_t *size) {
    return decode_with(p, len, data, size, get_mech_list, free_MechTypeList);
}
KEB_EXPORT size_t length_MechTypeList(const MechTypeList *data) {
    return length_with(data, put_mech_list);
}
KEB_EXPORT int copy_MechTypeList(const MechTypeList *from, MechTypeList *to) {
    to->len = 0;
    to->val = nullptr;
    if (from->len == 0) return 0;
    to->val = static_cast<MechType *>(std::calloc(from->len, sizeof(MechType)));
    if (!to->val) return ENOMEM;
    for (unsigned i = 0; i < from->len; ++i) {
        if (copy_MechType(&from->val[i], &to->val[i])) {
            // Entry i was left empty by the failed copy, so cutting len to i makes the cleanup
            // cover exactly the entries that own memory.
            to->len = i;
            free_MechTypeList(to);
            return ENOMEM;
        }
    }
    to->len = from->len;
    return 0;
}
// Releases the entries and their array but not the list struct, which may be embedded or allocated
// separately. free_NegTokenInit frees that struct itself.
KEB_EXPORT void free_MechTypeList(MechTypeList *data) {
    if (!data) return;
    for (unsigned i = 0; i < data->len; ++i) free_MechType(&data->val[i]);
    std::free(data->val);
    data->val = nullptr;
    data->len = 0;
}

// ContextFlags

KEB_EXPORT int encode_ContextFlags(unsigned char *p, size_t len, const ContextFlags *data,
                                   size_t *size) {
    return encode_with(p, len, data, size, put_flags);
}
KEB_EXPORT int decode_ContextFlags(const unsigned char *p, size_t len, ContextFlags *data,
                                   size_t *size) {
    return decode_with(p, len, data, size, get_flags, free_ContextFlags);
}
// Must agree with the seven bytes put_flags writes: tag, length, unused-bits octet and four flag
// octets. The flags do not affect the size.
KEB_EXPORT size_t length_ContextFlags(const ContextFlags *) { return 7; }
KEB_EXPORT int copy_ContextFlags(const ContextFlags *from, ContextFlags *to) {
    *to = *from;
    return 0;
}
// ContextFlags owns no memory. The function still has to exist because decode_ContextFlags passes
// it to decode_with as the release step.
KEB_EXPORT void free_ContextFlags(ContextFlags *) {}

// NegResult

KEB_EXPORT int encode_NegResult(unsigned char *p, size_t len, const NegResult *data, size_t *size) {
    return encode_with(p, len, data, size, put_neg_result);
}
KEB_EXPORT int decode_NegResult(const unsigned char *p, size_t len, NegResult *data, size_t *size) {
    return decode_with(p, len, data, size, get_neg_result, free_NegResult);
}
KEB_EXPORT size_t length_NegResult(const NegResult *data) {
    return length_with(data, put_neg_result);
}
KEB_EXPORT int copy_NegResult(const NegResult *from, NegResult *to) {
    *to = *from;
    return 0;
}
KEB_EXPORT void free_NegResult(NegResult *) {}

// NegTokenInit

KEB_EXPORT int encode_NegTokenInit(unsigned char *p, size_t len, const NegTokenInit *data,
                                   size_t *size) {
    return encode_with(p, len, data, size, put_neg_token_init);
}
KEB_EXPORT int decode_NegTokenInit(const unsigned char *p, size_t len, NegTokenInit *data,
                                   size_t *size) {
    return decode_with(p, len, data, size, get_neg_token_init, free_NegTokenInit);
}
KEB_EXPORT size_t length_NegTokenInit(const NegTokenInit *data) {
    return length_with(data, put_neg_token_init);
}
KEB_EXPORT int copy_NegTokenInit(const NegTokenInit *from, NegTokenInit *to) {
    // Zeroing first makes every pointer null, so free_NegTokenInit can undo a copy that stopped at
    // any field. Old contents of to are not released.
    std::memset(to, 0, sizeof *to);
    int err = 0;
    if (from->mechTypes) {
        to->mechTypes = static_cast<MechTypeList *>(std::calloc(1, sizeof(MechTypeList)));
        if (!to->mechTypes || copy_MechTypeList(from->mechTypes, to->mechTypes)) err = ENOMEM;
    }
    if (from->reqFlags && !err) {
        to->reqFlags = static_cast<ContextFlags *>(std::malloc(sizeof(ContextFlags)));
        if (to->reqFlags)
            *to->reqFlags = *from->reqFlags;
        else
            err = ENOMEM;
    }
    // With err already set, both calls return null without allocating, so the one check below
    // covers all four fields.
    to->mechToken = dup_octets(from->mechToken, err);
    to->mechListMIC = dup_octets(from->mechListMIC, err);
    if (err) free_NegTokenInit(to);
    return err;
}
KEB_EXPORT void free_NegTokenInit(NegTokenInit *data) {
    if (!data) return;
    // The list contents go first, while the struct that points to them still exists.
    if (data->mechTypes) free_MechTypeList(data->mechTypes);
    std::free(data->mechTypes);
    std::free(data->reqFlags);
    free_octets_ptr(data->mechToken);
    free_octets_ptr(data->mechListMIC);
    // Clears the pointers just freed, so releasing the same token twice is harmless.
    std::memset(data, 0, sizeof *data);
}

// NegTokenTarg

KEB_EXPORT int encode_NegTokenTarg(unsigned char *p, size_t len, const NegTokenTarg *data,
                                   size_t *size) {
    return encode_with(p, len, data, size, put_neg_token_targ);
}
KEB_EXPORT int decode_NegTokenTarg(const unsigned char *p, size_t len, NegTokenTarg *data,
                                   size_t *size) {
    return decode_with(p, len, data, size, get_neg_token_targ, free_NegTokenTarg);
}
KEB_EXPORT size_t length_NegTokenTarg(const NegTokenTarg *data) {
    return length_with(data, put_neg_token_targ);
}
KEB_EXPORT int copy_NegTokenTarg(const NegTokenTarg *from, NegTokenTarg *to) {
    std::memset(to, 0, sizeof *to);
    to->negResult = from->negResult;
    int err = copy_MechType(&from->supportedMech, &to->supportedMech);
    // Skipped after an earlier failure; responseToken is then still null from the memset and the
    // cleanup can free it.
    if (!err) err = copy_octets(from->responseToken, to->responseToken);
    to->mechListMIC = dup_octets(from->mechListMIC, err);
    if (err) free_NegTokenTarg(to);
    return err;
}
KEB_EXPORT void free_NegTokenTarg(NegTokenTarg *data) {
    if (!data) return;
    free_MechType(&data->supportedMech);
    // responseToken is embedded in the struct, so only its data is freed. mechListMIC is a
    // separate allocation and loses both its data and its struct.
    std::free(data->responseToken.data);
    free_octets_ptr(data->mechListMIC);
    std::memset(data, 0, sizeof *data);
}

}  // extern "C"
