// Time-outs and intervals run on CLOCK_MONOTONIC so that a clock step (the
// daemon sets the clock) cannot stretch or cut a wait. poll_retry waits on
// descriptors until a monotonic deadline, surviving EINTR.
#pragma once

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace keb {

inline int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A deadline on the monotonic clock; a negative time-out means "no limit".
class Deadline {
public:
    static Deadline after_ms(int64_t ms) { return Deadline(ms < 0 ? -1 : monotonic_ms() + ms); }
    static Deadline never() { return Deadline(-1); }
    bool unlimited() const { return at_ < 0; }
    bool expired() const { return !unlimited() && monotonic_ms() >= at_; }
    // Milliseconds left, as poll's time-out argument (-1 = infinite).
    int poll_ms() const {
        if (unlimited()) return -1;
        int64_t left = at_ - monotonic_ms();
        if (left <= 0) return 0;
        return left > 0x7fffffff ? 0x7fffffff : int(left);
    }

private:
    explicit Deadline(int64_t at) : at_(at) {}
    int64_t at_;
};

// poll() until an event, the deadline or a real error. Returns poll's result:
// >0 ready, 0 the deadline passed, -1 with errno set on error.
inline int poll_until(struct pollfd *fds, nfds_t n, const Deadline &d) {
    for (;;) {
        int r = ::poll(fds, n, d.poll_ms());
        if (r >= 0) return r;
        if (errno != EINTR) return -1;
    }
}

}  // namespace keb
