// The core's name conversions, escaping and queued directory changes when
// memory runs out: each fails with ENOMEM (or the code its contract names)
// and hands back nothing to free.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "failure_table.h"
#include "keb/keb.h"

using keb::test::alloc::Case;
using keb::test::alloc::Probe;

namespace {

// A conversion into a malloc'd string: its result on success, and the code
// it returns when memory runs out.
struct Conversion {
    // Serves both as the case label passed to run_case and as the test's name suffix, so it must
    // be unique in the table and hold only letters, digits and underscores.
    const char *name;
    int (*convert)(char **out);
    const char *want;
    // ENOMEM for most rows, but 1 for the three that name their own failure code; a row with the
    // wrong code fails even if the conversion copes correctly.
    int nomem;
};

// Inputs are picked to exercise the conversion as well as its allocations. In the DN row the
// leading #, the comma, the plus and the trailing space each gain a backslash, while the space
// before J stays as it is.
const Conversion kConversions[] = {
    {"libkeb_escape_filter_value",
     [](char **o) { return libkeb_escape_filter_value("a*(b)\\c", o); }, "a\\2a\\28b\\29\\5cc",
     ENOMEM},
    {"libkeb_escape_dn_value", [](char **o) { return libkeb_escape_dn_value("#Smith, J+r ", o); },
     "\\#Smith\\, J\\+r\\ ", ENOMEM},
    {"libkeb_realm_to_search_base",
     [](char **o) { return libkeb_realm_to_search_base("eu.keb.test", o); }, "DC=eu,DC=keb,DC=test",
     ENOMEM},
    {"libkeb_search_base_to_realm",
     [](char **o) { return libkeb_search_base_to_realm("DC=eu,dc=keb,DC=test", o); }, "eu.keb.test",
     ENOMEM},
    {"libkeb_pname_to_search_base",
     [](char **o) { return libkeb_pname_to_search_base("alice@KEB.TEST", o); }, "DC=KEB,DC=TEST",
     ENOMEM},
    {"libkeb_default_users_container",
     [](char **o) { return libkeb_default_users_container("alice@keb.test", o); },
     "CN=Users,DC=keb,DC=test", ENOMEM},
    {"libkeb_pname_to_dn_user",
     [](char **o) { return libkeb_pname_to_dn("Smith, J@keb.test", nullptr, o); },
     "CN=Smith\\, J,CN=Users,DC=keb,DC=test", ENOMEM},
    {"libkeb_pname_to_dn_host",
     [](char **o) {
         // With a container given, the entry goes under it instead of the default CN=Users of the
         // row above, and the host's first label is upper-cased: ws1.keb.test becomes CN=WS1.
         return libkeb_pname_to_dn("host/ws1.keb.test@KEB.TEST", "OU=Hosts,DC=keb,DC=test", o);
     },
     "CN=WS1,OU=Hosts,DC=keb,DC=test", ENOMEM},
    {"libkeb_pname_to_hostname",
     [](char **o) { return libkeb_pname_to_hostname("host/ws1.keb.test@KEB.TEST", o); },
     "ws1.keb.test", ENOMEM},
    {"libkeb_pname_to_user_cn",
     [](char **o) { return libkeb_pname_to_user_cn("Alice@keb.test", o); }, "Alice", ENOMEM},
    {"libkeb_hostname_to_cn", [](char **o) { return libkeb_hostname_to_cn("ws1.keb.test", o); },
     "WS1", ENOMEM},
    // These name 1 as their failure code.
    {"libkeb_hostname_to_sam_name",
     [](char **o) { return libkeb_hostname_to_sam_name("ws1.keb.test", o); }, "WS1$", 1},
    {"libkeb_hostname_to_princ_norealm",
     [](char **o) { return libkeb_hostname_to_princ_norealm("ws1.keb.test", o); },
     "host/ws1.keb.test", 1},
    {"libkeb_hostname_to_samprinc_norealm",
     [](char **o) { return libkeb_hostname_to_samprinc_norealm("ws1.keb.test", o); }, "host/WS1",
     1},
    {"libkeb_pname_from_hostname",
     [](char **o) { return libkeb_pname_from_hostname("ws1", "keb.test", o); },
     "host/ws1.keb.test@keb.test", ENOMEM},
};

void convert(Probe &p, const Conversion &c) {
    // Starts null so that the failure branch can tell whether the call left a pointer behind.
    char *out = nullptr;
    int rc = p([&] { return c.convert(&out); });
    if (p.succeeded(rc, 0, c.nomem)) {
        EXPECT_STREQ(out, c.want);
    } else {
        EXPECT_EQ(out, nullptr) << "a failed conversion hands back nothing";
    }
    // Runs on both paths: it releases the result after success and does nothing for the null
    // expected after failure.
    free(out);
}

class ConversionOutOfMemory : public ::testing::TestWithParam<Conversion> {};

TEST_P(ConversionOutOfMemory, EveryFailingAllocationIsReported) {
    const Conversion &c = GetParam();
    // Wraps the table row as a Case. Capturing c by reference is enough, since the parameter
    // outlives the test body.
    keb::test::alloc::run_case({c.name, [&c](Probe &p) { convert(p, c); }});
}

// Test names must be unique within the suite, which is why the two libkeb_pname_to_dn rows carry
// the suffixes _user and _host.
INSTANTIATE_TEST_SUITE_P(Calls, ConversionOutOfMemory, ::testing::ValuesIn(kConversions),
                         [](const auto &info) { return std::string(info.param.name); });

// ----------------------------------------------------- queued changes

struct AttrsFree {
    void operator()(keb_attrs_t *a) const { keb_attrs_free(a); }
};
using AttrsPtr = std::unique_ptr<keb_attrs_t, AttrsFree>;

void attrs_alloc_case(Probe &p) {
    keb_attrs_t *attrs = nullptr;
    int rc = p([&] { return keb_attrs_alloc(&attrs); });
    if (p.succeeded(rc, 0, ENOMEM)) {
        // Only a successful call hands over a list, so only then is there one to free.
        EXPECT_EQ(keb_attrs_free(attrs), 0);
    }
}

// Queues one change of each kind; the call under test is the last.
template <class F>
void queue_after_others(Probe &p, F call) {
    keb_attrs_t *raw = nullptr;
    ASSERT_EQ(keb_attrs_alloc(&raw), 0);
    // Takes ownership before the next assertion, which returns early on failure and would
    // otherwise leak the list.
    AttrsPtr attrs(raw);
    const char *names[] = {"Alice", "A. Liddell"};
    // Queued outside the probe, so the call under test adds to a list that already holds a change
    // with two values.
    ASSERT_EQ(keb_vals_set_string(attrs.get(), "displayName", const_cast<char **>(names), 2), 0);
    int rc = p([&] { return call(attrs.get()); });
    // Only the return code is checked. Either way the list, including whatever the probed call
    // left in it, is then freed by attrs.
    p.succeeded(rc, 0, ENOMEM);
}

void vals_set_string_case(Probe &p) {
    const char *v[] = {"/bin/zsh"};
    queue_after_others(p, [&](keb_attrs_t *a) {
        return keb_vals_set_string(a, "loginShell", const_cast<char **>(v), 1);
    });
}

void vals_set_binary_case(Probe &p) {
    // The length is given explicitly because binary values have no terminator to measure by.
    keb_bval one = {3, const_cast<char *>("\x01\x02\x03")};
    keb_bval *v[] = {&one};
    queue_after_others(p,
                       [&](keb_attrs_t *a) { return keb_vals_set_binary(a, "objectSid", v, 1); });
}

void vals_set_integer_case(Probe &p) {
    // Covers a positive, a negative and a zero value, so the conversion to text meets a sign and a
    // lone digit.
    const int v[] = {10001, -1, 0};
    queue_after_others(p,
                       [&](keb_attrs_t *a) { return keb_vals_set_integer(a, "uidNumber", v, 3); });
}

const Case kCases[] = {
    {"keb_attrs_alloc", attrs_alloc_case},
    {"keb_vals_set_string", vals_set_string_case},
    {"keb_vals_set_binary", vals_set_binary_case},
    {"keb_vals_set_integer", vals_set_integer_case},
};

class CoreOutOfMemory : public ::testing::TestWithParam<Case> {};

TEST_P(CoreOutOfMemory, EveryFailingAllocationIsReported) {
    keb::test::alloc::run_case(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calls, CoreOutOfMemory, ::testing::ValuesIn(kCases),
                         keb::test::alloc::case_name);

}  // namespace
