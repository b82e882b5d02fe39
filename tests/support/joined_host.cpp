/*
 * Joins the host to the test domain and rewrites its configuration file for tests. join() runs
 * do_join() once: the administrator's context creates the computer object and sets its password,
 * after which the cache gets the realm, container, schema and realms data. The results of join(),
 * admin() and original_keb_conf() sit in function-local statics, so each is computed once per
 * process, failures included, and shared by later callers. write_keb_conf() builds on the saved
 * original text.
 */
#include "joined_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "domain.h"
#include "keb/kebcache.h"

namespace keb::test {

namespace {

std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string short_host() {
    const std::string &fqdn = Domain::get().client_host;
    // A name without a dot gives npos here, and substr then returns the whole name.
    return fqdn.substr(0, fqdn.find('.'));
}

std::string do_join() {
    const Domain &d = Domain::get();
    if (!d.available()) return "not run by run-suite";
    keb_ctx_t *ctx = JoinedHost::admin();
    if (!ctx) return "administrator kinit failed";
    if (int rc = libkeb_computer_create(ctx, nullptr, nullptr))
        return "libkeb_computer_create: " + std::to_string(rc) + " " + keb_error_string(ctx);
    if (int rc = libkeb_computer_set_password(ctx, nullptr, nullptr))
        return "libkeb_computer_set_password: " + std::to_string(rc) + " " + keb_error_string(ctx);

    kebcache_t *cache = nullptr;
    if (kebcache_init(&cache, JoinedHost::kStateDir, 5) != 0) return "kebcache_init";
    std::string err;
    kebcache_schemainfo si{};
    si.uid_attr = const_cast<char *>("uidNumber");
    si.gid_attr = const_cast<char *>("gidNumber");
    si.gecos_attr = const_cast<char *>("gecos");
    si.home_attr = const_cast<char *>("unixHomeDirectory");
    si.shell_attr = const_cast<char *>("loginShell");
    si.use_gc = 0;
    const std::string container = "CN=Computers," + d.base_dn;
    // The first failing step sets err and skips the rest. Every way through the chain reaches
    // kebcache_deinit, and an err left empty means success.
    if (kebcache_miscinfo_set(cache, KEBCACHE_MISC_DEFAULT_REALM, lower(d.realm).c_str()) != 0)
        err = "storing defaultRealm";
    else if (kebcache_miscinfo_set(cache, KEBCACHE_MISC_COMPUTER_CONTAINER, container.c_str()) != 0)
        err = "storing computerContainer";
    else if (kebcache_schemainfo_set(cache, &si) != 0)
        err = "storing the schema";
    else if (int rc = libkeb_update_realmscache_for_realm(cache, d.realm.c_str()))
        err = "realms cache: " + std::to_string(rc);
    kebcache_deinit(cache);
    return err;
}

}  // namespace

// Read before anything rewrites the file.
[[maybe_unused]] static const std::string &original_keb_conf_at_start =
    JoinedHost::original_keb_conf();

std::string JoinedHost::join() {
    static const std::string result = do_join();
    return result;
}

// A client_host of kebclient.keb.test is cut to kebclient and becomes KEBCLIENT$.
std::string JoinedHost::account() {
    std::string s = short_host();
    for (char &c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s + "$";
}

std::string JoinedHost::host_principal() { return "host/" + Domain::get().client_host; }

keb_ctx_t *JoinedHost::admin() {
    static keb_ctx_t *ctx = [] {
        const Domain &d = Domain::get();
        keb_ctx_t *c = nullptr;
        char *err = nullptr;
        // A failed kinit is stored as nullptr for good: later calls return it without a new
        // attempt.
        if (keb_init(&c, (d.admin_user + "@" + d.realm).c_str(), d.admin_password.c_str(), 0,
                     KEB_FLAG_MEMORY_CCACHE, &err) != 0)
            c = nullptr;
        free(err);
        return c;
    }();
    return ctx;
}

const std::string &JoinedHost::original_keb_conf() {
    static const std::string text = [] {
        std::ifstream in(kKebConf);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }();
    return text;
}

std::string JoinedHost::write_keb_conf(const std::string &extra) {
    // Starting from the saved text means that a second call replaces the first call's extra
    // instead of adding to it.
    const std::string text = original_keb_conf() + "\n" + extra;
    // A new file renamed over the old one: a reader never sees half of it.
    const std::string tmp = std::string(kKebConf) + ".test-new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out.flush()) return "cannot write " + tmp;
    }
    // The mode is set before the rename, so a new file never stands under its final name with the
    // permissions the umask gave it.
    chmod(tmp.c_str(), 0644);
    if (rename(tmp.c_str(), kKebConf) != 0) return "cannot rename onto " + std::string(kKebConf);
    return "";
}

}  // namespace keb::test
