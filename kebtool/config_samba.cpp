// configure samba: makes the host's Samba server a member of the domain.
// smb.conf's [global] gets the six parameters that point Samba at the
// domain, the smbpasswd helper joins Samba, the host's computer account gets
// a fresh password that the host keytab and Samba's secrets then share.
#include "config_samba.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "directory.h"
#include "kebconf.h"
#include "keb_internal/owners.h"
#include "keb_internal/secret.h"
#include "run_program.h"

namespace {

// The absolute path goes to run_program both as the program and as the first word of its
// arguments, so the user's PATH has no part in what runs.
constexpr const char *kHelper = "/opt/keb/libexec/smbpasswd";
constexpr int kHelperTimeout = 300;            // seconds; a join talks to the domain
constexpr unsigned kMachinePasswordSize = 15;  // 14 characters and the NUL
// Blanks before a managed line that is added. A line that replaces an old one takes the old line's
// count instead.
constexpr int kManagedIndent = 3;

// get_smb_conf tries these in order and offers the first that exists, so an earlier entry wins on
// a host that has several.
constexpr const char *kCandidates[] = {"/etc/samba/smb.conf", "/etc/smb.conf",
                                       "/usr/local/etc/smb.conf", "/usr/local/etc/samba/smb.conf"};

}  // namespace

namespace kebtool {

namespace {

// The values index kManagedNames and the done and wanted arrays of filter_smb_conf, so all of
// these must keep the same order. A new parameter goes before kManagedCount and also needs a case
// in managed_line, a place in add_missing's order list and a field that samba_defaults fills.
enum Managed {
    kWorkgroup,
    kSmbPasswdFile,
    kEncryptPasswords,
    kPasswordServer,
    kMachinePasswordTimeout,
    kSecurity,
    kManagedCount
};
constexpr const char *kManagedNames[kManagedCount] = {
    "workgroup",       "smb passwd file",          "encrypt passwords",
    "password server", "machine password timeout", "security"};

std::string trim_left(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b);
}
std::string trim(const std::string &s) {
    std::string t = trim_left(s);
    size_t e = t.find_last_not_of(" \t\r");
    return e == std::string::npos ? std::string() : t.substr(0, e + 1);
}

// name and value are filled only for the kinds that have them, so kind has to be looked at first.
// kOther is a line with neither a closed header nor an equals sign; filter_smb_conf copies it
// through.
struct Line {
    enum Kind { kComment, kHeader, kParameter, kOther } kind = kOther;
    std::string name;   // header or parameter name
    std::string value;  // parameter value
    size_t indent = 0;  // leading blanks and tabs
};

// Takes one line without its newline and tests for comment, header and parameter in that order, so
// "#security = user" is a comment although it holds an equals sign. A tab followed by "security =
// user" gives indent 1, name "security" and value "user".
Line classify(const std::string &text) {
    Line l;
    l.indent = text.find_first_not_of(" \t");
    // npos has to be ruled out first, because the other tests index text with it. A blank line
    // counts as a comment, also when a CRLF file leaves a carriage return on it.
    if (l.indent == std::string::npos || text[l.indent] == '#' || text[l.indent] == ';' ||
        text[l.indent] == '\r') {
        l.kind = Line::kComment;
        if (l.indent == std::string::npos) l.indent = text.size();
        return l;
    }
    if (text[l.indent] == '[') {
        // A bracket that does not close on this line is no header, and the line falls through to
        // the test for an equals sign.
        size_t close = text.find(']', l.indent);
        if (close != std::string::npos) {
            l.kind = Line::kHeader;
            l.name = text.substr(l.indent + 1, close - l.indent - 1);
            return l;
        }
    }
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
        l.kind = Line::kParameter;
        l.name = trim(text.substr(0, eq));
        l.value = trim_left(text.substr(eq + 1));
        // Only the left side of the value was trimmed. A carriage return left on it would travel
        // with a reused default and make plain_value refuse it later.
        if (!l.value.empty() && l.value.back() == '\r') l.value.pop_back();
    }
    return l;
}

// Ignores case, which samba_defaults does not. A "Security = user" that samba_defaults missed is
// still recognised here, and filter_smb_conf drops it because the new line already went out after
// the header.
int managed_index(const std::string &name) {
    for (int i = 0; i < kManagedCount; ++i)
        if (strcasecmp(name.c_str(), kManagedNames[i]) == 0) return i;
    return -1;
}

