// kebtool: one program, many commands (commands.h). The exit status is the
// command's result, of which the shell sees the low 8 bits.
#include "commands.h"
#include "progname.h"

int main(int argc, char **argv) {
    rk_setprogname(argv[0]);
    return processCommandLine(argc, argv);
}
