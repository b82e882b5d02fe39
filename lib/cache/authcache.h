// The offline password cache: one verifier per directory user, made when a
// password was last verified online, so that the user can log in while the
// domain cannot be reached.
#pragma once

#include <ctime>
#include <string>

#include "keb/kebcache.h"

namespace keb::authcache {

// Directory of the cache; only tests change it.
std::string &directory();

// How long a stored verifier is accepted.
constexpr time_t kValidSeconds = KEBCACHE_AUTHCACHE_VALID;

// The column names of authcache.kdb. The verifier keeps the column name
// "sha1hash" of earlier versions of the file; its value is now a salted
// crypt(3) hash.
inline constexpr const char *kUpnColumn = "userPrincipalName";
inline constexpr const char *kHashColumn = "sha1hash";
inline constexpr const char *kTimeColumn = "timestamp";

// 0 when upn's stored verifier matches password and is still valid, else 1
// with errno as the public check documents.
int check(const char *upn, const char *password, time_t now);
// Replaces upn's record (password NULL: removes it). 0 or an error code.
int store(const char *upn, const char *password, time_t stored_at);
int clear();

}  // namespace keb::authcache
