// Fixed locations used by the login-time checks. Only tests change them.
#pragma once

#include <string>

namespace keb::offline {

struct Settings {
    std::string users_allow;
    std::string users_deny;
    // Cache directory for the group and user lookups of the checks; empty:
    // the default cache directory.
    std::string cache_dir;
};
Settings &settings();

}  // namespace keb::offline
