// The session of an authenticated user: records, terminal, identity,
// tickets, environment, and the shell.
#include <err.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "keb_internal/owners.h"
#include "login.h"

namespace {

// Root always gets in: its failures are reported and passed over; anyone
// else's end login.
void stop_unless_root(bool root) {
    if (!root) exit(1);
}

// Calls f on each non-empty item of a comma-separated list.
template <typename F>
void for_each_item(const std::string &list, F f) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        // The last item has no comma, so it ends at the list's end. With "a,,b" the items are "a",
        // an empty one that is skipped, and "b"; pos then becomes 5, past size 4, and the loop
        // stops.
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(pos, comma - pos);
        if (!item.empty()) f(item);
        pos = comma + 1;
    }
}

// The shadow entry's ageing fields (the system's lookup storage is reused).
struct ShadowCopy {
    bool present = false;
    struct spwd sp = {};
};

}  // namespace

void show_file(const char *path) {
    keb::UniqueFile fp(fopen(path, "r"));
    if (!fp) return;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp.get())) > 0) fwrite(buf, 1, n, stdout);
    fflush(stdout);
}

void checknologin() {
    keb::UniqueFile fp(fopen(LOGIN_NOLOGIN_PATH, "r"));
    if (!fp) return;
    // Only the file's existence decides; show_file opens the path again to print it.
    fp.reset();
    show_file(LOGIN_NOLOGIN_PATH);
    exit(0);
}

void do_login(const struct passwd *entry, const char *line, const char *tty) {
    const bool root = entry->pw_uid == 0;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    if (!root) checknologin();

    ShadowCopy shadow;
    // Looked up before setuid, while login can still read the shadow data; check_shadow uses the
    // copy afterwards.
    if (const struct spwd *sp = getspnam(entry->pw_name)) {
        shadow.present = true;
        shadow.sp.sp_lstchg = sp->sp_lstchg;
        shadow.sp.sp_max = sp->sp_max;
    }

    utmpx_login(line, entry->pw_name, G_login.remote_host ? G_login.remote_host : "");

    const struct group *tty_group = getgrnam("tty");
    // Without a tty group the user's primary group gets the terminal, and with it the write bit of
    // mode 0620.
    gid_t tty_gid = tty_group ? tty_group->gr_gid : gid;
    if (chown(tty, uid, tty_gid) != 0) {
        warn("chown %s", tty);
        stop_unless_root(root);
    }
    if (chmod(tty, 0620) != 0) {
        warn("chmod %s", tty);
        stop_unless_root(root);
    }
    // The group list and gid must be set before setuid, since an ordinary uid may no longer change
    // them.
    if (initgroups(entry->pw_name, gid) != 0) {
        warn("initgroups(%s, %u)", entry->pw_name, static_cast<unsigned>(gid));
        stop_unless_root(root);
    }
    if (setgid(gid) != 0) {
        warn("setgid(%u)", static_cast<unsigned>(gid));
        stop_unless_root(root);
    }
    // For an ordinary user the second setuid has to fail: if uid 0 could be regained, the drop was
    // not permanent and login ends. Root skips this probe, which would succeed.
    if (setuid(uid) != 0 || (!root && setuid(0) == 0)) {
        warn("setuid(%u)", static_cast<unsigned>(uid));
        stop_unless_root(root);
    }
    // Ignored signals stay ignored across exec, so 1 to 31 go back to their defaults for the
    // programs started later.
    for (int sig = 1; sig < 32; ++sig) signal(sig, SIG_DFL);

    // Runs after the uid change, so the passwd program starts as the user. A failed change ends
    // login for root too.
    if (check_shadow(entry, shadow.present ? &shadow.sp : nullptr) != 0) exit(1);

    std::string home = entry->pw_dir ? entry->pw_dir : "/";
    if (chdir(home.c_str()) != 0) {
        fprintf(stderr, "No home directory \"%s\"!\n", home.c_str());
        if (chdir("/") != 0) exit(0);
        home.assign(1, '/');
        fputs("Logging in with home = \"/\".\n", stderr);
    }

    // Runs as the user, so the cache file belongs to them. A failure is passed over and the
    // session goes on without tickets. krb5_finish comes second because it frees the context and
    // tickets being copied.
    if (G_login.auth == kAuthOnline) krb5_start_session(entry);
    krb5_finish();

    SessionEnv &env = session_env();
    // Set before the environment files so that they can replace it; HOME, USER, LOGNAME and SHELL
    // are added after them and win.
    env.add("PATH", "/usr/bin:/bin");
    if (std::optional<std::string> files = login_conf_get_string("environment")) {
        for_each_item(*files, [&](const std::string &file) {
            if (file.size() <= 1027) env.read_file(file.c_str());
        });
    } else {
        env.read_file(LOGIN_ENVIRONMENT_PATH);
    }
    if (std::optional<std::string> motd = login_conf_get_string("motd"))
        for_each_item(*motd, [](const std::string &file) { show_file(file.c_str()); });

    env.add("HOME", home.c_str());
    env.add("USER", entry->pw_name);
    env.add("LOGNAME", entry->pw_name);
    env.add("SHELL", entry->pw_shell);
    exec_shell(entry->pw_shell, root);
}
