// kebtool keeps the system's fixed paths (/etc/opt/keb, /etc/init.d,
// /etc/rc.d/init.d, the manual configuration files, /opt/keb/libexec,
// /var/state/keb). Its tests run as root in a private mount namespace: /etc
// is a tmpfs copy of the host's, /etc/opt, /var and /opt are empty tmpfs
// mounts; the host name is "kebclient". The kebtool processes a test starts
// inherit the namespace. Nothing reaches the host's files.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "private_etc.h"
#include "private_paths.h"

namespace keb::test {

// REQUIRES: called while the process has one thread.
inline bool isolate_kebtool_paths() {
    static bool ok = [] {
        if (isolate_etc("kebclient") != EtcIsolation::kPrivate) return false;
        if (isolate_system_paths() != PathIsolation::kPrivate) return false;
        return mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") == 0;
    }();
    return ok;
}

// The files kebtool's tests make, removed between tests of one process.
inline void reset_kebtool_paths() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char *path :
         {"/etc/opt/keb", "/opt/keb", "/var/state", "/etc/init.d/kebcd", "/etc/rc.d",
          "/etc/man.config", "/etc/manpath.config", "/etc/default/man"})
        fs::remove_all(path, ec);
}

// A test fixture whose tests run in the private paths, each on clean ones;
// skipped without root.
class PrivateSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isolate_kebtool_paths()) GTEST_SKIP() << "needs root and private mount namespaces";
        reset_kebtool_paths();
    }
    void TearDown() override {
        if (isolate_kebtool_paths()) reset_kebtool_paths();
    }

    static void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
        chmod(path.c_str(), mode);
    }
    static std::string read_file(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
};

}  // namespace keb::test
