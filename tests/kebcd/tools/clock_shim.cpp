// Preloaded into kebcd by the tests (LD_PRELOAD) in place of the clock
// setters: it records the time asked for, and the time it was asked at, as
// "requested-seconds.nanoseconds actual-seconds.nanoseconds" lines in the
// file $KEB_TEST_CLOCK_LOG, and never sets the clock. Without the variable
// every call fails with EPERM.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

int record(long long sec, long nsec) {
    const char *path = getenv("KEB_TEST_CLOCK_LOG");
    if (!path) {
        errno = EPERM;
        return -1;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[96];
    int n = snprintf(line, sizeof line, "%lld.%09ld %lld.%09ld\n", sec, nsec, (long long)now.tv_sec,
                     now.tv_nsec);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    ssize_t w = write(fd, line, size_t(n));
    close(fd);
    return w == n ? 0 : -1;
}

}  // namespace

extern "C" int clock_settime(clockid_t clock, const struct timespec *ts) {
    // glibc declares ts nonnull, which lets the compiler fold a plain test of
    // it away; read through a volatile copy, a null pointer is still refused.
    const struct timespec *volatile given = ts;
    if (clock != CLOCK_REALTIME || !given) {
        errno = EINVAL;
        return -1;
    }
    return record(ts->tv_sec, ts->tv_nsec);
}

extern "C" int settimeofday(const struct timeval *tv, const struct timezone *) {
    if (!tv) {
        errno = EINVAL;
        return -1;
    }
    return record(tv->tv_sec, tv->tv_usec * 1000L);
}
