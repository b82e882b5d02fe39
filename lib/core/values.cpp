// Attribute values of a session's current entry, and the changes queued on a
// session for keb_attrs_set.
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <strings.h>

#include "keb_internal/boundary.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"
#include "search.h"

// Reads an entry's values as strings, bytes or ints, and queues replacements or deletions on the
// session for a later write. The readers clear their outputs first, pass through check_get and
// hand out malloc'd memory that the matching keb_vals_free_* call releases; the integer and range
// readers build on keb_vals_get_string. They share attrs->values_ld, whose last error code tells
// empty, absent and partial results apart. The setters append to attrs->mods through queue, and a
// failed allocation on the way drops the whole queue, not just the new change.
static_assert(sizeof(keb_bval) == sizeof(struct berval) &&
                  offsetof(keb_bval, length) == offsetof(struct berval, bv_len) &&
                  offsetof(keb_bval, data) == offsetof(struct berval, bv_val),
              "keb_bval is handed to the LDAP client as a struct berval");

namespace {

// With a 32-bit int the longest text is "-2147483648": 11 characters and the NUL make 12 bytes,
// which fits.
constexpr size_t kIntegerText = 14;  // "%i" of any int, with its NUL

// Made at first use and kept in the session. The readers need a handle to decode values and to
// hold the error code; ldap_init itself opens no connection.
LDAP *values_ld(keb_attrs_t *s) {
    if (!s->values_ld) s->values_ld = ldap_init(nullptr, LDAP_PORT);
    return s->values_ld;
}

// The common checks; 0 when the session has an entry to read.
int check_get(keb_attrs_t *attrs, const char *attr, const void *values, const int *count) {
    if (!keb::attrs_valid(attrs) || !attr || !values || !count) return EINVAL;
    if (!attrs->entry) return EINVAL;
    return values_ld(attrs) ? 0 : ENOMEM;
}

// Strict int: optional '-', digits, within INT_MIN..INT_MAX.
bool parse_int(const char *text, int &out) {
    bool negative = *text == '-';
    unsigned long long v = 0;
    if (!keb::parse_decimal(text + (negative ? 1 : 0), v)) return false;
    // The magnitude is checked before the sign is applied: "-2147483648" gives v = 2147483648,
    // which is INT_MAX + 1 and passes, while the same digits without "-" are refused.
    if (negative ? v > static_cast<unsigned long long>(INT_MAX) + 1 : v > INT_MAX) return false;
    // Negated as a long long, because 2147483648 fits an int only once it is negative.
    out = negative ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
    return true;
}

// Appends one change. Any failure discards every change queued so far.
int queue(keb_attrs_t *s, int op, const char *attr, char **values) {
    try {
        s->mods.reserve(s->mods.size() + 1);  // so that nothing below can throw
        auto *m = new LDAPMod;
        m->mod_op = op;
        // The name is not copied, so the caller's string must outlive the queued change.
        m->mod_type = const_cast<char *>(attr);
        m->mod_values = values;
        // The list ends in a null pointer, which the new change replaces before another null is
        // appended: [a, null] becomes [a, m, null]. It must therefore hold at least that null on
        // entry.
        s->mods.back() = m;
        s->mods.push_back(nullptr);
        return 0;
    } catch (const std::bad_alloc &) {
        // An allocation can fail only before the change enters the list, so values still belongs
        // to the caller, who frees it.
        keb::clear_mods(s);
        return ENOMEM;
    }
}

// A NULL-terminated malloc'd copy of count pointers (the LDAP client frees
// the array of a queued change).
template <typename T>
keb::UniqueMalloc<char *> copy_pointers(T *const *values, int count) {
    // count is widened before 1 is added, so INT_MAX does not overflow. The zeroed last slot is
    // the terminator.
    keb::UniqueMalloc<char *> copy(
        static_cast<char **>(std::calloc(size_t(count) + 1, sizeof(char *))));
    // Only pointers are copied: the strings or keb_bval records stay the caller's and must remain
    // valid as long as the change is queued.
    if (copy)
        for (int i = 0; i < count; ++i) copy.get()[i] = reinterpret_cast<char *>(values[i]);
    return copy;
}

// Queues a copy of the value pointers as one replacing change.
template <typename T>
int queue_copy(keb_attrs_t *s, int op, const char *attr, T *const *values, int count) {
    keb::UniqueMalloc<char *> copy = copy_pointers(values, count);
    if (!copy) {
        keb::clear_mods(s);
        return ENOMEM;
    }
    int rc = queue(s, op, attr, copy.get());
    // The queued change now holds the array; after a failure the owner still has it and frees it
    // here.
    if (rc == 0) copy.release();
    return rc;
}

}  // namespace