// indent is a count written as spaces, so a line that began with one tab comes back with one
// space. Values go in without quoting, which is why doConfigSamba runs plain_value over them
// first.
std::string managed_line(int which, size_t indent, const SambaSettings &s) {
    std::string value;
    switch (which) {
    case kWorkgroup:
        value = s.workgroup;
        break;
    case kSmbPasswdFile:
        value = s.smb_passwd_file;
        break;
    case kEncryptPasswords:
        value = "yes";
        break;
    case kPasswordServer:
        value = s.password_server;
        break;
    case kMachinePasswordTimeout:
        // The largest signed 32-bit number, about 68 years when read as seconds, so in practice
        // Samba does not change the machine password by itself. If it did, the host keytab made
        // from the same password would no longer match.
        value = std::to_string(2147483647);
        break;
    case kSecurity:
        value = "DOMAIN";
        break;
    }
    return std::string(indent, ' ') + kManagedNames[which] + " = " + value + "\n";
}

}  // namespace

// A name reported here is replaced where it stands; one not reported is written right after the
// header. The workgroup and the smb passwd file keep their text because doConfigSamba reuses it,
// while for the other four presence is enough. All [global] sections count together, and a
// repeated name leaves its last value.
SambaDefaults samba_defaults(const std::string &text) {
    SambaDefaults d;
    bool in_global = false;
    for (const std::string &raw : split_lines(text)) {
        Line l = classify(raw);
        if (l.kind == Line::kHeader) in_global = l.name == "global";
        if (l.kind != Line::kParameter || !in_global) continue;
        if (l.name == "workgroup")
            d.workgroup = l.value;
        else if (l.name == "smb passwd file")
            d.smb_passwd_file = l.value;
        else if (l.name == "encrypt passwords")
            d.has_encrypt_passwords = true;
        else if (l.name == "password server")
            d.has_password_server = true;
        else if (l.name == "machine password timeout")
            d.has_machine_password_timeout = true;
        else if (l.name == "security")
            d.has_security = true;
    }
    return d;
}

// One pass over the lines, in which done[] keeps a managed name from being written twice. Given
// "[global]", "  security = user" and "[homes]", the five unreported names follow the header with
// three spaces, the old line becomes "  security = DOMAIN" in place, and nothing is missing at
// [homes]. Defaults that do not fit the text change where lines land, not how many there are.
std::string filter_smb_conf(const std::string &text, const SambaDefaults &d,
                            const SambaSettings &s) {
    bool done[kManagedCount] = {};
    std::string out;
    bool in_global = false, met_global = false;
    // Completes a [global] section with whatever is not done yet. That happens when samba_defaults
    // found a name only in a later [global]: the first section gets the line here and the later
    // one is dropped. Afterwards all six flags are set.
    auto add_missing = [&] {
        static constexpr int order[] = {kSecurity,  kEncryptPasswords,       kPasswordServer,
                                        kWorkgroup, kMachinePasswordTimeout, kSmbPasswdFile};
        bool any = false;
        for (int which : order) {
            if (done[which]) continue;
            out += managed_line(which, kManagedIndent, s);
            done[which] = true;
            any = true;
        }
        if (any) out += "\n";
    };
    for (const std::string &raw : split_lines(text)) {
        Line l = classify(raw);
        if (l.kind == Line::kHeader) {
            // Case is ignored here too. Under "[Global]" samba_defaults reports nothing, so all
            // six lines are written after the header and the old ones below it are dropped.
            if (strcasecmp(l.name.c_str(), "global") == 0) {
                out += raw + "\n";
                in_global = met_global = true;
                const bool wanted[kManagedCount] = {!d.workgroup,
                                                    !d.smb_passwd_file,
                                                    !d.has_encrypt_passwords,
                                                    !d.has_password_server,
                                                    !d.has_machine_password_timeout,
                                                    !d.has_security};
                // A second [global] section must not repeat what the first got.
                for (int i = 0; i < kManagedCount; ++i) {
                    if (!wanted[i] || done[i]) continue;
                    out += managed_line(i, kManagedIndent, s);
                    done[i] = true;
                }
                continue;
            }
            // Has to run before the new header is copied, or the added lines would belong to the
            // next section.
            if (in_global) add_missing();
            in_global = false;
            out += raw + "\n";
            continue;
        }
        // Outside [global] a managed name is copied like any other line. Inside, its first
        // occurrence is replaced unless the header already brought the new line, and repeats
        // disappear.
        if (in_global && l.kind == Line::kParameter) {
            int which = managed_index(l.name);
            if (which >= 0) {
                if (!done[which]) out += managed_line(which, l.indent, s);
                done[which] = true;
                continue;
            }
        }
        out += raw + "\n";
    }
    // Without any [global], all six lines follow this new header. If the file ends inside its
    // first [global], the call below completes it; if a [global] was already left, every flag is
    // set and nothing lands in the last section.
    if (!met_global) out += "[global]\n";
    add_missing();
    return out;
}

}  // namespace kebtool

