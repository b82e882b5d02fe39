// The handle's error record and the boundary of the entry points that hold a
// handle: what a body throws never leaves the C function, comes back as the
// function's code and is what ldap_get_lderrno reports afterwards.

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include "keb/ldap.h"
#include "keb_internal/keb_owners.h"
#include "ldap_private.h"

using keb::LdapPtr;

namespace {

std::string text_of(LDAP *ld) {
    char *text = nullptr;
    ldap_get_lderrno(ld, nullptr, &text);
    return text ? text : "";
}

std::string matched_of(LDAP *ld) {
    char *matched = nullptr;
    ldap_get_lderrno(ld, &matched, nullptr);
    return matched ? matched : "(none)";
}

[[noreturn]] void throw_kind(int kind) {
    if (kind == 0) throw std::bad_alloc();
    if (kind == 1) throw std::length_error("too long");
    throw 7;  // not even an exception class
}

}  // namespace

TEST(HandleBoundary, WhatABodyThrowsIsReturnedAndRecorded) {
    struct {
        int kind;
        int code;  // returned and recorded
        int err;   // errno after a pointer result
    } cases[] = {
        {0, LDAP_NO_MEMORY, ENOMEM}, {1, LDAP_DECODING_ERROR, EIO}, {2, LDAP_DECODING_ERROR, EIO}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        LdapPtr ld(ldap_init("localhost", 389));
        ASSERT_TRUE(ld);
        libldap_set_lderrno(ld.get(), LDAP_SUCCESS, "before");
        int rc =
            keb::ldap::guard(ld.get(), LDAP_DECODING_ERROR, [&]() -> int { throw_kind(c.kind); });
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), c.code);
        EXPECT_NE(text_of(ld.get()), "before");

        libldap_set_lderrno(ld.get(), LDAP_SUCCESS, "before");
        errno = 0;
        char **p = keb::ldap::guard_ptr<char *>(ld.get(), LDAP_DECODING_ERROR,
                                                [&]() -> char ** { throw_kind(c.kind); });
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), c.code);
    }
}

TEST(HandleBoundary, ABodyThatReturnsIsLeftAlone) {
    LdapPtr ld(ldap_init("localhost", 389));
    ASSERT_TRUE(ld);
    libldap_set_lderrno(ld.get(), LDAP_BUSY, "kept");
    // Its own failure code, LDAP_NO_MEMORY included, is the body's to record.
    EXPECT_EQ(keb::ldap::guard(ld.get(), LDAP_DECODING_ERROR, [] { return LDAP_NO_MEMORY; }),
              LDAP_NO_MEMORY);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_BUSY);
    EXPECT_EQ(text_of(ld.get()), "kept");
    static char *value[] = {nullptr};
    EXPECT_EQ(keb::ldap::guard_ptr<char *>(ld.get(), LDAP_DECODING_ERROR, [] { return value; }),
              value);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_BUSY);
}

TEST(HandleErrors, MatchedDnIsAServerResultsOnly) {
    LdapPtr ld(ldap_init("localhost", 389));
    ASSERT_TRUE(ld);
    // A server's result names its matched DN ...
    EXPECT_EQ(keb::ldap::record_error(ld.get(), LDAP_NO_SUCH_OBJECT, "gone", "dc=keb"),
              LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(matched_of(ld.get()), "dc=keb");
    EXPECT_EQ(text_of(ld.get()), "gone");
    // ... a failure of our own leaves it as it was ...
    keb::ldap::record_error(ld.get(), LDAP_TIMEOUT);
    EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_TIMEOUT);
    EXPECT_EQ(matched_of(ld.get()), "dc=keb");
    EXPECT_EQ(text_of(ld.get()), "No error string defined for error code: 85");
    // ... the handle's own texts may be recorded again (the sanitizer build
    // sees a read of freed memory here) ...
    keb::ldap::record_error(ld.get(), LDAP_SUCCESS, ld->ld_error, ld->ld_matched);
    EXPECT_EQ(matched_of(ld.get()), "dc=keb");
    EXPECT_EQ(text_of(ld.get()), "No error string defined for error code: 85");
    // ... and a result without one clears it.
    keb::ldap::record_error(ld.get(), LDAP_SUCCESS, "", nullptr);
    EXPECT_EQ(matched_of(ld.get()), "(none)");
    EXPECT_EQ(text_of(ld.get()), "");
    // An invalid handle is left alone and the code still comes back.
    EXPECT_EQ(keb::ldap::record_error(nullptr, LDAP_BUSY), LDAP_BUSY);
}