extern "C" KEB_EXPORT int keb_vals_get_string(keb_attrs_t *attrs, const char *attr_name,
                                              char ***values, int *count) {
    if (values) *values = nullptr;
    if (count) *count = 0;
    if (int rc = check_get(attrs, attr_name, values, count)) return rc;
    LDAP *h = attrs->values_ld;
    char **vals = ldap_get_values(h, attrs->entry, attr_name);
    // Read before any other call on the handle, which would overwrite the code.
    int code = ldap_get_lderrno(h, nullptr, nullptr);
    if (!vals) {
        if (code != LDAP_NO_SUCH_ATTRIBUTE) return code == LDAP_NO_MEMORY ? ENOMEM : EINVAL;
        // Present without values, or absent: the counted form tells them apart.
        keb::LdapBervalsPtr bv(ldap_get_values_len(h, attrs->entry, attr_name));
        return ldap_get_lderrno(h, nullptr, nullptr) == LDAP_SUCCESS ? 0 : ENOENT;
    }
    *values = vals;
    *count = ldap_count_values(vals);
    // EAGAIN comes with values: the caller gets the part that the server sent and must free it as
    // usual.
    return code == LDAP_PARTIAL_VALUES ? EAGAIN : 0;
}

namespace {

// The range of "attr;range=low-high" (high -1 for "*"); false when the
// name's range is not written that way.
bool parse_range(const char *range, long long &low, long long &high) {
    const char *dash = std::strchr(range, '-');
    // "0-1499" gives 0 and 1499, and "1500-*" gives 1500 and -1. A missing low end, as in "-5", or
    // a high end below the low one is refused.
    if (!dash || dash == range) return false;
    unsigned long long lo = 0, hi = 0;
    std::string first(range, size_t(dash - range));
    if (!keb::parse_decimal(first.c_str(), lo) || lo > static_cast<unsigned long long>(LLONG_MAX))
        return false;
    if (std::strcmp(dash + 1, "*") == 0) {
        high = -1;
    } else {
        if (!keb::parse_decimal(dash + 1, hi) || hi > static_cast<unsigned long long>(LLONG_MAX) ||
            hi < lo)
            return false;
        high = static_cast<long long>(hi);
    }
    low = static_cast<long long>(lo);
    return true;
}

// The range of the part that keb_vals_get_string took: that of the first
// ranged attribute of prefix ("attr;range=") with values. false when there
// is none or its range is not written that way.
bool ranged_part(keb_attrs_t *attrs, const std::string &prefix, long long &low, long long &high) {
    LDAP *h = attrs->values_ld;
    keb::BerIterPtr ber;
    // Each name is malloc'd by the LDAP client, and reset frees the previous one as the walk moves
    // on.
    for (keb::UniqueMalloc<char> name(ldap_first_attribute(h, attrs->entry, ber.out())); name;
         name.reset(ldap_next_attribute(h, attrs->entry, ber.get()))) {
        // Attribute names compare without regard to case. What follows the prefix is the bare
        // range, "0-1499" in "member;range=0-1499".
        if (strncasecmp(name.get(), prefix.c_str(), prefix.size()) != 0) continue;
        if (keb::LdapValuesPtr v(ldap_get_values(h, attrs->entry, name.get())); v)
            return parse_range(name.get() + prefix.size(), low, high);
    }
    return false;
}

}  // namespace

extern "C" KEB_EXPORT int keb_vals_get_string_range(keb_attrs_t *attrs, const char *attr_name,
                                                    char ***values, int *count, long long *low,
                                                    long long *high) {
    if (low) *low = 0;
    if (high) *high = -1;
    if (values) *values = nullptr;
    if (count) *count = 0;
    if (!low || !high || !values || !count) return EINVAL;
    return keb::guard([&] {
        keb::StringValues got;
        int rc = keb_vals_get_string(attrs, attr_name, got.out(), got.count_out());
        if (rc == EAGAIN) {
            long long lo = 0, hi = -1;
            // attr_name cannot be null here, since keb_vals_get_string would have returned EINVAL.
            // If the range cannot be read, the values are freed and the outputs keep their cleared
            // state.
            if (!ranged_part(attrs, std::string(attr_name) + ";range=", lo, hi)) return EINVAL;
            *low = lo;
            *high = hi;
            rc = 0;
        }
        *count = got.count();
        *values = got.release();
        return rc;
    });
}

extern "C" KEB_EXPORT int keb_vals_get_binary(keb_attrs_t *attrs, const char *attr_name,
                                              keb_bval **values, int *count) {
    if (values) *values = nullptr;
    if (count) *count = 0;
    if (int rc = check_get(attrs, attr_name, values, count)) return rc;
    LDAP *h = attrs->values_ld;
    keb::LdapBervalsPtr bv(ldap_get_values_len(h, attrs->entry, attr_name));
    // No values but a successful call means that the attribute is present and empty: 0 with a null
    // array.
    if (!bv) return ldap_get_lderrno(h, nullptr, nullptr) == LDAP_SUCCESS ? 0 : ENOENT;
    int n = ldap_count_values_len(bv.get());
    // One zeroed record more than needed, so that the request is never for zero bytes, where a
    // null result would not have to mean a lack of memory.
    keb::UniqueMalloc<keb_bval> out(
        static_cast<keb_bval *>(std::calloc(size_t(n) + 1, sizeof(keb_bval))));
    if (!out) return ENOMEM;
    // The values' bytes are handed over; the LDAP client's records go.
    for (int i = 0; i < n; ++i) {
        out.get()[i].length = bv.get()[i]->bv_len;
        // The null left behind keeps the LDAP client's cleanup from freeing bytes that the result
        // now owns.
        out.get()[i].data = std::exchange(bv.get()[i]->bv_val, nullptr);
    }
    *values = out.release();
    *count = n;
    return 0;
}

