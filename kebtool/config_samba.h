// configure samba: smb.conf's [global] section made to authenticate against
// the domain, and the pieces of it that the tests reach directly.
#pragma once

#include <optional>
#include <string>

namespace kebtool {

// What smb.conf's [global] already says (names matched case-sensitively).
struct SambaDefaults {
    std::optional<std::string> workgroup;
    std::optional<std::string> smb_passwd_file;
    bool has_encrypt_passwords = false;
    bool has_password_server = false;
    bool has_machine_password_timeout = false;
    bool has_security = false;
};

// The values the rewrite gives the managed parameters.
struct SambaSettings {
    std::string workgroup;
    std::string smb_passwd_file;
    std::string password_server;
};

SambaDefaults samba_defaults(const std::string &text);

// The whole new smb.conf for the old text: the six managed parameters stand
// once each in [global] with the settings' values (in place where the file
// had them, with their indentation, else right after the header or at the
// end of the section); every other line is kept as it was. A file without
// [global] gets one appended.
std::string filter_smb_conf(const std::string &text, const SambaDefaults &defaults,
                            const SambaSettings &settings);

}  // namespace kebtool
