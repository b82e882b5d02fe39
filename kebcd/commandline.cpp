// kebcd's command line and the [kebcd] keys of keb.conf.
#include <krb5.h>

// Heimdal's option parser is C without extern "C" in its header.
extern "C" {
#include <getarg.h>
}

#include <cstdio>
#include <iterator>

#include "kebcd.h"
#include "keb/kebkrb5.h"
#include "keb_internal/numbers.h"
#include "supervisor.h"

// Settles kebcd's settings in layers: built-in defaults, then keb.conf, then the command line,
// each overriding the one before. getarg stores flags straight into their variables, while option
// strings wait in file-level pointers until commandline() checks or copies them into
// G_kebcd_cmdline. A return of 0 means the settings are ready; 1 means usage was printed.
int G_kebcd_version = 0;

namespace {

constexpr const char *kBadNumberOption = "kebcd: -%c %s: not a whole number\n";
constexpr const char *kBadNumberKey =
    "kebcd: [kebcd] %s = %s in keb.conf is not a whole number; using %d\n";

// The interval options are read as text and converted strictly: getarg's
// own integer kind would take "12x" for 12.
struct IntervalOption {
    char letter;
    // Points into the global G_kebcd_cmdline, so a successful conversion replaces the value that
    // keb.conf or the default put there.
    int *target;
    char *text = nullptr;
};

int help_flag = 0;
char *pidfile_arg = nullptr;
char *user_arg = nullptr;
char *logname_arg = nullptr;
char *principal_arg = nullptr;
// kebcd_args refers to these entries by index, so the order here must match the letters there: 0
// is c, 1 is t, 2 is r.
IntervalOption interval_options[] = {
    {'c', &G_kebcd_cmdline.update_interval},
    {'t', &G_kebcd_cmdline.timesync_interval},
    {'r', &G_kebcd_cmdline.realmscache_sync_interval},
};

struct getargs kebcd_args[] = {
    {nullptr, 'h', getargs::arg_flag, &help_flag, "Display usage", nullptr},
    {nullptr, 'v', getargs::arg_flag, &G_kebcd_version, "Print kebcd version and exit", nullptr},
    {nullptr, 'd', getargs::arg_flag, &G_kebcd_cmdline.debug,
     "Debug mode- does not detach from tty", nullptr},
    {nullptr, 'p', getargs::arg_string, &pidfile_arg,
     "The pid file to use. Default is: /var/state/keb/kebcd/.kebcd.pid", "pidfile"},
    {nullptr, 'o', getargs::arg_string, &user_arg, "Name of the user that kebcd will run as.",
     "user"},
    {nullptr, 'f', getargs::arg_string, &logname_arg,
     "The log file to use. Default is: /var/log/kebcd", "logfile"},
    {nullptr, 'c', getargs::arg_string, &interval_options[0].text,
     "LDAP Update interval in seconds. Default is: 600", "update-interval"},
    {nullptr, 'n', getargs::arg_string, &principal_arg,
     "The principal to authenticate as. Default is the host principal.", "principal"},
    {nullptr, 't', getargs::arg_string, &interval_options[1].text,
     "Timesync interval in hours. Default is: 12", "timesync-interval"},
    {nullptr, 'r', getargs::arg_string, &interval_options[2].text,
     "Realms cache sync interval in seconds (0 turns it off). Default is: 30",
     "realmscache-sync-interval"},
};

void usage() { arg_printusage(kebcd_args, std::size(kebcd_args), nullptr, ""); }

// One [kebcd] key; a value that is not a whole number leaves the default.
void read_key(krb5_context kc, const char *key, int *target) {
    // The string belongs to the Kerberos context, so it is used before read_keb_conf frees that
    // context. A missing key returns null and changes nothing.
    const char *text = krb5_config_get_string(kc, nullptr, "kebcd", key, nullptr);
    if (!text) return;
    // A bad value here only earns a warning and startup goes on, whereas a bad number on the
    // command line makes commandline() return 1.
    if (!keb::parse_signed_decimal(text, *target))
        std::fprintf(stderr, kBadNumberKey, key, text, *target);
}

void read_keb_conf() {
    krb5_context kc = nullptr;
    if (keb_krb5_init_context(&kc) != 0) return;  // the built-in defaults stand
    read_key(kc, "update-interval", &G_kebcd_cmdline.update_interval);
    read_key(kc, "timesync-interval", &G_kebcd_cmdline.timesync_interval);
    read_key(kc, "realmscache-sync-interval", &G_kebcd_cmdline.realmscache_sync_interval);
    keb_krb5_free_context(kc);
}

}  // namespace

int commandline(int argc, char **argv) {
    // Everything is reset first, so a second call does not inherit options from an earlier one.
    G_kebcd_cmdline = kebcd_cmdline{};
    G_kebcd_version = 0;
    help_flag = 0;
    pidfile_arg = user_arg = logname_arg = principal_arg = nullptr;
    for (IntervalOption &o : interval_options) o.text = nullptr;

    // Has to come before the options are applied, or keb.conf would override the command line.
    read_keb_conf();

    int optidx = 0;
    // A request for help takes the same path as a parse error and also returns 1. The version flag
    // is only recorded here, for the caller to act on.
    if (getarg(kebcd_args, std::size(kebcd_args), argc, argv, &optidx) || help_flag) {
        usage();
        return 1;
    }
    // With -c 12x the conversion fails, the message names -c and 12x, and the function returns 1.
    // Options that were not given have null text and keep their current value.
    for (IntervalOption &o : interval_options) {
        if (o.text && !keb::parse_signed_decimal(o.text, *o.target)) {
            std::fprintf(stderr, kBadNumberOption, o.letter, o.text);
            usage();
            return 1;
        }
    }
    if (pidfile_arg) G_kebcd_cmdline.pidfile = pidfile_arg;
    if (user_arg) G_kebcd_cmdline.user = user_arg;
    if (logname_arg) G_kebcd_cmdline.logname = logname_arg;
    if (principal_arg) G_kebcd_cmdline.principal = principal_arg;
    // Done last so that it covers both sources: update-interval = 0 in keb.conf and -c 0 both end
    // as 1 second. The other two intervals may stay 0.
    if (G_kebcd_cmdline.update_interval == 0) G_kebcd_cmdline.update_interval = 1;
    return 0;
}
