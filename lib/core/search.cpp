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
#include "error.h"
#include "keb_internal/boundary.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"
#include "names.h"
#include "servers.h"

namespace {

// A lost connection is bound again twice.
constexpr int kMaxConnections = 3;

// The only attribute keb_attrs_set asks for: its search serves to learn the name the ModifyRequest
// is addressed to. The closing null is what set_attr_names stops at.
const char *const kDistinguishedName[] = {"distinguishedName", nullptr};

// Copies the names, so the caller's array need not outlive the call. A null list leaves attr_names
// empty, for which send_page passes null and the server returns all attributes.
void set_attr_names(keb_attrs_t *s, const char *const *names) {
    s->attr_names.reset();
    s->attr_ptrs.clear();
    if (!names) return;
    s->attr_names.emplace();
    for (const char *const *n = names; *n; ++n) s->attr_names->emplace_back(*n);
    // Pointers are taken in a second pass, once the vector has stopped growing: growth moves the
    // strings, and a short string keeps its characters inside itself, so earlier pointers would
    // dangle.
    for (auto &n : *s->attr_names) s->attr_ptrs.push_back(n.data());
    s->attr_ptrs.push_back(nullptr);
}

// Nulling the pointer matters as much as the release: send_page reads a null cookie as a request
// for the first page, and the destructor frees whatever is still here.
void drop_cookie(keb_attrs_t *s) {
    ber_bvfree(s->cookie);
    s->cookie = nullptr;
}

void drop_entry(keb_attrs_t *s) {
    if (s->entry) ldap_msgfree(s->entry);
    s->entry = nullptr;
}

// The SearchRequest of the session's next page.
int send_page(keb_attrs_t *s, LDAP *ld, struct timeval *wait, int *msgid) {
    keb::LdapControlPtr page;
    // The control is sent as not critical, so a server without paging may ignore it and answer
    // everything as one page.
    if (int rc = ldap_create_page_control(ld, keb::kPageSize, s->cookie, 0, page.out())) return rc;
    LDAPControl *ctrls[] = {page.get(), nullptr};
    // The count belongs to one request, so it restarts with every page sent, including one sent
    // again on a new connection.
    s->page_entries = 0;
    return ldap_search_ext(ld, s->base.c_str(), s->scope, s->filter.c_str(),
                           s->attr_names ? s->attr_ptrs.data() : nullptr, 0, ctrls, nullptr, wait,
                           0, msgid);
}

// Made on first use and kept until the session is destroyed. Reading values needs a handle but no
// connection, so an entry stays readable after the connection that delivered it has closed. Null
// when the handle cannot be made.
LDAP *values_handle(keb_attrs_t *s) {
    if (!s->values_ld) s->values_ld = ldap_init(nullptr, LDAP_PORT);
    return s->values_ld;
}

// The first value of attr in the session's current entry, or none.
std::optional<std::string> first_value(keb_attrs_t *s, const char *attr) {
    LDAP *h = values_handle(s);
    if (!h || !s->entry) return std::nullopt;
    keb::LdapValuesPtr vals(ldap_get_values(h, s->entry, attr));
    if (!vals || !vals.get()[0]) return std::nullopt;
    return std::string(vals.get()[0]);
}

// Sets up the search for principal's object on the session: realm, base,
// filter, subtree scope. 0 or EINVAL (recorded as the conversions record).
int prepare_principal_search(keb_ctx_t *ctx, keb_attrs_t *s, const char *principal) {
    std::string full;
    // A name with '@' is used as given; a bare one is first completed by the conversion.
    if (std::strchr(principal, '@')) {
        full = principal;
    } else if (keb::pname_from_username(ctx, principal, full) != 0) {
        return EINVAL;
    }
    size_t at = full.find('@');
    if (at == std::string::npos) return EINVAL;
    std::string principal_realm = full.substr(at + 1);
    // A global catalog of the context's forest answers for every realm.
    s->realm = ctx->ldap_port == 3268 ? std::string(keb::ctx_realm(ctx)) : principal_realm;
    // The base follows the principal's own realm even when s->realm was set to the context's: one
    // selects the server, the other the subtree to look in.
    if (keb::realm_to_search_base(principal_realm, s->base) != 0) return EINVAL;
    s->filter = keb::principal_filter(full);
    s->scope = KEB_SCOPE_SUBTREE;
    return 0;
}

}  // namespace

