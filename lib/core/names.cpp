// Conversions between principal names, host and account names, realms and
// distinguished names.
#include "names.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "context.h"
#include "keb/keb.h"
#include "keb/kebutil.h"
#include "hostinfo.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/owners.h"
#include "krb5conf.h"

namespace keb {

// Copies s into malloc'd memory with a terminator; the C caller releases it with free(). It does
// not throw, so it can be called outside a guard, and *out is null when it returns ENOMEM.
int hand_out(std::string_view s, char **out) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (!p) {
        *out = nullptr;
        return ENOMEM;
    }
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    *out = p;
    return 0;
}

// Changes the bytes A to Z only and does not consult the locale, so the bytes of non-ASCII UTF-8
// characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string r(s);
    for (char &c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

std::string ascii_upper(std::string_view s) {
    std::string r(s);
    for (char &c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

krb5_error_code parse_principal(krb5_context kc, const char *name, krb5_principal *out) {
    *out = nullptr;
    KrbPrincipal parsed(kc);
    if (krb5_error_code kr = krb5_parse_name(kc, name, parsed.out())) return kr;
    const char *realm = krb5_principal_get_realm(kc, parsed.get());
    if (realm && std::any_of(realm, realm + std::strlen(realm),
                             [](char c) { return c >= 'a' && c <= 'z'; })) {
        // A C copy: parsing must not throw, its callers return Kerberos codes.
        UniqueMalloc<char> upper(strdup(realm));
        if (!upper) return ENOMEM;
        for (char *c = upper.get(); *c; ++c)
            if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
        if (krb5_error_code kr = krb5_principal_set_realm(kc, parsed.get(), upper.get())) return kr;
    }
    *out = parsed.release();
    return 0;
}

// Replaces the characters that have a meaning in a search filter by a backslash and two hex
// digits: "a*(b)" becomes "a\2a\28b\29". Apply it to a value, once, before the filter is put
// together; on a whole filter it would also escape the filter's own parentheses.
std::string escape_filter_value(std::string_view value) {
    std::string r;
    r.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '*':
            r += "\\2a";
            break;
        case '(':
            r += "\\28";
            break;
        case ')':
            r += "\\29";
            break;
        case '\\':
            r += "\\5c";
            break;
        case '\0':
            r += "\\00";
            break;
        default:
            r += c;
        }
    }
    return r;
}

// Escapes one attribute value for use in a DN, so that "Smith, Bob" becomes "Smith\, Bob". It must
// see the bare value: a finished DN would have its separating commas and equals signs escaped too.
std::string escape_dn_value(std::string_view value) {
    std::string r;
    r.reserve(value.size() + 2);
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        switch (c) {
        // RFC 4514 lets '=' stand unescaped in a value, but Samba's DN parser
        // refuses the DN then; an escaped one means the same to every server.
        case ',':
        case '+':
        case '"':
        case '\\':
        case '<':
        case '>':
        case ';':
        case '=':
            r += '\\';
            r += c;
            break;
        case '\0':
            r += "\\00";
            break;
        case '#':
            // '#' is special only as the first character: "#a#" becomes "\#a#".
            if (i == 0) r += '\\';
            r += c;
            break;
        case ' ':
            if (i == 0 || i + 1 == value.size()) r += '\\';
            r += c;
            break;
        default:
            r += c;
        }
    }
    return r;
}

namespace {
// The value 0 to 15 of a hex digit in either case, or -1, so callers test for >= 0.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Reverses escape_dn_value and also accepts hex pairs: "a\,b" and "a\2Cb" both give "a,b". When it
// returns false, out may hold the part decoded so far and must not be used.
bool unescape_dn_value(std::string_view value, std::string &out) {
    out.clear();
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the value escapes
        // nothing and is refused.
        if (++i == value.size()) return false;
        int hi = hex_digit(value[i]);
        // The hex pair is tried first, with the bound checked before the second digit is read. For
        // "\2C", hi is 2 and the byte is 2 * 16 + 12 = 44, a comma; the extra ++i passes over the
        // second digit.
        if (hi >= 0 && i + 1 < value.size() && hex_digit(value[i + 1]) >= 0) {
            out += static_cast<char>(hi * 16 + hex_digit(value[i + 1]));
            ++i;
        } else if (hi >= 0) {
            return false;  // a lone hex digit is neither a pair nor a special
        } else {
            out += value[i];
        }
    }
    return true;
}

