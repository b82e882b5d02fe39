// Keeps a signal arriving at one thread while a call runs, to show that the
// call survives EINTR: the handler is empty and installed without
// SA_RESTART, so every blocking system call of the thread (poll, read,
// write, connect, fcntl lock waits, sleeps) is interrupted again and again.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace keb::test {

class SignalRain {
public:
    // Starts sending signo to the calling thread every `every`.
    explicit SignalRain(std::chrono::microseconds every = std::chrono::microseconds(100),
                        int signo = SIGUSR2);
    // Stops and restores the signal's old action.
    // REQUIRES: called on the thread that made the rain (its signals sent
    // so far have then all been handled).
    ~SignalRain();
    SignalRain(const SignalRain &) = delete;
    SignalRain &operator=(const SignalRain &) = delete;

    // Signals handled so far (any thread's, of this signal).
    static long handled();

private:
    int signo_;
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

}  // namespace keb::test