// Releases what the session owns but does not abandon a search still outstanding; keb_attrs_free
// calls end_search for that beforehand.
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
    // Unescaped, characters such as '*' or ')' in the name would change the filter's meaning;
    // "a*b" goes in as "a\2ab".
    return std::string("(") + attr + "=" + escape_filter_value(principal) + ")";
}

void end_search(keb_attrs_t *s) { s->request.abandon(); }

// Value strings are freed only for records flagged kOwnsValues; those of other records belong to
// someone else. Records come from new, their arrays and strings from malloc, and each must go back
// the same way.
void clear_mods(keb_attrs_t *s) {
    for (LDAPMod *m : s->mods) {
        if (!m) continue;
        if (m->mod_op & kOwnsValues)
            for (char **v = m->mod_values; v && *v; ++v) std::free(*v);
        std::free(m->mod_values);  // the array is always the session's copy
        delete m;
    }
    // One null remains as the terminator, so mods.data() is still a valid, empty list for
    // ldap_modify_ext.
    s->mods.assign(1, nullptr);
}

// Each call that returns 0 leaves one new entry in s->entry. Page ends and references are handled
// inside the loop and never reach the caller. ENOENT means there are no more entries, which is
// also the answer when nothing matched at all.
int attrs_find_continue(keb_ctx_t *ctx, keb_attrs_t *s) {
    // A session that was never started, has ended or has failed gives ENOENT here without sending
    // anything.
    if (s->search_state != kSearchRunning) return record_internal(ctx, ENOENT);
    RequestStep &request = s->request;
    const RequestKind pages{
        s->realm.c_str(),
        [s](LDAP *ld, struct timeval *wait, int *msgid) { return send_page(s, ld, wait, msgid); },
        // A search bound again starts from its first page.
        [s] { drop_cookie(s); }, s->wait};
    // One call never runs past the session's time-out, however many empty
    // pages or references a server sends before the next entry.
    RequestBudget budget(s->timeout, kMaxConnections);
    for (;;) {
        int tag = 0;
        LdapMessagePtr m;
        // A code that comes while the request still runs, such as EWOULDBLOCK, leaves the search
        // state alone, so the same call can be repeated. Otherwise the search is over.
        if (int rc = request.next(ctx, pages, budget, &tag, m)) {
            if (!request.running()) s->search_state = kSearchDone;
            return rc;
        }
        // References to other servers are not followed.
        if (tag == LDAP_RES_SEARCH_REFERENCE) continue;
        if (tag == LDAP_RES_SEARCH_ENTRY) {
            // A page holds at most the entries asked for: a server that
            // sends more may never stop, and the search ends here.
            if (++s->page_entries > kPageSize) {
                request.drop(ctx);
                s->search_state = kSearchDone;
                return record_internal(ctx, EIO);
            }
            // The previous entry goes only once its successor has arrived, so it can still be read
            // after EWOULDBLOCK and after the search has ended.
            drop_entry(s);
            s->entry = m.release();
            // The user name takes precedence over the service name. An entry with neither leaves
            // principal empty instead of keeping the previous entry's.
            if (s->get_mode) {
                s->principal = first_value(s, "userPrincipalName");
                if (!s->principal) s->principal = first_value(s, "servicePrincipalName");
            }
            return 0;
        }
        request.answered();
        // Finished is the default from here on: every exit below leaves it so, and only a cookie
        // for another page sets the state back to running.
        s->search_state = kSearchDone;
        if (tag != LDAP_RES_SEARCH_RESULT) return record_ldap_connection(ctx, request.ld);
        int code = 0;
        char *text = nullptr;
        LdapControlsPtr ctrls;
        // The last argument makes the call free the message, which is why ownership is released to
        // it. The error text is a separate allocation, owned just below.
        int prc = ldap_parse_result(request.ld, m.release(), &code, nullptr, &text, nullptr,
                                    ctrls.out(), 1);
        UniqueMalloc<char> owned_text(text);
        // A result of -1 is no LDAP result code, so it is recorded as a decoding error.
        if (prc != LDAP_SUCCESS)
            return record_ldap_code(ctx, prc == -1 ? LDAP_DECODING_ERROR : prc);
        // A referral counts as "not found here" and is returned without being recorded.
        if (code == LDAP_REFERRAL) return ENOENT;
        if (code != LDAP_SUCCESS) return record_ldap_result(ctx, code, text);
        int count = 0;
        BervalPtr cookie;
        // A server that sent no controls back did not page, so its answer is complete.
        int crc = ctrls ? ldap_parse_page_control(request.ld, ctrls.get(), &count, cookie.out())
                        : LDAP_CONTROL_NOT_FOUND;
        drop_cookie(s);
        // An empty cookie marks the last page. With 2500 matches and pages of 1000, the pages hold
        // 1000, 1000 and 500 entries; the first two end with a cookie, the third without, and
        // ENOENT follows.
        if (crc != LDAP_SUCCESS || !cookie || cookie->bv_len == 0)
            return record_internal(ctx, ENOENT);
        s->cookie = cookie.release();
        s->search_state = kSearchRunning;
        // The loop goes on with the next page under the same budget, so a page boundary gives the
        // call no extra time.
        request.send_again();
    }
}

}  // namespace keb

