// The end of a dialogue that took too long or was interrupted.
#include <unistd.h>

#include "login.h"

login_state G_login;

namespace {

// The text names the time-out in seconds; formatting it inside the handler
// would not be async-signal-safe.
static_assert(kLoginTimeout == 60, "the time-out line names 60 seconds");
const char kTimedOut[] = "Login timed out after 60 seconds\n";
const char kReceivedSignal[] = "Login received signal, exiting\n";

}  // namespace

extern "C" void sig_handler(int sig) {
    const char *text = sig == SIGALRM ? kTimedOut : kReceivedSignal;
    size_t len = sig == SIGALRM ? sizeof kTimedOut - 1 : sizeof kReceivedSignal - 1;
    ssize_t n = write(STDERR_FILENO, text, len);
    (void)n;
    _exit(0);
}
