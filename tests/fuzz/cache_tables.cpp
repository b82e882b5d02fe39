// The cache tables over a file that another user damaged: the first input
// byte picks the table (users, groups or NIS maps), the rest is its file.
// The lookups, enumerations, stores and removals of that table run on it
// from the cache handle, each lookup often enough for the handle to build
// and use its key index; a second handle then reads what the first one
// wrote. Every damage must end in an error code: no read or write outside
// the file, no walk without end, no record handed out twice by an
// enumeration.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keb/kebcache.h"
#include "keb/kebdb.h"

namespace {

char g_dir[64];

const char *directory() {
    static bool made = [] {
        std::snprintf(g_dir, sizeof g_dir, "/tmp/keb-fuzz-cache-XXXXXX");
        if (!mkdtemp(g_dir)) abort();
        atexit([] {
            const char *files[] = {KEBDB_USERS_FILE, KEBDB_GROUPS_FILE, KEBDB_NISMAPS_FILE,
                                   KEBDB_MISC_FILE, KEBDB_REALMS_FILE};
            char file[128];
            for (const char *f : files) {
                std::snprintf(file, sizeof file, "%s/%s", g_dir, f);
                unlink(file);
            }
            rmdir(g_dir);
        });
        return true;
    }();
    (void)made;
    return g_dir;
}

void write_file(const char *name, const uint8_t *data, size_t size) {
    char path[128];
    std::snprintf(path, sizeof path, "%s/%s", directory(), name);
    FILE *f = fopen(path, "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

constexpr int kCacheOnly = KEBCACHE_FLAG_CACHE_ONLY;

// Each record takes more than one byte of the file, and an enumeration
// hands out each record at most once: a longer one never ends.
size_t g_enum_limit = 0;

void counted(int &n) {
    if (size_t(++n) > g_enum_limit) abort();
}

void users(kebcache_t *c) {
    for (int round = 0; round < 40; ++round) {
        kebcache_userinfo ui;
        if (kebcache_user_get_by_upn(c, "alice@keb.test", kCacheOnly, &ui, nullptr) == 0)
            kebcache_userinfo_free(&ui);
        if (kebcache_user_get_by_uid(c, 10001, kCacheOnly, &ui, nullptr) == 0)
            kebcache_userinfo_free(&ui);
    }
    kebcache_userinfo ui;
    if (kebcache_user_get_by_pwname(c, "bob", kCacheOnly, &ui, nullptr) == 0)
        kebcache_userinfo_free(&ui);
    int n = 0;
    for (int e = kebcache_user_get(c, kCacheOnly, &ui, nullptr); e == 0;
         e = kebcache_user_get_next(c, &ui))
        counted(n);
    kebcache_user_get_end(c);
    kebcache_userinfo add{};
    add.upn = const_cast<char *>("Alice@KEB.TEST");
    add.pw_name = const_cast<char *>("alice");
    add.uid = 10001;
    add.gid = 100;
    int existed = 0;
    kebcache_user_add(c, &add, &existed);
    add.upn = const_cast<char *>("dave@keb.test");
    add.uid = 10004;
    kebcache_user_add(c, &add, &existed);
    kebcache_user_remove_by_upn(c, "bob@keb.test");
}

void groups(kebcache_t *c) {
    kebcache_miscinfo_set(c, KEBCACHE_MISC_DEFAULT_REALM, "keb.test");
    for (int round = 0; round < 40; ++round) {
        kebcache_groupinfo gi;
        if (kebcache_group_get_by_name(c, "staff", kCacheOnly, &gi, nullptr) == 0)
            kebcache_groupinfo_free(&gi);
        if (kebcache_group_get_by_gid(c, 10005, kCacheOnly, &gi, nullptr) == 0)
            kebcache_groupinfo_free(&gi);
    }
    kebcache_groupinfo gi;
    int n = 0;
    for (int e = kebcache_group_get(c, kCacheOnly, &gi, nullptr); e == 0;
         e = kebcache_group_get_next(c, &gi))
        counted(n);
    kebcache_group_get_end(c);
    kebcache_groupinfo_free(&gi);
    const char *members[] = {"alice@keb.test", "bob@keb.test", nullptr};
    kebcache_groupinfo add{};
    add.name = const_cast<char *>("Staff@KEB.TEST");
    add.gid = 10005;
    add.members = const_cast<char **>(members);
    add.member_count = 2;
    kebcache_group_add(c, &add);
}

void nismaps(kebcache_t *c) {
    for (int round = 0; round < 40; ++round) {
        kebcache_nismapinfo ni;
        if (kebcache_nismap_get_by_name(c, "auto.home", kCacheOnly, &ni, nullptr) == 0)
            kebcache_nismapinfo_free(&ni);
    }
    kebcache_nismapinfo ni;
    int n = 0;
    for (int e = kebcache_nismap_get(c, kCacheOnly, &ni, nullptr); e == 0;
         e = kebcache_nismap_get_next(c, &ni))
        counted(n);
    kebcache_nismap_get_end(c);
    kebcache_nismapinfo add{};
    add.name = const_cast<char *>("auto.home");
    add.entry = const_cast<char *>("* srv:/home/&");
    kebcache_nismap_add(c, &add);
    kebcache_nismap_remove_by_name(c, "auto.master");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // What the stores below add, beyond the records of the input.
    g_enum_limit = size + 8;
    static const char *const files[] = {KEBDB_USERS_FILE, KEBDB_GROUPS_FILE, KEBDB_NISMAPS_FILE};
    const unsigned which = data[0] % 3;
    for (unsigned i = 0; i < 3; ++i) {
        if (i == which)
            write_file(files[i], data + 1, size - 1);
        else
            write_file(files[i], nullptr, 0);  // empty: "being created"
    }
    void (*const run[])(kebcache_t *) = {users, groups, nismaps};
    for (int pass = 0; pass < 2; ++pass) {
        kebcache_t *c = nullptr;
        if (kebcache_init(&c, directory(), 1) != 0) abort();
        run[which](c);
        kebcache_deinit(c);
    }
    return 0;
}
