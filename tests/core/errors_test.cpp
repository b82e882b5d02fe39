// The code tables and the last-error record: what callers see of a failure
// (the mapped code and keb_error_string) for every layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "context.h"
#include "error.h"
#include "keb/keb.h"
#include "keb/ldap.h"
#include "keb_internal/heimdal_owners.h"
#include "krb5conf.h"

namespace {

// A context record with only its Kerberos context, as the error functions
// need it.
class ErrorRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        krb5_context kc = nullptr;
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to use
        // a null Kerberos context. After adopt_krb the fixture does not free kc itself.
        ASSERT_EQ(keb::new_krb5_context(&kc), 0);
        ctx_.adopt_krb(kc);
    }
    // googletest builds a new fixture object for each test, so each test starts with an empty
    // record. NothingRecordedYet and the KEB_ERROR_NONE checks depend on that.
    keb_ctx_t *ctx() { return &ctx_; }

private:
    keb_ctx ctx_;
};

TEST(ErrorTables, KerberosCodes) {
    // Values from 0 to 256 come back unchanged, so 256 stays 256 while 257, the first one past the
    // range, becomes EIO. Outside the range a few Kerberos codes have their own mapping, and the
    // rest, -1 included, end as EIO.
    struct Case {
        krb5_error_code krb;
        int keb;
    } cases[] = {
        {0, 0},
        {ENOENT, ENOENT},  // small codes are errno values already
        {2, ENOENT},
        {256, 256},
        {257, EIO},
        {-1, EIO},
        {KRB5KDC_ERR_POLICY, EACCES},
        {KRB5KDC_ERR_PREAUTH_FAILED, EACCES},
        {KRB5KRB_AP_ERR_BAD_INTEGRITY, EACCES},
        {KRB5KRB_AP_ERR_MODIFIED, EACCES},
        {KRB5_KDC_UNREACH, ENETUNREACH},
        {KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN, EIO},
        {KRB5KRB_AP_ERR_TKT_EXPIRED, EIO},
        {KRB5_CC_NOTFOUND, EIO},
    };
    for (const auto &c : cases)
        EXPECT_EQ(krb5_err_code_to_keb_err_code(c.krb), c.keb) << "krb5 code " << c.krb;
}

TEST(ErrorTables, LdapCodes) {
    // Several LDAP codes share one result, as 10, 16 and 32 all give ENOENT. A code without a
    // mapping gives -1 here, unlike the Kerberos table, whose fallback is EIO.
    struct Case {
        int ldap;
        int keb;
    } cases[] = {
        {0, 0},       {10, ENOENT}, {16, ENOENT}, {32, ENOENT}, {49, EACCES}, {51, EWOULDBLOCK},
        {68, EEXIST}, {70, EIO},    {83, EIO},    {84, EIO},    {81, EPIPE},  {91, EPIPE},
        {89, EINVAL}, {90, ENOMEM}, {80, -1},     {1, -1},      {50, -1},     {85, -1},
        {95, -1},     {-3, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ldap_err_code_to_keb_err_code(c.ldap), c.keb) << "LDAP code " << c.ldap;
}

TEST(ErrorTables, InternalMessages) {
    // Code 0 has no success text: it gets the same fallback as the unlisted ESRCH, so a caller
    // must test the code before showing the message.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {ENOENT, "Object does not exist"},
        {EPIPE, "Could not connect to KEB server"},
        {EACCES, "Could not get ticket to access the KEB Server"},
        {EIO, "A network error occurred"},
        {ENOMEM, "System is out of memory"},
        {ETIMEDOUT, "The directory did not answer in time"},
        {EINVAL, "Invalid argument or request"},
        {0, "Unknown KEB Error"},
        {ESRCH, "Unknown KEB Error"},
    };
    for (const auto &c : cases) EXPECT_STREQ(get_keb_errmsg(c.code), c.text) << c.code;
}

