// The library context: making it for an identity, its credentials cache and
// keytab, and destroying it.
#include "context.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "hostinfo.h"
#include "keb/kebcache.h"
#include "keb/kebkrb5.h"
#include "keb/kebutil.h"
#include "keb_internal/heimdal_owners.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/owners.h"
#include "keb_internal/realms_walk.h"
#include "krb5conf.h"
#include "names.h"
#include "tickets.h"

namespace {

// The name is appended directly, so the slash at the end is needed.
const char kKeytabDir[] = "/etc/opt/keb/";

// Numbers the memory caches of the process; a context without
// KEB_FLAG_KEEP_MCACHE_NAME advances it first, so the first context that
// keeps the name gets 0.
int g_mcache_counter = 0;

// The calling user's identity: the cached directory user of the real uid
// (kebcd is asked to refresh first), else the library's default principal.
krb5_error_code caller_principal(krb5_context kc, krb5_principal *out) {
    // Each step must succeed for the cached name to be used. A cache that does not open, an
    // unknown uid, a missing or empty upn and a upn that does not parse all lead to the default
    // principal.
    keb::KebcachePtr cache;
    if (kebcache_init(cache.out(), nullptr, KEBCACHE_DEFAULT_TIMEOUT) == 0) {
        keb::UserInfo ui;
        if (kebcache_user_get_by_uid(cache.get(), getuid(), 0, ui.get(), nullptr) == 0 && ui->upn &&
            *ui->upn && keb::parse_principal(kc, ui->upn, out) == 0)
            return 0;
    }
    return krb5_get_default_principal(kc, out);
}

// The account name of this host: computer_name_override followed by "$"
// (as written), else the upper-cased first label of the host name and "$".
int computer_account_name(krb5_context kc, std::string &name) {
    if (const char *o =
            krb5_config_get_string(kc, nullptr, "libdefaults", "computer_name_override", nullptr)) {
        name = std::string(o) + "$";
        return 0;
    }
    std::string host;
    // There is no realm to complete the name with yet: this runs while choose_identity is still
    // working out the context's principal.
    if (int rc = keb::host_name(nullptr, host)) return rc;
    name = keb::sam_name_of_host(host);
    return 0;
}

// The KRB5CCNAME values of the live contexts with a memory cache, and what
// the caller had before the first of them (see keb::ExportedCcname).
class ExportedCcnames {
public:
    // Registers a name and points the variable at it. The caller's own value is read only when no
    // context is registered, because after that the variable may hold one of our names.
    void add(const std::string &name) {
        std::lock_guard<std::mutex> lock(mu_);
        if (live_.empty()) {
            const char *env = std::getenv(kCcnameVariable);
            // An unset variable is kept apart from an empty one, so that remove can unset it again
            // instead of leaving it empty.
            caller_ = env ? std::optional<std::string>(env) : std::nullopt;
        }
        // Registered before the variable changes: if the list cannot grow, the exception leaves
        // the environment as it was.
        live_.push_back(name);
        setenv(kCcnameVariable, name.c_str(), 1);
    }
    // With contexts A and then B alive, removing A leaves the variable at B, and removing B then
    // restores the caller's value. If B goes first, the variable moves back to A.
    void remove(const std::string &name) {
        std::lock_guard<std::mutex> lock(mu_);
        // The same name can be listed twice, since KEB_FLAG_KEEP_MCACHE_NAME repeats it. The
        // search runs from the back and takes out one entry, the latest.
        auto it = std::find(live_.rbegin(), live_.rend(), name);
        if (it == live_.rend()) return;
        // The base of a reverse iterator is one past its element, hence the step first: for a
        // match at index 2, it.base() is index 3 and std::next(it).base() is index 2.
        live_.erase(std::next(it).base());
        const char *env = std::getenv(kCcnameVariable);
        // The caller may have set it to something else meanwhile: that stays.
        if (env && name == env) {
            // The name is already out of the list, so back() is the latest context still alive.
            if (!live_.empty())
                setenv(kCcnameVariable, live_.back().c_str(), 1);
            else if (caller_)
                setenv(kCcnameVariable, caller_->c_str(), 1);
            else
                unsetenv(kCcnameVariable);
        }
        // The next first context must read the caller's value afresh, as it may have changed by
        // then.
        if (live_.empty()) caller_.reset();
    }

private:
    static constexpr const char *kCcnameVariable = "KRB5CCNAME";
    std::mutex mu_;
    // In order of registration, the latest at the back.
    std::vector<std::string> live_;
    std::optional<std::string> caller_;
};

ExportedCcnames &exported_ccnames() {
    // A static local is initialised once, even when several threads make the first call together.
    static ExportedCcnames *e =
        new ExportedCcnames;  // never destroyed: contexts may outlive statics
    return *e;
}

// Takes, resolves and exports a memory cache for the context.
int use_memory_ccache(keb_ctx_t *ctx) {
    std::string name = keb::next_mcache_name(ctx);
    if (krb5_error_code kr = krb5_cc_resolve(ctx->krb, name.c_str(), ctx->ccache.out()))
        return keb::record_krb5(ctx, kr);
    // Set only after the cache is resolved, because libkeb_free takes this flag as leave to
    // destroy the cache. The name is exported last, so a failed resolve leaves KRB5CCNAME alone.
    ctx->memory_ccache = true;
    ctx->exported_ccname.set(name);
    return 0;
}

// Settles the principal, the identity kind, the text form and the realm offset. Null means the
// calling user, exactly "host/" means this computer, and other names are parsed and sorted by
// libkeb_pname_type.
int choose_identity(keb_ctx_t *ctx, const char *principal) {
    krb5_context kc = ctx->krb;
    if (!principal) {
        if (krb5_error_code kr = caller_principal(kc, ctx->principal.out()))
            return keb::record_krb5(ctx, kr);
        ctx->kind = KEB_IDENTITY_CALLER;
    } else if (std::strcmp(principal, "host/") == 0) {
        std::string account;
        if (int rc = computer_account_name(kc, account)) return keb::record_internal(ctx, rc);
        if (krb5_error_code kr = keb::parse_principal(kc, account.c_str(), ctx->principal.out()))
            return keb::record_krb5(ctx, kr);
        ctx->kind = KEB_IDENTITY_COMPUTER;
    } else {
        if (krb5_error_code kr = keb::parse_principal(kc, principal, ctx->principal.out()))
            return keb::record_krb5(ctx, kr);
        // The type is taken from the name as the caller wrote it, not from the parsed principal.
        switch (libkeb_pname_type(principal)) {
        case KEB_PNAME_HOST:
            ctx->kind = KEB_IDENTITY_COMPUTER;
            break;
        case KEB_PNAME_SERVICE:
            ctx->kind = KEB_IDENTITY_SERVICE;
            break;
        default:
            ctx->kind = KEB_IDENTITY_USER;
            break;
        }
    }
    char *text = nullptr;
    if (krb5_error_code kr = krb5_unparse_name(kc, ctx->principal, &text))
        return keb::record_krb5(ctx, kr);
    // Owned before the copy below, which can throw when memory runs out.
    keb::UniqueMalloc<char> owned(text);
    ctx->principal_text = text;
    // For web$@EXAMPLE.COM the '@' is at index 4, so realm_offset is 5 and ctx_realm points at
    // EXAMPLE.COM inside the same string. A name without '@' is refused, as there would be no
    // realm to point at.
    size_t at = ctx->principal_text.find('@');
    if (at == std::string::npos) return keb::record_internal(ctx, EINVAL);
    ctx->realm_offset = at + 1;
    return 0;
}

// The cached servers go into the Kerberos context before the identity is chosen; a failure to load
// them does not stop the call. The identity must come before the keytab and cache, because its
// kind decides which are used.
int alloc_full(keb_ctx_t *ctx, const char *principal) {
    libkeb_realm_load_krb5_context_from_cache(ctx, ctx->krb);
    if (int rc = choose_identity(ctx, principal)) return rc;

    // Computer and service identities get a keytab and a memory cache whatever the flags say, so
    // their tickets stay out of the user's default cache. Other identities use the default cache
    // unless KEB_FLAG_MEMORY_CCACHE is set.
    if (ctx->kind == KEB_IDENTITY_COMPUTER || ctx->kind == KEB_IDENTITY_SERVICE) {
        if (int rc = libkeb_load_keytab(ctx, principal, 1)) return rc;
        if (int rc = use_memory_ccache(ctx)) return rc;
    } else if (ctx->flags & KEB_FLAG_MEMORY_CCACHE) {
        if (int rc = use_memory_ccache(ctx)) return rc;
    } else if (krb5_error_code kr = krb5_cc_default(ctx->krb, ctx->ccache.out())) {
        return keb::record_krb5(ctx, kr);
    }
    // The result is dropped on purpose: a cache that holds nothing yet may not be readable, and
    // the context can still be used to get a ticket.
    clean_ticket_cache(ctx, nullptr);
    return 0;
}

}  // namespace