namespace {

using kebtool::SambaDefaults;
using kebtool::SambaSettings;


// A value that goes into a line of smb.conf or onto the helper's command
// line: no control character may split or bend that line.
bool plain_value(const std::string &v) {
    // unsigned char keeps bytes from 0x80 up, as in UTF-8 names, from turning negative and being
    // refused. NUL is refused as well, so a value that passes is not cut short as a C string.
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// One line of standard input into line. false at end of input.
bool read_line(std::string &line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = std::getc(stdin)) != EOF) {
        any = true;
        if (c == '\n') return true;
        line.push_back(char(c));
    }
    // A last line without a newline still counts: "abc" and then end of input gives true, and the
    // next call gives false.
    return any;
}

// The prompt loop that both questions share. accept() tells whether a
// non-empty answer is taken; it may change the prompt for the next round.
// 0 with *answer; 1 at end of input or when nothing was chosen.
template <typename Accept>
int ask(std::string prompt, const std::optional<std::string> &fallback, std::string *answer,
        Accept accept) {
    for (;;) {
        std::fputs(prompt.c_str(), stdout);
        std::fflush(stdout);
        std::string line;
        if (!read_line(line)) {
            std::fputs("\n", stdout);
            std::fflush(stdout);
            return 1;
        }
        if (line.empty()) {
            if (!fallback) continue;
            *answer = *fallback;
            return 0;
        }
        // A refused answer leads to another round with whatever prompt accept() left behind. The
        // fallback above is taken without asking accept().
        if (accept(line, prompt)) {
            *answer = line;
            return 0;
        }
    }
}

int get_smb_conf(std::string *path) {
    std::optional<std::string> found;
    struct stat st;
    for (const char *candidate : kCandidates)
        if (stat(candidate, &st) == 0) {
            found = candidate;
            break;
        }
    std::string prompt = found ? "Press enter to configure the smb.conf detected at " + *found +
                                     ",\nor type in the path to your smb.conf: "
                               : std::string("Enter the path to your smb.conf: ");
    return ask(prompt, found, path, [](const std::string &line, std::string &next) {
        struct stat s;
        // A path that does not exist is accepted, because modify_smb_conf then starts from empty
        // text and creates the file. Other failures, such as a file used as a directory, ask
        // again.
        if (stat(line.c_str(), &s) == 0 || errno == ENOENT) return true;
        next =
            "The path you entered (" + line + ") is not valid.\nEnter the path to your smb.conf: ";
        return false;
    });
}

// defaults is changed as well as read. Typing the default name counts the same as pressing enter,
// while a different answer leaves defaults alone and replaces the old line in place.
int get_domain(SambaDefaults &defaults, std::string *workgroup) {
    std::string prompt = defaults.workgroup
                             ? "Press enter to use the workgroup: " + *defaults.workgroup +
                                   ",\nor type in a different workgroup for your domain: "
                             : std::string("Enter the workgroup for your domain: ");
    int rc = ask(prompt, defaults.workgroup, workgroup,
                 [](const std::string &, std::string &) { return true; });
    // The default taken: the rewrite then writes it right after the header.
    if (rc == 0 && defaults.workgroup && *workgroup == *defaults.workgroup)
        defaults.workgroup.reset();
    return rc;
}

