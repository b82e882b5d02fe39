// Running kebtool (or the probe built from its frame) as a user does, from
// the tests of tests/kebtool.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "domain.h"
#include "temp_dir.h"

namespace keb::test {

// The words of a command line quoted for /bin/sh.
inline std::string shell_words(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words) {
        if (!line.empty()) line += ' ';
        line += shell_quote(w);
    }
    return line;
}

// A prefix that runs the rest of a shell command as an ordinary user: nobody
// when the test runs as root, the test's own user otherwise.
inline std::string as_non_root() {
    return geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
}

// Runs the words (the program first) with a Kerberos configuration that
// names nothing and a credentials cache that does not exist, so that the
// host's own settings and tickets play no part.
inline CommandResult run_kebtool(const std::vector<std::string> &words, std::string_view input = {},
                                 const std::string &prefix = "") {
    return run_command(
        prefix + "env KRB5_CONFIG=/dev/null KRB5CCNAME=FILE:/nonexistent/cc " + shell_words(words),
        input, std::chrono::seconds(60));
}

}  // namespace keb::test