using keb::attrs_valid;
using keb::ctx_valid;

// ------------------------------------------------------------ sessions

extern "C" KEB_EXPORT int libkeb_attrs_alloc(keb_attrs_t **attrs) {
    if (!attrs) return EINVAL;
    *attrs = nullptr;
    // Not new (nothrow): the session's members allocate as they are made.
    return keb::guard([&] {
        *attrs = new keb_attrs;
        return 0;
    });
}

extern "C" KEB_EXPORT int keb_attrs_alloc(keb_attrs_t **attrs) { return libkeb_attrs_alloc(attrs); }

extern "C" KEB_EXPORT int keb_attrs_free(keb_attrs_t *attrs) {
    if (!attrs_valid(attrs)) return EINVAL;
    // Has to come before the delete, since the destructor leaves an outstanding search alone.
    keb::end_search(attrs);
    delete attrs;
    return 0;
}

// The text belongs to the session and lasts until the next entry is read, keb_attrs_set is called
// or the session is freed. It is null for sessions from keb_attrs_find, which do not run in get
// mode.
extern "C" KEB_EXPORT const char *libkeb_attrs_principal(const keb_attrs_t *attrs) {
    if (!attrs_valid(attrs) || !attrs->principal) return nullptr;
    return attrs->principal->c_str();
}

// Null restores the default time-out, whereas {0, 0} is a setting of its own that
// directory_timeout turns into the shortest wait. Sessions copy the value when they start, so a
// change does not affect searches already under way.
extern "C" KEB_EXPORT int keb_attrs_blocking_timeout(keb_ctx_t *ctx,
                                                     const struct timeval *timeout) {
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
    // Example: {2, 2500000} gives a carry of 2 and becomes {4, 500000}. The sum is capped at the
    // largest time_t, since signed overflow would be undefined; the test above guarantees that the
    // carry is not negative.
    const time_t carry = t.tv_usec / 1000000;
    t.tv_sec = t.tv_sec > std::numeric_limits<time_t>::max() - carry
                   ? std::numeric_limits<time_t>::max()
                   : t.tv_sec + carry;
    t.tv_usec %= 1000000;
    ctx->timeout = t;
    // The pointer refers into the context itself, so it is only right as long as the context stays
    // where it is.
    ctx->timeout_ptr = &ctx->timeout;
    return 0;
}

namespace {

// Runs a new session's first step. The session is handed out in *attrs when
// it gave an entry or would block; otherwise it is freed.
int start_search(keb_ctx_t *ctx, keb::KebAttrsPtr &s, keb_attrs_t **attrs) {
    // Must be set before the first step, which refuses any session that is not running.
    s->search_state = kSearchRunning;
    s->request.begin();
    int rc = keb::attrs_find_continue(ctx, s.get());
    if (rc == 0 || rc == EWOULDBLOCK) *attrs = s.release();
    return rc;
}

}  // namespace

