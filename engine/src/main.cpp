#include <sys/prctl.h>

#include "commands/commands.hpp"

int main(int argc, char** argv) {
    // Requests carry passwords, client secrets and tokens: no core dump may hold them, and no
    // other process of the user may read our memory (ptrace, /proc/<pid>/mem).
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return vanta::run_cli(argc, argv);
}
