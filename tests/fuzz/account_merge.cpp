// The account-file merge, against what a hostile directory and damaged
// account files can hand it. The input is split at NUL bytes: the passwd,
// shadow and group files, then records, each a kind byte ('u' user, 'g'
// group, 'c' a user record the caller fills itself) and fields separated by
// 0x1f. Each operation runs on copies in a private directory; afterwards
//   - the lines that were not marked are still there, byte for byte, in order;
//   - every line the merge wrote has seven fields (users) or four (groups),
//     a name that glibc reads as written and ids that are neither 0 nor -1;
//   - a second merge changes nothing (a line glibc skips as a comment would
//     be appended again every time);
//   - an unmerge leaves no marked line behind.
// A violation aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../support/cache_records.h"
#include "acctfile.h"
#include "ipc_internal.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "keb/kebutil.h"

namespace {

constexpr size_t kMaxRecords = 12;

char g_dir[64];

const std::string &directory() {
    static std::string dir = [] {
        // tmpfs when there is one: every rewrite syncs the file it writes.
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::snprintf(g_dir, sizeof g_dir, "%s/keb-fuzz-merge-XXXXXX", base);
        if (!mkdtemp(g_dir)) abort();
        // Plain buffers only: this runs after static strings are gone.
        atexit([] { libkeb_file_clear_directory(g_dir, 1); });
        std::string d(g_dir);
        auto &p = keb::acct::paths();
        p.passwd = d + "/passwd";
        p.shadow = d + "/shadow";
        p.group = d + "/group";
        p.lock = d + "/.pwd.lock";
        // A refresh request must never reach a real kebcd.
        keb::cache::set_ipc_socket_path_for_tests(d + "/no-kebcd.sock");
        return d;
    }();
    return dir;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t at = s.find(sep);
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

void write_file(const std::string &path, std::string_view bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string read_file(const std::string &path) {
    std::string s;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) abort();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// The file's lines as the merge reads them: a last line without newline
// counts, an empty file has none.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.emplace_back(text, start, nl - start);
        start = nl + 1;
    }
    return out;
}

bool marked(const std::string &line) {
    return keb::acct::password_field_is(line, KEBCACHE_PASSWD_MARK);
}

bool id_ok(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    return v != 0 && v < 0xffffffffull;
}

// A name as glibc reads it back: the same bytes. Group lines also join
// their members with ','.
bool name_ok(std::string_view n, bool group) {
    if (n.empty() || n[0] == '+' || n[0] == '-' || n[0] == '#' || n[0] == ' ' || n.back() == ' ')
        return false;
    for (unsigned char c : n)
        if (c < 0x20 || c == 0x7f || c == ':' || (group && c == ',')) return false;
    return true;
}

void check_written_line(const std::string &line, bool group) {
    auto f = split(line, ':');
    if (group) {
        if (f.size() != 4 || f[1] != KEBCACHE_PASSWD_MARK || !name_ok(f[0], true) || !id_ok(f[2]))
            abort();
        if (!f[3].empty())
            for (auto m : split(f[3], ','))
                if (!name_ok(m, true)) abort();
        return;
    }
    if (f.size() != 7 || f[1] != KEBCACHE_PASSWD_MARK || !name_ok(f[0], false) || !id_ok(f[2]) ||
        !id_ok(f[3]))
        abort();
}

// After a whole merge: the unmarked lines first, unchanged, then only lines
// the merge wrote.
void check_merged(const std::vector<std::string> &before, const std::string &path, bool group) {
    std::vector<std::string> after = lines_of(read_file(path));
    size_t i = 0;
    for (const auto &l : before) {
        if (marked(l)) continue;
        if (i >= after.size() || after[i] != l) abort();
        ++i;
    }
    for (; i < after.size(); ++i) check_written_line(after[i], group);
}

// After one user's merge: the file holds the old lines, with at most one
// marked line replaced or one line appended, and that line is sound.
void check_one_merged(const std::vector<std::string> &before, const std::string &path, int rc) {
    std::vector<std::string> after = lines_of(read_file(path));
    if (rc != 0) {
        if (after != before) abort();
        return;
    }
    if (after.size() != before.size() && after.size() != before.size() + 1) abort();
    size_t changed = 0;
    for (size_t i = 0; i < after.size(); ++i) {
        if (i < before.size() && after[i] == before[i]) continue;
        if (i < before.size() && !marked(before[i])) abort();
        check_written_line(after[i], false);
        ++changed;
    }
    if (changed > 1) abort();
}

void no_marked_line(const std::string &path) {
    for (const auto &l : lines_of(read_file(path)))
        if (marked(l)) abort();
}

uint32_t loose_id(std::string_view s) {
    uint32_t v = 0;
    for (char c : s) v = v * 10 + uint32_t(c - '0');
    return v;
}

struct Tables {
    std::string cachedir;
    kebcache_t *cache = nullptr;
};

Tables fresh_tables() {
    Tables t;
    t.cachedir = directory() + "/cache";
    libkeb_file_clear_directory(t.cachedir.c_str(), 1);
    if (libkeb_file_create_path(t.cachedir.c_str(), 0755) != 0) abort();
    const char *const user_keys[] = {"userPrincipalName", "uidNumber", nullptr};
    const char *const group_keys[] = {"samAccountName", "gidNumber", nullptr};
    if (kebdb_create(t.cachedir.c_str(), KEBDB_USERS_FILE, user_keys, 0644) != 0 ||
        kebdb_create(t.cachedir.c_str(), KEBDB_GROUPS_FILE, group_keys, 0644) != 0 ||
        kebcache_init(&t.cache, t.cachedir.c_str(), 1) != 0)
        abort();
    return t;
}

std::string field(const std::vector<std::string_view> &f, size_t i) {
    return i < f.size() ? std::string(f[i]) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    directory();
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> parts = split(in, '\0');
    while (parts.size() < 3) parts.emplace_back();
    const auto &p = keb::acct::paths();
    write_file(p.passwd, parts[0]);
    write_file(p.shadow, parts[1]);
    write_file(p.group, parts[2]);
    const std::vector<std::string> passwd0 = lines_of(std::string(parts[0]));
    const std::vector<std::string> group0 = lines_of(std::string(parts[2]));

    Tables t = fresh_tables();
    std::vector<std::vector<std::string_view>> callers;
    for (size_t i = 3; i < parts.size() && i < 3 + kMaxRecords; ++i) {
        if (parts[i].empty()) continue;
        char kind = parts[i][0];
        std::vector<std::string_view> f = split(parts[i].substr(1), '\x1f');
        if (kind == 'u') {
            keb::test::add_cached_user(t.cache, {field(f, 0), field(f, 1), field(f, 2), field(f, 3),
                                                 field(f, 4), field(f, 5), field(f, 6), "", "1"});
        } else if (kind == 'g') {
            std::vector<std::string> members(f.size() > 2 ? f.begin() + 2 : f.end(), f.end());
            keb::test::add_cached_group(t.cache, field(f, 0), field(f, 1), members);
        } else if (kind == 'c') {
            callers.push_back(f);
        }
    }

    if (libkebcache_merge_users(t.cache) == 0) {
        check_merged(passwd0, p.passwd, false);
        const std::string once = read_file(p.passwd);
        if (libkebcache_merge_users(t.cache) != 0 || read_file(p.passwd) != once) abort();
    } else if (lines_of(read_file(p.passwd)) != passwd0) {
        abort();
    }

    for (const auto &f : callers) {
        std::string upn = field(f, 0), name = field(f, 1), gecos = field(f, 4), home = field(f, 5),
                    shell = field(f, 6);
        kebcache_userinfo ui{};
        ui.upn = upn.data();
        ui.pw_name = name.data();
        ui.uid = loose_id(field(f, 2));
        ui.gid = loose_id(field(f, 3));
        ui.gecos = gecos.data();
        ui.home = home.data();
        ui.shell = shell.data();
        const std::vector<std::string> before = lines_of(read_file(p.passwd));
        check_one_merged(before, p.passwd, libkebcache_merge_user(t.cache, &ui));
    }

    if (libkebcache_merge_groups(t.cache, KEBCACHE_FLAG_CACHE_ONLY) == 0) {
        check_merged(group0, p.group, true);
        const std::string once = read_file(p.group);
        if (libkebcache_merge_groups(t.cache, KEBCACHE_FLAG_CACHE_ONLY) != 0 ||
            read_file(p.group) != once)
            abort();
    }

    if (libkebcache_unmerge_user(t.cache, nullptr) == 0) no_marked_line(p.passwd);
    if (libkebcache_unmerge_groups(t.cache) == 0) no_marked_line(p.group);

    kebcache_deinit(t.cache);
    return 0;
}
