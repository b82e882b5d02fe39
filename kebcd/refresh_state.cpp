// What the three table refreshes share: the blackout and watermark rules,
// the server the watermarks count on, the checks of directory values, and
// the search options the worker has set on its context.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kebcd.h"
#include "keb/log.h"
#include "keb_internal/clock.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/numbers.h"
#include "keb_internal/owners.h"
#include "worker.h"

RefreshState G_passwd_state;
RefreshState G_group_state;
RefreshState G_nismap_state;

namespace {

// The server whose uSNChanged values the watermarks hold; "" = not known yet
// (the watermarks then came from the cache, and the first search names it).
std::string g_usn_server;
SearchOptions g_options;

}  // namespace

int RefreshState::is_time_to_hit(int force) {
    const int64_t now = keb::monotonic_ms();
    if (!force && next_hit_ms != 0 && now <= next_hit_ms) return 0;
    next_hit_ms = now + int64_t(G_kebcd_cmdline.update_interval) * 1000;
    return 1;
}

bool usn_server_moved(keb_attrs_t *attrs, uint64_t used) {
    char *raw = nullptr;
    if (libkeb_attrs_server(G_keb, attrs, &raw) != 0 || !raw) return false;
    const std::string now(keb::UniqueMalloc<char>(raw).get());
    if (g_usn_server.empty() || g_usn_server == now) {
        g_usn_server = now;
        return false;
    }
    keb_log(5, "directory server changed from %s to %s; refreshing the caches in full",
            g_usn_server.c_str(), now.c_str());
    g_usn_server = now;
    G_passwd_state.watermark = 0;
    G_group_state.watermark = 0;
    G_nismap_state.watermark = 0;
    return used != 0;
}

void usn_server_forget() { g_usn_server.clear(); }

bool parse_usn(const char *text, uint64_t &usn) { return keb::parse_decimal(text, usn); }

bool safe_field(const char *value, bool group_field) {
    if (!value) return false;
    return std::strpbrk(value, group_field ? ":,\n" : ":\n") == nullptr;
}

bool kebcd_stop_requested() {
    if (G_sigterm) return true;
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

SearchOptions current_search_options() { return g_options; }

void forget_search_options() { g_options = {}; }

int apply_search_options(const SearchOptions &o) {
    auto value = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    if (int rc = keb_opt_set(G_keb, KEB_OPTION_SEARCH_REALM, value(o.realm))) return rc;
    if (int rc = keb_opt_set(G_keb, KEB_OPTION_SEARCH_BASE, value(o.base))) return rc;
    if (int rc = keb_opt_set(G_keb, KEB_OPTION_SEARCH_SCOPE, value(o.scope))) return rc;
    g_options = o;
    return 0;
}

int first_value(keb_attrs_t *attrs, const char *attr, std::string &out) {
    keb::StringValues v;
    int rc = keb_vals_get_string(attrs, attr, v.out(), v.count_out());
    if (rc == EAGAIN) rc = 0;
    if (rc == 0 && v.count() < 1) rc = ENOENT;
    if (rc == 0) out = v[0];
    return rc;
}

void reset_refresh_state() {
    passwd_reset();
    group_reset();
    nismap_reset();
}
