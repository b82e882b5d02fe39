// Who may log in from where: the rules of login.access, read anew for each
// decision; the first rule whose origins and users both match decides.
#include <grp.h>
#include <netdb.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "keb_internal/owners.h"
#include "login.h"

namespace {

// A rules line is read in pieces of this many bytes, NUL included.
constexpr int kPieceSize = 1024;
const char kListSeparators[] = ", \t";

std::vector<std::string> split_list(const std::string &list) {
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t start = list.find_first_not_of(kListSeparators, pos);
        if (start == std::string::npos) break;
        size_t end = list.find_first_of(kListSeparators, start);
        if (end == std::string::npos) end = list.size();
        items.push_back(list.substr(start, end - start));
        pos = end;
    }
    return items;
}

bool is_except(const std::string &item) { return strcasecmp(item.c_str(), "EXCEPT") == 0; }

// The items from `first` on, up to the end: a match up to the next EXCEPT
// counts unless what follows that EXCEPT matches too.
bool match_from(const std::vector<std::string> &items, size_t first, const void *item,
                login_matcher matcher) {
    size_t i = first;
    bool matched = false;
    for (; i < items.size() && !is_except(items[i]); ++i) {
        if (matcher(items[i], item)) {
            matched = true;
            break;
        }
    }
    if (!matched) return false;
    while (i < items.size() && !is_except(items[i])) ++i;
    if (i == items.size()) return true;
    return !match_from(items, i + 1, item, matcher);
}

// Reads the rest of an overlong line so that its tail is never taken for a
// rule of its own.
void drop_rest_of_line(FILE *fp) {
    int c;
    while ((c = getc(fp)) != EOF && c != '\n') {
    }
}

// Splits a rules line at ':' into exactly three non-empty fields.
bool split_fields(const std::string &line, std::string fields[3]) {
    size_t first = line.find(':');
    if (first == std::string::npos) return false;
    size_t second = line.find(':', first + 1);
    if (second == std::string::npos || line.find(':', second + 1) != std::string::npos)
        return false;
    fields[0] = line.substr(0, first);
    fields[1] = line.substr(first + 1, second - first - 1);
    fields[2] = line.substr(second + 1);
    return !fields[0].empty() && !fields[1].empty() && !fields[2].empty();
}

}  // namespace

bool string_match(const std::string &pattern, const char *text) {
    return strcasecmp(pattern.c_str(), "ALL") == 0 || strcasecmp(pattern.c_str(), text) == 0;
}

// The system's netgroup lookups need no NIS domain: with none given they
// search every source nsswitch names (files, ldap, nis), so no domain is
// fetched and a host without one still matches its /etc/netgroup.
bool netgroup_match(const char *netgroup, const char *host, const char *user) {
    return innetgr(netgroup, host, user, nullptr) == 1;
}

const char *myhostname() {
    static char name[257];
    static bool fetched = false;
    if (!fetched) {
        if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
        name[sizeof name - 1] = '\0';
        fetched = true;
    }
    return name;
}

bool from_match(const std::string &pattern, const void *item) {
    const char *origin = static_cast<const char *>(item);
    if (pattern[0] == '@') return netgroup_match(pattern.c_str() + 1, origin, nullptr);
    if (string_match(pattern, origin)) return true;
    size_t origin_len = strlen(origin);
    if (pattern[0] == '.')
        return origin_len > pattern.size() &&
               strcasecmp(pattern.c_str(), origin + origin_len - pattern.size()) == 0;
    if (strcasecmp(pattern.c_str(), "LOCAL") == 0) return strchr(origin, '.') == nullptr;
    if (pattern.back() == '.') return strncmp(pattern.c_str(), origin, pattern.size()) == 0;
    return false;
}

bool user_match(const std::string &pattern, const void *item) {
    const struct passwd *entry = static_cast<const struct passwd *>(item);
    size_t at = pattern.find('@', 1);
    if (at != std::string::npos)
        return user_match(pattern.substr(0, at), item) &&
               from_match(pattern.substr(at + 1), myhostname());
    if (pattern[0] == '@') return netgroup_match(pattern.c_str() + 1, nullptr, entry->pw_name);
    if (string_match(pattern, entry->pw_name)) return true;
    const struct group *group = getgrnam(pattern.c_str());
    if (!group) return false;
    if (group->gr_gid == entry->pw_gid) return true;
    for (char **member = group->gr_mem; member && *member; ++member)
        if (strcasecmp(*member, entry->pw_name) == 0) return true;
    return false;
}

int list_match(const std::string &list, const void *item, login_matcher matcher) {
    return match_from(split_list(list), 0, item, matcher) ? 1 : 0;
}

int login_access(const struct passwd *entry, const char *origin) {
    const char *path = LOGIN_ACCESS_PATH;
    keb::UniqueFile fp(fopen(path, "r"));
    if (!fp) {
        if (errno != ENOENT) syslog(LOG_ERR, "cannot open %s: %m", path);
        return 1;
    }
    char piece[kPieceSize];
    int lineno = 0;
    while (fgets(piece, sizeof piece, fp.get())) {
        ++lineno;
        size_t len = strlen(piece);
        if (len > 0 && piece[len - 1] == '\n') {
            piece[--len] = '\0';
        } else if (len == sizeof piece - 1) {
            // A line that does not fit is no rule; a last line without its
            // newline is one (skipping it would let a final deny fail open).
            syslog(LOG_ERR, "%s: line %d: missing newline or line too long", path, lineno);
            drop_rest_of_line(fp.get());
            continue;
        }
        if (piece[0] == '#') continue;
        while (len > 0 && isspace(static_cast<unsigned char>(piece[len - 1]))) piece[--len] = '\0';
        if (len == 0) continue;
        std::string fields[3];
        if (!split_fields(piece, fields)) {
            syslog(LOG_ERR, "%s: line %d: bad field count", path, lineno);
            continue;
        }
        if (fields[0][0] != '+' && fields[0][0] != '-') {
            syslog(LOG_ERR, "%s: line %d: bad first field", path, lineno);
            continue;
        }
        if (list_match(fields[2], origin, from_match) && list_match(fields[1], entry, user_match))
            return fields[0][0] == '+' ? 1 : 0;
    }
    return 1;
}
