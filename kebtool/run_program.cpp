#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>

#include "keb_internal/clock.h"
#include "keb_internal/owners.h"

namespace kebtool {

namespace {

int decode(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

void append(ProgramRun &run, const char *buf, ssize_t n) {
    size_t room = ProgramRun::kMaxOutput - run.output.size();
    run.output.append(buf, std::min(size_t(n), room));
}

}  // namespace

ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       int timeout_seconds, std::string_view input) {
    ProgramRun run;
    // The whole input is written before the program runs, so it must fit
    // the pipe at once (PIPE_BUF is the least any pipe holds).
    if (input.size() > PIPE_BUF) {
        run.error = EMSGSIZE;
        return run;
    }
    keb::UniqueFd input_reader;
    if (!input.empty()) {
        int in_fds[2];
        if (pipe2(in_fds, O_CLOEXEC) != 0) {
            run.error = errno;
            return run;
        }
        input_reader.reset(in_fds[0]);
        keb::UniqueFd input_writer(in_fds[1]);
        ssize_t n;
        do n = write(input_writer.get(), input.data(), input.size());
        while (n < 0 && errno == EINTR);
        if (n != ssize_t(input.size())) {
            run.error = n < 0 ? errno : EIO;
            return run;
        }
    }
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.error = errno;
        return run;
    }
    keb::UniqueFd reader(fds[0]), writer(fds[1]);
    // Whether exec worked comes back through a pipe that exec closes.
    int exec_fds[2];
    if (pipe2(exec_fds, O_CLOEXEC) != 0) {
        run.error = errno;
        return run;
    }
    keb::UniqueFd exec_reader(exec_fds[0]), exec_writer(exec_fds[1]);

    pid_t pid = fork();
    if (pid < 0) {
        run.error = errno;
        return run;
    }
    if (pid == 0) {
        setpgid(0, 0);
        if (input_reader) {
            dup2(input_reader.get(), 0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
        }
        dup2(writer.get(), 1);
        dup2(writer.get(), 2);
        signal(SIGPIPE, SIG_DFL);
        execv(path.c_str(), argv.data());
        int e = errno;
        (void)!write(exec_writer.get(), &e, sizeof e);
        _exit(127);
    }
    setpgid(pid, pid);
    writer.reset();
    input_reader.reset();
    exec_writer.reset();
    int exec_error = 0;
    ssize_t got;
    do got = read(exec_reader.get(), &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    if (got == sizeof exec_error) {
        waitpid(pid, nullptr, 0);
        run.error = exec_error;
        return run;
    }

    const keb::Deadline deadline = keb::Deadline::after_ms(int64_t(timeout_seconds) * 1000);
    bool ended = false;
    int st = 0;
    char buf[4096];
    for (;;) {
        if (!ended && waitpid(pid, &st, WNOHANG) == pid) ended = true;
        if (ended) {
            // Take what is already there; a process left behind may hold the
            // pipe open for ever.
            while (reader) {
                pollfd p{reader.get(), POLLIN, 0};
                if (poll(&p, 1, 0) <= 0) break;
                ssize_t n = read(reader.get(), buf, sizeof buf);
                if (n <= 0) break;
                append(run, buf, n);
            }
            run.status = decode(st);
            return run;
        }
        if (deadline.expired()) break;
        // Short waits: the end of the program is seen by waitpid, not by the
        // pipe, which a process it started may keep open.
        int ms = std::min(deadline.poll_ms(), 50);
        if (!reader) {
            poll(nullptr, 0, ms);
            continue;
        }
        pollfd p{reader.get(), POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            ssize_t n = read(reader.get(), buf, sizeof buf);
            if (n > 0) {
                append(run, buf, n);
            } else if (n == 0 || errno != EINTR) {
                // Every writer is gone: only the end of the program is left.
                reader.reset();
            }
        }
    }
    run.timed_out = true;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    run.status = decode(st);
    return run;
}

}  // namespace kebtool
