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

#include <strings.h>

#include "keb_internal/numbers.h"
#include "search.h"

static_assert(sizeof(keb_bval) == sizeof(struct berval) &&
                  offsetof(keb_bval, length) == offsetof(struct berval, bv_len) &&
                  offsetof(keb_bval, data) == offsetof(struct berval, bv_val),
              "keb_bval is handed to the LDAP client as a struct berval");

namespace {

constexpr size_t kIntegerText = 14;  // "%i" of any int, with its NUL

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
    if (negative ? v > static_cast<unsigned long long>(INT_MAX) + 1 : v > INT_MAX) return false;
    out = negative ? static_cast<int>(-static_cast<long long>(v)) : static_cast<int>(v);
    return true;
}

// Appends one change. Any failure discards every change queued so far.
int queue(keb_attrs_t *s, int op, const char *attr, char **values) {
    try {
        s->mods.reserve(s->mods.size() + 1);  // so that nothing below can throw
        auto *m = new LDAPMod;
        m->mod_op = op;
        m->mod_type = const_cast<char *>(attr);
        m->mod_values = values;
        s->mods.back() = m;
        s->mods.push_back(nullptr);
        return 0;
    } catch (const std::bad_alloc &) {
        keb::clear_mods(s);
        return ENOMEM;
    }
}

// A NULL-terminated malloc'd copy of count pointers.
template <typename T>
char **copy_pointers(T *const *values, int count) {
    auto **copy = static_cast<char **>(std::calloc(size_t(count) + 1, sizeof(char *)));
    if (!copy) return nullptr;
    for (int i = 0; i < count; ++i) copy[i] = reinterpret_cast<char *>(values[i]);
    return copy;
}

}  // namespace

extern "C" KEB_EXPORT int keb_vals_get_string(keb_attrs_t *attrs, const char *attr_name,
                                              char ***values, int *count) {
    if (values) *values = nullptr;
    if (count) *count = 0;
    if (int rc = check_get(attrs, attr_name, values, count)) return rc;
    LDAP *h = attrs->values_ld;
    char **vals = ldap_get_values(h, attrs->entry, attr_name);
    int code = ldap_get_lderrno(h, nullptr, nullptr);
    if (!vals) {
        if (code != LDAP_NO_SUCH_ATTRIBUTE) return code == LDAP_NO_MEMORY ? ENOMEM : EINVAL;
        // Present without values, or absent: the counted form tells them apart.
        struct berval **bv = ldap_get_values_len(h, attrs->entry, attr_name);
        int bcode = ldap_get_lderrno(h, nullptr, nullptr);
        ldap_value_free_len(bv);
        return bcode == LDAP_SUCCESS ? 0 : ENOENT;
    }
    *values = vals;
    *count = ldap_count_values(vals);
    return code == LDAP_PARTIAL_VALUES ? EAGAIN : 0;
}

namespace {

// The range of "attr;range=low-high" (high -1 for "*"); false when the
// name's range is not written that way.
bool parse_range(const char *range, long long &low, long long &high) {
    const char *dash = std::strchr(range, '-');
    if (!dash || dash == range) return false;
    unsigned long long lo = 0, hi = 0;
    std::string first(range, size_t(dash - range));
    if (!keb::parse_decimal(first.c_str(), lo) || lo > static_cast<unsigned long long>(LLONG_MAX))
        return false;
    if (std::strcmp(dash + 1, "*") == 0) {
        high = -1;
    } else {
        if (!keb::parse_decimal(dash + 1, hi) || hi > static_cast<unsigned long long>(LLONG_MAX) || hi < lo)
            return false;
        high = static_cast<long long>(hi);
    }
    low = static_cast<long long>(lo);
    return true;
}

}  // namespace

extern "C" KEB_EXPORT int keb_vals_get_string_range(keb_attrs_t *attrs, const char *attr_name,
                                                    char ***values, int *count, long long *low,
                                                    long long *high) {
    if (low) *low = 0;
    if (high) *high = -1;
    if (!low || !high) {
        if (values) *values = nullptr;
        if (count) *count = 0;
        return EINVAL;
    }
    int rc = keb_vals_get_string(attrs, attr_name, values, count);
    if (rc != EAGAIN) return rc;
    // One part: find the name it came under, the first ranged attribute of
    // that name with values, as keb_vals_get_string took it.
    LDAP *h = attrs->values_ld;
    const std::string prefix = std::string(attr_name) + ";range=";
    BerElement *ber = nullptr;
    bool found = false;
    char *name = ldap_first_attribute(h, attrs->entry, &ber);
    while (name) {
        if (strncasecmp(name, prefix.c_str(), prefix.size()) == 0) {
            char **v = ldap_get_values(h, attrs->entry, name);
            if (v) {
                ldap_value_free(v);
                found = parse_range(name + prefix.size(), *low, *high);
                std::free(name);
                break;
            }
        }
        std::free(name);
        name = ldap_next_attribute(h, attrs->entry, ber);
    }
    if (ber) ber_free(ber, 0);
    if (found) return 0;
    keb_vals_free_string(*values, *count);
    *values = nullptr;
    *count = 0;
    *low = 0;
    *high = -1;
    return EINVAL;
}