namespace keb {

// Realm and base come from the context's search settings when present; otherwise the context's own
// realm supplies them. Unlike attrs_get, this honours the caller's base and scope.
int attrs_find(keb_ctx_t *ctx, const char *const *attr_names, const char *filter, bool wait,
               keb_attrs_t **attrs) {
    KebAttrsPtr s(new keb_attrs);
    s->wait = wait;
    s->timeout = directory_timeout(ctx);
    s->filter = filter;
    s->realm = ctx->search_realm ? *ctx->search_realm : std::string(ctx_realm(ctx));
    if (ctx->search_base) {
        s->base = *ctx->search_base;
    } else {
        if (realm_to_search_base(s->realm, s->base) != 0) return record_internal(ctx, EINVAL);
    }
    // A scope outside the known range falls back to the whole subtree.
    s->scope = ctx->scope >= KEB_SCOPE_BASE && ctx->scope <= KEB_SCOPE_SUBTREE ? ctx->scope
                                                                               : KEB_SCOPE_SUBTREE;
    set_attr_names(s.get(), attr_names);
    int rc = start_search(ctx, s, attrs);
    // Some codes leave the search machine unrecorded, such as ENOENT for a referral, so failures
    // are recorded here.
    return rc == 0 || rc == EWOULDBLOCK ? rc : record_internal(ctx, rc);
}

// Ignores the context's search base and scope: both are derived from the principal. get_mode makes
// each entry fill in the session's principal name.
int attrs_get(keb_ctx_t *ctx, const char *principal, const char *const *attr_names, bool wait,
              keb_attrs_t **attrs) {
    KebAttrsPtr s(new keb_attrs);
    s->wait = wait;
    s->timeout = directory_timeout(ctx);
    s->get_mode = 1;
    if (int rc = prepare_principal_search(ctx, s.get(), principal)) return rc;
    set_attr_names(s.get(), attr_names);
    return start_search(ctx, s, attrs);
}

}  // namespace keb

extern "C" KEB_EXPORT int keb_attrs_find(keb_ctx_t *ctx, const char **attr_names,
                                         const char *filter, keb_attrs_t **attrs) {
    // Cleared before the other checks, so a refused call leaves null and not an old pointer that
    // the caller might free again.
    if (attrs) *attrs = nullptr;
    if (!ctx_valid(ctx) || !filter || !attrs) return EINVAL;
    return keb::guard(ctx, [&] { return keb::attrs_find(ctx, attr_names, filter, false, attrs); });
}

// Call it after each entry until ENOENT, and again after EWOULDBLOCK once the connection is ready.
extern "C" KEB_EXPORT int keb_attrs_find_continue(keb_ctx_t *ctx, keb_attrs_t *attrs) {
    if (!ctx_valid(ctx) || !attrs_valid(attrs)) return EINVAL;
    return keb::guard(ctx, [&] { return keb::attrs_find_continue(ctx, attrs); });
}

extern "C" KEB_EXPORT int keb_attrs_get(keb_ctx_t *ctx, const char *principal,
                                        const char **attr_names, keb_attrs_t **attrs) {
    if (attrs) *attrs = nullptr;
    if (!ctx_valid(ctx) || !principal || !attrs) return EINVAL;
    return keb::guard(ctx,
                      [&] { return keb::attrs_get(ctx, principal, attr_names, false, attrs); });
}

extern "C" KEB_EXPORT int keb_attrs_get_continue(keb_ctx_t *ctx, keb_attrs_t *attrs) {
    // Get mode is stored in the session, so continuing needs no code of its own.
    return keb_attrs_find_continue(ctx, attrs);
}

// ------------------------------------------------------------ writing changes

