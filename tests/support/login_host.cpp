// LoginHost: the client namespace as a host that login runs on.
#include "login_host.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "joined_host.h"
#include "keb/kebdb.h"

namespace keb::test {
namespace {

// Null until prepare_once fills it, and kept for the rest of the process so that later tests share
// one catcher.
std::unique_ptr<SyslogCatcher> &catcher() {
    static std::unique_ptr<SyslogCatcher> c;
    return c;
}

// The tables kebcd creates when it starts.
void create_tables() {
    // No count is passed with the key lists, so the closing nullptr marks their end.
    const char *const user_keys[] = {"userPrincipalName", "uidNumber", nullptr};
    const char *const group_keys[] = {"samAccountName", "gidNumber", nullptr};
    const char *const nismap_keys[] = {"nisMapName", nullptr};
    kebdb_create(JoinedHost::kStateDir, KEBDB_USERS_FILE, user_keys, 0644);
    kebdb_create(JoinedHost::kStateDir, KEBDB_GROUPS_FILE, group_keys, 0644);
    kebdb_create(JoinedHost::kStateDir, KEBDB_NISMAPS_FILE, nismap_keys, 0644);
}

// Returns "" or the name of the step that failed. The cache is opened once for all records.
std::string fill_cache() {
    kebcache_t *cache = nullptr;
    if (kebcache_init(&cache, JoinedHost::kStateDir, 1) != 0) return "kebcache_init";
    std::string failed;
    std::vector<CachedUser> users;
    for (const FixtureUser *u :
         {&kAlice, &kBsmith, &kJaneDoe, &kStarUser, &kStarDecoy, &kBackslash})
        users.push_back(LoginHost::directory_user(*u));
    // Users whose principal name is their login name: the cache finds a
    // login name by its principal name.
    users.push_back(
        LoginHost::directory_user("dave", "dave@keb.test", 10071, "/home/dave", "/bin/sh"));
    users.push_back(
        LoginHost::directory_user("carol", "carol@keb.test", 10070, "/home/carol", "/bin/sh"));
    // The first failure is kept and the remaining adds are skipped, yet control still reaches
    // kebcache_deinit below.
    for (const CachedUser &u : users)
        if (failed.empty() && add_cached_user(cache, u) != 0) failed = "cache user " + u.pw_name;
    // The group's id is the one directory_user gives by default, and its members are listed by
    // principal name, not login name.
    if (failed.empty() && add_cached_group(cache, "unixgroup@keb.test", "10000",
                                           {"alice@keb.test", "bob.smith@keb.test"}) != 0)
        failed = "cache group";
    kebcache_deinit(cache);
    return failed;
}

// The order matters: the mounts come first so that the files written later land in the private
// directories, the join precedes the work on the domain's users, and the tables exist before
// fill_cache adds records.
std::string prepare_once() {
    for (const char *dir : {"/home", "/run", "/var/log"})
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
            return std::string("mount ") + dir + ": " + strerror(errno);
    catcher() = std::make_unique<SyslogCatcher>();
    if (!catcher()->ok()) return catcher()->error();
    if (std::string e = JoinedHost::join(); !e.empty()) return "join: " + e;
    if (Domain::get().samba_tool(std::string("user create dave ") + kDavePassword).status != 0)
        return "create dave";
    create_tables();
    if (std::string e = fill_cache(); !e.empty()) return e;
    const struct group *utmp_group = getgrnam("utmp");
    for (const char *f : {"/run/utmp", "/var/log/wtmp"}) {
        std::ofstream(f, std::ios::trunc).flush();
        // Sets the mode outright, because the umask may have taken group write away when the file
        // was created. Without a utmp group the files keep the group they were created with.
        chmod(f, 0664);
        if (utmp_group && chown(f, 0, utmp_group->gr_gid) != 0) return std::string("chown ") + f;
    }
    return "";
}

}  // namespace

std::string LoginHost::prepare() {
    // The static runs prepare_once a single time and keeps its answer, failures included. Another
    // attempt would mount over the directories again and repeat the join.
    static const std::string result = prepare_once();
    return result;
}

// Dereferences the pointer unchecked, so prepare() must have succeeded first.
SyslogCatcher &LoginHost::syslog() { return *catcher(); }

// Numbers are stored as text and the DN is built from the login name: dave gets
// CN=dave,CN=Users,DC=keb,DC=test.
CachedUser LoginHost::directory_user(const std::string &name, const std::string &upn, uid_t uid,
                                     const std::string &home, const std::string &shell) {
    return {upn,
            name,
            std::to_string(uid),
            "10000",
            name,
            home,
            shell,
            "CN=" + name + ",CN=Users,DC=keb,DC=test",
            "1"};
}

// Starts from the general record and replaces the two fields that a fixture user defines itself,
// group id and DN.
CachedUser LoginHost::directory_user(const FixtureUser &u) {
    CachedUser c = directory_user(u.sam, u.upn, u.uid, u.home, u.shell);
    c.gid = std::to_string(u.gid);
    c.dn = u.dn;
    return c;
}

int LoginHost::recache(const CachedUser &u) {
    kebcache_t *cache = nullptr;
    // This rc is visible only inside the if: a failed open returns here, with no cache to close.
    if (int rc = kebcache_init(&cache, JoinedHost::kStateDir, 1)) return rc;
    int rc = add_cached_user(cache, u);
    kebcache_deinit(cache);
    return rc;
}

int LoginHost::store_offline(const std::string &upn, const std::string &name,
                             const std::string &password) {
    kebcache_userinfo ui{};
    // ui only borrows the strings, which the caller keeps alive during the call; the fields not
    // set here are zero from the {}.
    ui.upn = const_cast<char *>(upn.c_str());
    ui.pw_name = const_cast<char *>(name.c_str());
    return libkebcache_store_password(&ui, password.c_str());
}

std::unique_ptr<TmuxPane> LoginHost::start_login(const std::string &login_path,
                                                 const std::vector<std::string> &args,
                                                 const std::vector<std::string> &env) {
    std::vector<std::string> argv = {login_path};
    argv.insert(argv.end(), args.begin(), args.end());
    // A login that obeyed these would look for its configuration under /nonexistent or use the
    // caller's credential cache. The test's own env entries are added after them.
    std::vector<std::string> e = {"KRB5_CONFIG=/nonexistent/krb5.conf",
                                  "KRB5CCNAME=FILE:/tmp/caller-cache"};
    e.insert(e.end(), env.begin(), env.end());
    return std::make_unique<TmuxPane>(argv, e);
}

NoNetwork::NoNetwork() { run_command("ip link set keb0 down"); }

NoNetwork::~NoNetwork() {
    run_command("ip link set keb0 up");
    // Bringing the link up doesn't mean the DC is reachable yet, so this pings until it answers,
    // lest the next test start without a network. It gives up quietly after 100 tries of about a
    // second each.
    for (int i = 0; i < 100 && run_command("ping -c1 -W1 " + Domain::get().dc_ip).status != 0;
         ++i) {
    }
}

}  // namespace keb::test
