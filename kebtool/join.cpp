// kebtool join and unjoin: ordered chains of other commands and library
// calls that make this host a member of the domain, or leave it again.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache_commands.h"
#include "commands.h"
#include "keb/ipc.h"
#include "keb/kebkrb5.h"
#include "keb_internal/clock.h"
#include "keb_internal/owners.h"
#include "directory.h"
#include "realms.h"

namespace {

// join takes the realm and at most this many domain controllers.
constexpr int kMaxServers = 9;
constexpr size_t kHostNameSize = 256;

// getarg stores option values through the pointers in the tables below. Null means the option was
// not given, and both commands branch on that.
char *machine_name = nullptr;
char *container = nullptr;
int overwrite_computer = 0;

struct getargs join_args[] = {
    {nullptr, 'n', getargs::arg_string, &machine_name, "Name of computer object", "computer"},
    {nullptr, 'c', getargs::arg_string, &container,
     "LDAP DN of the container where the computer will be created", "container"},
    {nullptr, 'f', getargs::arg_flag, &overwrite_computer, "overwrite existing computer object",
     nullptr},
};
struct getargs unjoin_args[] = {
    {nullptr, 'f', getargs::arg_flag, &overwrite_computer, "force remove if object does not exist",
     nullptr},
    {nullptr, 'n', getargs::arg_string, &machine_name, "Name of computer object", "computer"},
};

// These texts are printf formats, so the number and order of their %s must match the calls.
// kHostnameHint takes the host and then the realm; kDelegatedNote takes the computer, the host and
// the computer again.
const char *const kDnsHint =
    "\nThe servers for the %s domain could not be detected.\nPlease check that your DNS server has been properly\n"
    "configured for use with Active Directory.\n\nIf you are not using DNS, then specify your\n"
    "Active Directory server(s) on the kebtool join command line.\n\n";
const char *const kExistsMessage =
    "\nA computer object already exists for: %s at: %s.\n\nUse the -f option to overwrite this object or use "
    "the -n option to do a delegated join.\n";
const char *const kHostnameHint =
    "\nIt appears that your hostname: %s \ndoes not match your realm: %s.\n\nIt is also possible that name "
    "lookups for your IP address and\nhostname are not configured correctly.\n\nTry using the -n option if you "
    "are trying a delegated join.\n\nFor more information on running KEB on systems where hostnames do \nnot "
    "match the realm, see the KEB Administration Guide.\n\n";
const char *const kDelegatedNote =
    "\nThe computer object was created with the name: %s\nwhich does not match the computer's hostname: "
    "%s.\n\nIn order for Kerberized applications to directly authenticate against\nKerberized services running "
    "on this machine, the name: %s\nmust be resolvable by the clients.\n\nFor more information on configuring "
    "the KEB Kerberized applications,\nsee the KEB Administration guide.\n\n";
const char *const kSchemaWarning =
    "\nThe KEB Schema Extensions are missing- no users or groups will be available.\n\n";

// The lambda takes an unsigned char because tolower is undefined for negative values, which a
// plain char can hold for bytes above 0x7f.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Runs a command's run function on a word list of ours.
int run(int (*fn)(keb_ctx_t *, int, char **, int), keb_ctx_t *ctx, std::vector<std::string> words,
        int quiet) {
    // The pointers lead into words, which is this function's own copy, so a command may change its
    // arguments in place. They are taken once the list is complete and stay valid for the whole
    // call. The closing null is not counted: {"realms"} gives argc 1.
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return fn(ctx, int(words.size()), argv.data(), quiet);
}

// Progress lines: the text, flushed, then "OK" or the failure line.
class Progress {
public:
    explicit Progress(int quiet) : quiet_(quiet) {}
    // The step text carries no newline and is flushed at once, so it is visible while a slow step
    // runs and the "OK" or "FAILED" lands on the same line.
    void step(const std::string &text) { out(text.c_str()); }
    void ok() { out("OK\n"); }
    void failed(const char *text) {
        if (quiet_) return;
        std::printf("FAILED, error = %s.\n", text);
        std::fflush(stdout);
    }
    void out(const char *text) {
        if (quiet_) return;
        std::fputs(text, stdout);
        std::fflush(stdout);
    }

private:
    int quiet_;
};

// The text of a failed step: what the context recorded, or the step's own
// code when it recorded nothing (some steps never touch the context).
std::string error_text(keb_ctx_t *ctx, int rc) {
    // ctx may be null, in which case rc is read as an errno value.
    if (ctx && libkeb_error_kind(ctx) > KEB_ERROR_NONE) return keb_error_string(ctx);
    return std::strerror(rc);
}

// After the init script has started kebcd, waits until its request socket
// accepts a connection (at most timeout seconds), so the cache loads do not
// race the worker's start.
void wait_for_kebcd(int timeout_seconds) {
    // The deadline is tested between attempts only. Running out of time is not reported: the
    // caller goes on to the cache loads, which then fail with an error of their own if the daemon
    // is still absent.
    keb::Deadline deadline = keb::Deadline::after_ms(int64_t(timeout_seconds) * 1000);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so the path is
    // terminated whatever its length.
    std::strncpy(a.sun_path, KEBCACHE_IPC_SOCKET_PATH, sizeof a.sun_path - 1);
    while (!deadline.expired()) {
        // Each attempt gets a new socket, since the state of one after a failed connect is not
        // specified. UniqueFd closes it at the end of the round, and after success too, because
        // the connection served only as a test.
        keb::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd && connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return;
        // poll without descriptors is a plain sleep of 100 ms between attempts.
        poll(nullptr, 0, 100);
    }
}

}  // namespace

