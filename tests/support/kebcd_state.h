// The state directory of a host where kebcd has run: tests and benchmarks
// that drive the programs against the cache tables start from it. The paths
// are the fixed ones, so this is for the domain harness's client namespace,
// whose /var/state/keb is private.
#pragma once

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "keb/kebdb.h"

namespace keb::test {

inline constexpr const char *kKebcdStateDir = "/var/state/keb/kebcd";

// Empties /var/state/keb (a mount point, so only its contents go) and lays
// out kebcd's directory with the users and groups tables it creates (the
// realms and misc tables make themselves). True on success.
inline bool fresh_kebcd_state() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/var/state/keb", ec)) fs::remove_all(e.path(), ec);
    fs::create_directories(kKebcdStateDir, ec);
    const char *const user_keys[] = {"userPrincipalName", "uidNumber", nullptr};
    const char *const group_keys[] = {"samAccountName", "gidNumber", nullptr};
    return !ec && kebdb_create(kKebcdStateDir, KEBDB_USERS_FILE, user_keys, 0644) == 0 &&
           kebdb_create(kKebcdStateDir, KEBDB_GROUPS_FILE, group_keys, 0644) == 0;
}

// The non-empty lines of a program's output, as a set.
inline std::set<std::string> lines_of(std::string_view text) {
    std::set<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

}  // namespace keb::test