// ------------------------------------------------------------ inner operations

namespace keb {

std::string next_mcache_name(keb_ctx_t *ctx) {
    // The counter moves before it is used: two calls without the flag give 1 and 2, and a third
    // with the flag gives 2 again, so that context shares the name of the one before.
    if (!(ctx->flags & KEB_FLAG_KEEP_MCACHE_NAME)) ++g_mcache_counter;
    char buf[64];
    std::snprintf(buf, sizeof buf, KEB_MCACHE_NAME_FORMAT, g_mcache_counter);
    return buf;
}

std::string keytab_path_for_principal(std::string_view name) {
    std::string n(name);
    if (!n.empty() && n.back() == '/') n.pop_back();
    for (char &c : n)
        if (c == '/') c = '.';
    return kKeytabDir + n + ".keytab";
}

ExportedCcname::~ExportedCcname() {
    // An empty name means that this context exported nothing, so there is nothing to hand back.
    if (!name_.empty()) exported_ccnames().remove(name_);
}

void ExportedCcname::set(const std::string &name) {
    // A context holds at most one registration: an earlier name is handed back first, and the
    // member is cleared so that an exception below cannot lead to a second removal.
    if (!name_.empty()) exported_ccnames().remove(name_);
    name_.clear();
    // Copied before it is registered: a name registered but not kept would
    // never be handed back.
    std::string copy = name;
    exported_ccnames().add(copy);
    // Moving a string does not throw, so nothing can fail between the registration and keeping the
    // name.
    name_ = std::move(copy);
}

}  // namespace keb

