// Every file login reads or writes by a fixed name, in one place: the
// system's own (utmp, wtmp, nologin, passwd) are this platform's.
#pragma once

#include <paths.h>
#include <utmp.h>

#define LOGIN_ETC_DIR "/etc/opt/keb"
#define LOGIN_ACCESS_PATH LOGIN_ETC_DIR "/login.access"
#define LOGIN_CONF_PATH LOGIN_ETC_DIR "/login.conf"
#define LOGIN_ENVIRONMENT_PATH LOGIN_ETC_DIR "/environment"

// Linux keeps utmp under /run and wtmp under /var/log; there is no wtmpx.
#define LOGIN_UTMP_PATH _PATH_UTMP
#define LOGIN_WTMP_PATH _PATH_WTMP

#define LOGIN_NOLOGIN_PATH _PATH_NOLOGIN
#define LOGIN_PASSWD_PROGRAM "/usr/bin/passwd"
#define LOGIN_DEFAULT_SHELL _PATH_BSHELL

// The session's ticket cache, by uid.
#define LOGIN_CCACHE_FORMAT "FILE:/tmp/krb5cc_%u"