// The file's text; a missing file reads as empty (*missing set). 0 or errno.
int read_file(const std::string &path, std::string *text, bool *missing) {
    keb::UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
        *missing = errno == ENOENT;
        return errno;
    }
    char buf[8192];
    for (ssize_t n; (n = read(in.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // The text is appended, so the caller passes an empty string, and after a failed read it
        // may hold the part that came before.
        text->append(buf, size_t(n));
    }
    return 0;
}

// Any result but 0 ends doConfigSamba before the join. An absent file is reported but treated as
// empty text, which gives a new file with just the [global] section.
int modify_smb_conf(const std::string &path, const SambaDefaults &defaults,
                    const SambaSettings &settings, int quiet) {
    std::string old;
    bool missing = false;
    if (int e = read_file(path, &old, &missing)) {
        SAY(stderr, "Could not open smb.conf, error = %s.\n", strerror(e));
        if (!missing) return 1;
        old.clear();
    }
    kebtool::ReplaceSpec spec;
    spec.path = path;
    // The temporary file lies beside smb.conf and so on the same file system, where a rename can
    // swap it in as one step.
    spec.temp_template = path + "-XXXXXX";
    // When only the rename fails the finished text is kept, since the message for kRename asks the
    // user to move that file by hand.
    spec.keep_temp_on_rename_failure = true;
    // Samba's own file keeps who owns it and who may read it.
    struct stat st;
    if (!missing && stat(path.c_str(), &st) == 0) {
        // The mask drops the file type that st_mode also carries: 0100644 becomes 0644.
        spec.mode = st.st_mode & 07777;
        spec.keep_owner = true;
        spec.uid = st.st_uid;
        spec.gid = st.st_gid;
    }
    const kebtool::ReplaceResult r =
        kebtool::replace_file(spec, kebtool::filter_smb_conf(old, defaults, settings));
    switch (r.step) {
    case kebtool::ReplaceStep::kNone:
        return 0;
    case kebtool::ReplaceStep::kCreate:
        SAY(stderr, "could not open tmpfile: %s, error = %s.\n", spec.temp_template.c_str(),
            strerror(r.error));
        return 1;
    case kebtool::ReplaceStep::kWrite:
        SAY(stderr, "Writing the new smb.conf failed, error = %s.\n", strerror(r.error));
        return -1;
    case kebtool::ReplaceStep::kMode:
        SAY(stderr, "Could not set the permissions for smb.conf, error = %s.\n", strerror(r.error));
        return -1;
    case kebtool::ReplaceStep::kRename:
        SAY(stderr,
            "Creating the new smb.conf file failed with error: %s\nPlease manually move the file: %s to: %s\n",
            strerror(r.error), r.temp.c_str(), path.c_str());
        return -1;
    }
    return -1;
}

// Runs the helper with the words, the secret and a newline on its standard
// input. *why gets the reason of a failure.
bool run_helper(const std::vector<std::string> &words, const char *secret, std::string *why) {
    // The secret is kept out of these words, because other users can often read a command line in
    // the process list.
    std::vector<std::string> args{kHelper};
    args.insert(args.end(), words.begin(), words.end());
    keb::SecretString input;
    // Room for the secret, the newline and a NUL is taken at once, so that appending does not move
    // the buffer and leave a copy of the secret in freed memory.
    input.str().reserve(std::strlen(secret) + 2);
    input.str().append(secret).append("\n");
    kebtool::ProgramRun run = kebtool::run_program(kHelper, args, kHelperTimeout, input.str());
    if (run.error) {
        *why = std::string("the smbpasswd helper could not be started: ") + strerror(run.error);
    } else if (run.timed_out) {
        *why = "the smbpasswd helper did not end within " + std::to_string(kHelperTimeout) +
               " seconds";
    } else if (run.status != 0) {
        *why = "the smbpasswd helper exited with status " + std::to_string(run.status);
        if (!run.output.empty()) *why += ":\n" + run.output;
    } else {
        return true;
    }
    return false;
}

// Releases the context on each early return of doConfigSamba. The destructor also runs with ctx
// null, when defaultInit left it unset and after the release at the end.
struct ContextOwner {
    keb_ctx_t *ctx = nullptr;
    ~ContextOwner() { defaultDeinit(ctx); }
};

}  // namespace