extern "C" KEB_EXPORT int keb_vals_get_integer(keb_attrs_t *attrs, const char *attr_name,
                                               int **values, int *count) {
    if (values) *values = nullptr;
    if (count) *count = 0;
    keb::StringValues texts;
    int rc = keb_vals_get_string(attrs, attr_name, texts.out(), texts.count_out());
    // A partial result is converted too, and its EAGAIN is passed on with the numbers.
    if (rc != 0 && rc != EAGAIN) return rc;
    const int n = texts.count();
    if (n == 0) return rc;
    keb::UniqueMalloc<int> out(static_cast<int *>(std::calloc(size_t(n), sizeof(int))));
    if (!out) return ENOMEM;
    // All or nothing: one value that is not a plain int, such as "12a", gives ERANGE and no array.
    for (int i = 0; i < n; ++i)
        if (!parse_int(texts[i], out.get()[i])) return ERANGE;
    *values = out.release();
    *count = n;
    return rc;
}

extern "C" KEB_EXPORT int keb_vals_free_string(char **values, int count) {
    if (!values || count < 0) return EINVAL;
    // Stops at count or at the first null, whichever comes first, so a count that is too small
    // leaks the remaining strings.
    for (int i = 0; i < count && values[i]; ++i) std::free(values[i]);
    std::free(values);
    return 0;
}

extern "C" KEB_EXPORT int keb_vals_free_binary(keb_bval *values, int count) {
    if (!values || count < 0) return EINVAL;
    // The records are one block, so only their data is freed one by one.
    for (int i = 0; i < count; ++i) std::free(values[i].data);
    std::free(values);
    return 0;
}

extern "C" KEB_EXPORT int keb_vals_free_integer(int *values, int count) {
    if (!values || count < 0) return EINVAL;
    std::free(values);
    return 0;
}

extern "C" KEB_EXPORT int keb_vals_set_string(keb_attrs_t *attrs, const char *attr_name,
                                              char **values, int count) {
    if (!keb::attrs_valid(attrs) || !attr_name || count < 0) return EINVAL;
    // A delete without values removes the whole attribute.
    if (!values || count == 0) return queue(attrs, LDAP_MOD_DELETE, attr_name, nullptr);
    return queue_copy(attrs, LDAP_MOD_REPLACE, attr_name, values, count);
}

extern "C" KEB_EXPORT int keb_vals_set_binary(keb_attrs_t *attrs, const char *attr_name,
                                              keb_bval **values, int count) {
    if (!keb::attrs_valid(attrs) || !attr_name || count < 0) return EINVAL;
    if (!values || count == 0)
        return queue(attrs, LDAP_MOD_DELETE | LDAP_MOD_BVALUES, attr_name, nullptr);
    // LDAP_MOD_BVALUES makes the client read the array as struct berval pointers, which the layout
    // check on keb_bval allows.
    return queue_copy(attrs, LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, attr_name, values, count);
}

extern "C" KEB_EXPORT int keb_vals_set_integer(keb_attrs_t *attrs, const char *attr_name,
                                               const int *values, int count) {
    if (!keb::attrs_valid(attrs) || !attr_name || count < 0) return EINVAL;
    if (!values || count == 0)
        return queue(attrs, keb::kOwnsValues | LDAP_MOD_DELETE, attr_name, nullptr);
    // The texts are the change's own (kOwnsValues): freed with it.
    keb::StringValues texts;
    *texts.out() = static_cast<char **>(std::calloc(size_t(count) + 1, sizeof(char *)));
    if (!texts.get()) {
        keb::clear_mods(attrs);
        return ENOMEM;
    }
    *texts.count_out() = count;
    // The slots start out null, so an early return can free a partly filled array.
    for (int i = 0; i < count; ++i) {
        texts[i] = static_cast<char *>(std::malloc(kIntegerText));
        if (!texts[i]) {
            keb::clear_mods(attrs);
            return ENOMEM;
        }
        std::snprintf(texts[i], kIntegerText, "%i", values[i]);
    }
    int rc = queue(attrs, keb::kOwnsValues | LDAP_MOD_REPLACE, attr_name, texts.get());
    // From here the queue frees the array and its texts; without the release both owners would.
    if (rc == 0) texts.release();
    return rc;
}
