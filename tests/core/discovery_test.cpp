// The pure steps of discovery: the order of SRV targets for the rootDSE
// query, the tree rule, the DNS zone partitions and host realms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery.h"

using V = std::vector<std::string>;

TEST(Discovery, ServerOrderForTheRootDseQuery) {
    struct Case {
        const char *domain;
        V targets, want;
    } cases[] = {
        {"example.org",
         {"dc9.other.org", "DC1.Example.Org", "dc2.example.org"},
         {"DC1.Example.Org", "dc2.example.org", "dc9.other.org"}},
        {"example.org",
         {"dc1.example.org", "DC1.EXAMPLE.ORG", "dc1.example.org"},
         {"dc1.example.org"}},
        // A sub-domain's controller is not inside the domain itself.
        {"example.org",
         {"dc1.sub.example.org", "dc2.example.org"},
         {"dc2.example.org", "dc1.sub.example.org"}},
        // Nothing that is not a host name becomes a server, whatever it holds.
        {"example.org",
         {"evil.example.org:636 dc.attacker.net", "dc1.example.org"},
         {"dc1.example.org"}},
        {"example.org", {}, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(keb::order_servers(c.domain, c.targets), c.want);
}

TEST(Discovery, TreeRule) {
    struct Case {
        const char *realm, *root;
        bool in;
    } cases[] = {
        {"example.org", "example.org", true},
        {"EXAMPLE.ORG", "example.org", true},
        {"sub.example.org", "example.org", true},
        {"a.b.Example.Org", "example.org", true},
        {"badexample.org", "example.org", false},
        {"example.org.evil", "example.org", false},
        {"example.net", "example.org", false},
        {".example.org", "example.org", false},
        {"org", "example.org", false},
        {"example.org", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keb::realm_in_tree(c.realm, c.root), c.in) << c.realm << " in " << c.root;
}

TEST(Discovery, PartitionsAndHostRealms) {
    EXPECT_TRUE(keb::is_dns_zone_partition("ForestDnsZones.example.org"));
    EXPECT_TRUE(keb::is_dns_zone_partition("domaindnszones.example.org"));
    EXPECT_FALSE(keb::is_dns_zone_partition("example.org"));
    EXPECT_FALSE(keb::is_dns_zone_partition("Forest.example.org"));
    EXPECT_EQ(keb::realm_of_host("dc1.sub.example.org"), "sub.example.org");
    EXPECT_EQ(keb::realm_of_host("dc1"), "");
}

#include "lookups.h"

// Attribute names that reach a filter as they are.
TEST(Lookups, AttributeDescriptions) {
    for (const char *ok : {"uidNumber", "msSFU30-Uid", "cn;lang-en", "1.2.840.113556.1.4.221"})
        EXPECT_TRUE(keb::valid_attribute_description(ok)) << ok;
    for (const char *bad :
         {"", "uid)(x", "uid=*", "1uid", "uid;", "uid number", "1..2", "2.", "a*"})
        EXPECT_FALSE(keb::valid_attribute_description(bad)) << bad;
}
