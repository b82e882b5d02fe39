/*
 * Runs shell commands for domain tests and turns what comes back into values a test can compare.
 * The command helpers of Domain build a command line, quote the arguments that must stay whole and
 * pass it to run_command, which feeds input and collects both outputs in one poll loop. Text
 * printed by ldapsearch can then go through parse_ldif, whose entries are searched by attribute
 * name without regard to case. The settings come from the environment, read once on the first
 * Domain::get and constant afterwards. SRV lookups start no command and ask the resolver library
 * directly.
 */
#include "domain.h"

#include <arpa/nameser.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <tuple>

namespace keb::test {
namespace {

std::string env_or_empty(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

// Setting the descriptor to -1 makes a second call harmless and tells the poll loop that this
// stream is finished.
void close_if_open(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// A command killed by SIGKILL (9) gives 137, the number a shell would report.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string shell_quote(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

// A failure to set up the child leaves status at -1 with the reason in err. Otherwise the parent
// polls until both outputs reach end of file or the deadline passes, then reaps the child.
CommandResult run_command(const std::string &command, std::string_view input,
                          std::chrono::seconds timeout) {
    CommandResult result;
    // The child's standard input is a socket so that a child that exits
    // without reading cannot raise SIGPIPE in the test (send with
    // MSG_NOSIGNAL).
    int in_pair[2], out_pipe[2], err_pipe[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
        result.err = std::string("socketpair: ") + strerror(errno);
        return result;
    }
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + strerror(errno);
        close(in_pair[0]);
        close(in_pair[1]);
        return result;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = std::string("pipe: ") + strerror(errno);
        for (int fd : {in_pair[0], in_pair[1], out_pipe[0], out_pipe[1]}) close(fd);
        return result;
    }

    pid_t pid = fork();
    if (pid == 0) {
        // Own process group, so a time-out kills what the command started.
        setpgid(0, 0);
        // The copies made by dup2 lack the close-on-exec flag, so descriptors 0 to 2 survive the
        // exec while the originals close by themselves.
        dup2(in_pair[1], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // An ignored signal stays ignored across exec, so a test process that ignores SIGPIPE
        // would otherwise pass that on to the command.
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent must drop its copies of the child's ends: while it held a write end open, the
    // pipes would never report end of file and the loop would run until the deadline.
    close(in_pair[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int in_fd = in_pair[0], out_fd = out_pipe[0], err_fd = err_pipe[0];
    if (pid < 0) {
        result.err = std::string("fork: ") + strerror(errno);
        close_if_open(in_fd);
        close_if_open(out_fd);
        close_if_open(err_fd);
        return result;
    }
    setpgid(pid, pid);  // also from here: whichever runs first wins

    size_t written = 0;
    if (input.empty()) shutdown(in_fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The end of both outputs ends the loop, not the exit of the shell: a background process that
    // inherited them keeps it going.
    while (out_fd >= 0 || err_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast rounds down, so less than one millisecond left already counts as timed out.
        if (left.count() <= 0) {
            result.timed_out = true;
            // A negative pid addresses the whole process group set up after the fork.
            kill(-pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        // An index of -1 means the stream is not polled in this round; the others shift down, so
        // with standard output closed, standard error sits in slot 0.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_fd >= 0) {
            out_i = n;
            fds[n++] = {out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            err_i = n;
            fds[n++] = {err_fd, POLLIN, 0};
        }
        if (in_fd >= 0 && written < input.size()) {
            in_i = n;
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        int r = poll(fds, n, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            kill(-pid, SIGKILL);
            break;
        }
        char buf[8192];
        for (auto [idx, fd, sink] :
             {std::tuple{out_i, &out_fd, &result.out}, std::tuple{err_i, &err_fd, &result.err}}) {
            // POLLHUP can arrive without POLLIN once the writers are gone; the read is still
            // needed to see the end of file and close the descriptor.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(*fd, buf, sizeof buf);
            if (got > 0)
                sink->append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                close_if_open(*fd);
        }
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLHUP | POLLERR))) {
            // A blocking send could deadlock with a command that is itself blocked writing output
            // nobody reads. Whatever the socket does not take now stays for a later round.
            ssize_t sent = send(in_fd, input.data() + written, input.size() - written,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0)
                written += static_cast<size_t>(sent);
            else if (sent < 0 && errno != EINTR && errno != EAGAIN)
                written = input.size();  // the command stopped reading: drop the rest
            // Shutting down the write side gives the command its end of file; one that reads to
            // the end, such as cat, would otherwise wait forever.
            if (written == input.size()) shutdown(in_fd, SHUT_WR);
        }
    }
    close_if_open(in_fd);
    close_if_open(out_fd);
    close_if_open(err_fd);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    result.status = decode_status(status);
    return result;
}

namespace {

// Bytes go through unsigned char because tolower is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Collects six bits per character and emits a byte once eight are there. For "YWI=", Y (24) and W
// (22) make 1558, and 1558 >> 4 is 97, "a"; I (8) then yields 98, "b", and the two bits left over
// are dropped.
std::string base64_decode(std::string_view in) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0, acc = 0;
    for (char c : in) {
        size_t v = alphabet.find(c);
        if (v == std::string_view::npos) continue;  // padding, blanks
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> LdifEntry::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto &[attr, val] : attrs)
        if (iequals(attr, name)) out.push_back(val);
    return out;
}

// An attribute present with an empty value gives the same result as a missing one; values() tells
// them apart.
std::string LdifEntry::value(std::string_view name) const {
    for (const auto &[attr, val] : attrs)
        if (iequals(attr, name)) return val;
    return "";
}

std::vector<LdifEntry> parse_ldif(std::string_view text) {
    // Unfold first: a line that starts with one blank continues the last.
    std::vector<std::string> lines;
    size_t pos = 0;
    // With <=, text ending in a newline yields one last empty line, which only closes an entry.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // "cn: al" followed by " ice" becomes "cn: alice". Nothing is joined to an empty line,
        // since that separates entries.
        if (!line.empty() && line.front() == ' ' && !lines.empty() && !lines.back().empty())
            lines.back().append(line.substr(1));
        else
            lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    std::vector<LdifEntry> entries;
    LdifEntry cur;
    bool open = false;
    // Does nothing but reset when no entry is open, so repeated blank lines add no empty entries.
    auto finish = [&] {
        if (open) entries.push_back(std::move(cur));
        cur = LdifEntry{};
        open = false;
    };
    for (const std::string &line : lines) {
        if (line.empty()) {
            finish();
            continue;
        }
        // Unfolding came first, so the continuation of a folded comment is skipped with it.
        if (line.front() == '#') continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::string val;
        if (colon + 1 < line.size() && line[colon + 1] == ':') {
            // The blank after "::" needs no trimming, because the decoder skips characters outside
            // its alphabet.
            val = base64_decode(std::string_view(line).substr(colon + 2));
        } else {
            size_t start = colon + 1;
            while (start < line.size() && line[start] == ' ') ++start;
            val = line.substr(start);
        }
        // A dn line also closes the entry before it, so a missing blank line does not merge two.
        // Attributes ahead of the first dn are dropped.
        if (iequals(name, "dn")) {
            finish();
            cur.dn = val;
            open = true;
        } else if (open) {
            cur.attrs.emplace_back(std::move(name), std::move(val));
        }
    }
    finish();
    return entries;
}

Domain::Domain() {
    realm = env_or_empty("KEB_TEST_REALM");
    dns_domain = env_or_empty("KEB_TEST_DOMAIN");
    base_dn = env_or_empty("KEB_TEST_BASE_DN");
    dc_host = env_or_empty("KEB_TEST_DC_HOST");
    dc_ip = env_or_empty("KEB_TEST_DC_IP");
    client_host = env_or_empty("KEB_TEST_CLIENT_HOST");
    client_ip = env_or_empty("KEB_TEST_CLIENT_IP");
    admin_user = env_or_empty("KEB_TEST_ADMIN_USER");
    admin_password = env_or_empty("KEB_TEST_ADMIN_PASSWORD");
    fixtures = env_or_empty("KEB_TEST_FIXTURES");
    samba = env_or_empty("KEB_TEST_SAMBA");
    krb5_config = env_or_empty("KRB5_CONFIG");
    sam_ldb = env_or_empty("KEB_TEST_DC_SAM_LDB");
    // Only these four decide whether tests run; any other variable may be empty even when the
    // domain is available.
    available_ = !realm.empty() && !dc_host.empty() && !samba.empty() && !fixtures.empty();
}

const Domain &Domain::get() {
    static const Domain domain;
    return domain;
}

// "/r/bin/dc-exec" gives "/r/client/dc-net".
std::string Domain::dc_netns() const {
    // run-suite: KEB_TEST_SAMBA is RUN/bin/dc-exec, the namespace RUN/client/dc-net.
    std::string run = samba.substr(0, samba.rfind("/bin/"));
    return run + "/client/dc-net";
}

std::string Domain::fixture(std::string_view name) const {
    return fixtures + "/" + std::string(name);
}

// Quoted once more because two shells parse it: the outer one strips these quotes and hands the
// command as a single argument to the inner one, which runs it in the namespace.
CommandResult Domain::in_dc(const std::string &command) const {
    return run_command(shell_quote(samba) + " /bin/sh -c " + shell_quote(command));
}

// The arguments stay unquoted so that the shell splits them into words.
CommandResult Domain::samba_tool(const std::string &args) const {
    return run_command(shell_quote(samba) + " samba-tool " + args);
}

CommandResult Domain::ldbmodify(std::string_view ldif, std::string_view controls) const {
    std::string command = shell_quote(samba) + " ldbmodify -H " + shell_quote(sam_ldb);
    if (!controls.empty()) command += " --controls=" + shell_quote(controls);
    return run_command(command, ldif);
}

CommandResult Domain::kinit(std::string_view principal, std::string_view password,
                            std::string_view ccache) const {
    return run_command(
        "kinit --password-file=STDIN -c " + shell_quote(ccache) + " " + shell_quote(principal),
        std::string(password) + "\n");
}

CommandResult Domain::kinit_keytab(std::string_view principal, std::string_view keytab,
                                   std::string_view ccache) const {
    return run_command("kinit -k -t " + shell_quote(keytab) + " -c " + shell_quote(ccache) + " " +
                       shell_quote(principal));
}

// The assignment before the command sets the ticket cache for this ldapsearch alone, not for the
// test process. Unwrapped lines and no comments keep the output simple to parse.
CommandResult Domain::ldapsearch_gssapi(std::string_view ccache, const std::string &args) const {
    // -N: the service name is ldap/<dc_host>, not a name from reverse DNS.
    return run_command("KRB5CCNAME=" + shell_quote(ccache) +
                       " ldapsearch -LLL -o ldif-wrap=no -Q -N -Y GSSAPI -H " +
                       shell_quote("ldap://" + dc_host) + " " + args);
}

// A failed lookup also gives an empty list, so callers cannot tell it from a name without records.
std::vector<SrvRecord> Domain::srv_lookup(const std::string &name) const {
    std::vector<SrvRecord> records;
    struct __res_state state;
    memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0) return records;
    unsigned char answer[8192];
    int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
    if (len > 0) {
        ns_msg msg;
        if (ns_initparse(answer, len, &msg) == 0) {
            for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
                ns_rr rr;
                // The answer section can hold other types as well, such as a CNAME leading to the
                // SRV records.
                if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv) continue;
                const unsigned char *rd = ns_rr_rdata(rr);
                // Three 16-bit numbers take six bytes and the shortest name one more.
                if (ns_rr_rdlen(rr) < 7) continue;
                SrvRecord srv;
                srv.priority = ns_get16(rd);
                srv.weight = ns_get16(rd + 2);
                srv.port = ns_get16(rd + 4);
                char target[NS_MAXDNAME];
                // Expansion needs the bounds of the whole message because a compressed name may
                // point back into an earlier part of it.
                if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, target, sizeof target) < 0)
                    continue;
                srv.target = target;
                if (!srv.target.empty() && srv.target.back() == '.') srv.target.pop_back();
                records.push_back(srv);
            }
        }
    }
    res_nclose(&state);
    return records;
}

}  // namespace keb::test
