#include "authcache.h"

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "keb/kebutil.h"
#include "keb_internal/keb_owners.h"
#include "keb_internal/secret.h"

namespace keb::authcache {

std::string &directory() {
    static std::string dir = KEBCACHE_AUTHCACHE_DIR;
    return dir;
}

namespace {

// struct crypt_data is large (about 32 KiB): keep it off the stack, and wipe
// it afterwards since it held the password.
struct CryptWork {
    struct crypt_data data;
    CryptWork() { std::memset(&data, 0, sizeof data); }
    ~CryptWork() { wipe(&data, sizeof data); }
};

// Compares two strings in time that depends on their lengths only.
bool equal_constant_time(const char *a, const char *b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    size_t n = la > lb ? la : lb;
    unsigned char diff = la != lb;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = i < la ? (unsigned char)a[i] : 0;
        unsigned char cb = i < lb ? (unsigned char)b[i] : 0;
        diff |= ca ^ cb;
    }
    return diff == 0;
}

int open_db(KebdbPtr &db) {
    return kebdb_init(db.out(), directory().c_str(), KEBDB_AUTHCACHE_FILE);
}

// A verifier from which the password cannot be read back quickly: crypt(3)
// with the strongest method libxcrypt offers by default and a fresh salt.
bool make_verifier(const char *password, SecretString &out) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting)) return false;
    auto work = std::make_unique<CryptWork>();
    const char *h = crypt_r(password, setting, &work->data);
    if (!h || h[0] == '*') return false;
    out.assign(h, std::strlen(h));
    return true;
}

}  // namespace

int check(const char *upn, const char *password, time_t now) {
    KebdbPtr db;
    int rc = open_db(db);
    if (rc != 0) {
        errno = rc == ENOENT ? ESRCH : rc;
        return 1;
    }
    const char *attrs[] = {kHashColumn, kTimeColumn, nullptr};
    kebcache_dbvals vals = nullptr;
    int result = 1;
    if (kebdb_get(db.get(), kUpnColumn, upn, attrs, &vals) == 0 && vals) {
        const char *stored = vals[0];
        // Anything but a crypt hash (an entry of the older unsalted form, or
        // an empty value) never matches: that user verifies online once.
        if (stored[0] == '$' && password) {
            auto work = std::make_unique<CryptWork>();
            const char *h = crypt_r(password, stored, &work->data);
            bool match = h && h[0] != '*' && equal_constant_time(h, stored);
            char *end = nullptr;
            errno = 0;
            long long ts = std::strtoll(vals[1], &end, 10);
            bool ts_ok = errno == 0 && end != vals[1] && *end == '\0';
            if (match && ts_ok && ts + (long long)kValidSeconds >= (long long)now) result = 0;
        }
    }
    kebdb_get_end(db.get());
    return result;
}

int store(const char *upn, const char *password, time_t stored_at) {
    KebdbPtr db;
    int rc = open_db(db);
    if (rc == ENOENT && password) {
        struct stat st;
        const std::string &dir = directory();
        if (::stat(dir.c_str(), &st) != 0) {
            if (errno != ENOENT) return -1;
            rc = libkeb_file_create_path(dir.c_str(), 0755);
            if (rc != 0) return rc;
            if (::chmod(dir.c_str(), 0700) != 0) return errno;
        }
        const char *keys[] = {kUpnColumn, nullptr};
        rc = kebdb_create(dir.c_str(), KEBDB_AUTHCACHE_FILE, keys, KEBDB_AUTHCACHE_MODE);
        if (rc != 0) {
            errno = rc;
            return rc;
        }
        rc = open_db(db);
    }
    if (rc != 0) {
        errno = rc;
        return rc;
    }
    (void)kebdb_del(db.get(), kUpnColumn, upn);
    if (!password) return 0;

    SecretString verifier;
    if (!make_verifier(password, verifier)) return errno ? errno : EINVAL;
    char when[32];
    std::snprintf(when, sizeof when, "%lld", (long long)stored_at);
    const char *names[] = {kUpnColumn, kHashColumn, kTimeColumn, nullptr};
    const char *values[] = {upn, verifier.c_str(), when, nullptr};
    return kebdb_add(db.get(), names, values);
}

int clear() {
    KebdbPtr db;
    int rc = open_db(db);
    if (rc == ENOENT) return 0;
    if (rc != 0) return rc;
    return kebdb_del(db.get(), nullptr, nullptr);
}

}  // namespace keb::authcache