// Everything is asked for and checked before smb.conf changes, and smb.conf is rewritten before
// the helper gets its path with -c. A failed step ends the command without undoing earlier ones,
// so smb.conf may already be new when the join fails.
int doConfigSamba(keb_ctx_t *, int argc, char **argv, int quiet) {
    checkUsernameSpecified();
    ContextOwner owner;
    if (defaultInit(&owner.ctx, 0) != 0) return 1;
    keb_ctx_t *ctx = owner.ctx;
    // A principal that authenticated from a keytab has no password that the
    // join could hand on.
    if (!kebtool_supplied_password) {
        SAY(stderr,
            "Joining Samba to the domain needs the password of %s: give it with -w or at the prompt.\n",
            kebtool_principal_name);
        return 1;
    }

    char *server_raw = nullptr;
    int found = libkeb_info_server_hostname(ctx, &server_raw);
    keb::UniqueMalloc<char> server(server_raw);
    if (found != 0 || !server || !*server) {
        SAY(stderr, "Could not find a password server (KDC) for the default realm.\n");
        return 1;
    }
    SambaSettings settings;
    settings.password_server = server.get();

    std::string path;
    if (argc >= 1) {
        path = argv[0];
    } else if (get_smb_conf(&path) != 0) {
        path.clear();
    }
    if (path.empty()) {
        SAY(stderr, "Could not get smb.conf path.\n");
        return 1;
    }
    std::string old;
    bool missing = false;
    // The result is not needed here: the text only supplies defaults, and modify_smb_conf reads
    // the file again and reports the error.
    read_file(path, &old, &missing);
    SambaDefaults defaults = kebtool::samba_defaults(old);

    if (argc == 2) {
        settings.workgroup = argv[1];
    } else if (get_domain(defaults, &settings.workgroup) != 0) {
        settings.workgroup.clear();
    }
    if (settings.workgroup.empty()) {
        SAY(stderr, "Could not get the domain setting.\n");
        return 1;
    }
    if (defaults.smb_passwd_file) {
        settings.smb_passwd_file = *defaults.smb_passwd_file;
    } else {
        // "/etc/samba/smb.conf" gives "/etc/samba/smbpasswd", a bare "smb.conf" gives
        // "./smbpasswd", and "/smb.conf" gives "/smbpasswd" because its directory part is left
        // empty.
        size_t slash = path.rfind('/');
        std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? ""
                                                     : path.substr(0, slash);
        settings.smb_passwd_file = dir + "/smbpasswd";
    }
    if (settings.smb_passwd_file.empty()) {
        SAY(stderr, "Could not generate the path for the smb passwd file.\n");
        return 1;
    }
    // These values may come from the old smb.conf as well as from the user. The check stands
    // before modify_smb_conf so that a refused value leaves the file untouched.
    for (const auto &[what, value] :
         {std::pair<const char *, const std::string *>{"workgroup", &settings.workgroup},
          {"smb.conf path", &path},
          {"smb passwd file", &settings.smb_passwd_file},
          {"password server", &settings.password_server}}) {
        if (!plain_value(*value)) {
            SAY(stderr, "Invalid %s: it holds a control character.\n", what);
            return EINVAL;
        }
    }

    if (int rc = modify_smb_conf(path, defaults, settings, quiet)) return rc;

    char machine[kMachinePasswordSize];
    // Wipes the clear password on every return from here on, including those after a failed step.
    keb::ScopeExit wipe_machine([&machine] { keb::wipe(machine, sizeof machine); });
    libkeb_random_password(machine, sizeof machine, 0);

    std::string why;
    if (!run_helper({"-s", "-j", settings.workgroup, "-r", settings.password_server, "-U",
                     kebtool_principal_name, "-c", path},
                    kebtool_supplied_password, &why)) {
        SAY(stderr, "Could not join the %s domain.\n", settings.workgroup.c_str());
        SAY(stderr, "%s\n", why.c_str());
        return 1;
    }
    // One password set: the account, its key version and the host keytab
    // agree afterwards. A second set would read the key version from the
    // ticket cached by the first and leave the keytab one version behind.
    if (int rc = kebtool_create_computer(ctx, nullptr, machine, 1)) {
        SAY(stderr, "Could not configure the Computer object for KEB, error = %s.\n",
            keb_error_string(ctx));
        return rc;
    }
    int running = 0;
    if (daemon_is_running(KEBTOOL_DAEMON_NAME, &running) == 0 && running)
        daemon_control(KEBTOOL_DAEMON_NAME, "restart", 1);
    // This is the same buffer that was just set on the computer account. A newly made password
    // here would leave Samba unable to use that account.
    if (!run_helper({"-T", settings.workgroup, "-s", "-c", path}, machine, &why)) {
        SAY(stderr, "Could not store authentication key in Samba secrets file, error = %s.\n",
            why.c_str());
        return 1;
    }
    // ctx is not to be used after this. Setting the pointer to null keeps the owner's destructor
    // from releasing the same context twice.
    defaultDeinit(owner.ctx);
    owner.ctx = nullptr;
    SAY(stdout,
        "Samba Configuration was successful, please restart your smbd for the changes to take effect.\n");
    return 0;
}