int get_next_mcache_name(keb_ctx_t *ctx, char **name) {
    if (!name) return EINVAL;
    *name = nullptr;
    return keb::guard([&] { return keb::hand_out(keb::next_mcache_name(ctx), name); });
}

int clean_ticket_cache(keb_ctx_t *ctx, int *has_valid_tgt) {
    // Set before anything can fail, so an error return also reads as no valid ticket.
    if (has_valid_tgt) *has_valid_tgt = 0;
    krb5_context kc = ctx->krb;
    const char *realm = keb::ctx_realm(ctx);
    krb5_cc_cursor cursor;
    if (krb5_error_code kr = krb5_cc_start_seq_get(kc, ctx->ccache, &cursor))
        return keb::record_krb5(ctx, kr);

    krb5_timestamp now = 0;
    krb5_timeofday(kc, &now);
    bool found_tgt = false, tgt_valid = false;
    // Removing while the cursor walks the cache is not something every
    // cache type survives: collect the expired credentials, remove them
    // after the walk.
    std::vector<std::unique_ptr<keb::KrbCreds>> expired;
    {
        // The guard ends the walk when this block closes, which is before the removal loop below
        // starts.
        keb::ScopeExit end_walk([&] { krb5_cc_end_seq_get(kc, ctx->ccache, &cursor); });
        for (;;) {
            // A new object each turn, because an expired one is moved into the list and must
            // outlive the loop.
            auto cred = std::make_unique<keb::KrbCreds>(kc);
            // Any error ends the walk, not just the end of the cache; what was collected so far is
            // still removed.
            if (krb5_cc_next_cred(kc, ctx->ccache, &cursor, cred->get()) != 0) break;
            krb5_creds *c = cred->get();
            if (krb5_is_config_principal(kc, c->server)) continue;  // cache settings, no ticket
            // Only the first ticket-granting ticket for the realm is judged. A later one in the
            // cache does not change the answer.
            bool is_tgt = !found_tgt && is_realm_tgs(kc, c->server, realm);
            // The end time itself counts as expired: with now at 1000, a ticket ending at 1000
            // goes and one ending at 1001 stays.
            bool is_expired = c->times.endtime <= now;
            if (is_tgt) {
                // Another principal's ticket in the same cache is not ours.
                found_tgt = true;
                tgt_valid = !is_expired && ctx->principal &&
                            krb5_principal_compare(kc, c->client, ctx->principal);
            }
            // Expired tickets of other principals and services are collected too, not just the one
            // judged above.
            if (is_expired) expired.push_back(std::move(cred));
        }
    }
    // The match includes the exact times, so a newer ticket for the same service is kept. A
    // removal that fails is passed over.
    for (auto &e : expired)
        krb5_cc_remove_cred(kc, ctx->ccache, KRB5_TC_MATCH_TIMES_EXACT, e->get());
    if (has_valid_tgt) *has_valid_tgt = found_tgt && tgt_valid ? 1 : 0;
    return 0;
}

