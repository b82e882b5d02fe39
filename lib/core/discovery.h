// Pure steps of realm and server discovery, shared with the tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keb {

// SRV targets for the rootDSE query: those whose name after the first '.'
// equals domain (without case) first, then the others, each once, in the
// order given. Targets that are not valid host strings are dropped.
std::vector<std::string> order_servers(std::string_view domain,
                                       const std::vector<std::string> &targets);

// Is realm in the tree of root: equal to it, or ending in "." and root,
// compared without case.
bool realm_in_tree(std::string_view realm, std::string_view root);

// Is realm a DNS zone partition (ForestDnsZones..., DomainDnsZones...,
// without case) rather than a domain?
bool is_dns_zone_partition(std::string_view realm);

// The realm of a host name from DNS: the part after its first '.' ("" when
// it has none).
std::string realm_of_host(std::string_view host);

}  // namespace keb
