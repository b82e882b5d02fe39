// A cache directory of its own for each test: the tables kebcd would have
// created, a private passwd file for the local-account test, and a private
// socket path so that a lookup that asks kebcd never reaches a real one.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "acctfile.h"
#include "cache_records.h"
#include "ipc_internal.h"
#include "keb/kebcache.h"
#include "keb/kebdb.h"
#include "temp_dir.h"

namespace keb::test {

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket_ = dir_ / "kebcd.sock";
        keb::cache::set_ipc_socket_path_for_tests(socket_);
        passwd_ = dir_ / "passwd";
        dir_.write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
        keb::acct::paths().passwd = passwd_;
        cachedir_ = dir_ / "cache";
        ASSERT_EQ(::mkdir(cachedir_.c_str(), 0755), 0);
        // The tables kebcd creates (the realms and misc tables make
        // themselves).
        const char *const user_keys[] = {"userPrincipalName", "uidNumber", nullptr};
        const char *const group_keys[] = {"samAccountName", "gidNumber", nullptr};
        const char *const nismap_keys[] = {"nisMapName", nullptr};
        ASSERT_EQ(kebdb_create(cachedir_.c_str(), KEBDB_USERS_FILE, user_keys, 0644), 0);
        ASSERT_EQ(kebdb_create(cachedir_.c_str(), KEBDB_GROUPS_FILE, group_keys, 0644), 0);
        ASSERT_EQ(kebdb_create(cachedir_.c_str(), KEBDB_NISMAPS_FILE, nismap_keys, 0644), 0);
        ASSERT_EQ(kebcache_init(&cache_, cachedir_.c_str(), 1), 0);
    }
    void TearDown() override {
        kebcache_deinit(cache_);
        keb::cache::set_ipc_socket_path_for_tests(KEBCACHE_IPC_SOCKET_PATH);
        keb::acct::paths().passwd = "/etc/passwd";
    }

    // A user as kebcd stores it.
    using User = CachedUser;
    int add_user(const User &u, int *existed = nullptr) {
        return add_cached_user(cache_, u, existed);
    }
    static User alice() {
        return {"alice@keb.test",
                "alice",
                "10001",
                "10000",
                "Alice Liddell",
                "/home/alice",
                "/bin/bash",
                "CN=alice,CN=Users,DC=keb,DC=test",
                "4711"};
    }

    // A group as kebcd stores it.
    int add_group(const std::string &name, const std::string &gid,
                  const std::vector<std::string> &members, const std::string &usn = "1") {
        return add_cached_group(cache_, name, gid, members, usn);
    }

    keb::test::TempDir dir_;
    std::string socket_, passwd_, cachedir_;
    kebcache_t *cache_ = nullptr;
};

}  // namespace keb::test
