// Keytab writing of the computer and service accounts: which entries a
// successful write leaves, what a refused key and a suggested salt change,
// and what stays of other principals.
#include "krb_fixture.h"  // first: Heimdal's ASN.1 codecs as C

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "accounts.h"
#include "context.h"
#include "keb/keb.h"
#include "keb/kebkrb5.h"
#include "temp_dir.h"

namespace {

using namespace keb;
using keb::test::KrbConfig;
using keb::test::TempDir;

// A copy of one keytab entry that outlives the library's own. The key is held as a string of raw
// bytes, so entries can be compared and sorted directly.
struct Entry {
    std::string principal;
    krb5_kvno vno;
    krb5_enctype type;
    uint32_t timestamp;
    std::string key;
};

class KeytabWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(libkeb_alloc(&ctx_, nullptr, 0, 0), 0);
        kc_ = libkeb_ctx_krb5_context(ctx_);
        path_ = dir_.file("test.keytab");
        // Resolving only names the file and does not create it. The keytab file appears with the
        // first entry written, which lets a test start from a missing file.
        ASSERT_EQ(krb5_kt_resolve(kc_, ("FILE:" + path_).c_str(), &kt_), 0);
        account_ = parse("HOST7$@R.TEST");
        service_ = parse("host/host7.r.test@R.TEST");
    }
    // The keytab and the principals are released through kc_, which was obtained from ctx_, so
    // ctx_ has to go last.
    void TearDown() override {
        krb5_kt_close(kc_, kt_);
        for (krb5_principal p : owned_) krb5_free_principal(kc_, p);
        libkeb_free(ctx_, 1);
    }

    // The principal stays owned by the fixture until TearDown, so callers must not free it, even
    // after placing it in a keytab entry.
    krb5_principal parse(const char *name) {
        krb5_principal p = nullptr;
        EXPECT_EQ(krb5_parse_name(kc_, name, &p), 0);
        owned_.push_back(p);
        return p;
    }

    // Derives the expected key independently of the writer. An empty salt means the default one of
    // the service principal, realm and name parts run together, here R.TESThosthost7.r.test. It is
    // used for the account's entries too, so both principals hold equal keys.
    std::string key_of(krb5_enctype type, const char *password, const std::string &salt) {
        KrbKeyblock k(kc_);
        krb5_data pw{strlen(password), const_cast<char *>(password)};
        if (salt.empty()) {
            krb5_salt s;
            EXPECT_EQ(krb5_get_pw_salt(kc_, service_, &s), 0);
            EXPECT_EQ(krb5_string_to_key_data_salt(kc_, type, pw, s, k.get()), 0);
            krb5_free_salt(kc_, s);
        } else {
            EXPECT_EQ(keb_krb5_string_to_key_use_pwsalt(kc_, type, password, salt.c_str(), k.get()),
                      0);
        }
        // The length is passed explicitly because key bytes may contain zeros.
        return std::string(static_cast<const char *>(k->keyvalue.data), k->keyvalue.length);
    }

    void add(const char *principal, krb5_kvno vno, krb5_enctype type) {
        krb5_keytab_entry e{};
        e.principal = parse(principal);
        e.vno = vno;
        e.timestamp = 1000;
        ASSERT_EQ(krb5_generate_random_keyblock(kc_, type, &e.keyblock), 0);
        ASSERT_EQ(krb5_kt_add_entry(kc_, kt_, &e), 0);
        // Only the key is freed here. The principal belongs to owned_, so krb5_kt_free_entry on
        // the whole entry would lead to a second free in TearDown.
        krb5_free_keyblock_contents(kc_, &e.keyblock);
    }

    std::vector<Entry> entries() {
        std::vector<Entry> out;
        krb5_kt_cursor cur;
        // A keytab file that does not exist yet fails here and counts as an empty list, not as a
        // test failure.
        if (krb5_kt_start_seq_get(kc_, kt_, &cur) != 0) return out;
        krb5_keytab_entry e;
        while (krb5_kt_next_entry(kc_, kt_, &e, &cur) == 0) {
            char *name = nullptr;
            krb5_unparse_name(kc_, e.principal, &name);
            // Name and key are copied before krb5_kt_free_entry below releases the memory they
            // come from.
            out.push_back({name, e.vno, krb5_enctype(e.keyblock.keytype), uint32_t(e.timestamp),
                           std::string(static_cast<const char *>(e.keyblock.keyvalue.data),
                                       e.keyblock.keyvalue.length)});
            free(name);
            krb5_kt_free_entry(kc_, &e);
        }
        krb5_kt_end_seq_get(kc_, kt_, &cur);
        return out;
    }

    KeytabKeys keys(krb5_kvno kvno) {
        KeytabKeys k;
        k.keytab = kt_;
        k.principals = {account_, service_};
        // The default salt comes from the service principal for both principals, which is why
        // key_of uses service_ as well.
        k.salt_principal = service_;
        k.kvno = kvno;
        return k;
    }

    // The entries of both account principals must be exactly one of each
    // type at vno with one timestamp, the keys those of password and salt.
    void expect_account_keys(krb5_kvno vno, const char *password, const std::string &salt) {
        std::set<uint32_t> stamps;
        for (const char *who : {"HOST7$@R.TEST", "host/host7.r.test@R.TEST"}) {
            SCOPED_TRACE(who);
            // Both lists are sorted, so the order in the file does not matter. They are vectors
            // rather than sets, so a duplicate entry makes the comparison fail.
            std::vector<std::tuple<krb5_enctype, krb5_kvno, std::string>> got, want;
            for (const Entry &e : entries())
                if (e.principal == who) {
                    got.emplace_back(e.type, e.vno, e.key);
                    stamps.insert(e.timestamp);
                }
            for (krb5_enctype t : kKeytabEnctypes)
                want.emplace_back(t, vno, key_of(t, password, salt));
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
        }
        // The stamps are gathered over both principals, so one write must give all its entries the
        // same time. Finding no entry at all fails here too.
        EXPECT_EQ(stamps.size(), 1u);
    }

    keb_ctx_t *ctx_ = nullptr;
    krb5_context kc_ = nullptr;
    TempDir dir_;
    std::string path_;
    krb5_keytab kt_ = nullptr;
    krb5_principal account_ = nullptr, service_ = nullptr;
    std::vector<krb5_principal> owned_;
};

