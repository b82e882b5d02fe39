// Directory work through libkeb's LDAP client for the domain tests and the
// benchmarks: a bound handle, paged searches (blocking or polled through the
// handle's descriptors), adds, modifies and deletes, and reading a long
// member list range by range. Results are codes, never test assertions, so
// benchmarks can use them too.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "keb/ldap.h"

namespace keb::test {

// One entry as read: DN and attribute values by lower-cased name.
struct DirEntry {
    std::string dn;
    std::map<std::string, std::vector<std::string>> attrs;
    std::vector<std::string> values(const std::string &name) const;
};

using TextAttrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// kinit of the domain's administrator into FILE:/tmp/keb-<tag>.cc; the ccache
// name, or "" (with the reason in *err) when kinit failed.
std::string kinit_admin(const std::string &tag, std::string *err = nullptr);

// A handle to the domain's DC bound with SASL/GSSAPI as KRB5CCNAME's
// principal; nullptr (reason in *err) when the bind failed.
LDAP *bound_handle(std::string *err = nullptr, int timeout_seconds = 60);

// Every value of attr in entry (binary-safe); empty when absent.
std::vector<std::string> values(LDAP *ld, LDAPMessage *entry, const char *attr);
// The whole entry.
DirEntry read_entry(LDAP *ld, LDAPMessage *entry);

struct PagedStats {
    int pages = 0;
    int waits = 0;  // non-blocking: times the caller polled after 51
};

// A paged search (pages of 1000); on_entry sees each entry before it is
// freed. Returns 0 or the first failing code (server result or client code).
int paged_search(LDAP *ld, const std::string &base, int scope, const char *filter,
                 const std::vector<std::string> &attrs,
                 const std::function<void(LDAP *, LDAPMessage *)> &on_entry,
                 PagedStats *stats = nullptr);
// paged_search collecting the entries (failures are an empty result).
std::vector<DirEntry> search_all(LDAP *ld, const std::string &base, int scope, const char *filter,
                                 const std::vector<std::string> &attrs, int *pages = nullptr,
                                 int *waits = nullptr);

// Changes; each returns the server's result code or the client's code.
int add_entry(LDAP *ld, const std::string &dn, const TextAttrs &text, const TextAttrs &binary);
int modify_entry(LDAP *ld, const std::string &dn, LDAPMod **mods);
int delete_entry(LDAP *ld, const std::string &dn);
// Adds a contact at each DN: every request is sent before any result is
// read. Returns 0 or the first failing code.
int add_many_contacts(LDAP *ld, const std::vector<std::string> &dns);

// Every value of member of dn, following "member;range=" parts when the
// server sends them.
std::vector<std::string> all_member_values(LDAP *ld, const std::string &dn);

bool ci_less(const std::string &a, const std::string &b);
bool ci_equal(const std::string &a, const std::string &b);

}  // namespace keb::test
