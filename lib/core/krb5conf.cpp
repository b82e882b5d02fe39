/*
 * Builds Kerberos contexts that read an explicit list of configuration files, and wraps KDC host
 * lookup and release for them. A context is first initialised, then given the files named in
 * KRB5_CONFIG or, failing that, the built-in path. The caller gets either a finished context,
 * which it must release, or an error code with *out null.
 */
#include "krb5conf.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace keb {

namespace {

const char kConfigFile[] = "/etc/opt/keb/keb.conf";

// KRB5_CONFIG is honoured only where the environment cannot be the
// attacker's: not in a set-uid or set-gid program.
bool environment_trusted() { return getuid() == geteuid() && getgid() == getegid(); }

}  // namespace

krb5_error_code new_krb5_context(krb5_context *out) {
    *out = nullptr;
    krb5_context c = nullptr;
    if (krb5_error_code kr = krb5_init_context(&c)) return kr;
    std::vector<std::string> files;
    const char *env = environment_trusted() ? std::getenv("KRB5_CONFIG") : nullptr;
    if (env && *env) {
        std::string list(env);
        size_t start = 0;
        while (start <= list.size()) {
            size_t colon = list.find(':', start);
            std::string f = list.substr(start, colon == std::string::npos ? std::string::npos
                                                                          : colon - start);
            // Empty parts are dropped: "/a::/b:" yields "/a" and "/b", and a value of colons alone
            // falls back to kConfigFile.
            if (!f.empty()) files.push_back(f);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    if (files.empty()) files.push_back(kConfigFile);
    std::vector<char *> argv;
    // Pointers are taken only once files is complete, because a later push_back could move the
    // strings.
    for (auto &f : files) argv.push_back(f.data());
    argv.push_back(nullptr);
    if (krb5_error_code kr = krb5_set_config_files(c, argv.data())) {
        krb5_free_context(c);
        return kr;
    }
    *out = c;
    return 0;
}

krb5_error_code krb5_kdc_host_names(krb5_context c, const char *realm, char ***hosts) {
    char *r = const_cast<char *>(realm);
    return krb5_get_krbhst(c, &r, hosts);
}

void free_krb5_context(krb5_context c) {
    if (c) krb5_free_context(c);
}

}  // namespace keb
