// Directory search sessions: the paged search machine, sessions on one
// principal's object, and writing the changes queued on a session.
#include "search.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "context.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"
#include "names.h"
#include "servers.h"

namespace {

constexpr int kMaxAttempts = 3;  // a lost connection is bound again twice

const char *const kDistinguishedName[] = {"distinguishedName", nullptr};

bool lost_connection(int ldap_code) {
    return ldap_code == LDAP_CONNECT_ERROR || ldap_code == LDAP_SERVER_DOWN;
}

void set_attr_names(keb_attrs_t *s, const char *const *names) {
    s->attr_names.reset();
    s->attr_ptrs.clear();
    if (!names) return;
    s->attr_names.emplace();
    for (const char *const *n = names; *n; ++n) s->attr_names->emplace_back(*n);
    for (auto &n : *s->attr_names) s->attr_ptrs.push_back(n.data());
    s->attr_ptrs.push_back(nullptr);
}

void drop_cookie(keb_attrs_t *s) {
    ber_bvfree(s->cookie);
    s->cookie = nullptr;
}

void drop_entry(keb_attrs_t *s) {
    if (s->entry) ldap_msgfree(s->entry);
    s->entry = nullptr;
}

// Forgets the session's connection; when it is still alive (and so still the
// list's), the list closes it.
void drop_connection(keb_ctx_t *ctx, keb_attrs_t *s) {
    if (s->ld && keb::connection_alive(s->ld, s->ld_serial)) libkeb_ldap_unbind_ld(ctx, s->ld);
    s->ld = nullptr;
    s->ld_serial = 0;
    s->outstanding = false;
}

bool connection_usable(const keb_attrs_t *s) {
    return s->ld && keb::connection_alive(s->ld, s->ld_serial);
}

LDAP *values_handle(keb_attrs_t *s) {
    if (!s->values_ld) s->values_ld = ldap_init(nullptr, LDAP_PORT);
    return s->values_ld;
}

// The first value of attr in the session's current entry, or none.
std::optional<std::string> first_value(keb_attrs_t *s, const char *attr) {
    LDAP *h = values_handle(s);
    if (!h || !s->entry) return std::nullopt;
    char **vals = ldap_get_values(h, s->entry, attr);
    if (!vals) return std::nullopt;
    std::optional<std::string> v;
    if (vals[0]) v = vals[0];
    ldap_value_free(vals);
    return v;
}

// Sets up the search for principal's object on the session: realm, base,
// filter, subtree scope. 0 or EINVAL (recorded as the conversions record).
int prepare_principal_search(keb_ctx_t *ctx, keb_attrs_t *s, const char *principal) {
    std::string full;
    if (std::strchr(principal, '@')) {
        full = principal;
    } else {
        char *p = nullptr;
        if (libkeb_pname_from_username(ctx, principal, &p) != 0 || !p) return EINVAL;
        full = p;
        std::free(p);
    }
    size_t at = full.find('@');
    if (at == std::string::npos) return EINVAL;
    std::string principal_realm = full.substr(at + 1);
    // A global catalog of the context's forest answers for every realm.
    s->realm = ctx->ldap_port == 3268 ? std::string(keb::ctx_realm(ctx)) : principal_realm;
    char *base = nullptr;
    if (libkeb_realm_to_search_base(principal_realm.c_str(), &base) != 0) return EINVAL;
    s->base = base;
    std::free(base);
    s->filter = keb::principal_filter(full);
    s->scope = KEB_SCOPE_SUBTREE;
    return 0;
}

}  // namespace

keb_attrs::~keb_attrs() {
    ber_bvfree(cookie);
    if (entry) ldap_msgfree(entry);
    if (values_ld) ldap_unbind(values_ld);
    keb::clear_mods(this);
    magic = 0;
}

