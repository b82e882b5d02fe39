/* Loaded with LD_PRELOAD into a program under test, so that setting the
 * clock never moves the host's clock:
 *   KEB_TEST_CLOCK_FILE=path  clock_settime(CLOCK_REALTIME) and settimeofday
 *                             append "seconds nanoseconds\n" to path and
 *                             succeed;
 *   otherwise                 the call goes to the C library only when the
 *                             process holds no CAP_SYS_TIME in its bounding
 *                             set (a test that dropped the capability sees
 *                             the real EPERM); with the capability it fails
 *                             with EFAULT, touching nothing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <time.h>

static int record(time_t sec, long nsec) {
    const char *path = getenv("KEB_TEST_CLOCK_FILE");
    FILE *f = fopen(path, "a");
    if (!f) return -1;
    fprintf(f, "%lld %ld\n", (long long)sec, nsec);
    return fclose(f) == 0 ? 0 : -1;
}

static int may_reach_the_clock(void) { return prctl(PR_CAPBSET_READ, CAP_SYS_TIME, 0, 0, 0) == 0; }

int clock_settime(clockid_t clock, const struct timespec *ts) {
    /* glibc declares ts nonnull, which lets the compiler fold a plain test of
     * it away; read through a volatile copy, a null pointer still goes to the
     * C library (EFAULT) instead of being read here. */
    const struct timespec *volatile given = ts;
    if (getenv("KEB_TEST_CLOCK_FILE") && clock == CLOCK_REALTIME && given)
        return record(ts->tv_sec, ts->tv_nsec);
    if (!may_reach_the_clock()) {
        errno = EFAULT;
        return -1;
    }
    int (*real)(clockid_t, const struct timespec *) =
        (int (*)(clockid_t, const struct timespec *))dlsym(RTLD_NEXT, "clock_settime");
    return real(clock, ts);
}

int settimeofday(const struct timeval *tv, const struct timezone *tz) {
    if (getenv("KEB_TEST_CLOCK_FILE") && tv) return record(tv->tv_sec, tv->tv_usec * 1000L);
    if (!may_reach_the_clock()) {
        errno = EFAULT;
        return -1;
    }
    int (*real)(const struct timeval *, const struct timezone *) =
        (int (*)(const struct timeval *, const struct timezone *))dlsym(RTLD_NEXT, "settimeofday");
    return real(tv, tz);
}
