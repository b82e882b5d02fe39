// What a table file that another user can write reaches: the input is the
// whole file. It is opened, scanned whole and by both keys, written to and
// deleted from; every damage must end in an error code, never in a read or
// write outside the file or a walk that does not end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keb/kebdb.h"

namespace {

char g_dir[64];

const std::string &directory() {
    static std::string dir = [] {
        std::snprintf(g_dir, sizeof g_dir, "/tmp/keb-fuzz-table-XXXXXX");
        if (!mkdtemp(g_dir)) abort();
        // Plain buffers only: this runs after static strings are gone.
        atexit([] {
            char file[96];
            std::snprintf(file, sizeof file, "%s/t.kdb", g_dir);
            unlink(file);
            rmdir(g_dir);
        });
        return std::string(g_dir);
    }();
    return dir;
}

void scan(kebdb_t *db, const char *column, const char *value) {
    const char *attrs[] = {"k1", "nosuch", "k0", "extra", nullptr};
    kebcache_dbvals v = nullptr;
    int e = kebdb_get(db, column, value, attrs, &v);
    for (int n = 0; e == 0 && n < 100000; ++n) e = kebdb_get_next(db, &v);
    kebdb_get_end(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = directory() + "/t.kdb";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    kebdb_t *db = nullptr;
    if (kebdb_init(&db, directory().c_str(), "t.kdb") != 0) return 0;
    scan(db, nullptr, nullptr);
    scan(db, "k0", "a");
    scan(db, "k1", "1");
    scan(db, "extra", "");
    const char *names[] = {"k0", "k1", "extra", nullptr};
    const char *values[] = {"a", "2", "x"};
    kebdb_add(db, names, values);
    kebdb_del(db, "k0", "a");
    kebdb_del(db, "extra", "x");
    kebdb_deinit(db);
    return 0;
}
