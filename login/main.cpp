// login: lets a user in on a terminal line or for a remote-login service,
// directory users through the KDC (or, with no KDC in reach, the offline
// password cache), local users through their shadow hash.
#include <err.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "keb/kebkrb5.h"
#include "login.h"

// Last: roken.h defines min and max as macros; getarg.h has no C++ guard.
extern "C" {
#include <getarg.h>
}
#include <roken.h>

namespace {

char *auth_mode = nullptr;
int preauthenticated_flag = 0;
char *remote_host_arg = nullptr;
int keep_environment_flag = 0;
int version_flag = 0;
int help_flag = 0;

struct getargs args[] = {
    {nullptr, 'a', getargs::arg_string, &auth_mode, "authentication mode", nullptr},
    {nullptr, 'f', getargs::arg_flag, &preauthenticated_flag, "pre-authenticated", nullptr},
    {nullptr, 'h', getargs::arg_string, &remote_host_arg, "remote host", "hostname"},
    {nullptr, 'p', getargs::arg_flag, &keep_environment_flag, "don't purge environment", nullptr},
    {"version", 0, getargs::arg_flag, &version_flag, nullptr, nullptr},
    {"help", 0, getargs::arg_flag, &help_flag, nullptr, nullptr},
};
constexpr int kArgCount = sizeof args / sizeof args[0];

[[noreturn]] void usage(int status) {
    arg_printusage(args, kArgCount, nullptr, "[username]");
    exit(status);
}

// The [login] keys, as booleans of keb.conf.
void read_settings(krb5_context kc, login_settings &s) {
    struct {
        const char *key;
        int *value;
    } keys[] = {
        {"realm_prompt", &s.realm_prompt},       {"create_homedir", &s.create_homedir},
        {"no_disconnected", &s.no_disconnected}, {"no_uidconflict_check", &s.no_uidconflict_check},
        {"no_access_check", &s.no_access_check},
    };
    for (const auto &k : keys)
        *k.value = krb5_config_get_bool_default(kc, nullptr, *k.value, "login", k.key, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    // A remote-login daemon passes its client's variables: none of them may
    // choose login's Kerberos configuration or where tickets go.
    unsetenv("KRB5_CONFIG");
    unsetenv("KRB5CCNAME");

    setprogname(argv[0]);
    if (krb5_error_code kr = keb_krb5_init_context(&G_login.context))
        errx(1, "krb5_init_context failed: %d", kr);
    read_settings(G_login.context, G_login.settings);
    openlog("login", LOG_ODELAY, LOG_AUTH);

    int optidx = 0;
    if (getarg(args, kArgCount, argc, argv, &optidx)) usage(1);
    if (help_flag) usage(0);
    if (version_flag) {
        // The library's version text (its print_version is not exported).
        printf("%s (%s)\n", getprogname(), heimdal_version);
        return 0;
    }
    if (geteuid() != 0) errx(1, "only root may use login, use su");
    G_login.remote_host = remote_host_arg;
    G_login.preauthenticated = preauthenticated_flag;

    stty_default();

    SessionEnv &env = session_env();
    if (keep_environment_flag) {
        env.copy_current();
    } else {
        for (const char *name : {"TERM", "TZ"})
            if (const char *value = getenv(name)) env.add(name, value);
    }

    const char *first_name = nullptr;
    if (optidx < argc && !strchr(argv[optidx], '=') && strcmp(argv[optidx], "-") != 0)
        first_name = argv[optidx];
    if (!first_name) G_login.preauthenticated = 0;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(kLoginTimeout);

    login_tries(first_name);
}