// ------------------------------------------------------------ life cycle

namespace {

// A context being made: on failure it goes as libkeb_free(ctx, 1) would
// take it, its memory cache destroyed.
struct DestroyMade {
    void operator()(keb_ctx_t *ctx) const { libkeb_free(ctx, 1); }
};
using MadeCtx = std::unique_ptr<keb_ctx_t, DestroyMade>;

}  // namespace

// Without full, the context has its Kerberos context and flags but no principal, cache or keytab,
// and ctx_realm gives an empty string. On failure the context and its error record are gone, so
// the return code is all the caller gets.
extern "C" KEB_EXPORT int libkeb_alloc(keb_ctx_t **ctx_out, const char *principal, unsigned flags,
                                       int full) {
    if (!ctx_out) return EINVAL;
    *ctx_out = nullptr;
    return keb::guard([&] {
        MadeCtx ctx(new keb_ctx);
        krb5_context kc = nullptr;
        if (krb5_error_code kr = keb::new_krb5_context(&kc))
            return krb5_err_code_to_keb_err_code(kr);
        // From here the context owns kc. The principal, keytab and cache owners are bound to it
        // now, so this must come before alloc_full fills them.
        ctx->adopt_krb(kc);
        ctx->flags = flags;
        ctx->scope = KEB_SCOPE_UNSET;
        if (full)
            if (int rc = alloc_full(ctx.get(), principal)) return rc;
        *ctx_out = ctx.release();
        return 0;
    });
}

extern "C" KEB_EXPORT int libkeb_free(keb_ctx_t *ctx, int destroy_ccache) {
    if (!ctx) return 0;
    // Only a memory cache of the library's own is ever destroyed: the
    // default cache is the user's, whatever the context put into it.
    if (destroy_ccache && ctx->memory_ccache && ctx->ccache)
        krb5_cc_destroy(ctx->krb, ctx->ccache.release());
    ctx->magic = 0;
    // The member destructors do the rest, among them handing KRB5CCNAME back. A cache destroyed
    // above was released from its owner first, so it is not freed twice.
    delete ctx;
    // The GSS-API mechanism must not go on using the context just freed.
    keb_gssapi_krb5_init_context(nullptr);
    return 0;
}

extern "C" KEB_EXPORT int keb_deinit(keb_ctx_t *ctx, int destroy_ccache) {
    // This check is what sets it apart from libkeb_free, which accepts null and does not look at
    // the magic word.
    if (!keb::ctx_valid(ctx)) return EINVAL;
    return libkeb_free(ctx, destroy_ccache);
}