namespace keb {

std::string principal_filter(const std::string &principal) {
    const char *attr = libkeb_pname_type(principal.c_str()) == KEB_PNAME_USER
                           ? "userPrincipalName"
                           : "servicePrincipalName";
    return std::string("(") + attr + "=" + escape_filter_value(principal) + ")";
}

void end_search(keb_attrs_t *s) {
    if (s->outstanding && connection_usable(s)) ldap_abandon_ext(s->ld, s->msgid, nullptr, nullptr);
    s->outstanding = false;
}

void clear_mods(keb_attrs_t *s) {
    for (LDAPMod *m : s->mods) {
        if (!m) continue;
        if (m->mod_op & kOwnsValues)
            for (char **v = m->mod_values; v && *v; ++v) std::free(*v);
        std::free(m->mod_values);  // the array is always the session's copy
        delete m;
    }
    s->mods.assign(1, nullptr);
}

int attrs_find_continue(keb_ctx_t *ctx, keb_attrs_t *s) {
    int attempts = 0;
    int last_failure = LDAP_CONNECT_ERROR;
    // One call never runs past the session's time-out, however many empty
    // pages or references a server sends before the next entry.
    const Deadline until =
        Deadline::after_ms(int64_t(s->timeout.tv_sec) * 1000 + s->timeout.tv_usec / 1000);
    auto wait_left = [&] {
        struct timeval tv = s->timeout;
        int ms = until.poll_ms();
        if (int64_t(ms) < int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000) {
            tv.tv_sec = ms / 1000;
            tv.tv_usec = (ms % 1000) * 1000;
        }
        // A zero wait is a look at what has arrived; the LDAP client takes
        // that as the shortest wait it accepts.
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
        return tv;
    };
    bool first = true;
    for (;;) {
        if (!first && until.expired()) {
            drop_connection(ctx, s);
            s->search_state = kSearchDone;
            return record_internal(ctx, ETIMEDOUT);
        }
        first = false;
        bool reconnect = false;
        switch (s->search_state) {
        case kSearchConnect: {
            LDAP *ld = nullptr;
            if (int rc = libkeb_ldap_get_bound_ld(ctx, s->realm.c_str(), &ld)) return rc;
            s->ld = ld;
            s->ld_serial = connection_serial(ld);
            s->search_state = kSearchSend;
            break;
        }
        case kSearchSend: {
            if (!connection_usable(s)) {
                reconnect = true;
                break;
            }
            LDAPControl *page = nullptr;
            if (int rc = ldap_create_page_control(s->ld, kPageSize, s->cookie, 0, &page))
                return record_ldap_code(ctx, rc);
            LDAPControl *ctrls[] = {page, nullptr};
            struct timeval tv = wait_left();
            int rc = ldap_search_ext(s->ld, s->base.c_str(), s->scope, s->filter.c_str(),
                                     s->attr_names ? s->attr_ptrs.data() : nullptr, 0, ctrls,
                                     nullptr, &tv, 0, &s->msgid);
            ldap_control_free(page);
            if (rc == LDAP_TIMEOUT) {
                drop_connection(ctx, s);
                s->search_state = kSearchDone;
                return record_internal(ctx, ETIMEDOUT);
            }
            if (lost_connection(rc)) {
                last_failure = rc;
                reconnect = true;
                break;
            }
            // LDAP_BUSY: the request is queued; ldap_result pushes the rest.
            if (rc != LDAP_SUCCESS && rc != LDAP_BUSY) return record_ldap_code(ctx, rc);
            s->outstanding = true;
            s->page_entries = 0;
            s->search_state = kSearchRead;
            break;
        }
        case kSearchRead: {
            if (!connection_usable(s)) {
                reconnect = true;
                break;
            }
            struct timeval tv = wait_left();
            LDAPMessage *m = nullptr;
            int tag = ldap_result(s->ld, s->msgid, 0, &tv, &m);
            if (tag == LDAP_BUSY) return EWOULDBLOCK;
            if (tag == LDAP_RES_SEARCH_REFERENCE) {
                ldap_msgfree(m);
                break;
            }
            if (tag == LDAP_RES_SEARCH_ENTRY) {
                // A page holds at most the entries asked for: a server that
                // sends more may never stop, and the search ends here.
                if (++s->page_entries > kPageSize) {
                    ldap_msgfree(m);
                    drop_connection(ctx, s);
                    s->search_state = kSearchDone;
                    return record_internal(ctx, EIO);
                }
                drop_entry(s);
                s->entry = m;
                if (s->get_mode) {
                    s->principal = first_value(s, "userPrincipalName");
                    if (!s->principal) s->principal = first_value(s, "servicePrincipalName");
                }
                return 0;
            }
            if (tag == LDAP_RES_SEARCH_RESULT) {
                s->outstanding = false;
                int code = 0;
                char *text = nullptr;
                LDAPControl **ctrls = nullptr;
                int prc = ldap_parse_result(s->ld, m, &code, nullptr, &text, nullptr, &ctrls, 1);
                UniqueMalloc<char> owned_text(text);
                s->search_state = kSearchDone;
                if (prc != LDAP_SUCCESS) {
                    ldap_controls_free(ctrls);
                    return record_ldap_code(ctx, prc == -1 ? LDAP_DECODING_ERROR : prc);
                }
                if (code == LDAP_REFERRAL) {
                    ldap_controls_free(ctrls);
                    return ENOENT;
                }
                if (code != LDAP_SUCCESS) {
                    ldap_controls_free(ctrls);
                    return record_ldap_result(ctx, code, text);
                }
                int count = 0;
                struct berval *cookie = nullptr;
                int crc = ctrls ? ldap_parse_page_control(s->ld, ctrls, &count, &cookie)
                                : LDAP_CONTROL_NOT_FOUND;
                ldap_controls_free(ctrls);
                drop_cookie(s);
                if (crc == LDAP_SUCCESS && cookie && cookie->bv_len > 0) {
                    s->cookie = cookie;
                    s->search_state = kSearchSend;
                    break;
                }
                ber_bvfree(cookie);
                return record_internal(ctx, ENOENT);
            }
            if (m) ldap_msgfree(m);
            if (tag == 0) {
                // A server that stalls: the connection is dropped with the
                // search, so that nothing more of it is waited for.
                drop_connection(ctx, s);
                s->search_state = kSearchDone;
                return record_internal(ctx, ETIMEDOUT);
            }
            int err = ldap_get_lderrno(s->ld, nullptr, nullptr);
            if (lost_connection(err)) {
                last_failure = err;
                reconnect = true;
                break;
            }
            s->outstanding = false;
            s->search_state = kSearchDone;
            return record_ldap_connection(ctx, s->ld);
        }
        default:
            return record_internal(ctx, ENOENT);
        }
        if (reconnect) {
            drop_connection(ctx, s);
            if (ctx->flags & KEB_FLAG_REINIT_CREDS) libkeb_cred_reinitialize(ctx, nullptr, 1);
            drop_cookie(s);
            if (++attempts >= kMaxAttempts) {
                s->search_state = kSearchDone;
                return record_ldap_code(ctx, last_failure);
            }
            s->search_state = kSearchConnect;
        }
    }
}

}  // namespace keb

