// Conversions between principal names, host names, realms and DNs, and the
// escaping of values placed into DNs and filters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "keb/keb.h"
#include "names.h"

namespace {

// Takes a malloc'd result and frees it.
std::string take(char *s) {
    // A null pointer turns into the text "<null>", so a call that left its output unset fails the
    // comparison visibly instead of constructing a std::string from null, which is undefined.
    // free(nullptr) does nothing, so both paths end alike.
    std::string r = s ? s : "<null>";
    std::free(s);
    return r;
}

// The text before the slash must be exactly host, here in lower or upper case: "hostx/y" has a
// letter too many and "hos/t" one too few, so both are services. A name without a slash is a user,
// even one with a trailing dollar sign such as "WEB1$", and "host/" counts as a host with nothing
// behind the slash.
TEST(Names, PrincipalKinds) {
    struct Case {
        const char *name;
        int type;
    } cases[] = {
        {"alice", KEB_PNAME_USER},          {"alice@KEB.TEST", KEB_PNAME_USER},
        {"WEB1$@KEB.TEST", KEB_PNAME_USER}, {"host/", KEB_PNAME_HOST},
        {"HOST/x", KEB_PNAME_HOST},         {"host/web1.a.b@A.B", KEB_PNAME_HOST},
        {"hostx/y", KEB_PNAME_SERVICE},     {"svc/web.a.b", KEB_PNAME_SERVICE},
        {"hos/t", KEB_PNAME_SERVICE},
    };
    for (const auto &c : cases) EXPECT_EQ(libkeb_pname_type(c.name), c.type) << c.name;
}

TEST(Names, HostForms) {
    char *out = nullptr;
    ASSERT_EQ(libkeb_pname_to_hostname("host/web1.example.org@EXAMPLE.ORG", &out), 0);
    EXPECT_EQ(take(out), "web1.example.org");
    ASSERT_EQ(libkeb_pname_to_hostname("HOST/web1", &out), 0);
    EXPECT_EQ(take(out), "web1");
    // A principal of the wrong kind is reported as 1, not as an errno value like the search base
    // conversions return, so callers have to test for nonzero rather than for EINVAL.
    EXPECT_EQ(libkeb_pname_to_hostname("svc/web1", &out), 1);
    EXPECT_EQ(libkeb_pname_to_hostname("alice", &out), 1);

    // The short name is the part before the first dot, upper-cased: "web1.any.domain" is cut to
    // "web1" and becomes "WEB1", and the SAM form then adds the dollar sign. A name without a dot
    // is taken whole.
    ASSERT_EQ(libkeb_hostname_to_cn("web1.example.org", &out), 0);
    EXPECT_EQ(take(out), "WEB1");
    ASSERT_EQ(libkeb_hostname_to_sam_name("web1.any.domain", &out), 0);
    EXPECT_EQ(take(out), "WEB1$");
    ASSERT_EQ(libkeb_hostname_to_sam_name("Web1", &out), 0);
    EXPECT_EQ(take(out), "WEB1$");
    // This form keeps the host's domain and case as given, while the samprinc form further down
    // cuts at the dot and upper-cases, giving "host/WEB1".
    ASSERT_EQ(libkeb_hostname_to_princ_norealm("web1.Example.org", &out), 0);
    EXPECT_EQ(take(out), "host/web1.Example.org");
    EXPECT_EQ(libkeb_hostname_to_princ_norealm("web1", nullptr), 1);
    ASSERT_EQ(libkeb_hostname_to_samprinc_norealm("web1.example.org", &out), 0);
    EXPECT_EQ(take(out), "host/WEB1");
    EXPECT_EQ(libkeb_hostname_to_samprinc_norealm("web1", nullptr), 0);

    // A user's CN loses only the realm. The dot in "Alice.Smith" stays, because dots separate
    // labels in host names but not in user names.
    ASSERT_EQ(libkeb_pname_to_user_cn("Alice.Smith@KEB.TEST", &out), 0);
    EXPECT_EQ(take(out), "Alice.Smith");
    ASSERT_EQ(libkeb_pname_to_user_cn("bob", &out), 0);
    EXPECT_EQ(take(out), "bob");
}

// Each label of the realm becomes one DC component in the same order, with its case kept, so the
// two conversions undo each other for the rows of the table.
TEST(Names, RealmsAndSearchBases) {
    struct Case {
        const char *realm;
        const char *base;
    } round_trips[] = {
        {"Example.Org", "DC=Example,DC=Org"},
        {"keb.test", "DC=keb,DC=test"},
        {"a.b.c.d", "DC=a,DC=b,DC=c,DC=d"},
        {"LOCAL", "DC=LOCAL"},
    };
    for (const auto &c : round_trips) {
        // One pointer serves both directions: take() frees the first result before the second call
        // stores a new one in it.
        char *out = nullptr;
        ASSERT_EQ(libkeb_realm_to_search_base(c.realm, &out), 0) << c.realm;
        EXPECT_EQ(take(out), c.base);
        ASSERT_EQ(libkeb_search_base_to_realm(c.base, &out), 0) << c.base;
        EXPECT_EQ(take(out), c.realm);
    }

    char *out = nullptr;
    EXPECT_EQ(libkeb_realm_to_search_base("", &out), EINVAL);
    EXPECT_EQ(libkeb_realm_to_search_base(nullptr, &out), EINVAL);
    // Two dots in a row would give a DC component without a value, so the realm is refused rather
    // than having the empty label dropped.
    EXPECT_EQ(libkeb_realm_to_search_base("a..b", &out), EINVAL);

    // The attribute type matches in any case, but the values keep theirs: "dc=x,Dc=Y" gives "x.Y",
    // not "X.Y".
    ASSERT_EQ(libkeb_search_base_to_realm("dc=x,Dc=Y", &out), 0);
    EXPECT_EQ(take(out), "x.Y");
    ASSERT_EQ(libkeb_search_base_to_realm("", &out), 0);
    EXPECT_EQ(take(out), "");
    // The whole string has to be an unbroken list of DC components. Another attribute before or
    // after them, a blank behind the comma or a trailing comma is an error, so a full DN must
    // first go through libkeb_find_search_base.
    for (const char *bad : {"DC=a,OU=b", "OU=b,DC=a", "DC=a, DC=b", "DC=a,", "CN=x"})
        EXPECT_EQ(libkeb_search_base_to_realm(bad, &out), EINVAL) << bad;
    EXPECT_EQ(libkeb_search_base_to_realm(nullptr, &out), EINVAL);

    // Only the part after the @ is converted. A name without one is refused, as there is no realm
    // to build a base from.
    ASSERT_EQ(libkeb_pname_to_search_base("alice@Example.Org", &out), 0);
    EXPECT_EQ(take(out), "DC=Example,DC=Org");
    EXPECT_EQ(libkeb_pname_to_search_base("alice", &out), EINVAL);
}

// The base starts at the first DC component that follows an unescaped comma. An odd number of
// backslashes before the comma escapes it, an even number does not: with one or three the search
// goes on to "DC=z", with two it stops at "DC=y,DC=z". C source doubles each backslash, so the
// text has half as many as the literal shows.
TEST(Names, FindSearchBase) {
    struct Case {
        const char *dn;
        const char *base;  // nullptr: ENOENT
    } cases[] = {
        {"CN=x,DC=y,DC=z", "DC=y,DC=z"},
        {"CN=x\\,DC=y,DC=z", "DC=z"},           // an escaped comma is skipped
        {"CN=x\\\\,DC=y,DC=z", "DC=y,DC=z"},    // an escaped backslash is not an escape
        {"CN=x\\\\\\,DC=y,DC=z", "DC=z"},       // \\ then \, : escaped again
        {"CN=a,OU=b, dc=c,DC=d", "dc=c,DC=d"},  // blanks after the comma skipped
        {"DC=a,DC=b", "DC=b"},                  // the first component is never taken
        {"CN=a,OU=b", nullptr},
        {"DC=a", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        // Starting from a non-null value makes the ENOENT rows prove that the function itself
        // resets the output to null.
        const char *base = "unset";
        int rc = libkeb_find_search_base(c.dn, &base);
        if (c.base) {
            ASSERT_EQ(rc, 0) << c.dn;
            // The result is no allocation of its own, so it must not be freed and lives only as
            // long as the DN; that is why take() is not used here.
            EXPECT_STREQ(base, c.base) << c.dn;
            EXPECT_GE(base, c.dn);  // points into the caller's DN
        } else {
            EXPECT_EQ(rc, ENOENT) << c.dn;
            EXPECT_EQ(base, nullptr);
        }
    }
}

// The principal's kind picks the default container, CN=Users or CN=Computers, and its realm
// supplies the DC part. A host enters as its short upper-case name. A container passed in is
// already a DN, so its commas stay as they are, while the name put in front of it is escaped.
TEST(Names, DistinguishedNames) {
    struct Case {
        const char *principal;
        const char *container;
        int rc;
        const char *dn;
    } cases[] = {
        {"jdoe@a.b", nullptr, 0, "CN=jdoe,CN=Users,DC=a,DC=b"},
        {"jdoe@a.b", "OU=Staff,DC=a,DC=b", 0, "CN=jdoe,OU=Staff,DC=a,DC=b"},
        {"host/host7.a.b@A.B", nullptr, 0, "CN=HOST7,CN=Computers,DC=A,DC=B"},
        {"HOST/web1@x.y", "OU=Servers,DC=x,DC=y", 0, "CN=WEB1,OU=Servers,DC=x,DC=y"},
        // Values placed into the DN are escaped.
        {"Smith, John@a.b", nullptr, 0, "CN=Smith\\, John,CN=Users,DC=a,DC=b"},
        {"a+b=c@a.b", nullptr, 0, "CN=a\\+b\\=c,CN=Users,DC=a,DC=b"},
        // Service principals have no DN of their own, container or not.
        {"svc/web.a.b@A.B", nullptr, EINVAL, nullptr},
        {"svc/web.a.b@A.B", "CN=Computers,DC=a,DC=b", EINVAL, nullptr},
        // Without a realm there is no default container.
        {"jdoe", nullptr, EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        // Null at the start lets the EINVAL rows check that no pointer is left behind which the
        // caller would have to free.
        char *dn = nullptr;
        EXPECT_EQ(libkeb_pname_to_dn(c.principal, c.container, &dn), c.rc) << c.principal;
        if (c.dn) {
            EXPECT_EQ(take(dn), c.dn);
        } else {
            EXPECT_EQ(dn, nullptr);
        }
    }

    // Only the realm reaches the result; the name before the @ appears nowhere in the container.
    char *dn = nullptr;
    ASSERT_EQ(libkeb_default_users_container("x@Example.Org", &dn), 0);
    EXPECT_EQ(take(dn), "CN=Users,DC=Example,DC=Org");
    ASSERT_EQ(libkeb_default_computer_container("host/x@Example.Org", &dn), 0);
    EXPECT_EQ(take(dn), "CN=Computers,DC=Example,DC=Org");
    EXPECT_EQ(libkeb_default_users_container("x", &dn), EINVAL);
}

// With a domain, "Web1" has no dot, so ".Example.Com" is appended and the host part lower-cased,
// while the realm keeps its case. A host that already has a dot keeps its own domain. With a null
// domain the host is neither changed nor given a realm.
TEST(Names, HostPrincipals) {
    struct Case {
        const char *host;
        const char *domain;
        const char *principal;
    } cases[] = {
        {"Web1", "Example.Com", "host/web1.example.com@Example.Com"},
        {"web1.other.org", "EXAMPLE.COM", "host/web1.other.org@EXAMPLE.COM"},
        {"Web1", nullptr, "host/Web1"},
        {"Web1.Example.Com", nullptr, "host/Web1.Example.Com"},
    };
    for (const auto &c : cases) {
        char *p = nullptr;
        ASSERT_EQ(libkeb_pname_from_hostname(c.host, c.domain, &p), 0) << c.host;
        EXPECT_EQ(take(p), c.principal);
    }

    // Without a host, this host's name qualified with the domain.
    char buf[256];
    // The expected host comes from the library's own function, so this checks that the two agree;
    // GetHostname below checks the qualification itself.
    ASSERT_EQ(libkeb_info_gethostname(buf, sizeof buf, "Example.Com"), 0);
    char *p = nullptr;
    ASSERT_EQ(libkeb_pname_from_hostname(nullptr, "Example.Com", &p), 0);
    EXPECT_EQ(take(p), std::string("host/") + buf + "@Example.Com");
}

TEST(Names, GetHostname) {
    // gethostname need not terminate a name it had to cut, so the array is zeroed and its last
    // byte withheld from the call.
    char sys[256] = {};
    ASSERT_EQ(gethostname(sys, sizeof sys - 1), 0);
    char buf[256];
    ASSERT_EQ(libkeb_info_gethostname(buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, sys);

    ASSERT_EQ(libkeb_info_gethostname(buf, sizeof buf, "Example.Com"), 0);
    // The expectation depends on the machine. A system name with a dot comes back untouched; a
    // short one gets the domain and is then lower-cased as a whole, so "Box" would give
    // "box.example.com".
    std::string expect =
        std::strchr(sys, '.') ? sys : keb::ascii_lower(std::string(sys) + ".Example.Com");
    EXPECT_EQ(buf, expect);

    // A qualified name that does not fit is refused, never cut.
    char small[8];
    // The domain is appended only to a name without a dot, so on other machines this case cannot
    // arise. The domain alone is longer than the eight bytes, which makes the overflow certain
    // whatever the host is called.
    if (!std::strchr(sys, '.')) {
        EXPECT_EQ(libkeb_info_gethostname(small, sizeof small, "a-rather-long-domain.example"),
                  ENAMETOOLONG);
    }
    EXPECT_EQ(libkeb_info_gethostname(nullptr, 10, nullptr), EINVAL);
}

// A user name without realm gets the configured default realm; the whole
// name comes back lower case.
TEST(Names, PrincipalFromUserName) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array; it
    // then serves for setenv and unlink.
    char conf[] = "/tmp/keb-names-XXXXXX";
    int fd = mkstemp(conf);
    ASSERT_GE(fd, 0);
    const char text[] = "[libdefaults]\n\tdefault_realm = KEB.TEST\n";
    // sizeof counts the terminating null, which must not end up in the configuration file.
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    // Kerberos finds its configuration through this variable, so it has to be set before the first
    // conversion that needs the default realm.
    setenv("KRB5_CONFIG", conf, 1);

    char *p = nullptr;
    ASSERT_EQ(libkeb_pname_from_username(nullptr, "Alice", &p), 0);
    EXPECT_EQ(take(p), "alice@keb.test");
    ASSERT_EQ(libkeb_pname_from_username(nullptr, "Bob@Other.Realm", &p), 0);
    EXPECT_EQ(take(p), "bob@other.realm");
    // A second @ leaves no single split into name and realm, so the name is refused instead of
    // being cut at one of them.
    EXPECT_EQ(libkeb_pname_from_username(nullptr, "a@b@c", &p), EINVAL);
    EXPECT_EQ(libkeb_pname_from_username(nullptr, nullptr, &p), EINVAL);

    // The environment belongs to the whole test process; later tests must not be pointed at the
    // file deleted next.
    unsetenv("KRB5_CONFIG");
    unlink(conf);
}

// Blanks and # depend on position: a leading # or an outer blank is escaped, since DN parsers read
// the first as a hex-encoded value and drop the second, while "mid#dle" and "in side" pass
// unchanged. Each row is also decoded again, to show that nothing is lost.
TEST(Escaping, DnValues) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"plain", "plain"},
        {"a,b", "a\\,b"},
        {"a+b", "a\\+b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"<tag>", "\\<tag\\>"},
        {"a;b", "a\\;b"},
        {"a=b", "a\\=b"},
        {"#lead", "\\#lead"},
        {"mid#dle", "mid#dle"},
        {" lead", "\\ lead"},
        {"trail ", "trail\\ "},
        {"in side", "in side"},
        {"*()", "*()"},  // filter specials mean nothing in a DN
        {"", ""},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        ASSERT_EQ(libkeb_escape_dn_value(c.in, &out), 0);
        std::string escaped = take(out);
        EXPECT_EQ(escaped, c.out) << c.in;
        std::string back;
        ASSERT_TRUE(keb::unescape_dn_value(escaped, back)) << escaped;
        EXPECT_EQ(back, c.in);
    }
    std::string back;
    // The decoder also takes the hex form, here 2C for a comma, which none of the rows above
    // produce. A backslash with nothing behind it, or with a single hex digit, is an error.
    EXPECT_TRUE(keb::unescape_dn_value("a\\2Cb", back));
    EXPECT_EQ(back, "a,b");
    EXPECT_FALSE(keb::unescape_dn_value("dangling\\", back));
    EXPECT_FALSE(keb::unescape_dn_value("bad\\2", back));
}

// Filters escape with a backslash and two hex digits, not with a backslash before the character as
// DNs do. Unescaped, "*)(uid=*" would close its own condition and open another; commas and plus
// signs mean nothing here and stay.
TEST(Escaping, FilterValues) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"alice@keb.test", "alice@keb.test"},
        {"*", "\\2a"},
        {"a(b)c", "a\\28b\\29c"},
        {"x\\y", "x\\5cy"},
        {"*)(uid=*", "\\2a\\29\\28uid=\\2a"},
        {"comma,plus+", "comma,plus+"},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        ASSERT_EQ(libkeb_escape_filter_value(c.in, &out), 0);
        EXPECT_EQ(take(out), c.out) << c.in;
    }
    // A null byte would end a C string, so this case needs the string_view interface with its
    // explicit length of 3.
    EXPECT_EQ(keb::escape_filter_value(std::string_view("a\0b", 3)), "a\\00b");
}

}  // namespace
