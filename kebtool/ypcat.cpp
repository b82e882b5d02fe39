// kebtool ypcat: a NIS map from the cache printed as the classic ypcat
// prints it, by the map's parser program under /opt/keb/libexec/nismaps.
//
// The map text goes into a private temporary file (0600) that the parser
// reads; the parser is started with an argument vector, never through a
// shell, and only when its name is a plain file name. The temporary file is
// removed on every way out: the parser failing, a signal to the parser, and
// SIGINT, SIGTERM, SIGHUP or SIGPIPE to kebtool itself while it works (the
// handlers only set a flag; the parser is then stopped and the file removed
// before kebtool ends by that signal).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "directory.h"
#include "keb/kebcache.h"
#include "keb/kebutil.h"
#include "keb_internal/owners.h"

extern char **environ;

namespace {

using kebtool::kCacheTimeout;

constexpr const char *kParserDir = "/opt/keb/libexec/nismaps";
constexpr const char *kTempTemplate = "/tmp/kebtool_tmp_ypcat_file-XXXXXX";

int showkeys = 0;
int show_nick_table = 0;

struct getargs cat_args[] = {
    {nullptr, 'k', getargs::arg_flag, &showkeys, " Display NIS Map keys", nullptr},
    {nullptr, 'x', getargs::arg_flag, &show_nick_table,
     " Display the map nickname translation table", nullptr},
};
constexpr int kCatArgs = sizeof cat_args / sizeof cat_args[0];

struct Nickname {
    const char *nickname;
    const char *map;
};
constexpr Nickname nismap_translations[] = {
    {"aliases", "mail.aliases"},         {"ethers", "ethers.byname"},
    {"group", "group.byname"},           {"hosts", "hosts.byname"},
    {"networks", "networks.byaddr"},     {"passwd", "passwd.byname"},
    {"protocols", "protocols.bynumber"}, {"rpc", "rpc.byname"},
    {"services", "services.byname"},
};

int dump_nicknames_table() {
    for (const Nickname &n : nismap_translations) std::printf("%s  %s\n", n.nickname, n.map);
    return 0;
}

std::string parser_name_for(const std::string &word) {
    for (const Nickname &n : nismap_translations)
        if (word == n.nickname) return n.map;
    return word;
}

std::string cache_map_name_for(const std::string &word) {
    if (word.rfind("auto.", 0) == 0) return word;
    if (word.rfind("auto_", 0) == 0) return "auto." + word.substr(5);
    return word.substr(0, word.find('.'));
}

// The parser name becomes one component of a path below the parser
// directory: letters, digits, '.', '_', '-', '+' and blanks only (no '/',
// nothing a shell would treat specially, even though none is involved), and
// never "..".
bool plain_parser_name(const std::string &name) {
    if (name.empty() || name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && !std::strchr("._-+ ", c)) return false;
    return true;
}

// Signals that end kebtool while the temporary file exists.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
volatile sig_atomic_t G_ypcat_stop_signal = 0;
void stop_handler(int sig) { G_ypcat_stop_signal = sig; }

// The handlers for kStopSignals while it lives; without SA_RESTART, so a
// read or wait that a signal interrupts returns and the flag is seen.
class StopSignals {
public:
    StopSignals() {
        struct sigaction sa {};
        sa.sa_handler = stop_handler;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], &sa, &old_[i]);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    ~StopSignals() {
        for (size_t i = 0; i < std::size(kStopSignals); ++i)
            sigaction(kStopSignals[i], &old_[i], nullptr);
    }

private:
    struct sigaction old_[std::size(kStopSignals)]{};
};

// The temporary map file, removed when it goes.
class TempMapFile {
public:
    explicit TempMapFile(int quiet) : quiet_(quiet) {}
    TempMapFile(const TempMapFile &) = delete;
    TempMapFile &operator=(const TempMapFile &) = delete;
    ~TempMapFile() {
        if (file_) std::fclose(file_);
        if (!path_.empty() && unlink(path_.c_str()) != 0 && errno != ENOENT && !quiet_)
            std::fprintf(stderr, "Could not remove ypcat output file.");
    }
    // 0, or the errno of mkstemp or fdopen.
    int make() {
        std::string name = kTempTemplate;
        int fd = mkstemp(name.data());
        if (fd < 0) return errno;
        path_ = name;
        if (fchmod(fd, 0600) != 0 || !(file_ = fdopen(fd, "w"))) {
            int e = errno;
            close(fd);
            return e;
        }
        return 0;
    }
    FILE *file() const { return file_; }
    const std::string &path() const { return path_; }
    // 0 or errno (EIO when an earlier write failed).
    int close_file() {
        bool failed = std::ferror(file_) != 0;
        int rc = std::fclose(file_);
        file_ = nullptr;
        if (rc != 0) return errno ? errno : EIO;
        return failed ? EIO : 0;
    }

private:
    int quiet_;
    std::string path_;
    FILE *file_ = nullptr;
};

// The cached users or groups in account-file form. The table's end is
// success; another end code (ESRCH without a table file) is the result.
int write_users(kebcache_t *cache, FILE *out) {
    kebcache_userinfo ui{};
    int rc = kebcache_user_get(cache, KEBCACHE_FLAG_CACHE_ONLY, &ui, nullptr);
    while (rc == 0) {
        kebcache_userinfo_print(out, &ui, 1);
        rc = kebcache_user_get_next(cache, &ui);
    }
    kebcache_user_get_end(cache);
    return rc == ENOENT ? 0 : rc;
}

