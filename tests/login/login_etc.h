// The private /etc every login test that reads the system's files runs
// over: files-only name services, a few groups, netgroups and hosts of the
// test's own, and this machine's name.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "private_etc.h"

namespace keb::test {

// Long enough that a 300-character remote host name of the same domain
// shrinks to a short name that fits a login record.
inline constexpr const char *kLoginTestHost =
    "kebhost.a-rather-long-test-domain-for-the-login-records.test";
inline constexpr const char *kLoginTestDomain =
    ".a-rather-long-test-domain-for-the-login-records.test";

// Idempotent: true when the private /etc is in place.
inline bool prepare_login_etc() {
    static bool ready = [] {
        if (isolate_etc(kLoginTestHost) != EtcIsolation::kPrivate) return false;
        write_etc_file("/etc/nsswitch.conf",
                       "passwd: files\ngroup: files\nshadow: files\nhosts: files\n"
                       "netgroup: files\n");
        write_etc_file("/etc/netgroup",
                       "admins (,alice,) (,dave,otherdomain)\n"
                       "trusted (ws1.example.test,,) (10.1.2.3,,)\n");
        write_etc_file("/etc/hosts", "127.0.0.1 localhost\n10.9.8.7 far.away.example.org\n");
        std::ofstream("/etc/group", std::ios::app)
            << "kebwheel:x:5000:carol,Alice\nkebstaff:x:5001:\n";
        mkdir("/etc/opt", 0755);
        mkdir("/etc/opt/keb", 0755);
        return true;
    }();
    return ready;
}

class LoginEtcTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!prepare_login_etc()) GTEST_SKIP() << "needs root and a private mount namespace";
    }
};

}  // namespace keb::test
