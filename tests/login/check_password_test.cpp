// Local accounts' passwords against their crypt hashes.
#include <crypt.h>
#include <gtest/gtest.h>

#include <string>

#include "login.h"

namespace {

TEST(CheckPassword, Table) {
    // crypt_r returns a pointer into data, so each hash is copied into a std::string before the
    // next call overwrites it.
    struct crypt_data data = {};
    const std::string sha512 = crypt_r("Local-Pass.1", "$6$kebsalt$", &data);
    // With null random bytes libcrypt draws the salt itself, so this hash differs from run to run;
    // the table can only hold the computed value.
    const std::string yescrypt =
        crypt_r("Local-Pass.1",
                crypt_gensalt_rn("$y$", 0, nullptr, 0, data.setting, sizeof data.setting), &data);
    struct {
        const char *what;
        std::string field;
        const char *password;
        // 0 accepts the password, 1 refuses it.
        int rc;
    } cases[] = {
        {"sha-512 right", sha512, "Local-Pass.1", 0},
        {"sha-512 wrong", sha512, "Local-Pass.2", 1},
        {"yescrypt right", yescrypt, "Local-Pass.1", 0},
        {"empty field refuses everything", "", "", 1},
        {"locked account", "!" + sha512, "Local-Pass.1", 1},
        {"directory mark", "KEB", "KEB", 1},
        {"no hash at all", "x", "x", 1},
    };
    for (const auto &c : cases) {
        struct passwd pw = {};
        pw.pw_name = const_cast<char *>("localu");
        pw.pw_passwd = const_cast<char *>(c.field.c_str());
        EXPECT_EQ(check_password(&pw, c.password), c.rc) << c.what;
    }
    // A missing account entry is refused like a wrong password.
    EXPECT_EQ(check_password(nullptr, "x"), 1);
}

}  // namespace