// Counts the backslashes directly before pos; an odd number means the last one escapes the
// character. In "a\,b" there is one, so the comma is part of the value; in "a\\,b" the two form an
// escaped backslash and the comma separates. pos must not exceed dn.size().
bool dn_char_escaped(std::string_view dn, size_t pos) {
    size_t n = 0;
    while (n < pos && dn[pos - 1 - n] == '\\') ++n;
    return n % 2 == 1;
}

}  // namespace keb

namespace {

using keb::hand_out;

// Conversions that fail with 1 rather than a code: 1 also for no memory.
template <typename F>
int guarded_1(F &&f) {
    return keb::guard_with(1, 1, static_cast<F &&>(f));
}

// The part before the first dot, or the whole name when there is none. The result is a view into
// host and is valid only as long as host's characters are.
std::string_view host_short_name(std::string_view host) { return host.substr(0, host.find('.')); }

// The realm of name@realm; false without '@'.
bool realm_of(std::string_view principal, std::string_view &realm) {
    // The first '@' divides the name. "bob@" counts as having a realm, an empty one, which
    // search_base_of then refuses.
    size_t at = principal.find('@');
    if (at == std::string_view::npos) return false;
    realm = principal.substr(at + 1);
    return true;
}

// Turns each label of the realm into a DC component, keeping its case: "EXAMPLE.COM" becomes
// "DC=EXAMPLE,DC=COM". base is built in place, so after EINVAL it may hold the first components.
int search_base_of(std::string_view realm, std::string &base) {
    if (realm.empty()) return EINVAL;
    base.clear();
    size_t start = 0;
    for (;;) {
        size_t dot = realm.find('.', start);
        std::string_view label =
            realm.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // A leading, trailing or doubled dot leaves an empty label. For "A." the second round
        // starts at the end of the string, where substr is still valid and returns an empty view.
        if (label.empty()) return EINVAL;
        if (!base.empty()) base += ',';
        base += "DC=";
        base += keb::escape_dn_value(label);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return 0;
}

int container_for(const char *principal, const char *prefix, char **dn) {
    // Checked before default_container, since a string_view cannot be made from a null pointer.
    if (!principal || !dn) return EINVAL;
    return keb::guard([&] {
        std::string made;
        if (int rc = keb::default_container(principal, prefix, made)) return rc;
        return hand_out(made, dn);
    });
}

}  // namespace

namespace keb {

int realm_to_search_base(std::string_view realm, std::string &base) {
    return search_base_of(realm, base);
}

// The computer account's short name: "web1.example.com" gives "WEB1", from which sam_name_of_host
// makes "WEB1$".
std::string cn_of_host(std::string_view host) { return ascii_upper(host_short_name(host)); }

std::string sam_name_of_host(std::string_view host) { return cn_of_host(host) + "$"; }

int default_container(std::string_view principal, const char *prefix, std::string &dn) {
    std::string_view realm;
    if (!realm_of(principal, realm)) return EINVAL;
    std::string base;
    if (int rc = search_base_of(realm, base)) return rc;
    dn = prefix + base;
    return 0;
}

// The inverse of search_base_of: "DC=example,DC=com" gives "example.com". Every component must be
// a DC, so a full DN has to be cut down to its base first. realm is assigned only after the whole
// input has been accepted.
int realm_of_search_base(std::string_view b, std::string &realm) {
    std::string out, value;
    size_t start = 0;
    while (start < b.size()) {
        // A component ends at the next comma that is not escaped; a blank
        // after a comma is not skipped, so "DC=a, DC=b" is refused.
        size_t end = start;
        while (end < b.size() && !(b[end] == ',' && !dn_char_escaped(b, end))) ++end;
        std::string_view comp = b.substr(start, end - start);
        // The length test comes first because the view is not terminated at its end; without it
        // the comparison could read beyond a short component.
        if (comp.size() < 3 || strncasecmp(comp.data(), "DC=", 3) != 0) return EINVAL;
        if (!unescape_dn_value(comp.substr(3), value)) return EINVAL;
        if (start > 0) out += '.';
        out += value;
        if (end == b.size()) break;
        start = end + 1;
        if (start == b.size()) return EINVAL;  // a trailing comma
    }
    realm = std::move(out);
    return 0;
}

int pname_to_dn(const char *principal, const char *container, std::string &dn) {
    std::string_view p(principal);
    std::string cn;
    int type = libkeb_pname_type(principal);
    if (type == KEB_PNAME_USER) {
        cn = p.substr(0, p.find('@'));
    } else if (type == KEB_PNAME_HOST) {
        // Skips the five characters of "host/", which libkeb_pname_type has already matched in any
        // case.
        std::string_view host = p.substr(5);
        host = host.substr(0, host.find('@'));
        cn = ascii_upper(host_short_name(host));
    } else {
        return EINVAL;
    }
    // Names such as "@EXAMPLE.COM" or "host/@EXAMPLE.COM" leave nothing to name the object with.
    if (cn.empty()) return EINVAL;
    std::string where;
    if (container) {
        where = container;
    } else if (int rc = default_container(
                   principal, type == KEB_PNAME_USER ? "CN=Users," : "CN=Computers,", where)) {
        return rc;
    }
    // Only cn is escaped. where is already a DN, and escaping it would turn its separators into
    // text.
    dn = "CN=" + escape_dn_value(cn) + "," + where;
    return 0;
}

// domain serves both as the DNS suffix and as the realm, and may be null, which gives a principal
// without '@'. A null host stands for the local host, whose name libkeb_info_gethostname supplies.
int pname_from_hostname(const char *host, const char *domain, std::string &principal) {
    std::string h;
    if (!host) {
        char buf[1024];
        if (int rc = libkeb_info_gethostname(buf, sizeof buf, domain)) return rc;
        h = buf;
    } else if (std::strchr(host, '.') || !domain) {
        // A name that has a dot, or that has no domain to complete it, is used as given, including
        // its case.
        h = host;
    } else {
        h = ascii_lower(std::string(host) + "." + domain);
    }
    principal = domain ? "host/" + h + "@" + domain : "host/" + h;
    return 0;
}

}  // namespace keb

// Classifies by text alone: no '/' means a user, a "host/" prefix in any case means a host, and
// another name with '/', such as "HTTP/web1", is a service. Null returns EINVAL, which is not a
// type.
extern "C" KEB_EXPORT int libkeb_pname_type(const char *name) {
    if (!name) return EINVAL;
    if (!std::strchr(name, '/')) return KEB_PNAME_USER;
    if (strncasecmp(name, "host/", 5) == 0) return KEB_PNAME_HOST;
    return KEB_PNAME_SERVICE;
}

extern "C" KEB_EXPORT int libkeb_pname_to_hostname(const char *name, char **host) {
    if (!name || !host) return EINVAL;
    // 1 tells a caller that the name is valid input but no host principal, as distinct from EINVAL
    // for a null argument.
    if (libkeb_pname_type(name) != KEB_PNAME_HOST) return 1;
    std::string_view rest(name + 5);
    return hand_out(rest.substr(0, rest.find('@')), host);
}

extern "C" KEB_EXPORT int libkeb_hostname_to_cn(const char *host, char **cn) {
    if (!host || !cn) return EINVAL;
    return keb::guard([&] { return hand_out(keb::cn_of_host(host), cn); });
}

extern "C" KEB_EXPORT int libkeb_hostname_to_sam_name(const char *host, char **sam) {
    if (!host || !sam) return 1;
    // hand_out's ENOMEM is folded into 1, so the caller sees just 0 or 1.
    return guarded_1([&] { return hand_out(keb::sam_name_of_host(host), sam) ? 1 : 0; });
}

extern "C" KEB_EXPORT int libkeb_hostname_to_princ_norealm(const char *host, char **principal) {
    if (!host || !principal) return 1;
    return guarded_1([&] { return hand_out(std::string("host/") + host, principal) ? 1 : 0; });
}

extern "C" KEB_EXPORT int libkeb_hostname_to_samprinc_norealm(const char *host, char **principal) {
    int rc = guarded_1([&] {
        if (!host) return 1;
        std::string made = "host/" + keb::ascii_upper(host_short_name(host));
        // A null principal is accepted: the name is built, nothing is handed out and the result is
        // 0.
        if (!principal) return 0;
        return hand_out(made, principal) ? 1 : 0;
    });
    if (rc) errno = ENOMEM;
    return rc;
}

// Cuts at the first '@' without looking at the type, so "host/web1@R" gives "host/web1". The
// result is not escaped; a caller that puts it into a DN must escape it.
extern "C" KEB_EXPORT int libkeb_pname_to_user_cn(const char *name, char **cn) {
    if (!name || !cn) return EINVAL;
    std::string_view n(name);
    return hand_out(n.substr(0, n.find('@')), cn);
}

extern "C" KEB_EXPORT int libkeb_realm_to_search_base(const char *realm, char **base) {
    if (!realm || !base) return EINVAL;
    return keb::guard([&] {
        std::string b;
        if (int rc = search_base_of(realm, b)) return rc;
        return hand_out(b, base);
    });
}

extern "C" KEB_EXPORT int libkeb_pname_to_search_base(const char *principal, char **base) {
    if (!principal || !base) return EINVAL;
    return keb::guard([&] {
        std::string_view realm;
        if (!realm_of(principal, realm)) return EINVAL;
        std::string b;
        if (int rc = search_base_of(realm, b)) return rc;
        return hand_out(b, base);
    });
}

// Expects a bare base. "CN=x,DC=a" gives EINVAL; libkeb_find_search_base can cut the base out of
// such a DN first.
extern "C" KEB_EXPORT int libkeb_search_base_to_realm(const char *base, char **realm) {
    if (!base || !realm) return EINVAL;
    return keb::guard([&] {
        std::string r;
        if (int rc = keb::realm_of_search_base(base, r)) return rc;
        return hand_out(r, realm);
    });
}

// Points *base into dn itself rather than at a copy: it must not be freed and is valid only as
// long as dn is. In "CN=x\,DC=y,CN=Users,DC=a,DC=b" the escaped comma is passed over and the
// result is "DC=a,DC=b".
extern "C" KEB_EXPORT int libkeb_find_search_base(const char *dn, const char **base) {
    if (!dn || !base) return EINVAL;
    *base = nullptr;
    std::string_view d(dn);
    for (size_t i = 0; i < d.size(); ++i) {
        if (d[i] != ',' || keb::dn_char_escaped(d, i)) continue;
        const char *p = dn + i + 1;
        libkeb_skipWhitespace(&p);
        if (strncasecmp(p, "DC=", 3) == 0) {
            *base = p;
            return 0;
        }
    }
    return ENOENT;
}

extern "C" KEB_EXPORT int libkeb_default_users_container(const char *principal, char **dn) {
    return container_for(principal, "CN=Users,", dn);
}

extern "C" KEB_EXPORT int libkeb_default_computer_container(const char *principal, char **dn) {
    return container_for(principal, "CN=Computers,", dn);
}

extern "C" KEB_EXPORT int libkeb_pname_to_dn(const char *principal, const char *container,
                                             char **dn) {
    if (!principal || !dn) return EINVAL;
    return keb::guard([&] {
        std::string made;
        if (int rc = keb::pname_to_dn(principal, container, made)) return rc;
        return hand_out(made, dn);
    });
}

extern "C" KEB_EXPORT int libkeb_pname_from_hostname(const char *host, const char *domain,
                                                     char **principal) {
    if (!principal) return EINVAL;
    return keb::guard([&] {
        std::string made;
        if (int rc = keb::pname_from_hostname(host, domain, made)) return rc;
        return hand_out(made, principal);
    });
}

namespace keb {
namespace {

// "CN=<cn>,<container or CN=<default>,<base of the context realm>>".
int object_dn(keb_ctx_t *ctx, const char *cn, const char *container, const char *default_prefix,
              std::string &dn) {
    if (!cn || !*cn) return EINVAL;
    std::string where;
    // A given container is used as it stands and ctx is not looked at, so ctx matters only for the
    // default container.
    if (container) {
        where = container;
    } else {
        if (!ctx_valid(ctx) || ctx->principal_text.empty()) return EINVAL;
        if (default_container(ctx->principal_text, default_prefix, where)) return ENOMEM;
    }
    dn = "CN=" + escape_dn_value(cn) + "," + where;
    return 0;
}

// Shared body of the group and NIS map entry points, which differ only in the default container
// they pass.
int handed_object_dn(keb_ctx_t *ctx, const char *cn, const char *container,
                     const char *default_prefix, char **dn) {
    if (!dn) return EINVAL;
    if (!cn || !*cn) return EINVAL;
    return guard([&] {
        std::string made;
        if (int rc = object_dn(ctx, cn, container, default_prefix, made)) return rc;
        return hand_out(made, dn);
    });
}

}  // namespace

int group_to_dn(keb_ctx_t *ctx, const char *cn, const char *container, std::string &dn) {
    return object_dn(ctx, cn, container, "CN=Users,", dn);
}

int hostname_to_dn(keb_ctx_t *ctx, const char *host, const char *container, std::string &dn) {
    const char *realm = ctx_realm(ctx);
    std::string name;
    if (!host) {
        if (int rc = host_name(realm, name)) return rc;
        // host now points into name, which is declared outside this block so that it lives until
        // the DN is made.
        host = name.c_str();
    }
    // Goes by way of the host principal, so that the CN and the default container follow the same
    // rules as in pname_to_dn.
    std::string principal;
    if (pname_from_hostname(host, realm, principal) ||
        pname_to_dn(principal.c_str(), container, dn))
        return ENOMEM;
    return 0;
}

}  // namespace keb

extern "C" KEB_EXPORT int libkeb_group_to_dn(keb_ctx_t *ctx, const char *cn, const char *container,
                                             char **dn) {
    return keb::handed_object_dn(ctx, cn, container, "CN=Users,", dn);
}

extern "C" KEB_EXPORT int libkeb_nismap_to_dn(keb_ctx_t *ctx, const char *cn, const char *container,
                                              char **dn) {
    return keb::handed_object_dn(ctx, cn, container, "CN=Computers,", dn);
}

extern "C" KEB_EXPORT int libkeb_hostname_to_dn(keb_ctx_t *ctx, const char *host,
                                                const char *container, char **dn) {
    if (!keb::ctx_valid(ctx) || !dn) return EINVAL;
    return keb::guard([&] {
        std::string made;
        if (int rc = keb::hostname_to_dn(ctx, host, container, made)) return rc;
        return hand_out(made, dn);
    });
}

namespace keb {

int pname_from_username(keb_ctx_t *ctx, const char *name, std::string &principal) {
    krb5_context kc = ctx ? ctx->krb.get() : nullptr;
    // Declared before parsed, so it is destroyed after it: the principal is freed while its
    // context still exists.
    keb::KebKrbContext temporary;
    if (!kc) {
        krb5_context made = nullptr;
        if (keb::new_krb5_context(&made)) return EINVAL;
        temporary.reset(made);
        kc = made;
    }
    keb::KrbPrincipal parsed(kc);
    if (krb5_error_code kr = krb5_parse_name(kc, name, parsed.out()))
        return ctx ? keb::record_krb5(ctx, kr) : EINVAL;
    char *text = nullptr;
    if (krb5_error_code kr = krb5_unparse_name(kc, parsed.get(), &text))
        return ctx ? keb::record_krb5(ctx, kr) : EINVAL;
    // Takes ownership before the conversion, so the text is freed even if ascii_lower throws.
    keb::UniqueMalloc<char> owned(text);
    principal = keb::ascii_lower(text);
    return 0;
}

}  // namespace keb

extern "C" KEB_EXPORT int libkeb_pname_from_username(keb_ctx_t *ctx, const char *name,
                                                     char **principal) {
    if (!name || !principal) return EINVAL;
    if (ctx && !keb::ctx_valid(ctx)) return EINVAL;
    // One body for both cases; with a context it runs under the guard that takes ctx, otherwise
    // under the plain one.
    auto body = [&] {
        std::string full;
        if (int rc = keb::pname_from_username(ctx, name, full)) return rc;
        return hand_out(full, principal);
    };
    return ctx ? keb::guard(ctx, body) : keb::guard(body);
}

// The value ends at its first NUL, so the "\00" replacement cannot occur through this entry point.
extern "C" KEB_EXPORT int libkeb_escape_filter_value(const char *value, char **escaped) {
    if (!value || !escaped) return EINVAL;
    return keb::guard([&] { return hand_out(keb::escape_filter_value(value), escaped); });
}

// Takes a single value such as "a,b", which becomes "a\,b", and not a whole DN.
extern "C" KEB_EXPORT int libkeb_escape_dn_value(const char *value, char **escaped) {
    if (!value || !escaped) return EINVAL;
    return keb::guard([&] { return hand_out(keb::escape_dn_value(value), escaped); });
}
