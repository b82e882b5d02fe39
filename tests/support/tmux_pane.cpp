// TmuxPane: a private tmux server per pane, run with argument vectors (no
// shell between the test and tmux).
#include "tmux_pane.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace keb::test {
namespace {

// How a zombie ended, from the last field of /proc/PID/stat (the wait
// status), or -1 when pid is no zombie.
int zombie_status(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z') return -1;
    size_t last = stat.find_last_not_of(" \n");
    size_t start = stat.find_last_of(' ', last);
    if (last == std::string::npos || start == std::string::npos) return -1;
    int status = std::atoi(stat.substr(start + 1, last - start).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TmuxPane::TmuxPane(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    char dir[] = "/tmp/keb-tmux-XXXXXX";
    if (!mkdtemp(dir)) return;
    socket_ = std::string(dir) + "/socket";
    const std::string conf = std::string(dir) + "/tmux.conf";
    // The pane stays after the program ends, so that its status can be
    // read; no status line, so the screen is the program's alone.
    std::ofstream(conf) << "set -g remain-on-exit on\nset -g status off\n"
                           "set -g history-limit 10000\nset -g default-terminal xterm\n";
    name_ = "pane";
    std::vector<std::string> args = {"-f",  conf, "new-session", "-d", "-s",
                                     name_, "-x", "200",         "-y", "50"};
    for (const std::string &e : env) {
        args.push_back("-e");
        args.push_back(e);
    }
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    int status = -1;
    tmux(args, &status);
    ok_ = status == 0;
}

TmuxPane::~TmuxPane() {
    if (socket_.empty()) return;
    tmux({"kill-server"});
    std::string dir = socket_.substr(0, socket_.rfind('/'));
    unlink(socket_.c_str());
    unlink((dir + "/tmux.conf").c_str());
    rmdir(dir.c_str());
}

std::string TmuxPane::tmux(const std::vector<std::string> &args, int *status) const {
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char *> v;
        v.push_back(const_cast<char *>("tmux"));
        v.push_back(const_cast<char *>("-S"));
        v.push_back(const_cast<char *>(socket_.c_str()));
        for (const std::string &a : args) v.push_back(const_cast<char *>(a.c_str()));
        v.push_back(nullptr);
        execvp("tmux", v.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return text;
}

void TmuxPane::type(const std::string &text, bool enter) {
    if (!text.empty()) tmux({"send-keys", "-t", name_, "-l", text});
    if (enter) key("Enter");
}

void TmuxPane::key(const std::string &name) { tmux({"send-keys", "-t", name_, name}); }

std::string TmuxPane::screen() const {
    return tmux({"capture-pane", "-p", "-J", "-t", name_, "-S", "-"});
}

bool TmuxPane::wait_for(const std::string &needle, std::chrono::milliseconds timeout) const {
    return wait_for_count(needle, 1, timeout);
}

bool TmuxPane::wait_for_count(const std::string &needle, int count,
                              std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string s = screen();
        int seen = 0;
        for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++seen;
        if (seen >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll_);
    }
}

int TmuxPane::exit_status(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string s = tmux({"display-message", "-p", "-t", name_,
                              "#{pane_dead} #{pane_pid} #{pane_dead_status} #{pane_dead_signal}"});
        int pid = 0, code = -1, sig = 0;
        if (sscanf(s.c_str(), "1 %d %d", &pid, &code) == 2) return code;
        if (sscanf(s.c_str(), "1 %d  %d", &pid, &sig) == 2) return 128 + sig;
        // tmux loses the child's SIGCHLD when it comes while tmux's utmp
        // helper runs (the pane's terminal closing starts that helper), and
        // never reaps the program: its status is then read from the zombie.
        if (pid > 0 && (code = zombie_status(pid)) >= 0) return code;
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(poll_);
    }
}

}  // namespace keb::test
