// Helper programs that kebtool starts (the daemon's init script, the MANPATH
// scripts): started directly, without a shell, and waited for within a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kebtool {

struct ProgramRun {
    int error = 0;           // errno when it could not be started, else 0
    bool timed_out = false;  // still running at the deadline: killed
    int status = -1;         // exit status; 128 + N for signal N
    std::string output;      // standard output and error, at most kMaxOutput bytes
    static constexpr size_t kMaxOutput = 64 * 1024;
};

// Runs path with the words args (argv[0] is path) in a process group of its
// own, standard input /dev/null, both outputs into one pipe. Waits until it
// has ended and its output is read, or timeout_seconds passed (the group is
// killed). Output that a process it left behind keeps writing after the
// program ended is not waited for.
// With input, standard input is a pipe that holds input and then ends
// (secrets stay out of the argument vector and the environment that way);
// input longer than a pipe holds is refused with EMSGSIZE before anything
// starts.
ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       int timeout_seconds, std::string_view input = {});

}  // namespace kebtool
