// The search filter compiler: the string form of a filter (RFC 4515, with
// the older backslash escapes of ( ) * \ as well) into the BER Filter of a
// SearchRequest, written straight into the request's element.
//
// The compiler works on a private copy of the text that it cuts with NULs
// and restores as it descends. Simple items are compiled from copies of
// their own, since unescaping rewrites them in place.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "keb/ldap.h"
#include "keb_internal/owners.h"

namespace {

// Filter choices (RFC 4511 4.5.1), substrings pieces and extensible-match
// members, as context tags.
constexpr ber_tag_t kAnd = 0xA0;
constexpr ber_tag_t kOr = 0xA1;
constexpr ber_tag_t kNot = 0xA2;
constexpr ber_tag_t kEquality = 0xA3;
constexpr ber_tag_t kSubstrings = 0xA4;
constexpr ber_tag_t kGreaterOrEqual = 0xA5;
constexpr ber_tag_t kLessOrEqual = 0xA6;
constexpr ber_tag_t kPresent = 0x87;
constexpr ber_tag_t kApprox = 0xA8;
constexpr ber_tag_t kExtensible = 0xA9;
constexpr ber_tag_t kSubInitial = 0x80;
constexpr ber_tag_t kSubAny = 0x81;
constexpr ber_tag_t kSubFinal = 0x82;
constexpr ber_tag_t kMatchingRule = 0x81;
constexpr ber_tag_t kMatchType = 0x82;
constexpr ber_tag_t kMatchValue = 0x83;
constexpr ber_tag_t kDnAttributes = 0x84;

constexpr int kInvalid = -1;

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_keychar(char c) { return is_letter(c) || is_digit(c) || c == '-'; }
inline bool is_old_escape(char c) { return c == '(' || c == ')' || c == '*' || c == '\\'; }

int hex2value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool is_hex_escape(const char *p) { return hex2value(p[0]) >= 0 && hex2value(p[1]) >= 0; }

// A name (letter, then letters, digits, "-") or a numeric OID (digits and
// single dots, not ending with one); *end = where it stopped.
bool scan_name_or_oid(const char *s, const char **end) {
    if (is_letter(*s)) {
        while (is_keychar(*s)) ++s;
    } else if (is_digit(*s)) {
        while (is_digit(*s) || *s == '.') {
            if (*s == '.' && (s[1] == '.' || !is_digit(s[1]))) return false;
            ++s;
        }
    } else {
        return false;
    }
    *end = s;
    return true;
}

// An attribute description: a name or numeric OID with ";option" parts.
bool ldap_is_desc(const char *s) {
    if (!scan_name_or_oid(s, &s)) return false;
    while (*s == ';') {
        ++s;
        if (!is_keychar(*s)) return false;
        while (is_keychar(*s)) ++s;
    }
    return *s == '\0';
}

bool ldap_is_oid(const char *s) { return scan_name_or_oid(s, &s) && *s == '\0'; }

// s starts after an opening parenthesis: the ")" that closes it, or NULL.
// A character is escaped when a backslash that is not escaped itself comes
// right before it.
char *find_right_paren(char *s) {
    int balance = 1;
    bool escaped = false;
    for (; *s; ++s) {
        if (escaped) {
            escaped = false;
            continue;
        }
        if (*s == '\\') {
            escaped = true;
        } else if (*s == '(') {
            ++balance;
        } else if (*s == ')' && --balance == 0) {
            return s;
        }
    }
    return nullptr;
}

// The first unescaped "*" of a value, or its terminating NUL when it has
// none; NULL for an unescaped parenthesis or a bad escape.
char *ldap_pvt_find_wildcard(char *s) {
    for (; *s; ++s) {
        switch (*s) {
        case '*':
            return s;
        case '(':
        case ')':
            return nullptr;
        case '\\':
            if (is_hex_escape(s + 1)) {
                s += 2;
            } else if (is_old_escape(s[1])) {
                ++s;
            } else {
                return nullptr;
            }
            break;
        default:
            break;
        }
    }
    return s;
}

// Unescapes a value in place; returns its new length (a \00 escape makes
// a NUL octet, so the length is what counts), or -1.
ber_slen_t ldap_pvt_filter_value_unescape(char *value) {
    char *out = value;
    for (const char *in = value; *in; ++in) {
        switch (*in) {
        case '(':
        case ')':
        case '*':
            return -1;
        case '\\':
            if (is_hex_escape(in + 1)) {
                *out++ = char(hex2value(in[1]) << 4 | hex2value(in[2]));
                in += 2;
            } else if (is_old_escape(in[1])) {
                *out++ = in[1];
                ++in;
            } else {
                return -1;
            }
            break;
        default:
            *out++ = *in;
            break;
        }
    }
    ber_slen_t len = ber_slen_t(out - value);
    *out = '\0';
    return len;
}

// "t{soN}": a type and one assertion value.
int put_ava(BerElement *ber, ber_tag_t tag, const char *type, char *value) {
    ber_slen_t len = ldap_pvt_filter_value_unescape(value);
    if (len < 0) return kInvalid;
    return ber_printf(ber, "t{soN}", tag, type, value, ber_len_t(len)) == -1 ? kInvalid : 0;
}

int put_substring_filter(BerElement *ber, const char *type, char *value) {
    if (ber_printf(ber, "t{s{", kSubstrings, type) == -1) return kInvalid;
    ber_tag_t piece_tag = kSubInitial;
    for (;;) {
        char *star = ldap_pvt_find_wildcard(value);
        if (!star) return kInvalid;
        bool last = *star == '\0';
        *star = '\0';
        ber_tag_t tag = last ? kSubFinal : piece_tag;
        // An empty initial or final piece is left out; an empty any piece
        // (a**b) is written.
        if (*value || tag == kSubAny) {
            ber_slen_t len = ldap_pvt_filter_value_unescape(value);
            if (len < 0 || ber_printf(ber, "to", tag, value, ber_len_t(len)) == -1) return kInvalid;
        }
        if (last) break;
        piece_tag = kSubAny;
        value = star + 1;
    }
    return ber_printf(ber, "N}N}") == -1 ? kInvalid : 0;
}

// type[:dn][:rule]:=value, with the ":" before the "=" already cut off.
int put_extensible_filter(BerElement *ber, char *type, char *value) {
    char *rule = nullptr;
    bool dn = false;
    if (char *colon = std::strchr(type, ':')) {
        *colon = '\0';
        char *rest = colon + 1;
        if (char *second = std::strchr(rest, ':')) {
            *second = '\0';
            if (strcasecmp(rest, "dn") != 0) return kInvalid;
            dn = true;
            rule = second + 1;
        } else if (strcasecmp(rest, "dn") == 0) {
            if (!ldap_is_desc(type)) return kInvalid;
            dn = true;
        } else {
            rule = rest;
        }
    }
    bool has_type = *type != '\0';
    bool has_rule = rule && *rule != '\0';
    if (!has_type && !has_rule) return kInvalid;
    if (has_type && !ldap_is_desc(type)) return kInvalid;
    if (has_rule && !ldap_is_oid(rule)) return kInvalid;
    if (rule && !has_rule) return kInvalid;  // "cn:dn:" names an empty rule
    if (ber_printf(ber, "t{", kExtensible) == -1) return kInvalid;
    if (has_rule && ber_printf(ber, "ts", kMatchingRule, rule) == -1) return kInvalid;
    if (has_type && ber_printf(ber, "ts", kMatchType, type) == -1) return kInvalid;
    ber_slen_t len = ldap_pvt_filter_value_unescape(value);
    if (len < 0 || ber_printf(ber, "to", kMatchValue, value, ber_len_t(len)) == -1) return kInvalid;
    if (dn && ber_printf(ber, "tb", kDnAttributes, 1) == -1) return kInvalid;
    return ber_printf(ber, "N}") == -1 ? kInvalid : 0;
}

int put_simple_filter_in_place(BerElement *ber, char *item) {
    char *eq = std::strchr(item, '=');
    if (!eq) return kInvalid;
    *eq = '\0';
    char *value = eq + 1;
    char *type = item;
    char kind = eq > item ? eq[-1] : '\0';
    switch (kind) {
    case '<':
    case '>':
    case '~': {
        eq[-1] = '\0';
        if (!ldap_is_desc(type)) return kInvalid;
        ber_tag_t tag = kind == '<' ? kLessOrEqual : kind == '>' ? kGreaterOrEqual : kApprox;
        return put_ava(ber, tag, type, value);
    }
    case ':':
        eq[-1] = '\0';
        return put_extensible_filter(ber, type, value);
    default:
        break;
    }
    if (!ldap_is_desc(type)) return kInvalid;
    char *star = ldap_pvt_find_wildcard(value);
    if (!star) return kInvalid;
    if (*star == '\0') return put_ava(ber, kEquality, type, value);
    if (std::strcmp(value, "*") == 0)
        return ber_printf(ber, "ts", kPresent, type) == -1 ? kInvalid : 0;
    return put_substring_filter(ber, type, value);
}

int put_simple_filter(BerElement *ber, const char *item) {
    keb::UniqueMalloc<char> copy(strdup(item));
    if (!copy) return LDAP_NO_MEMORY;
    return put_simple_filter_in_place(ber, copy.get());
}

int put_filter(BerElement *ber, char *text, int depth);

// The members of an and, or or not filter; text is cut at the ")" that
// closes it.
int put_filter_list(BerElement *ber, char *text, ber_tag_t tag, int depth) {
    int members = 0;
    for (;;) {
        while (is_blank(*text)) ++text;
        if (!*text) break;
        if (*text != '(') return kInvalid;
        char *close = find_right_paren(text + 1);
        if (!close) return kInvalid;
        char saved = close[1];
        close[1] = '\0';
        int rc = put_filter(ber, text, depth + 1);
        close[1] = saved;
        if (rc != 0) return rc;
        ++members;
        text = close + 1;
        // A not-filter holds exactly one filter, with nothing after it.
        if (tag == kNot) return *text ? kInvalid : 0;
    }
    return tag == kNot && members == 0 ? kInvalid : 0;
}

// op points at the operator after "("; returns where compilation goes on
// (after the matching ")"), or NULL with *rc set.
char *put_complex_filter(BerElement *ber, char *op, ber_tag_t tag, int depth, int *rc) {
    *rc = kInvalid;
    if (depth >= LDAP_FILTER_MAX_DEPTH) return nullptr;
    if (ber_printf(ber, "t{", tag) == -1) return nullptr;
    char *close = find_right_paren(op);
    if (!close) return nullptr;
    *close = '\0';
    *rc = put_filter_list(ber, op + 1, tag, depth);
    *close = ')';
    if (*rc != 0) return nullptr;
    if (ber_printf(ber, "N}") == -1) {
        *rc = kInvalid;
        return nullptr;
    }
    return close + 1;
}

// One filter, parenthesized or a bare attribute=value item; depth counts
// the and/or/not filters around it.
int put_filter(BerElement *ber, char *text, int depth) {
    bool compiled = false;
    while (*text) {
        if (*text == ' ') {
            ++text;
            continue;
        }
        // One request carries one Filter: text after a complete filter
        // (as in "(cn=a)(sn=b)") is refused, not sent as a second one.
        if (compiled || *text == ')') return kInvalid;
        if (*text != '(') {
            int rc = put_simple_filter(ber, text);
            if (rc != 0) return rc;
            compiled = true;
            break;
        }
        ++text;
        while (is_blank(*text)) ++text;
        ber_tag_t tag = *text == '&' ? kAnd : *text == '|' ? kOr : *text == '!' ? kNot : 0;
        if (tag) {
            int rc;
            char *next = put_complex_filter(ber, text, tag, depth, &rc);
            if (!next) return rc;
            text = next;
        } else {
            char *close = find_right_paren(text);
            if (!close) return kInvalid;
            *close = '\0';
            int rc = put_simple_filter(ber, text);
            *close = ')';
            if (rc != 0) return rc;
            text = close + 1;
        }
        compiled = true;
    }
    return compiled ? 0 : kInvalid;
}

}  // namespace

extern "C" {

KEB_EXPORT int libldap_filter_put(BerElement *ber, const char *filter) {
    if (!ber || !filter) return kInvalid;
    keb::UniqueMalloc<char> copy(strdup(filter));
    if (!copy) return LDAP_NO_MEMORY;
    // A BER call that ran out of memory leaves errno ENOMEM; a text that is
    // no filter leaves errno alone.
    errno = 0;
    int rc = put_filter(ber, copy.get(), 0);
    return rc == kInvalid && errno == ENOMEM ? LDAP_NO_MEMORY : rc;
}

}  // extern "C"