struct getargs *joinArgs(int *count, const char **usage_tail) {
    *count = sizeof join_args / sizeof join_args[0];
    *usage_tail = "realm_name [server...]";
    return join_args;
}

struct getargs *unjoinArgs(int *count, const char **usage_tail) {
    *count = sizeof unjoin_args / sizeof unjoin_args[0];
    *usage_tail = "";
    return unjoin_args;
}

// The order matters: the realm is configured, its services are detected, a new context is opened
// on that configuration, the computer object is created and its keys tested, and only then is the
// daemon started and the cache filled. Failures up to the ticket test end the join; later ones are
// reported while the remaining steps still run.
int doJoin(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int optidx = -1;
    if (argc < 1 ||
        getarg(join_args, sizeof join_args / sizeof join_args[0], argc, argv, &optidx) != 0 ||
        optidx >= argc)
        usageCommand("join", 1);
    // typed_realm keeps the user's spelling for the configuration and the progress text. The
    // lowercase copy made further down is used for lookups and computer names.
    const std::string typed_realm = argv[optidx];
    std::vector<std::string> servers;
    // Words after the ninth server are ignored. Giving even one server turns off both detection
    // steps below.
    for (int i = optidx + 1; i < argc && int(servers.size()) < kMaxServers; ++i)
        servers.emplace_back(argv[i]);
    const bool have_servers = !servers.empty();
    checkUsernameSpecified();

    char host[kHostNameSize] = "";
    libkeb_info_gethostname(host, sizeof host, typed_realm.c_str());

    int running = 0;
    // running must start at 0, because the check may write to it only when it finds the process. A
    // check that fails therefore counts as "not running". The daemon stays down while the
    // configuration and the realm cache change beneath it, and is started again near the end.
    daemon_is_running(KEBTOOL_DAEMON_NAME, &running);
    if (running) daemon_control(KEBTOOL_DAEMON_NAME, "stop", !quiet);

    // The computer's names in one case throughout: Heimdal compares keytab
    // principals case-sensitively, so the keytab, the host-ticket check and
    // unjoin must all name the principal the same way.
    std::string realm = lower(typed_realm);
    std::vector<std::string> create_words;
    // The option pair goes in first, ahead of the principal word: container "ou=hosts" and name
    // "web1" in realm example.com give {"-c", "ou=hosts", "host/web1.example.com"}.
    if (container) create_words = {"-c", container};
    std::string computer;  // the name the object is looked up by
    if (machine_name) {
        // The realm is appended to the name just below, so a name that already has a dot would end
        // up with two domains.
        if (std::strchr(machine_name, '.')) {
            if (!quiet)
                std::fprintf(stderr,
                             "User specified computer names must not contain the '.' character.\n");
            return 1;
        }
        // For example, -n Web1 with realm Example.COM looks up web1.example.com and creates
        // host/web1.example.com.
        computer = lower(machine_name) + "." + realm;
        create_words.push_back("host/" + computer);
    } else {
        computer = host;
        create_words.push_back("host/");
    }

    Progress p(quiet);
    p.step("Configuring Realm " + typed_realm + "......");
    std::vector<std::string> configure_words = {"realm", typed_realm};
    configure_words.insert(configure_words.end(), servers.begin(), servers.end());
    // The command runs quietly because Progress already prints one line for it. The same holds for
    // the other commands run with a final 1.
    int rc = run(doConfigure, ctx, configure_words, 1);
    if (rc != 0) {
        p.failed(error_text(ctx, rc).c_str());
        return rc;
    }
    p.ok();
    // Realm entries cached before this configuration must not answer the lookups that follow. The
    // result is not checked.
    run(doFlush, ctx, {"realms"}, 1);

    // This first detection covers the joined realm alone, so a DNS problem shows up here with its
    // own hint, before the wider search through the forest.
    if (!have_servers) {
        p.step("Detecting Domain Services for " + realm + "....");
        rc = kebtool_updateRealmsCache_realm(realm.c_str(), 1);
        if (rc != 0) {
            p.failed(std::strerror(rc));
            if (!quiet) std::printf(kDnsHint, realm.c_str());
            return rc;
        }
        p.ok();
    }
    if (have_servers)
        run(doConfigure, ctx, {"keb", "kebcd", "realmscache-sync-interval", "0"}, quiet);
    else
        run(doConfigure, ctx, {"keb", "kebcd", "realmscache-sync-interval"}, quiet);
    if (machine_name)
        run(doConfigure, ctx, {"computer-name", lower(machine_name)}, 1);
    else
        run(doConfigure, ctx, {"computer-name"}, 1);

    // ctx was made by the caller before the realm was configured. The directory and Kerberos calls
    // below use a context opened now, after those settings were written.
    keb_ctx_t *ctx3 = nullptr;
    if (defaultInit(&ctx3, 0) != 0) return 1;
    // Releases ctx3 on each of the returns that follow. It is set up only after defaultInit
    // succeeded, so a failed context is not released here.
    struct Release {
        keb_ctx_t *ctx;
        ~Release() { defaultDeinit(ctx); }
    } release{ctx3};

    if (!have_servers) {
        p.step("Detecting All Domain Services.....");
        rc = kebtool_updateRealmsCache_forest(ctx3, 1);
        if (rc != 0) {
            p.failed(error_text(ctx3, rc).c_str());
            return rc;
        }
        p.ok();
    }

    // found takes ownership of dn at once, whatever the call returned. The text is copied into
    // object_dn, with "" standing for null, so that it can be printed.
    char *dn = nullptr;
    int exists = libkeb_computer_exists(ctx3, computer.c_str(), &dn);
    keb::UniqueMalloc<char> found(dn);
    const std::string object_dn = found ? found.get() : "";
    // Only a plain join stops at an existing object. With -f it may be overwritten, and with -n an
    // object prepared in advance is expected. Any result other than 1, errors included, lets the
    // join go on to the create step.
    if (exists == 1 && !overwrite_computer && !machine_name) {
        if (!quiet) std::fprintf(stderr, kExistsMessage, computer.c_str(), object_dn.c_str());
        return 1;
    }

    char *service = nullptr;
    rc = libkeb_localhost_to_service(libkeb_ctx_krb5_context(ctx3), &service, nullptr);
    // Ownership is taken before rc is looked at, so the failure return frees the string as well.
    keb::UniqueMalloc<char> named(service);
    if (rc != 0) {
        if (!quiet)
            std::fprintf(stderr, "Could not name the host principal, err = %s.\n",
                         std::strerror(rc));
        return rc;
    }
    const std::string host_principal = named.get();

    p.step("Adding " + host_principal + " to the Domain.....");
    rc = run(doCreate, ctx3, create_words, 1);
    if (rc != 0) {
        if (!quiet) {
            std::printf("FAILED, error = \n%s\n", error_text(ctx3, rc).c_str());
            const char *dot = std::strchr(host, '.');
            // The hint appears when the part after the first dot is not the realm, ignoring case.
            // In realm example.com, web1.example.com gets no hint, while web1.lab.example.com and
            // a bare web1 do.
            if (!dot || strcasecmp(dot + 1, realm.c_str()) != 0)
                std::printf(kHostnameHint, host, realm.c_str());
            std::fflush(stdout);
        }
        return rc;
    }
    p.ok();

    // The keytab is proved: a service ticket for the host principal that the
    // KDC issues must decrypt with the new keys.
    rc = libkeb_get_ticket(ctx3, nullptr, host_principal.c_str(), 1);
    if (rc != 0) {
        if (!quiet)
            std::fprintf(
                stderr,
                "Could not get ticket for host principal, err = %s.\nKEB authentication will not work.\n",
                error_text(ctx3, rc).c_str());
        return rc;
    }
    // The note is for a join with -n on a host whose own name does not contain the realm. The
    // object then bears a name that clients may be unable to resolve.
    if (machine_name && !std::strstr(host, realm.c_str()) && !quiet)
        std::printf(kDelegatedNote, computer.c_str(), host, computer.c_str());

    p.step("Detecting Schema Configuration.....");
    // result is kept to the end and becomes the return value. A missing schema thus still lets the
    // daemon start and the cache load, yet the command reports the failure.
    int result = kebtool_loadSchema(ctx3, 1, 1);
    if (result != 0) {
        p.failed(std::strerror(result));
        if (!quiet) std::fputs(kSchemaWarning, stderr);
    } else {
        p.ok();
    }

    // Waiting makes sense only if the start call returned 0. Otherwise the full timeout would pass
    // with nothing there to answer.
    int start = daemon_control(KEBTOOL_DAEMON_NAME, "start", !quiet);
    if (start == 0) wait_for_kebcd(KEBTOOL_FORCED_TIMEOUT);
    p.step("Loading Account cache.....");
    // Users are loaded before groups, and groups are skipped if the users failed. A failure is
    // printed but does not change the return value, since the host is already joined by now.
    rc = kebtool_listUsersIPC(ctx, 1, KEBTOOL_LIST_FORCE);
    if (rc == 0) rc = kebtool_listGroupsIPC(ctx, 1, KEBTOOL_LIST_FORCE);
    if (rc == 0)
        p.ok();
    else
        p.failed(error_text(ctx, rc).c_str());
    return result;
}

