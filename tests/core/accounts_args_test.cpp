// What the account operations refuse before they reach a directory or a
// KDC: invalid handles, missing names, ids that are no ids, and a service
// password (service keys are the computer account's).
#include <gtest/gtest.h>

#include <cerrno>

#include "keb/keb.h"

namespace {

// Gives each test a context allocated without a principal, so that a refusal comes from the
// arguments and not from an invalid handle.
class AccountArgsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(libkeb_alloc(&ctx_, nullptr, 0, 0), 0); }
    void TearDown() override { libkeb_free(ctx_, 1); }
    // Null until SetUp succeeds, because TearDown runs even when the allocation fails and then
    // passes this null to libkeb_free.
    keb_ctx_t *ctx_ = nullptr;
};

TEST_F(AccountArgsTest, RefusedBeforeAnyExchange) {
    // Member lists end with a null pointer, so no_members is an empty list rather than a missing
    // one. The valid list goes with a null group name, which leaves the name as the only bad
    // argument.
    const char *members[] = {"alice@a.b", nullptr};
    const char *no_members[] = {nullptr};
    // The calls run while the array is being initialised, in row order; the loop below only
    // compares stored results. They share ctx_, so what one row recorded can't be told apart
    // afterwards.
    struct Case {
        const char *what;
        int rc;
        int expected;
    } cases[] = {
        {"gid 0", keb_group_create(ctx_, "g", 0), EINVAL},
        {"negative gid", keb_group_create(ctx_, "g", -2), EINVAL},
        {"no members", keb_group_add(ctx_, "g", no_members), EINVAL},
        {"NULL members", keb_group_remove(ctx_, "g", nullptr), EINVAL},
        {"no group name", keb_group_add(ctx_, nullptr, members), EINVAL},
        {"service password", libkeb_service_set_password(ctx_, "svc/web.a.b", "Pass-1.x"), EINVAL},
        {"service delete", keb_service_delete(ctx_, "svc/web.a.b"), EINVAL},
        {"user without realm", libkeb_user_create(ctx_, "jdoe", nullptr, nullptr, nullptr), EINVAL},
        {"no user password", keb_user_set_password(ctx_, "jdoe@A.B", nullptr), EINVAL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, c.expected) << c.what;
    }
    // A refusal of the handle's own records nothing; one of an argument is
    // recorded as an internal error.
    keb_ctx_t *fresh = nullptr;
    // A new context, since the calls above may have left an error in ctx_. The order matters too:
    // the refusal that records nothing is checked first, while no earlier record could hide the
    // difference.
    ASSERT_EQ(libkeb_alloc(&fresh, nullptr, 0, 0), 0);
    EXPECT_EQ(keb_service_delete(fresh, "svc/x"), EINVAL);
    EXPECT_EQ(libkeb_error_kind(fresh), KEB_ERROR_NONE);
    EXPECT_EQ(keb_group_create(fresh, "g", 0), EINVAL);
    EXPECT_EQ(libkeb_error_kind(fresh), KEB_ERROR_INTERNAL);
    libkeb_free(fresh, 1);
}

TEST(AccountArgs, InvalidHandles) {
    const char *members[] = {"alice@a.b", nullptr};
    // The results are not uniform for a null handle: the exists queries answer 0, and a forced
    // password change gives ENOENT by name but 1 by DN. Callers can't test for EINVAL alone.
    struct Case {
        const char *what;
        int rc;
        int expected;
    } cases[] = {
        {"computer create", keb_computer_create(nullptr, "h.a.b"), EINVAL},
        {"computer delete", keb_computer_delete(nullptr, "h.a.b"), EINVAL},
        {"computer exists", libkeb_computer_exists(nullptr, "h.a.b", nullptr), 0},
        {"user create", keb_user_create(nullptr, "u@a.b"), EINVAL},
        {"user exists", libkeb_user_exists(nullptr, "u@a.b", nullptr), 0},
        {"user delete", keb_user_delete(nullptr, "u@a.b"), EINVAL},
        {"forced password change by name",
         libkeb_user_force_password_change(nullptr, nullptr, "u@a.b"), ENOENT},
        {"forced password change by DN",
         libkeb_user_force_password_change(nullptr, "CN=u,DC=a,DC=b", nullptr), 1},
        {"user password", keb_user_set_password(nullptr, "u@a.b", "x"), EINVAL},
        {"change password", keb_user_change_password(nullptr, "a", "b", nullptr), EINVAL},
        {"group create", keb_group_create(nullptr, "g", -1), EINVAL},
        {"group add", keb_group_add(nullptr, "g", members), EINVAL},
        {"group delete", keb_group_delete(nullptr, "g"), EINVAL},
        {"service create", keb_service_create(nullptr, "svc/a"), EINVAL},
        {"kvno",
         [] {
             // Starts at 7 so that the -1 written on refusal is visible. The lambda folds both
             // conditions into one code: if either the result or k is wrong it returns 0, which
             // fails against the expected EINVAL.
             int k = 7;
             int rc = libkeb_get_kvno(nullptr, "a@B", &k);
             return rc == EINVAL && k == -1 ? EINVAL : 0;
         }(),
         EINVAL},
    };
    for (const Case &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
}

}  // namespace
