// The program name as libroken keeps it (arg_printusage shows it). roken.h
// itself does not build as C++, so the two functions are declared here.
#pragma once

extern "C" {
void rk_setprogname(const char *argv0);
const char *rk_getprogname(void);
}

inline const char *kebtool_progname() { return rk_getprogname(); }
