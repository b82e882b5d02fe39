/*
 * Defines the process-wide state that kebcd.h declares, with its start-up values.
 */
#include "kebcd.h"

kebcd_cmdline G_kebcd_cmdline;
volatile sig_atomic_t G_sigterm = 0;
volatile sig_atomic_t G_sighup = 0;
volatile sig_atomic_t G_ipc_handler = 0;
pid_t G_ipc_handler_pid = -1;