using keb::attrs_valid;
using keb::ctx_valid;

// ------------------------------------------------------------ sessions

extern "C" KEB_EXPORT int libkeb_attrs_alloc(keb_attrs_t **attrs) {
    if (!attrs) return EINVAL;
    *attrs = new (std::nothrow) keb_attrs;
    return *attrs ? 0 : ENOMEM;
}

extern "C" KEB_EXPORT int keb_attrs_alloc(keb_attrs_t **attrs) { return libkeb_attrs_alloc(attrs); }

extern "C" KEB_EXPORT int keb_attrs_free(keb_attrs_t *attrs) {
    if (!attrs_valid(attrs)) return EINVAL;
    keb::end_search(attrs);
    delete attrs;
    return 0;
}

extern "C" KEB_EXPORT const char *libkeb_attrs_principal(const keb_attrs_t *attrs) {
    if (!attrs_valid(attrs) || !attrs->principal) return nullptr;
    return attrs->principal->c_str();
}

extern "C" KEB_EXPORT int keb_attrs_blocking_timeout(keb_ctx_t *ctx, const struct timeval *timeout) {
    if (!ctx_valid(ctx)) return EINVAL;
    if (!timeout) {
        ctx->timeout = {0, 0};
        ctx->timeout_ptr = nullptr;
        return 0;
    }
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return EINVAL;
    // Microseconds of a second or more are carried into the seconds, so that
    // every later reader sees a normal time value.
    struct timeval t = *timeout;
    const time_t carry = t.tv_usec / 1000000;
    t.tv_sec = t.tv_sec > std::numeric_limits<time_t>::max() - carry ? std::numeric_limits<time_t>::max()
                                                                      : t.tv_sec + carry;
    t.tv_usec %= 1000000;
    ctx->timeout = t;
    ctx->timeout_ptr = &ctx->timeout;
    return 0;
}