// Every code the library returns has a message of its own.
TEST(ErrorTables, EveryLibraryCodeIsNamed) {
    const int codes[] = {ENOENT, EIO,    EACCES, ENOMEM,      EFAULT,      EPERM,
                         EEXIST, EINVAL, EPIPE,  EWOULDBLOCK, ENETUNREACH, ETIMEDOUT,
                         EBADF,  ENOTTY, ERANGE, -1};
    // insert reports false for a text that is already present, so two codes sharing one message
    // fail the test, just as a code that gets the fallback text does.
    std::set<std::string> texts;
    for (int code : codes) {
        std::string text = get_keb_errmsg(code);
        EXPECT_NE(text, "Unknown KEB Error") << code;
        EXPECT_TRUE(texts.insert(text).second) << code << ": " << text;
    }
}

// Every set-password result: its code and message without a server string.
TEST_F(ErrorRecordTest, SetPasswordResults) {
    // Each row is checked twice, first through the plain mapping and then through the function
    // that also records. The recording call has to come before the kind, string and info checks,
    // which read what it left in the context.
    struct Case {
        int result;
        int keb;
        const char *text;
    } cases[] = {
        {1, EINVAL, "Failed due to being malformed"},
        {2, EINVAL, "Failed due to \"hard\" error in processing the request"},
        {3, EINVAL, "Failed due to an error in authentication processing"},
        {4, EFAULT, "Failed due to \"soft\" error in processing the request"},
        {5, EPERM, "Requestor not authorized"},
        {6, EINVAL, "Protocol version unsupported"},
        {7, EPERM, "Initial flag required"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(libkeb_setpw_result_to_keb_err_code(c.result), c.keb);
        EXPECT_EQ(libkeb_error_from_krb5_setpw(ctx(), c.result, nullptr), c.keb) << c.result;
        EXPECT_EQ(libkeb_error_kind(ctx()), KEB_ERROR_KRB5);
        EXPECT_STREQ(keb_error_string(ctx()), c.text);
        keb_error_info info;
        ASSERT_EQ(libkeb_error_info(ctx(), &info), 0);
        // The record keeps the raw result, not the mapped one: for result 5 the call returns EPERM
        // while krb5_code stays 5.
        EXPECT_EQ(info.krb5_code, c.result);
    }
}

TEST_F(ErrorRecordTest, SetPasswordServerTextAndUnknownCodes) {
    // Success records nothing.
    EXPECT_EQ(libkeb_error_from_krb5_setpw(ctx(), 0, nullptr), 0);
    EXPECT_EQ(libkeb_error_kind(ctx()), KEB_ERROR_NONE);

    // The server's text replaces the fixed message; its bytes need no NUL.
    krb5_data text;
    text.data = const_cast<char *>("Password too short!!!");
    // The literal has 21 characters and the length covers the first 18, which ends just before the
    // exclamation marks. Code that looked for a terminator instead of using the length would show
    // them.
    text.length = 18;
    EXPECT_EQ(libkeb_error_from_krb5_setpw(ctx(), 4, &text), EFAULT);
    EXPECT_STREQ(keb_error_string(ctx()), "Password too short");

    // An empty server text is not the same as no server text. A null krb5_data pointer selects the
    // fixed message for the result, while a present one of length 0 gives an empty string.
    krb5_data empty;
    empty.data = nullptr;
    empty.length = 0;
    EXPECT_EQ(libkeb_error_from_krb5_setpw(ctx(), 4, &empty), EFAULT);
    EXPECT_STREQ(keb_error_string(ctx()), "");

    // Above 7: -1 and the text stays as it was.
    ASSERT_EQ(libkeb_error_from_krb5_setpw(ctx(), 5, nullptr), EPERM);
    EXPECT_EQ(libkeb_error_from_krb5_setpw(ctx(), 8, nullptr), -1);
    EXPECT_STREQ(keb_error_string(ctx()), "Requestor not authorized");
    // The lookup gives a null pointer for a result outside its table, so its return value needs a
    // check before it is used as a string.
    EXPECT_EQ(get_keb_setpw_errmsg(8), nullptr);
}

TEST_F(ErrorRecordTest, NothingRecordedYet) {
    // A valid context without a failure gives this fixed text. An invalid context gives an empty
    // string instead, as InvalidContextsAreRefused shows.
    EXPECT_STREQ(keb_error_string(ctx()), "Unknown error type- no error message");
    EXPECT_EQ(libkeb_error_kind(ctx()), KEB_ERROR_NONE);
}

TEST_F(ErrorRecordTest, KerberosMessagesComeFromTheLibrary) {
    EXPECT_EQ(libkeb_error_from_krb5_error(ctx(), 0), 0);
    EXPECT_EQ(libkeb_error_kind(ctx()), KEB_ERROR_NONE);

    EXPECT_EQ(libkeb_error_from_krb5_error(ctx(), KRB5KDC_ERR_PREAUTH_FAILED), EACCES);
    EXPECT_EQ(libkeb_error_kind(ctx()), KEB_ERROR_KRB5);
    // The expected text is asked of the library, so the test does not depend on Heimdal's wording.
    // The emptiness check below keeps two empty strings from passing as a match.
    std::string expected = keb::krb_error_text(ctx()->krb, KRB5KDC_ERR_PREAUTH_FAILED);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(keb_error_string(ctx()), expected);

    // A message the library set on the context for this code wins over the
    // table text, as krb5_get_error_message gives it.
    krb5_set_error_message(ctx()->krb, KRB5_KDC_UNREACH, "no KDC for realm %s", "X.TEST");
    EXPECT_EQ(libkeb_error_from_krb5_error(ctx(), KRB5_KDC_UNREACH), ENETUNREACH);
    EXPECT_STREQ(keb_error_string(ctx()), "no KDC for realm X.TEST");

    // A missing ticket is recorded as Kerberos code ENOENT and stays ENOENT.
    EXPECT_EQ(libkeb_error_from_krb5_error(ctx(), ENOENT), ENOENT);
}

TEST_F(ErrorRecordTest, LdapMessages) {
    // The returned code and the text come from separate choices. Code 51 maps to EWOULDBLOCK and
    // still has no string of its own, so its text is the fallback with the number in it.
    struct Case {
        int code;
        int keb;
        const char *text;
    } cases[] = {
        {16, ENOENT, "No such attribute"},
        {49, EACCES, "Invalid credentials"},
        {80, -1, "No error string defined for error code: 80"},
        {51, EWOULDBLOCK, "No error string defined for error code: 51"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(libkeb_error_from_ldap_error_code(ctx(), c.code), c.keb);
        EXPECT_EQ(libkeb_error_kind(ctx()), KEB_ERROR_LDAP);
        EXPECT_STREQ(keb_error_string(ctx()), c.text);
    }
    EXPECT_EQ(libkeb_error_from_ldap_result(ctx(), 68, "00002071: UpdErr: entry exists"), EEXIST);
    EXPECT_STREQ(keb_error_string(ctx()), "00002071: UpdErr: entry exists");
    // A null server text gives an empty message here, not the table's string for code 32. Only the
    // variant that takes the bare code looks the string up.
    EXPECT_EQ(libkeb_error_from_ldap_result(ctx(), 32, nullptr), ENOENT);
    EXPECT_STREQ(keb_error_string(ctx()), "");
}

// A connection's last result and text become the record.
TEST_F(ErrorRecordTest, FromConnection) {
    LDAP *ld = ldap_init(nullptr, 389);
    ASSERT_NE(ld, nullptr);
    // With no text on the connection, the message is built from the code alone, so LDAP_BUSY,
    // which is 51, shows the same fallback as in LdapMessages. The second round sets a text, which
    // is then used as it stands.
    libldap_set_lderrno(ld, LDAP_BUSY, nullptr);
    EXPECT_EQ(libkeb_error_from_ldap_error(ctx(), ld), EWOULDBLOCK);
    EXPECT_STREQ(keb_error_string(ctx()), "No error string defined for error code: 51");
    libldap_set_lderrno(ld, LDAP_ALREADY_EXISTS, "00002071: entry exists");
    EXPECT_EQ(libkeb_error_from_ldap_error(ctx(), ld), EEXIST);
    EXPECT_STREQ(keb_error_string(ctx()), "00002071: entry exists");
    ldap_unbind(ld);
    // The context is valid here, so EINVAL comes from the null connection alone.
    EXPECT_EQ(libkeb_error_from_ldap_error(ctx(), nullptr), EINVAL);
}

TEST_F(ErrorRecordTest, LatestFailureDecidesTheText) {
    libkeb_error_from_ldap_result(ctx(), 68, "exists");
    // A GSS-API failure has no errno mapping: the result is -1, and the text is one fixed string
    // that replaces the LDAP text recorded just before.
    EXPECT_EQ(libkeb_error_from_gssapi_error(ctx(), GSS_S_FAILURE), -1);
    EXPECT_STREQ(keb_error_string(ctx()), "TODO: define error strings for gss errors");

    // An internal record after a lower layer's replaces the kind: the
    // internal table's message shows, the layer's fields stay.
    EXPECT_EQ(libkeb_error_internal(ctx(), ENOENT), ENOENT);
    EXPECT_STREQ(keb_error_string(ctx()), "Object does not exist");
    keb_error_info info;
    ASSERT_EQ(libkeb_error_info(ctx(), &info), 0);
    EXPECT_EQ(info.kind, KEB_ERROR_INTERNAL);
    EXPECT_EQ(info.ldap_code, 68);
    EXPECT_EQ(info.gss_major, static_cast<OM_uint32>(GSS_S_FAILURE));
    EXPECT_EQ(info.internal_code, ENOENT);

    // Dropping a layer's text leaves its code.
    libkeb_error_from_ldap_result(ctx(), 68, "exists");
    free_previous_ldap_err_msg(ctx());
    EXPECT_STREQ(keb_error_string(ctx()), "");
    ASSERT_EQ(libkeb_error_info(ctx(), &info), 0);
    EXPECT_EQ(info.ldap_code, 68);
}

TEST(ErrorHandles, InvalidContextsAreRefused) {
    keb_ctx dead;
    // A zero magic marks the record as no valid context. The loop expects the same answers for it
    // as for a null pointer.
    dead.magic = 0;
    for (keb_ctx_t *bad : {static_cast<keb_ctx_t *>(nullptr), &dead}) {
        EXPECT_STREQ(keb_error_string(bad), "");
        // The kind is -1 rather than KEB_ERROR_NONE, so a caller can tell an invalid context from
        // one without a failure.
        EXPECT_EQ(libkeb_error_kind(bad), -1);
        keb_error_info info;
        EXPECT_EQ(libkeb_error_info(bad, &info), EINVAL);
        EXPECT_EQ(libkeb_error_from_krb5_error(bad, KRB5_KDC_UNREACH), EINVAL);
        EXPECT_EQ(libkeb_error_from_krb5_setpw(bad, 4, nullptr), EINVAL);
        EXPECT_EQ(libkeb_error_from_ldap_error_code(bad, 49), EINVAL);
        EXPECT_EQ(libkeb_error_from_ldap_result(bad, 49, "x"), EINVAL);
        EXPECT_EQ(libkeb_error_from_gssapi_error(bad, GSS_S_FAILURE), EINVAL);
        free_previous_krb5_err_msg(bad);  // must not touch it
        free_previous_ldap_err_msg(bad);
    }
    // The refused calls returned EINVAL, and this shows that they also left the record of the
    // invalid context unwritten.
    EXPECT_EQ(dead.err.kind, KEB_ERROR_NONE);
}

}  // namespace
