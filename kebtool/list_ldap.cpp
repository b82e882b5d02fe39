// list's directory side (-l, -a): users and groups straight from the
// directory of the authenticated context's realm, in passwd and group line
// form, members turned into user principal names.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "keb_internal/owners.h"
#include "list.h"

namespace kebtool {
namespace {

// The Unix attribute names of the cache's schema record, checked to be
// attribute descriptions before any of them reaches a filter.
struct Schema {
    std::string uid, gid, gecos, home, shell;

    int load() {
        Cache cache;
        int rc = cache.open(KEBCACHE_DEFAULT_TIMEOUT);
        if (rc != 0) return rc;
        keb::SchemaInfo si;
        rc = kebcache_schemainfo_get(cache.get(), si.get());
        if (rc != 0) return rc;
        uid = si->uid_attr;
        gid = si->gid_attr;
        gecos = si->gecos_attr;
        home = si->home_attr;
        shell = si->shell_attr;
        for (const std::string *name : {&uid, &gid, &gecos, &home, &shell})
            if (!valid_attribute(*name)) return EINVAL;
        return 0;
    }

    static bool valid_attribute(const std::string &name) {
        if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
        for (char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        return true;
    }
};

using Attrs = keb::KebAttrsPtr;

// The values of one attribute of the current entry (empty when it has none).
std::vector<std::string> values(keb_attrs_t *attrs, const char *name) {
    keb::StringValues vals;
    std::vector<std::string> out;
    int rc = keb_vals_get_string(attrs, name, vals.out(), vals.count_out());
    // EAGAIN: one range of a longer member list, with its values.
    if (rc == 0 || rc == EAGAIN)
        for (char *v : vals) out.emplace_back(v);
    return out;
}

// The first value, or false when the attribute is missing or empty.
bool first(keb_attrs_t *attrs, const std::string &name, std::string &value) {
    auto all = values(attrs, name.c_str());
    if (all.empty()) return false;
    value = all.front();
    return true;
}

int escaped(const char *value, std::string &out) {
    char *e = nullptr;
    int rc = libkeb_escape_filter_value(value, &e);
    if (rc != 0) return rc;
    out = keb::UniqueMalloc<char>(e).get();
    return 0;
}

// userPrincipalName:KEB:uid:gid:gecos:home:shell of the current entry.
bool user_line(keb_attrs_t *a, const Schema &s, std::string &line) {
    std::string upn, uid, gid, gecos, home, shell;
    if (!first(a, "userPrincipalName", upn) || !first(a, s.uid, uid) || !first(a, s.gid, gid) ||
        !first(a, s.gecos, gecos) || !first(a, s.home, home) || !first(a, s.shell, shell))
        return false;
    line = upn + ":KEB:" + uid + ":" + gid + ":" + gecos + ":" + home + ":" + shell + "\n";
    return true;
}

// samAccountName:KEB:gid:member,... with the members that are Unix users of
// some domain of the forest; the others are left out.
bool group_line(keb_ctx_t *ctx, keb_attrs_t *a, const Schema &s, std::string &line) {
    std::string name, gid;
    if (!first(a, "samAccountName", name) || !first(a, s.gid, gid)) return false;
    line = name + ":KEB:" + gid + ":";
    const char *upn_attrs[] = {s.uid.c_str(), "userPrincipalName", nullptr};
    bool any = false;
    for (const std::string &dn : values(a, "member")) {
        char *raw = nullptr;
        int rc = libkeb_upn_from_dn(ctx, upn_attrs, 1, dn.c_str(), &raw);
        keb::UniqueMalloc<char> upn(raw);
        if (rc != 0 || !upn) continue;
        if (any) line += ",";
        line += upn.get();
        any = true;
    }
    line += "\n";
    return true;
}

// Opens the search; prints "Could not list <what>, error: ..." on failure.
int find(keb_ctx_t *ctx, const std::vector<const char *> &attr_names, const std::string &filter,
         const char *what, int quiet, Attrs &out) {
    std::vector<const char *> names = attr_names;
    names.push_back(nullptr);
    keb_attrs_t *attrs = nullptr;
    int rc = keb_attrs_find(ctx, names.data(), filter.c_str(), &attrs);
    if (rc != 0) {
        if (!quiet)
            std::fprintf(stderr, "Could not list %s, error: %s\n", what, keb_error_string(ctx));
        return rc;
    }
    out.reset(attrs);
    return 0;
}

// The end of a listing: ENOENT is its normal end; any other code means the
// directory stopped answering part-way, which is reported.
int finish(keb_ctx_t *ctx, int rc, const char *what, int quiet) {
    if (rc == ENOENT) return 0;
    if (!quiet) std::fprintf(stderr, "Could not list %s, error: %s\n", what, keb_error_string(ctx));
    return rc;
}

// A name search matches one entry; the search is run to its end so that
// its connection is left idle, and the entry stays current.
void drain(keb_ctx_t *ctx, keb_attrs_t *attrs) {
    while (keb_attrs_find_continue(ctx, attrs) == EWOULDBLOCK) {
    }
}

}  // namespace

int listUsersLDAP(keb_ctx_t *ctx, int quiet, int all_objects) {
    Schema s;
    int rc = s.load();
    if (rc != 0) return rc;
    Attrs attrs;
    std::vector<const char *> names = {"userPrincipalName"};
    std::string filter = "(objectClass=user)";
    if (!all_objects) {
        names = {"userPrincipalName", s.uid.c_str(),  s.gid.c_str(),
                 s.gecos.c_str(),     s.home.c_str(), s.shell.c_str()};
        filter = "(" + s.uid + "=*)";
    }
    rc = find(ctx, names, filter, "users", quiet, attrs);
    if (rc != 0) return rc;
    int count = 0;
    do {
        std::string line, upn;
        if (all_objects ? first(attrs.get(), "userPrincipalName", upn)
                        : user_line(attrs.get(), s, line)) {
            std::fputs(all_objects ? (upn + "\n").c_str() : line.c_str(), stdout);
            ++count;
        }
    } while ((rc = keb_attrs_find_continue(ctx, attrs.get())) == 0);
    std::fflush(stdout);
    if ((rc = finish(ctx, rc, "users", quiet)) != 0) return rc;
    std::printf(all_objects ? "\nThere are %d user objects in the %s domain.\n"
                            : "\nThere are %d KEB enabled user objects in the %s domain.\n",
                count, libkeb_ctx_realm(ctx));
    std::fflush(stdout);
    return 0;
}

int listUserLDAP(keb_ctx_t *ctx, const char *name, int quiet, int all_objects) {
    Schema s;
    int rc = s.load();
    if (rc != 0) return rc;
    std::string upn, value;
    {
        Cache cache;
        if ((rc = cache.open(KEBCACHE_DEFAULT_TIMEOUT)) != 0) return rc;
        char *u = nullptr;
        rc = libkebcache_user_to_upn(cache.get(), name, &u);
        keb::UniqueMalloc<char> owned(u);
        if (rc != 0) return rc;
        upn = owned.get();
    }
    if ((rc = escaped(upn.c_str(), value)) != 0) return rc;
    std::vector<const char *> names = {"userPrincipalName"};
    std::string filter = "(userPrincipalName=" + value + ")";
    if (!all_objects) {
        names = {"userPrincipalName", s.uid.c_str(),  s.gid.c_str(),
                 s.gecos.c_str(),     s.home.c_str(), s.shell.c_str()};
        filter = "(&(userPrincipalName=" + value + ")(" + s.uid + "=*))";
    }
    Attrs attrs;
    if ((rc = find(ctx, names, filter, "user", quiet, attrs)) != 0) return rc;
    drain(ctx, attrs.get());
    std::string line;
    bool ok = all_objects ? first(attrs.get(), "userPrincipalName", line)
                          : user_line(attrs.get(), s, line);
    if (!ok) {
        if (!quiet) std::fprintf(stderr, "Could not read attributes for user: %s\n", name);
        return 1;
    }
    if (all_objects) line += "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int listGroupsLDAP(keb_ctx_t *ctx, int quiet, int all_objects) {
    Schema s;
    int rc = s.load();
    if (rc != 0) return rc;
    Attrs attrs;
    if (all_objects)
        rc = find(ctx, {"samAccountName"}, "(objectClass=group)", "groups", quiet, attrs);
    else
        rc = find(ctx, {"samAccountName", s.gid.c_str(), "member"},
                  "(&(" + s.gid + "=*)(!(" + s.uid + "=*)))", "groups", quiet, attrs);
    if (rc != 0) return rc;
    // Member lookups run searches of their own on the context; the listing's
    // entries are read before each continuation.
    do {
        std::string line;
        if (all_objects ? first(attrs.get(), "samAccountName", line)
                        : group_line(ctx, attrs.get(), s, line)) {
            if (all_objects) line += "\n";
            std::fputs(line.c_str(), stdout);
        }
    } while ((rc = keb_attrs_find_continue(ctx, attrs.get())) == 0);
    std::fflush(stdout);
    return finish(ctx, rc, "groups", quiet);
}

int listGroupLDAP(keb_ctx_t *ctx, const char *name, int quiet, int all_objects) {
    Schema s;
    int rc = s.load();
    if (rc != 0) return rc;
    std::string value;
    if ((rc = escaped(name, value)) != 0) return rc;
    Attrs attrs;
    if (all_objects)
        rc = find(ctx, {"samAccountName"}, "(&(samAccountName=" + value + ")(!(" + s.uid + "=*)))",
                  "group", quiet, attrs);
    else
        rc = find(ctx, {"samAccountName", s.gid.c_str(), "member"},
                  "(&(samAccountName=" + value + ")(" + s.gid + "=*)(!(" + s.uid + "=*)))", "group",
                  quiet, attrs);
    if (rc != 0) return rc;
    drain(ctx, attrs.get());
    std::string line;
    bool ok = all_objects ? first(attrs.get(), "samAccountName", line)
                          : group_line(ctx, attrs.get(), s, line);
    if (!ok) {
        if (!quiet) std::fprintf(stderr, "Could not read attributes for group: %s\n", name);
        return 1;
    }
    if (all_objects) line += "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace kebtool
