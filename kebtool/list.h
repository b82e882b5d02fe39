// Pieces shared by the files of the list command.
#pragma once

#include <memory>

#include "keb/kebcache.h"
#include "keb/keb.h"
#include "keb_internal/keb_owners.h"

namespace kebtool {

// A cache handle on the default directory, released on scope exit.
class Cache {
public:
    Cache() = default;
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;
    // 0 or kebcache_init's code.
    int open(int timeout_seconds) { return kebcache_init(cache_.out(), nullptr, timeout_seconds); }
    kebcache_t *get() const { return cache_.get(); }

private:
    keb::KebcachePtr cache_;
};

int listUserIPC(const char *name, int quiet, int mode);
int listGroupIPC(const char *name, int quiet, int mode);

// The directory listings; all_objects is list's -a.
int listUsersLDAP(keb_ctx_t *ctx, int quiet, int all_objects);
int listUserLDAP(keb_ctx_t *ctx, const char *name, int quiet, int all_objects);
int listGroupsLDAP(keb_ctx_t *ctx, int quiet, int all_objects);
int listGroupLDAP(keb_ctx_t *ctx, const char *name, int quiet, int all_objects);

}  // namespace kebtool