extern "C" KEB_EXPORT int keb_attrs_find(keb_ctx_t *ctx, const char **attr_names,
                                         const char *filter, keb_attrs_t **attrs) {
    if (attrs) *attrs = nullptr;
    if (!ctx_valid(ctx) || !filter || !attrs) return EINVAL;
    keb_attrs_t *s = nullptr;
    int rc = 0;
    try {
        if (libkeb_attrs_alloc(&s)) return keb::record_internal(ctx, ENOMEM);
        s->timeout = keb::directory_timeout(ctx);
        s->filter = filter;
        s->realm = ctx->search_realm ? *ctx->search_realm : std::string(keb::ctx_realm(ctx));
        if (ctx->search_base) {
            s->base = *ctx->search_base;
        } else {
            char *base = nullptr;
            if (libkeb_realm_to_search_base(s->realm.c_str(), &base) != 0) {
                delete s;
                return keb::record_internal(ctx, EINVAL);
            }
            s->base = base;
            std::free(base);
        }
        s->scope = ctx->scope >= KEB_SCOPE_BASE && ctx->scope <= KEB_SCOPE_SUBTREE
                       ? ctx->scope
                       : KEB_SCOPE_SUBTREE;
        set_attr_names(s, attr_names);
        s->search_state = kSearchConnect;
        *attrs = s;
        rc = keb::attrs_find_continue(ctx, s);
    } catch (const std::bad_alloc &) {
        rc = ENOMEM;
    }
    if (rc != 0 && rc != EWOULDBLOCK) {
        if (s) keb_attrs_free(s);
        *attrs = nullptr;
        return keb::record_internal(ctx, rc);
    }
    return rc;
}

extern "C" KEB_EXPORT int keb_attrs_find_continue(keb_ctx_t *ctx, keb_attrs_t *attrs) {
    if (!ctx_valid(ctx) || !attrs_valid(attrs)) return EINVAL;
    try {
        return keb::attrs_find_continue(ctx, attrs);
    } catch (const std::bad_alloc &) {
        return keb::record_internal(ctx, ENOMEM);
    }
}

extern "C" KEB_EXPORT int keb_attrs_get(keb_ctx_t *ctx, const char *principal,
                                        const char **attr_names, keb_attrs_t **attrs) {
    if (attrs) *attrs = nullptr;
    if (!ctx_valid(ctx) || !principal || !attrs) return EINVAL;
    keb_attrs_t *s = nullptr;
    int rc = 0;
    try {
        if (libkeb_attrs_alloc(&s)) return keb::record_internal(ctx, ENOMEM);
        s->timeout = keb::directory_timeout(ctx);
        s->get_mode = 1;
        rc = prepare_principal_search(ctx, s, principal);
        if (rc == 0) {
            set_attr_names(s, attr_names);
            s->search_state = kSearchConnect;
            *attrs = s;
            rc = keb::attrs_find_continue(ctx, s);
        }
    } catch (const std::bad_alloc &) {
        rc = keb::record_internal(ctx, ENOMEM);
    }
    if (rc != 0 && rc != EWOULDBLOCK) {
        if (s) keb_attrs_free(s);
        *attrs = nullptr;
    }
    return rc;
}

extern "C" KEB_EXPORT int keb_attrs_get_continue(keb_ctx_t *ctx, keb_attrs_t *attrs) {
    return keb_attrs_find_continue(ctx, attrs);
}

// ------------------------------------------------------------ writing changes