TEST_F(KeytabWriteTest, AcceptedKeysReplaceEveryEarlierEntryOfBothPrincipals) {
    // The earlier entries have versions below and above the new version 5. The one at version 9
    // must go as well, so removal cannot rest on comparing versions.
    add("HOST7$@R.TEST", 3, ETYPE_DES_CBC_CRC);
    add("HOST7$@R.TEST", 4, ETYPE_AES256_CTS_HMAC_SHA1_96);
    add("host/host7.r.test@R.TEST", 9, ETYPE_ARCFOUR_HMAC_MD5);
    add("other@R.TEST", 2, ETYPE_AES128_CTS_HMAC_SHA1_96);
    int checks = 0;
    // Counts the call and returns 0, which means accepted, without touching the suggested salt.
    auto accept = [&](std::string *) { return ++checks, 0; };

    ASSERT_EQ(write_checked_keys(ctx_, keys(5), "Pass-word.1", accept), 0);
    EXPECT_EQ(checks, 1);
    expect_account_keys(5, "Pass-word.1", "");

    // A second password: still one set, the new keys at the new version;
    // the other principal's entry is left alone.
    ASSERT_EQ(write_checked_keys(ctx_, keys(6), "Other-pass.2", accept), 0);
    expect_account_keys(6, "Other-pass.2", "");
    auto all = entries();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const Entry &e) { return e.principal == "other@R.TEST"; }),
              1);
    // Two account principals with three encryption types each make six entries, and the untouched
    // one of the other principal is the seventh.
    EXPECT_EQ(all.size(), 7u);
}

