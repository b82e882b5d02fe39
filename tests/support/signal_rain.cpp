#include "signal_rain.h"

#include <time.h>

#include <cstring>

namespace keb::test {

namespace {

std::atomic<long> g_handled{0};
static_assert(std::atomic<long>::is_always_lock_free, "the handler counts with a lock-free atomic");

extern "C" void count_signal(int) { g_handled.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

SignalRain::SignalRain(std::chrono::microseconds every, int signo) : signo_(signo) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: interrupted calls return EINTR
    sigaction(signo_, &sa, &old_);
    pthread_t target = pthread_self();
    sender_ = std::thread([this, target, every] {
        struct timespec ts = {0, long(std::chrono::nanoseconds(every).count())};
        while (!stop_.load()) {
            pthread_kill(target, signo_);
            nanosleep(&ts, nullptr);
        }
    });
}

SignalRain::~SignalRain() {
    stop_.store(true);
    sender_.join();
    // The join returned to this thread through the kernel: every signal the
    // sender sent before it ended has been handled.
    sigaction(signo_, &old_, nullptr);
}

long SignalRain::handled() { return g_handled.load(); }

}  // namespace keb::test