extern "C" KEB_EXPORT int keb_vals_get_binary(keb_attrs_t *attrs, const char *attr_name,
                                              keb_bval **values, int *count) {
    if (values) *values = nullptr;
    if (count) *count = 0;
    if (int rc = check_get(attrs, attr_name, values, count)) return rc;
    LDAP *h = attrs->values_ld;
    struct berval **bv = ldap_get_values_len(h, attrs->entry, attr_name);
    if (!bv) return ldap_get_lderrno(h, nullptr, nullptr) == LDAP_SUCCESS ? 0 : ENOENT;
    int n = ldap_count_values_len(bv);
    auto *out = static_cast<keb_bval *>(std::calloc(size_t(n) + 1, sizeof(keb_bval)));
    if (!out) {
        ldap_value_free_len(bv);
        return ENOMEM;
    }
    for (int i = 0; i < n; ++i) {
        out[i].length = bv[i]->bv_len;
        out[i].data = bv[i]->bv_val;  // handed over
        std::free(bv[i]);
    }
    std::free(bv);
    *values = out;
    *count = n;
    return 0;
}

extern "C" KEB_EXPORT int keb_vals_get_integer(keb_attrs_t *attrs, const char *attr_name,
                                               int **values, int *count) {
    if (values) *values = nullptr;
    if (count) *count = 0;
    char **texts = nullptr;
    int n = 0;
    int rc = keb_vals_get_string(attrs, attr_name, &texts, &n);
    if (rc != 0 && rc != EAGAIN) return rc;
    if (n == 0) return rc;
    auto *out = static_cast<int *>(std::calloc(size_t(n), sizeof(int)));
    if (!out) {
        keb_vals_free_string(texts, n);
        return ENOMEM;
    }
    for (int i = 0; i < n; ++i) {
        if (!parse_int(texts[i], out[i])) {
            std::free(out);
            keb_vals_free_string(texts, n);
            return ERANGE;
        }
    }
    keb_vals_free_string(texts, n);
    *values = out;
    *count = n;
    return rc;
}

extern "C" KEB_EXPORT int keb_vals_free_string(char **values, int count) {
    if (!values || count < 0) return EINVAL;
    for (int i = 0; i < count && values[i]; ++i) std::free(values[i]);
    std::free(values);
    return 0;
}

extern "C" KEB_EXPORT int keb_vals_free_binary(keb_bval *values, int count) {
    if (!values || count < 0) return EINVAL;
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
    if (!values || count == 0) return queue(attrs, LDAP_MOD_DELETE, attr_name, nullptr);
    char **copy = copy_pointers(values, count);
    if (!copy) {
        keb::clear_mods(attrs);
        return ENOMEM;
    }
    int rc = queue(attrs, LDAP_MOD_REPLACE, attr_name, copy);
    if (rc) std::free(copy);
    return rc;
}

extern "C" KEB_EXPORT int keb_vals_set_binary(keb_attrs_t *attrs, const char *attr_name,
                                              keb_bval **values, int count) {
    if (!keb::attrs_valid(attrs) || !attr_name || count < 0) return EINVAL;
    if (!values || count == 0)
        return queue(attrs, LDAP_MOD_DELETE | LDAP_MOD_BVALUES, attr_name, nullptr);
    char **copy = copy_pointers(values, count);
    if (!copy) {
        keb::clear_mods(attrs);
        return ENOMEM;
    }
    int rc = queue(attrs, LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, attr_name, copy);
    if (rc) std::free(copy);
    return rc;
}

extern "C" KEB_EXPORT int keb_vals_set_integer(keb_attrs_t *attrs, const char *attr_name,
                                               const int *values, int count) {
    if (!keb::attrs_valid(attrs) || !attr_name || count < 0) return EINVAL;
    if (!values || count == 0)
        return queue(attrs, keb::kOwnsValues | LDAP_MOD_DELETE, attr_name, nullptr);
    auto **texts = static_cast<char **>(std::calloc(size_t(count) + 1, sizeof(char *)));
    bool ok = texts != nullptr;
    for (int i = 0; ok && i < count; ++i) {
        texts[i] = static_cast<char *>(std::malloc(kIntegerText));
        if (texts[i])
            std::snprintf(texts[i], kIntegerText, "%i", values[i]);
        else
            ok = false;
    }
    int rc = ok ? queue(attrs, keb::kOwnsValues | LDAP_MOD_REPLACE, attr_name, texts) : ENOMEM;
    if (rc) {
        for (int i = 0; texts && i < count; ++i) std::free(texts[i]);
        std::free(texts);
        keb::clear_mods(attrs);
    }
    return rc;
}
