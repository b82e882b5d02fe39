// The terminal login starts on: its default modes and its line name.
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "login.h"

int stty_default() {
    struct termios t;
    // When standard input is not a terminal this returns the error at once, and no mode is set.
    if (int rc = tcgetattr(STDIN_FILENO, &t)) return rc;
    t.c_iflag |= BRKINT | IGNPAR | ICRNL | IXON;
    t.c_iflag &= ~static_cast<tcflag_t>(IXANY);
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    t.c_lflag &= ~static_cast<tcflag_t>(TOSTOP);
    t.c_cc[VINTR] = 3;
    t.c_cc[VERASE] = 8;
    t.c_cc[VKILL] = 21;
    t.c_cc[VEOF] = 4;
    t.c_cc[VSUSP] = 26;
    return tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

const char *clean_ttyname(const char *name) {
    // Each prefix is tried on what the one before left: "/dev/pty/3" loses "/dev/", then "pty/",
    // and gives "3". The result points into name, so it lives no longer than name does.
    for (const char *prefix : {"/dev/", "pty/", "ptym/"}) {
        size_t n = strlen(prefix);
        if (strncmp(name, prefix, n) == 0) name += n;
    }
    return name;
}