namespace {

int modify_continue(keb_ctx_t *ctx, keb_attrs_t *s) {
    int attempts = 0;
    int last_failure = LDAP_CONNECT_ERROR;
    for (;;) {
        bool reconnect = false;
        switch (s->modify_state) {
        case kModifyFind: {
            if (int rc = keb::attrs_find_continue(ctx, s)) return rc;
            s->modify_state = kModifyReadDn;
            break;
        }
        case kModifyReadDn: {
            std::optional<std::string> dn = first_value(s, "distinguishedName");
            // The object is found; the rest of its search is not wanted.
            keb::end_search(s);
            if (!dn) return keb::record_internal(ctx, ENOENT);
            s->dn = *dn;
            s->modify_state = kModifyConnect;
            break;
        }
        case kModifyConnect: {
            LDAP *ld = nullptr;
            if (int rc = libkeb_ldap_get_bound_ld(ctx, nullptr, &ld)) return rc;
            s->ld = ld;
            s->ld_serial = keb::connection_serial(ld);
            s->modify_state = kModifySend;
            break;
        }
        case kModifySend: {
            if (!connection_usable(s)) {
                reconnect = true;
                break;
            }
            int rc = ldap_modify_ext(s->ld, s->dn.c_str(), s->mods.data(), nullptr, nullptr,
                                     &s->msgid);
            if (lost_connection(rc)) {
                last_failure = rc;
                reconnect = true;
                break;
            }
            if (rc != LDAP_SUCCESS && rc != LDAP_BUSY) return keb::record_ldap_connection(ctx, s->ld);
            s->outstanding = true;
            s->modify_state = kModifyRead;
            break;
        }
        case kModifyRead: {
            if (!connection_usable(s)) {
                reconnect = true;
                break;
            }
            struct timeval tv = s->timeout;
            LDAPMessage *m = nullptr;
            int tag = ldap_result(s->ld, s->msgid, 0, &tv, &m);
            if (tag == LDAP_BUSY) return EWOULDBLOCK;
            if (tag == LDAP_RES_MODIFY) {
                s->outstanding = false;
                s->modify_state = kModifyNew;
                int code = 0;
                char *text = nullptr;
                if (ldap_parse_result(s->ld, m, &code, nullptr, &text, nullptr, nullptr, 1) !=
                    LDAP_SUCCESS) {
                    if (lost_connection(ldap_get_lderrno(s->ld, nullptr, nullptr))) {
                        reconnect = true;
                        break;
                    }
                    return keb::record_ldap_connection(ctx, s->ld);
                }
                keb::UniqueMalloc<char> owned(text);
                return code ? keb::record_ldap_result(ctx, code, text) : 0;
            }
            if (m) ldap_msgfree(m);
            if (tag == 0) {
                drop_connection(ctx, s);
                s->modify_state = kModifyNew;
                return keb::record_internal(ctx, ETIMEDOUT);
            }
            int err = ldap_get_lderrno(s->ld, nullptr, nullptr);
            if (lost_connection(err)) {
                last_failure = err;
                reconnect = true;
                break;
            }
            s->outstanding = false;
            s->modify_state = kModifyNew;
            return keb::record_ldap_connection(ctx, s->ld);
        }
        default:
            return keb::record_internal(ctx, EINVAL);
        }
        if (reconnect) {
            drop_connection(ctx, s);
            if (ctx->flags & KEB_FLAG_REINIT_CREDS) libkeb_cred_reinitialize(ctx, nullptr, 1);
            if (++attempts >= kMaxAttempts) {
                s->modify_state = kModifyNew;
                return keb::record_ldap_code(ctx, last_failure);
            }
            s->modify_state = kModifyConnect;
        }
    }
}

}  // namespace

extern "C" KEB_EXPORT int keb_attrs_set(keb_ctx_t *ctx, const char *principal, keb_attrs_t *attrs) {
    if (!ctx_valid(ctx) || !attrs_valid(attrs) || !principal) return EINVAL;
    try {
        keb::end_search(attrs);
        drop_entry(attrs);
        drop_cookie(attrs);
        attrs->get_mode = 0;
        attrs->principal.reset();
        attrs->timeout = keb::directory_timeout(ctx);
        if (int rc = prepare_principal_search(ctx, attrs, principal)) return rc;
        set_attr_names(attrs, kDistinguishedName);
        attrs->search_state = kSearchConnect;
        attrs->modify_state = kModifyFind;
        return modify_continue(ctx, attrs);
    } catch (const std::bad_alloc &) {
        return keb::record_internal(ctx, ENOMEM);
    }
}

extern "C" KEB_EXPORT int keb_attrs_set_continue(keb_ctx_t *ctx, keb_attrs_t *attrs) {
    if (!ctx_valid(ctx) || !attrs_valid(attrs)) return EINVAL;
    try {
        return modify_continue(ctx, attrs);
    } catch (const std::bad_alloc &) {
        return keb::record_internal(ctx, ENOMEM);
    }
}

extern "C" KEB_EXPORT int libkeb_attrs_server(keb_ctx_t *ctx, const keb_attrs_t *attrs, char **server) {
    if (server) *server = nullptr;
    if (!ctx_valid(ctx) || !attrs_valid(attrs) || !server) return EINVAL;
    if (!attrs->ld || !keb::connection_alive(attrs->ld, attrs->ld_serial)) return ENOENT;
    for (const auto &entry : ctx->servers) {
        if (entry.bound != attrs->ld && entry.anonymous != attrs->ld) continue;
        std::string text = entry.host + ":" + std::to_string(entry.port);
        *server = strdup(text.c_str());
        return *server ? 0 : ENOMEM;
    }
    return ENOENT;
}
