// Per-context directory search options.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "context.h"
#include "keb/keb.h"
#include "keb/kebutil.h"
#include "keb_internal/numbers.h"

namespace {

// Each setter gets a valid context and the caller's value (may be NULL) and
// returns 0 or a code; a refused value is recorded by keb_opt_set.
using Setter = int (*)(keb_ctx_t *, const char *);

int set_string(std::optional<std::string> &slot, const char *value) {
    slot.reset();
    if (value) slot = value;
    return 0;
}

int set_search_realm(keb_ctx_t *ctx, const char *value) {
    return set_string(ctx->search_realm, value);
}
int set_search_base(keb_ctx_t *ctx, const char *value) {
    return set_string(ctx->search_base, value);
}

int set_scope(keb_ctx_t *ctx, const char *value) {
    struct Scope {
        const char *name;
        int scope;
    } const scopes[] = {
        {"base", KEB_SCOPE_BASE}, {"one", KEB_SCOPE_ONELEVEL}, {"sub", KEB_SCOPE_SUBTREE}};
    if (!value) {
        ctx->scope = KEB_SCOPE_UNSET;
        return 0;
    }
    for (const auto &s : scopes) {
        if (std::strcmp(value, s.name) == 0) {
            ctx->scope = s.scope;
            return 0;
        }
    }
    return EINVAL;
}

int set_port(keb_ctx_t *ctx, const char *value) {
    if (!value) {
        ctx->ldap_port = KEB_LDAP_DEFAULT_PORT;
        return 0;
    }
    // Digits only, and a TCP port: a value atoi would cut or wrap is no port.
    unsigned port = 0;
    if (!libkeb_is_valid_int(value) || !keb::parse_decimal(value, port) || port == 0 ||
        port > 65535)
        return EINVAL;
    ctx->ldap_port = static_cast<int>(port);
    return 0;
}

// "1" or "0" exactly; NULL is refused.
int parse_switch(const char *value, int &out) {
    if (value && std::strcmp(value, "1") == 0) {
        out = 1;
        return 0;
    }
    if (value && std::strcmp(value, "0") == 0) {
        out = 0;
        return 0;
    }
    return EINVAL;
}

int set_anonymous(keb_ctx_t *ctx, const char *value) { return parse_switch(value, ctx->anonymous); }

// Connections made from now on take the mode when they are handed out; the
// directory server list applies it to those already bound.
int set_nonblocking(keb_ctx_t *ctx, const char *value) {
    if (int rc = parse_switch(value, ctx->nonblocking)) return keb::record_internal(ctx, rc);
    return keb::apply_nonblocking_to_servers(ctx);
}

// Recorded by the server list itself (a refused item, no memory).
int set_server_names(keb_ctx_t *ctx, const char *value) {
    return libkeb_ldap_set_server_names(ctx, value);
}

struct Option {
    int id;
    Setter set;
    bool records = false;
};
// Setters flagged `records` record their own failures.
const Option kOptions[] = {
    {KEB_OPTION_SEARCH_REALM, set_search_realm},
    {KEB_OPTION_SEARCH_BASE, set_search_base},
    {KEB_OPTION_SEARCH_SCOPE, set_scope},
    {KEB_OPTION_LDAP_SERVER_NAMES, set_server_names, true},
    {KEB_OPTION_LDAP_SERVER_PORT, set_port},
    {KEB_OPTION_LDAP_ANONYMOUS, set_anonymous},
    {KEB_OPTION_NONBLOCKING, set_nonblocking, true},
};

}  // namespace

extern "C" KEB_EXPORT int keb_opt_set(keb_ctx_t *ctx, int option_id, const char *value) {
    if (!keb::ctx_valid(ctx)) return EINVAL;
    for (const auto &o : kOptions) {
        if (o.id != option_id) continue;
        return keb::guard(ctx, [&] {
            int rc = o.set(ctx, value);
            if (rc && !o.records) return keb::record_internal(ctx, rc);
            return rc;
        });
    }
    return keb::record_internal(ctx, EINVAL);
}

extern "C" KEB_EXPORT int keb_opt_reset(keb_ctx_t *ctx) {
    if (!keb::ctx_valid(ctx)) return EINVAL;
    struct Step {
        int id;
        const char *value;
    } const steps[] = {
        {KEB_OPTION_LDAP_ANONYMOUS, "0"},        {KEB_OPTION_SEARCH_REALM, nullptr},
        {KEB_OPTION_SEARCH_BASE, nullptr},       {KEB_OPTION_SEARCH_SCOPE, nullptr},
        {KEB_OPTION_LDAP_SERVER_PORT, nullptr},  {KEB_OPTION_NONBLOCKING, "0"},
        {KEB_OPTION_LDAP_SERVER_NAMES, nullptr},
    };
    int rc = 0;
    for (const auto &s : steps) rc = keb_opt_set(ctx, s.id, s.value);
    return rc;
}