namespace {

// Authenticates a made context and names its identity for GSS-API.
int authenticate(keb_ctx_t *ctx, const char *password) {
    int rc;
    // For people, a password asks for a new ticket at once, and without one the existing
    // credentials must do. Computers and services try their existing credentials first and ask for
    // a ticket only when that fails, with or without a password.
    if (ctx->kind == KEB_IDENTITY_CALLER || ctx->kind == KEB_IDENTITY_USER) {
        rc = password ? libkeb_get_ticket(ctx, password, nullptr, 0) : libkeb_cred_check(ctx);
    } else {
        rc = libkeb_cred_check(ctx);
        if (rc) rc = libkeb_get_ticket(ctx, password, nullptr, 0);
    }
    if (rc) return rc;
    // Done only once there are credentials, and before the name import.
    if (keb_gssapi_krb5_init_context(ctx->krb) != 0) return keb::record_gss(ctx, GSS_S_FAILURE);
    OM_uint32 minor = 0;
    gss_buffer_desc buf;
    // The buffer type has no const pointer, hence the cast; importing a name only reads it.
    buf.value = const_cast<char *>(ctx->principal_text.c_str());
    buf.length = ctx->principal_text.size();
    OM_uint32 major =
        gss_import_name(&minor, &buf, GSS_KRB5_NT_PRINCIPAL_NAME, ctx->gss_name.out());
    if (GSS_ERROR(major)) return keb::record_gss(ctx, major);
    return 0;
}

}  // namespace

// Allocates a full context and authenticates it; the caller gets it only when both succeed. The
// text in *errmsg is written only when authentication fails, so callers should set it to null
// beforehand. It is a strdup copy for them to free.
extern "C" KEB_EXPORT int keb_init(keb_ctx_t **ctx_out, const char *principal, const char *password,
                                   int ticket_lifetime, unsigned flags, char **errmsg) {
    if (!ctx_out) return EINVAL;
    *ctx_out = nullptr;
    keb_ctx_t *made = nullptr;
    if (int rc = libkeb_alloc(&made, principal, flags, 1)) return rc;
    // Owned from here on, so each failure below also destroys its memory cache and restores
    // KRB5CCNAME.
    MadeCtx ctx(made);
    ctx->ticket_lifetime = ticket_lifetime;
    int rc = keb::guard(ctx.get(), [&] { return authenticate(ctx.get(), password); });
    if (rc) {
        // Copied, because the context that holds the message is destroyed on return.
        if (errmsg) *errmsg = strdup(keb_error_string(ctx.get()));
        return rc;
    }
    *ctx_out = ctx.release();
    return 0;
}

// ------------------------------------------------------------ keytabs

extern "C" KEB_EXPORT int libkeb_keytab_for_principal(const char *name, char **path) {
    if (!name || !path) return EINVAL;
    *path = nullptr;
    return keb::guard([&] { return keb::hand_out(keb::keytab_path_for_principal(name), path); });
}

extern "C" KEB_EXPORT int libkeb_load_keytab(keb_ctx_t *ctx, const char *name, int use_default) {
    if (!keb::ctx_valid(ctx)) return EINVAL;
    // The old keytab goes first, so a failed load leaves the context with none rather than with
    // the previous one.
    ctx->keytab.reset();
    return keb::guard(ctx, [&] {
        int rc = 0;
        if (name) {
            std::string path = keb::keytab_path_for_principal(name);
            // A missing or unreadable file is not an error. With use_default unset the call then
            // returns 0 with no keytab loaded, so callers that need one must look at the handle.
            if (libkeb_access(path.c_str(), R_OK) == 0) {
                std::string kt = "FILE:" + path;
                if (krb5_error_code kr = krb5_kt_resolve(ctx->krb, kt.c_str(), ctx->keytab.out())) {
                    ctx->keytab.release();  // nothing was opened
                    rc = keb::record_krb5(ctx, kr);
                }
            }
        }
        if (!ctx->keytab && use_default) {
            if (krb5_error_code kr = keb_krb5_kt_default(ctx->krb, ctx->keytab.out())) {
                // As above, the failed call opened nothing, so the owner must let go without
                // closing.
                ctx->keytab.release();
                rc = keb::record_krb5(ctx, kr);
            }
        }
        return rc;
    });
}

