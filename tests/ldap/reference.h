// Runs tests/ldap/tools/ldap_reference (OpenLDAP's encoder) on request lines
// and returns its answer lines: "MSGID HEX" or "error CODE".
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace keb::test {

inline std::vector<std::string> ldap_reference(const std::vector<std::string> &requests) {
    // Input through a temporary file and output through a pipe, so that
    // neither side can block the other however long the lists are.
    FILE *in = std::tmpfile();
    if (!in) throw std::runtime_error("tmpfile");
    for (const auto &r : requests) std::fprintf(in, "%s\n", r.c_str());
    std::fflush(in);
    std::rewind(in);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fileno(in), 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char prog[] = KEB_LDAP_REFERENCE;
    char *argv[] = {prog, nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, prog, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::fclose(in);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot run " + std::string(prog));
    }
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ldap_reference failed");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

}  // namespace keb::test
