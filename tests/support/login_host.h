// The throwaway domain's client made ready for login and what drives it
// (tests and benchmarks): a joined host whose cache holds directory users
// and groups as kebcd would have stored them, private /home, /run (utmp)
// and /var/log (wtmp), and a syslog catcher.
//
// REQUIRES: root inside run-suite's client namespace.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cache_records.h"
#include "domain.h"
#include "syslog_catcher.h"
#include "tmux_pane.h"

namespace keb::test {

class LoginHost {
public:
    // Prepares the host once per process. "" on success, else what failed.
    // The cache then holds the fixture users with Unix attributes, "dave"
    // (password kDavePassword, uid 10071) and "carol" (uid 10070), and the
    // group unixgroup.
    static std::string prepare();
    static SyslogCatcher &syslog();

    // A directory user record (gecos its login name, dn under CN=Users).
    static CachedUser directory_user(const std::string &name, const std::string &upn, uid_t uid,
                                     const std::string &home, const std::string &shell);
    static CachedUser directory_user(const FixtureUser &u);
    // Replaces the user's record in the cache. 0 or the cache's error.
    static int recache(const CachedUser &u);
    // Stores a verifier of password in the offline password cache, as an
    // earlier online login would have. 0 or the cache's error.
    static int store_offline(const std::string &upn, const std::string &name,
                             const std::string &password);

    // login (the built program) on a new pane with args; the caller's
    // environment carries variables that login must neither obey nor pass
    // on (KRB5_CONFIG, KRB5CCNAME).
    static std::unique_ptr<TmuxPane> start_login(const std::string &login_path,
                                                 const std::vector<std::string> &args = {},
                                                 const std::vector<std::string> &env = {});
};

inline constexpr const char *kDavePassword = "Dave-Pass.1";

// Takes the client's only link down (no KDC can be reached) for the life of
// the object; the DC answers again once it is gone.
class NoNetwork {
public:
    NoNetwork();
    ~NoNetwork();
    NoNetwork(const NoNetwork &) = delete;
    NoNetwork &operator=(const NoNetwork &) = delete;
};

}  // namespace keb::test
