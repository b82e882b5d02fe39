// timesync: the time of a time server by SNTP, and the system clock set from
// it (root only; -q only shows it).
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "keb_internal/owners.h"
#include "keb_internal/sntp.h"

namespace {

// Asks one server for the time, sets the system clock from the answer unless -q was given, and
// prints the time. doTimesync takes the server from the command line or else from
// libkeb_info_server_hostname, then runs the client from sntp_init to sntp_deinit. The later steps
// use only the local sntp_time.
constexpr int kWaitSeconds = 10;

int just_test = 0;
struct getargs args[] = {
    {nullptr, 'q', getargs::arg_flag, &just_test,
     " Query time on timeserver - do not sync the clock", nullptr},
};

void say(FILE *to, int quiet, const char *format, const char *what = "") {
    if (quiet) return;
    std::fprintf(to, format, what);
    std::fflush(to);
}

}  // namespace

struct getargs *timesyncArgs(int *count, const char **usage_tail) {
    *count = 1;
    *usage_tail = "[timeserver]";
    return args;
}

int doTimesync(keb_ctx_t *, int argc, char **argv, int quiet) {
    int optind = -1;
    just_test = 0;
    if (getarg(args, 1, argc, argv, &optind) != 0 || argc - optind > 1) usageCommand("timesync", 1);
    // Checked before the network is used, so a refused user does not wait for a server.
    if (!just_test) checkRootAccess();

    std::string server;
    if (optind < argc) {
        server = argv[optind];
    } else {
        char *raw = nullptr;
        int rc = libkeb_info_server_hostname(nullptr, &raw);
        // Takes ownership before rc is looked at, so the name is freed on the error path too.
        keb::UniqueMalloc<char> host(raw);
        if (rc != 0 || !host) {
            say(stderr, quiet, "No servers configured, please specify a time server.\n");
            // A missing name with rc 0 becomes EINVAL, so this path cannot look like success.
            return rc != 0 ? rc : EINVAL;
        }
        server = host.get();
    }

    sntp_client *client = nullptr;
    int rc = sntp_init(server.c_str(), &client);
    if (rc != 0) {
        say(stderr, quiet, "timesync failed: could not contact server %s.\n", server.c_str());
        return rc;
    }
    sntp_time time{};
    rc = sntp_get_time(client, kWaitSeconds, &time);
    // Comes before the check of rc so that the client is also released when the query failed.
    sntp_deinit(client);
    if (rc != 0) {
        say(stderr, quiet, "timesync failed: could not get time from server %s.\n", server.c_str());
        return rc;
    }
    if (!just_test) {
        rc = sntp_set_system_time(&time);
        if (rc != 0) {
            say(stderr, quiet, "timesync failed: could not set system time.\n");
            return rc;
        }
        say(stdout, quiet, "timesync succeeded: system clock synced with server %s.\n",
            server.c_str());
    }
    char *text = nullptr;
    if (sntp_time_to_string(&time, &text) != 0 || !text) {
        say(stderr, quiet, "timesync failed: conversion error.\n");
        // The result stays 0: only the printed time is lost, and without -q the clock is already
        // set.
        return 0;
    }
    say(stdout, quiet, "%s", text);
    std::free(text);
    return 0;
}