int write_groups(kebcache_t *cache, FILE *out) {
    keb::GroupInfo gi;
    int rc = kebcache_group_get(cache, KEBCACHE_FLAG_CACHE_ONLY, gi.get(), nullptr);
    while (rc == 0) {
        kebcache_groupinfo_print(out, gi.get(), 1);
        rc = kebcache_group_get_next(cache, gi.get());
    }
    kebcache_group_get_end(cache);
    return rc == ENOENT ? 0 : rc;
}

// Waits for pid, stopping it when a stop signal came. The wait status.
int wait_parser(pid_t pid) {
    int status = 0;
    bool killed = false;
    for (;;) {
        if (G_ypcat_stop_signal && !killed) {
            kill(pid, SIGTERM);
            killed = true;
        }
        pid_t got = waitpid(pid, &status, 0);
        if (got == pid) return status;
        if (got < 0 && errno != EINTR) return status;
    }
}

// Runs the parser on the file and copies its lines to standard output.
// 0; 1 when it failed or was ended by a signal (reported); the errno of
// starting it.
int run_parser(const std::string &path, const std::string &parser, const std::string &file,
               int quiet) {
    std::vector<std::string> words{path};
    if (showkeys) words.push_back("-k");
    words.push_back(file);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    keb::UniqueFd reader(fds[0]), writer(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), 1);
    // The parser starts with the default actions of the stop signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kStopSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    writer.reset();
    if (rc != 0) {
        SAY(stderr, "Failed to open ypcat parse file.\n");
        return rc;
    }

    keb::UniqueFile pipe_in(fdopen(reader.release(), "r"));
    bool output_failed = false;
    if (pipe_in) {
        char *line = nullptr;
        size_t size = 0;
        ssize_t n;
        while (!G_ypcat_stop_signal &&
               (n = libkeb_file_readline(pipe_in.get(), &line, &size)) >= 0) {
            std::fwrite(line, 1, size_t(n), stdout);
            std::fputc('\n', stdout);
            if (std::ferror(stdout)) {
                output_failed = true;
                break;
            }
        }
        std::free(line);
    }
    // A parser that still writes to a reader that went away gets SIGPIPE.
    pipe_in.reset();
    if (output_failed) kill(pid, SIGTERM);
    int status = wait_parser(pid);
    std::fflush(stdout);
    if (G_ypcat_stop_signal || output_failed) return 1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    if (WIFEXITED(status))
        SAY(stderr, "YPCat parser %s failed with exit status %d.\n", parser.c_str(),
            WEXITSTATUS(status));
    else
        SAY(stderr, "YPCat parser %s was ended by signal %d.\n", parser.c_str(), WTERMSIG(status));
    return 1;
}

int ypcat_map(const std::string &word, int quiet) {
    const std::string parser = parser_name_for(word);
    const std::string map = cache_map_name_for(word);
    const std::string path = std::string(kParserDir) + "/" + parser;
    if (!plain_parser_name(parser)) {
        SAY(stderr, "YPCat parser file not found: %s\n", path.c_str());
        return ENOENT;
    }

    kebcache_t *raw_cache = nullptr;
    if (int rc = kebcache_init(&raw_cache, nullptr, kCacheTimeout)) {
        SAY(stderr, "Can not initialize nismap cache.\n");
        return rc;
    }
    kebtool::UniqueCache cache(raw_cache);

    StopSignals stop_signals;
    TempMapFile temp(quiet);
    if (int rc = temp.make()) {
        SAY(stderr, "Failed to open file for writing: %d.\n", rc);
        return rc;
    }
    int result = 0;
    if (map == "passwd") {
        result = write_users(cache.get(), temp.file());
    } else if (map == "group") {
        result = write_groups(cache.get(), temp.file());
    } else {
        keb::NismapInfo ni;
        int rc = kebcache_nismap_get_by_name(cache.get(), map.c_str(), KEBCACHE_FLAG_REFRESH,
                                             ni.get(), nullptr);
        if (rc != 0) {
            SAY(stderr, "Could not look up NIS Map: %s, err = %s\n", map.c_str(),
                std::strerror(rc));
            return rc;
        }
        std::fprintf(temp.file(), "%s\n", ni->entry ? ni->entry : "");
    }
    if (int rc = temp.close_file()) {
        SAY(stderr, "Failed to close ypcat output file.\n");
        return rc;
    }

    struct stat st {};
    int missing = 0;
    if (stat(path.c_str(), &st) != 0)
        missing = errno;
    else if (!S_ISREG(st.st_mode))
        missing = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    else if (access(path.c_str(), X_OK) != 0)
        missing = errno;
    if (missing) {
        SAY(stderr, "YPCat parser file not found: %s\n", path.c_str());
        return missing;
    }
    if (G_ypcat_stop_signal) return 1;
    int rc = run_parser(path, parser, temp.path(), quiet);
    return rc ? rc : result;
}

void reset_options() {
    showkeys = show_nick_table = 0;
    G_ypcat_stop_signal = 0;
}

}  // namespace

struct getargs *ypcatArgs(int *count, const char **usage_tail) {
    *count = kCatArgs;
    *usage_tail = "{NIS Map name}";
    return cat_args;
}

int doYPCat(keb_ctx_t *, int argc, char **argv, int quiet) {
    reset_options();
    int optind = -1;
    if (getarg(cat_args, kCatArgs, argc, argv, &optind)) usageCommand("ypcat", 1);
    if (show_nick_table) return dump_nicknames_table();
    if (argc - optind != 1) usageCommand("ypcat", 1);
    int rc = ypcat_map(argv[optind], quiet);
    // Everything is cleaned up: a signal that asked kebtool to stop now ends
    // it as it would have without the handlers.
    if (int sig = G_ypcat_stop_signal) {
        std::fflush(stdout);
        raise(sig);
    }
    return rc;
}
