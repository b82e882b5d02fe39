// A directory search session as the core's sources share it.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keb/keb.h"
#include "keb/ldap.h"
#include "request_step.h"

enum SearchState { kSearchNew = 0, kSearchRunning = 1, kSearchDone = 2 };
// Writing queued changes: the principal's object is searched for, then the
// ModifyRequest goes to it.
enum ModifyState { kModifyNew = 0, kModifyFind = 1, kModifyWrite = 2 };

struct keb_attrs {
    std::optional<std::string> principal;  // get mode: of the current entry
    std::string realm;
    int get_mode = 0;
    bool wait = false;  // waits even on a non-blocking context
    uint32_t magic = KEB_MAGIC;
    keb::RequestStep request;         // the search's, then the modify's
    struct timeval timeout = {0, 0};  // for each result
    int search_state = kSearchNew;
    std::string filter;
    std::string base;
    int scope = KEB_SCOPE_SUBTREE;
    std::optional<std::vector<std::string>> attr_names;  // none: all
    std::vector<char *> attr_ptrs;                       // NULL-terminated view of attr_names
    LDAPMessage *entry = nullptr;
    struct berval *cookie = nullptr;  // of the page just ended
    int page_entries = 0;             // entries read of the page in progress
    LDAP *values_ld = nullptr;        // the value functions want a handle

    int modify_state = kModifyNew;
    std::string dn;
    // Queued changes, NULL-terminated. Records with kOwnsValues own their
    // value strings.
    std::vector<LDAPMod *> mods{nullptr};

    keb_attrs() = default;
    keb_attrs(const keb_attrs &) = delete;
    keb_attrs &operator=(const keb_attrs &) = delete;
    ~keb_attrs();
};

namespace keb {

constexpr int kPageSize = 1000;
constexpr int kOwnsValues = 0x10000;

inline bool attrs_valid(const keb_attrs_t *a) { return a && a->magic == KEB_MAGIC; }

// Ends the session's search: a search still outstanding on a connection
// that lives is abandoned there.
void end_search(keb_attrs_t *attrs);
// Drops every queued change.
void clear_mods(keb_attrs_t *attrs);

// The search machine (keb_attrs_find_continue without checks).
int attrs_find_continue(keb_ctx_t *ctx, keb_attrs_t *attrs);

// keb_attrs_find and keb_attrs_get without checks. With wait the session
// waits for each answer even on a non-blocking context, as the library's own
// lookups, which hand out no session to continue, need.
int attrs_find(keb_ctx_t *ctx, const char *const *attr_names, const char *filter, bool wait,
               keb_attrs_t **attrs);
int attrs_get(keb_ctx_t *ctx, const char *principal, const char *const *attr_names, bool wait,
              keb_attrs_t **attrs);

// The filter that finds principal's object: "(userPrincipalName=...)" for
// a user principal, "(servicePrincipalName=...)" otherwise, the value
// escaped as an RFC 4515 assertion value.
std::string principal_filter(const std::string &principal);

}  // namespace keb