int doUnjoin(keb_ctx_t *ctx, int argc, char **argv, int quiet) {
    int optidx = -1;
    // unjoin takes options but no plain words, so optidx must have reached argc. An empty argument
    // list is accepted without calling getarg.
    if (argc > 0 && (getarg(unjoin_args, sizeof unjoin_args / sizeof unjoin_args[0], argc, argv,
                            &optidx) != 0 ||
                     optidx < argc))
        usageCommand("unjoin", 1);
    // With -n Web1 the word is "host/web1", in lowercase as join created it. Without -n it stays a
    // bare "host/".
    std::string word = "host/";
    if (machine_name) word += lower(machine_name);

    Progress p(quiet);
    p.step("Removing Computer from the Domain.....");
    // Deleting the computer object comes first and is the only step that ends the command early.
    // If it fails, nothing local has been changed and the host goes on working as a member.
    int rc = run(doDelete, ctx, {word}, 1);
    if (rc != 0) {
        p.failed(error_text(ctx, rc).c_str());
        p.out("\nkebtool unjoin failed- the host is still configured to use KEB.\n");
        return rc;
    }
    p.ok();
    run(doConfigure, nullptr, {"keb", "libdefaults", "computer_name_override"}, 1);

    int running = 0;
    // The daemon is stopped before the merged accounts and the caches are removed, so it is not
    // working on them meanwhile.
    daemon_is_running(KEBTOOL_DAEMON_NAME, &running);
    if (running) daemon_control(KEBTOOL_DAEMON_NAME, "stop", !quiet);

    p.step("Removing KEB users and groups.....");
    // A failed unmerge is printed only. It has a variable of its own so that it does not replace
    // the return value.
    if (int unmerged = run(doUnmerge, ctx, {}, 1); unmerged != 0)
        p.failed(error_text(ctx, unmerged).c_str());
    else
        p.ok();

    p.step("Clearing KEB caches.....");
    // This flush decides the return value. The statedir flush after it runs whether or not this
    // one succeeded, and its result is dropped.
    rc = run(doFlush, ctx, {"-r"}, 1);
    if (rc != 0)
        p.failed(error_text(ctx, rc).c_str());
    else
        p.ok();
    run(doFlush, ctx, {"statedir"}, 1);
    return rc;
}
