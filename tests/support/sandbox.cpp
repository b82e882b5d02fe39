/*
 * The constructor forks twice: a helper that unshares the mount and PID namespaces, then the
 * helper's child, which is PID 1 inside, makes the private mounts and stays on as the reaper. Two
 * pipes bring back that child's pid and the result of its setup, and the constructor waits for
 * both. Commands and /proc lookups then reach the sandbox through that pid, while reaped() parses
 * the log the reaper appends to. The destructor kills PID 1 and waits for the helper before it
 * removes the log's directory.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace keb::test {

namespace {

bool write_all(int fd, const std::string &s) {
    return ::write(fd, s.data(), s.size()) == ssize_t(s.size());
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs in the sandbox's PID 1 before it answers: the private mounts.
std::string set_up(const Sandbox::Options &o) {
    auto tmpfs = [](const std::string &dir) -> std::string {
        if (::mount("keb-sandbox", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
            return "tmpfs on " + dir + ": " + strerror(errno);
        return "";
    };
    // The tmpfs mounts come first because keb.conf and the bind targets below are created on top
    // of them.
    for (const char *dir : {"/var/state/keb", "/etc/opt/keb"})
        if (std::string e = tmpfs(dir); !e.empty()) return e;
    for (const std::string &dir : o.tmpfs)
        if (std::string e = tmpfs(dir); !e.empty()) return e;
    {
        int fd = ::open("/etc/opt/keb/keb.conf", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !write_all(fd, o.keb_conf)) return "cannot write keb.conf";
        ::close(fd);
    }
    for (const auto &[inside, outside] : o.binds) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(inside).parent_path(), ec);
        // A bind mount needs an existing target, so an empty file is made here for the outside
        // file to cover.
        int fd = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
        if (fd < 0) return "cannot make " + inside;
        ::close(fd);
        if (::mount(outside.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind " + outside + " on " + inside + ": " + strerror(errno);
    }
    // A proc mount shows the PID namespace of the process that mounts it, so this has to run in
    // PID 1; alive() and children() read the result.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return std::string("proc: ") + strerror(errno);
    return "";
}

// The sandbox's PID 1: reaps every process that ends inside, orphans
// included, and appends "pid wait-status" for each to the log.
[[noreturn]] void reap_forever(int log) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // While blocked, SIGCHLD stays pending, so a child that ends between the last waitpid and
    // sigwait still wakes the loop. Several endings can merge into one signal, hence the inner
    // loop that drains every zombie.
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    for (;;) {
        int status = 0;
        pid_t pid;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            char line[64];
            // The status is logged raw, not as an exit code: pid 12 ending with exit(3) gives "12
            // 768".
            int n = snprintf(line, sizeof line, "%d %d\n", int(pid), status);
            (void)!::write(log, line, size_t(n));
        }
        int sig;
        sigwait(&chld, &sig);
    }
}

}  // namespace

Sandbox::Sandbox(const Options &options) {
    char tmpl[] = "/tmp/keb-sandbox-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "mkdtemp";
        return;
    }
    dir_ = tmpl;
    std::string log_path = dir_ + "/reaped";
    int pid_pipe[2], ready_pipe[2];
    if (::pipe2(pid_pipe, O_CLOEXEC) != 0 || ::pipe2(ready_pipe, O_CLOEXEC) != 0) {
        error_ = "pipe";
        return;
    }
    helper_ = ::fork();
    if (helper_ < 0) {
        error_ = "fork";
        return;
    }
    if (helper_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // CLONE_NEWPID applies to later children and not to the caller, hence the second fork.
        // Private propagation keeps the sandbox's mounts from reaching the test's own namespace.
        if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            (void)!write_all(ready_pipe[1], std::string("unshare: ") + strerror(errno));
            ::_exit(1);
        }
        // The helper is still in the outer PID namespace, so fork returns the pid by which the
        // test can signal PID 1.
        pid_t init = ::fork();
        if (init == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            std::string e = log < 0 ? "reap log" : set_up(options);
            (void)!write_all(ready_pipe[1], e.empty() ? "ok" : e);
            if (!e.empty()) ::_exit(1);
            ::close(ready_pipe[1]);
            reap_forever(log);
        }
        (void)!::write(pid_pipe[1], &init, sizeof init);
        int status;
        while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(pid_pipe[1]);
    ::close(ready_pipe[1]);
    // If unshare failed, no pid is written: the read meets end of file and init stays -1, while
    // the reason arrives through the other pipe.
    pid_t init = -1;
    if (::read(pid_pipe[0], &init, sizeof init) != ssize_t(sizeof init)) init = -1;
    char buf[512];
    ssize_t n = ::read(ready_pipe[0], buf, sizeof buf);
    std::string answer = n > 0 ? std::string(buf, size_t(n)) : "the sandbox ended while starting";
    ::close(pid_pipe[0]);
    ::close(ready_pipe[0]);
    init_ = init;
    if (answer != "ok") error_ = answer;
}

Sandbox::~Sandbox() {
    // Killing PID 1 makes the kernel end everything inside; the helper then exits, so the wait
    // below covers PID 1 too.
    if (init_ > 0) ::kill(init_, SIGKILL);
    if (helper_ > 0) {
        int status;
        while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

CommandResult Sandbox::run(const std::string &command, std::chrono::seconds timeout) const {
    return run_command("nsenter --target " + std::to_string(init_) +
                           " --mount --pid -- /bin/sh -c " + shell_quote(command),
                       {}, timeout);
}

std::string Sandbox::path(const std::string &inside) const {
    // With init_ 4321, "/etc/opt/keb" becomes "/proc/4321/root/etc/opt/keb"; inside must start
    // with a slash.
    return "/proc/" + std::to_string(init_) + "/root" + inside;
}

bool Sandbox::alive(pid_t pid) const {
    std::string stat = read_file(path("/proc/" + std::to_string(pid) + "/stat"));
    // The process name may itself contain spaces or parentheses, so the last ')' is sought: in "57
    // (a) b) S 1" the state letter is two places after it. A missing process reads as an empty
    // string and counts as not alive.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<pid_t> Sandbox::children(pid_t pid) const {
    std::string p = std::to_string(pid);
    std::istringstream in(read_file(path("/proc/" + p + "/task/" + p + "/children")));
    std::vector<pid_t> out;
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

// The statuses are for WIFEXITED and its relatives; if a pid was reused, its last entry wins.
std::map<pid_t, int> Sandbox::reaped() const {
    std::istringstream in(read_file(dir_ + "/reaped"));
    std::map<pid_t, int> out;
    pid_t pid;
    int status;
    while (in >> pid >> status) out[pid] = status;
    return out;
}

}  // namespace keb::test