// Works with or without a context. A valid ctx gets failures recorded, otherwise they are only
// translated into a return code; krb5ctx is required in both cases.
extern "C" KEB_EXPORT int libkeb_realm_load_krb5_context_from_cache(keb_ctx_t *ctx,
                                                                    krb5_context krb5ctx) {
    if (!krb5ctx) return EINVAL;
    auto body = [&] {
        return keb::walk_realms_cache([&](const kebcache_realminfo &ri) {
            unsigned type = 0;
            if (ri.service && strcasecmp(ri.service, "kerberos") == 0)
                type = KEB_KRBHST_KDC;
            else if (ri.service && strcasecmp(ri.service, "kpasswd") == 0)
                type = KEB_KRBHST_CHANGEPW;
            // Entries for other services, with a missing field or without a positive port are
            // passed over with 0, so one unusable entry does not fail the load.
            if (!type || !ri.realm || !ri.hostname || !ri.protocol || ri.port <= 0) return 0;
            krb5_error_code kr = keb_krb5_krbhst_add(krb5ctx, type, ri.realm, ri.hostname,
                                                     ri.protocol, static_cast<unsigned>(ri.port));
            if (!kr) return 0;
            return keb::ctx_valid(ctx) ? keb::record_krb5(ctx, kr)
                                       : krb5_err_code_to_keb_err_code(kr);
        });
    };
    // The same body runs under the guard that fits: one with a context to record in, or one
    // without.
    return keb::ctx_valid(ctx) ? keb::guard(ctx, body) : keb::guard(body);
}

// ------------------------------------------------------------ accessors

extern "C" KEB_EXPORT int libkeb_ctx_is_valid(const keb_ctx_t *ctx) {
    return keb::ctx_valid(ctx) ? 1 : 0;
}
extern "C" KEB_EXPORT krb5_context libkeb_ctx_krb5_context(keb_ctx_t *ctx) {
    // This handle and those from the next three accessors still belong to the context; callers
    // must not free them or use them after libkeb_free.
    return keb::ctx_valid(ctx) ? ctx->krb.get() : nullptr;
}
extern "C" KEB_EXPORT krb5_ccache libkeb_ctx_ccache(keb_ctx_t *ctx) {
    return keb::ctx_valid(ctx) ? ctx->ccache.get() : nullptr;
}
extern "C" KEB_EXPORT krb5_principal libkeb_ctx_principal(keb_ctx_t *ctx) {
    return keb::ctx_valid(ctx) ? ctx->principal.get() : nullptr;
}
extern "C" KEB_EXPORT krb5_keytab libkeb_ctx_keytab(keb_ctx_t *ctx) {
    return keb::ctx_valid(ctx) ? ctx->keytab.get() : nullptr;
}
extern "C" KEB_EXPORT const char *libkeb_ctx_principal_name(keb_ctx_t *ctx) {
    if (!keb::ctx_valid(ctx) || ctx->principal_text.empty()) return nullptr;
    // Points into the context's own string, so it is valid only while the context lives.
    return ctx->principal_text.c_str();
}
extern "C" KEB_EXPORT const char *libkeb_ctx_realm(keb_ctx_t *ctx) {
    // Null here means no identity, where the inner ctx_realm would give an empty string.
    if (!keb::ctx_valid(ctx) || ctx->principal_text.empty()) return nullptr;
    return keb::ctx_realm(ctx);
}
extern "C" KEB_EXPORT int libkeb_ctx_identity_kind(keb_ctx_t *ctx) {
    // An invalid context gives -1, while the flags and lifetime accessors give 0, which a valid
    // context can hold as well.
    return keb::ctx_valid(ctx) ? ctx->kind : -1;
}
extern "C" KEB_EXPORT unsigned libkeb_ctx_flags(keb_ctx_t *ctx) {
    return keb::ctx_valid(ctx) ? ctx->flags : 0;
}
extern "C" KEB_EXPORT int libkeb_ctx_ticket_lifetime(keb_ctx_t *ctx) {
    return keb::ctx_valid(ctx) ? ctx->ticket_lifetime : 0;
}