TEST_F(KeytabWriteTest, RefusedKeysAreDerivedAgainFromTheSuggestedSalt) {
    // Only EACCES together with a suggested salt leads to another attempt, and there are at most
    // two. In "refused twice" the default salt is refused, SALT-ONE is tried and refused, and
    // SALT-TWO is not used, so the file ends with the SALT-ONE keys.
    struct Case {
        const char *name;
        std::vector<std::pair<int, std::string>> answers;  // per check: result, suggested salt
        int result;
        int checks;
        std::string final_salt;  // "" : the default salt
    } cases[] = {
        {"second attempt accepted",
         {{EACCES, "R.TESThostHOST7.r.test"}, {0, ""}},
         0,
         2,
         "R.TESThostHOST7.r.test"},
        {"refused twice", {{EACCES, "SALT-ONE"}, {EACCES, "SALT-TWO"}}, EACCES, 2, "SALT-ONE"},
        {"refused without a suggestion", {{EACCES, ""}}, EACCES, 1, ""},
        {"the KDC suggests the salt just used",
         {{EACCES, "SALT-ONE"}, {EACCES, "SALT-ONE"}},
         EACCES,
         2,
         "SALT-ONE"},
        {"another failure ends the attempts", {{ENETUNREACH, "SALT-ONE"}}, ENETUNREACH, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t checks = 0;
        auto check = [&](std::string *salt) {
            EXPECT_LT(checks, c.answers.size());
            // If the writer checks more often than expected, the last answer is repeated instead
            // of reading past the list. The expectation above has already recorded the failure.
            auto [rc, suggested] = c.answers[std::min(checks, c.answers.size() - 1)];
            ++checks;
            *salt = suggested;
            return rc;
        };
        EXPECT_EQ(write_checked_keys(ctx_, keys(2), "Pass-word.1", check), c.result);
        EXPECT_EQ(checks, size_t(c.checks));
        // The keytab is examined after failures too: the keys of the last attempt stay in the
        // file. All cases share one file, so each write also has to replace the entries of the
        // case before.
        expect_account_keys(2, "Pass-word.1", c.final_salt);
    }
}

TEST_F(KeytabWriteTest, RemovingEntriesOfAnAbsentPrincipalSucceeds) {
    // No file yet.
    EXPECT_EQ(remove_principal_entries(ctx_, kt_, service_), 0);
    add("other@R.TEST", 2, ETYPE_AES128_CTS_HMAC_SHA1_96);
    EXPECT_EQ(remove_principal_entries(ctx_, kt_, service_), 0);
    EXPECT_EQ(entries().size(), 1u);
}

TEST(HostKeytabEntry, MissingHostKeytabIsNotWritable) {
    // The unit tests never have a host keytab of their own.
    struct stat st;
    // The call below would act on the machine's real keytab if there were one, so the test is
    // skipped then.
    if (stat(KEB_HOST_KEYTAB, &st) == 0) GTEST_SKIP() << KEB_HOST_KEYTAB << " exists on this host";
    keb_ctx_t *ctx = nullptr;
    ASSERT_EQ(libkeb_alloc(&ctx, nullptr, 0, 0), 0);
    EXPECT_EQ(libkeb_computer_delete_keytab_entry(ctx, "host7.r.test"), EACCES);
    // The refusal is only returned. It leaves no record, so keb_error_string has nothing to say
    // about it.
    EXPECT_EQ(libkeb_error_kind(ctx), KEB_ERROR_NONE);
    libkeb_free(ctx, 1);
    EXPECT_EQ(libkeb_computer_delete_keytab_entry(nullptr, "host7.r.test"), EINVAL);
    EXPECT_EQ(libkeb_computer_set_password(nullptr, "host7.r.test", nullptr), EINVAL);
}

}  // namespace