namespace {

// A write in two resumable steps, finding the object and then modifying it. modify_state records
// the step reached, so a call after EWOULDBLOCK resumes there without repeating a finished search.
int modify_continue(keb_ctx_t *ctx, keb_attrs_t *s) {
    if (s->modify_state == kModifyFind) {
        if (int rc = keb::attrs_find_continue(ctx, s)) return rc;
        // A copy, because the name is still needed for the write in later calls.
        std::optional<std::string> dn = first_value(s, "distinguishedName");
        // The object is found; the rest of its search is not wanted.
        keb::end_search(s);
        if (!dn) return keb::record_internal(ctx, ENOENT);
        s->dn = *dn;
        s->modify_state = kModifyWrite;
        // Search and modify share one RequestStep, so the search has to be ended before the step
        // is started afresh for the write.
        s->request.begin();
    }
    // Reached when no write is in progress: keb_attrs_set was never called, or its write has
    // already finished.
    if (s->modify_state != kModifyWrite) return keb::record_internal(ctx, EINVAL);
    // The mods list goes out as it stands, relying on its closing null. It is not emptied
    // afterwards, so another keb_attrs_set sends the same changes again unless they are cleared in
    // between.
    const keb::RequestKind modify{nullptr, [s](LDAP *ld, struct timeval *, int *msgid) {
                                      return ldap_modify_ext(ld, s->dn.c_str(), s->mods.data(),
                                                             nullptr, nullptr, msgid);
                                  }};
    // The write gets a budget of its own, so a call that completes the search and goes on to write
    // may take up to both.
    keb::RequestBudget budget(s->timeout, kMaxConnections);
    int tag = 0;
    keb::LdapMessagePtr res;
    if (int rc = s->request.next(ctx, modify, budget, &tag, res)) {
        // While the request still runs the state stays at the write step, ready to be continued;
        // after a final failure the whole write must be started again with keb_attrs_set.
        if (!s->request.running()) s->modify_state = kModifyNew;
        return rc;
    }
    s->request.answered();
    s->modify_state = kModifyNew;
    if (tag != LDAP_RES_MODIFY) return keb::record_ldap_connection(ctx, s->request.ld);
    return keb::record_response(ctx, s->request.ld, res);
}

}  // namespace

extern "C" KEB_EXPORT int keb_attrs_set(keb_ctx_t *ctx, const char *principal, keb_attrs_t *attrs) {
    if (!ctx_valid(ctx) || !attrs_valid(attrs) || !principal) return EINVAL;
    return keb::guard(ctx, [&] {
        // The session may have been used for another search. That request is ended first, and then
        // its leftovers go: with an old cookie, send_page would ask for a later page of the former
        // search. The queued changes are kept, as they are what is to be written.
        keb::end_search(attrs);
        drop_entry(attrs);
        drop_cookie(attrs);
        attrs->get_mode = 0;
        attrs->principal.reset();
        attrs->timeout = keb::directory_timeout(ctx);
        if (int rc = prepare_principal_search(ctx, attrs, principal)) return rc;
        set_attr_names(attrs, kDistinguishedName);
        // The same start as in start_search, which is not used because it would free the session
        // on failure; this one stays the caller's whatever the outcome.
        attrs->search_state = kSearchRunning;
        attrs->request.begin();
        attrs->modify_state = kModifyFind;
        return modify_continue(ctx, attrs);
    });
}

extern "C" KEB_EXPORT int keb_attrs_set_continue(keb_ctx_t *ctx, keb_attrs_t *attrs) {
    if (!ctx_valid(ctx) || !attrs_valid(attrs)) return EINVAL;
    return keb::guard(ctx, [&] { return modify_continue(ctx, attrs); });
}

// Gives "host:port", for example "dc1.example.com:389", as a string the caller releases with free.
// ENOENT covers both a session without a usable connection and a connection that no server in the
// list holds.
extern "C" KEB_EXPORT int libkeb_attrs_server(keb_ctx_t *ctx, const keb_attrs_t *attrs,
                                              char **server) {
    if (server) *server = nullptr;
    if (!ctx_valid(ctx) || !attrs_valid(attrs) || !server) return EINVAL;
    const LDAP *ld = attrs->request.ld;
    if (!attrs->request.usable()) return ENOENT;
    for (const auto &entry : ctx->servers) {
        // The handle is only compared, never followed. An entry can hold a bound and an anonymous
        // connection, so both are checked.
        if (entry.bound != ld && entry.anonymous != ld) continue;
        std::string text = entry.host + ":" + std::to_string(entry.port);
        *server = strdup(text.c_str());
        return *server ? 0 : ENOMEM;
    }
    return ENOENT;
}
