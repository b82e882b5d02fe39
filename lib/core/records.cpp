// The directory records that the account operations write, and the filters
// that find them. Every name taken from a caller goes into a filter escaped
// as an assertion value (the DNs are built by the name conversions, which
// escape their RDN values).
#include <pwd.h>

#include <string>

#include "accounts.h"
#include "names.h"

namespace keb {

void ModList::add(int op, std::string type, std::vector<std::string> values) {
    mods_.push_back({op, std::move(type), std::move(values)});
}

LDAPMod **ModList::get() {
    value_ptrs_.assign(mods_.size(), {});
    records_.assign(mods_.size(), LDAPMod{});
    array_.clear();
    for (size_t i = 0; i < mods_.size(); ++i) {
        for (std::string &v : mods_[i].values) value_ptrs_[i].push_back(v.data());
        value_ptrs_[i].push_back(nullptr);
        records_[i].mod_op = mods_[i].op;
        records_[i].mod_type = mods_[i].type.data();
        records_[i].mod_values = value_ptrs_[i].data();
        array_.push_back(&records_[i]);
    }
    array_.push_back(nullptr);
    return array_.data();
}

std::string sam_account_filter(const std::string &sam) {
    return "(sAMAccountName=" + escape_filter_value(sam) + ")";
}

std::string upn_filter(const std::string &upn) {
    return "(userPrincipalName=" + escape_filter_value(upn) + ")";
}

std::string group_filter(const std::string &name) {
    return "(&(samAccountName=" + escape_filter_value(name) + ")(objectClass=group))";
}

void computer_add_mods(const std::string &short_name, const std::string &sam, ModList &mods) {
    mods.add(LDAP_MOD_ADD, "cn", {short_name});
    mods.add(LDAP_MOD_ADD, "objectClass",
             {"top", "person", "organizationalPerson", "user", "computer"});
    mods.add(LDAP_MOD_ADD, "sAMAccountName", {sam});
}

void user_add_mods(const std::string &upn, const struct passwd *entry, ModList &mods) {
    const std::string cn = upn.substr(0, upn.find('@'));
    const bool has_gecos = entry && entry->pw_gecos && *entry->pw_gecos;
    const std::string name = has_gecos ? std::string(entry->pw_gecos) : cn;
    mods.add(LDAP_MOD_ADD, "cn", {cn});
    mods.add(LDAP_MOD_ADD, "objectClass", {"top", "person", "organizationalPerson", "user"});
    mods.add(LDAP_MOD_ADD, "sAMAccountName", {cn});
    mods.add(LDAP_MOD_ADD, "userAccountControl",
             {std::to_string(kUacNormalAccount | kUacDisabled)});
    mods.add(LDAP_MOD_ADD, "userPrincipalName", {upn});
    mods.add(LDAP_MOD_ADD, "name", {name});
    mods.add(LDAP_MOD_ADD, "displayName", {name});
    if (!entry) return;
    // The host's full id types: a uid above 65535 is written as it is.
    mods.add(LDAP_MOD_ADD, "uidNumber",
             {std::to_string(static_cast<unsigned long>(entry->pw_uid))});
    mods.add(LDAP_MOD_ADD, "gidNumber",
             {std::to_string(static_cast<unsigned long>(entry->pw_gid))});
    mods.add(LDAP_MOD_ADD, "gecos", {name});
    // An empty value is not a value to the directory: it refuses the add.
    if (entry->pw_dir && *entry->pw_dir)
        mods.add(LDAP_MOD_ADD, "unixHomeDirectory", {entry->pw_dir});
    if (entry->pw_shell && *entry->pw_shell)
        mods.add(LDAP_MOD_ADD, "loginShell", {entry->pw_shell});
}

void group_add_mods(const std::string &name, const std::vector<std::string> &member_dns,
                    bool has_gid, gid_t gid, ModList &mods) {
    mods.add(LDAP_MOD_ADD, "cn", {name});
    mods.add(LDAP_MOD_ADD, "objectClass", {"top", "group"});
    mods.add(LDAP_MOD_ADD, "samAccountName", {name});
    if (!member_dns.empty()) mods.add(LDAP_MOD_ADD, "member", member_dns);
    if (has_gid)
        mods.add(LDAP_MOD_ADD, "gidNumber", {std::to_string(static_cast<unsigned long>(gid))});
}

}  // namespace keb
