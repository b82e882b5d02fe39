// kebtool with a probe in the nss row (see CMakeLists.txt). nss's row makes a
// bare context without Kerberos identity and needs no root, so the probe
// runs anywhere:
//   nss [-p secret] [-x] cmdline   prints /proc/self/cmdline, NULs as '|',
//                                  and whether the frame holds a password copy
//   nss read [name]                readPassword(name) and the word it read
//   nss exit N                     returns N (the exit status is its low 8 bits)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands.h"
#include "keb/kebutil.h"
#include "progname.h"

namespace {
char *probe_secret = nullptr;
int probe_flag = 0;
struct getargs probeArgs[] = {
    {nullptr, 'p', getargs::arg_string, &probe_secret, "a password option", "secret"},
    {nullptr, 'x', getargs::arg_flag, &probe_flag, "a flag", nullptr},
};
}  // namespace

struct getargs *nssArgs(int *count, const char **usage_tail) {
    *count = 2;
    *usage_tail = "cmdline | read [name] | exit N";
    return probeArgs;
}

int doNSS(keb_ctx_t *, int argc, char **argv, int) {
    int optind = -1;
    if (getarg(probeArgs, 2, argc, argv, &optind) != 0) usageCommand("nss", 1);
    char *copy = nullptr;
    if (kebtool_take_secret_option(probeArgs, 2, argc, argv, 0, optind, 'p', &copy) != 0) return 12;
    if (optind >= argc) usageCommand("nss", 1);
    std::string what = argv[optind];
    if (what == "cmdline") {
        int fd = open("/proc/self/cmdline", O_RDONLY);
        char buf[8192];
        ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
        if (fd >= 0) close(fd);
        std::string line;
        for (ssize_t i = 0; i < n; i++) line += buf[i] ? buf[i] : '|';
        std::printf("cmdline=%s\n", line.c_str());
        std::printf("global=%s\n",
                    kebtool_supplied_password ? kebtool_supplied_password : "(none)");
        std::printf("option=%s\n", copy ? copy : "(none)");
    } else if (what == "read") {
        char *pw = nullptr;
        int rc = readPassword(optind + 1 < argc ? argv[optind + 1] : nullptr, &pw);
        std::printf("rc=%d password=[%s]\n", rc, pw ? pw : "(none)");
        libkeb_free_password(&pw);
    } else if (what == "exit" && optind + 1 < argc) {
        libkeb_free_password(&copy);
        return std::atoi(argv[optind + 1]);
    }
    libkeb_free_password(&copy);
    return 0;
}

int main(int argc, char **argv) {
    rk_setprogname(argv[0]);
    return processCommandLine(argc, argv);
}
