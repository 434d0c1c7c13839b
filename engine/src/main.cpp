#include <sys/prctl.h>

#if defined(VANTA_MIMALLOC)
#include <mimalloc.h>
#endif

#include "commands/commands.hpp"

int main(int argc, char** argv) {
    // Requests carry passwords, client secrets and tokens: no core dump may hold them, and no
    // other process of the user may read our memory (ptrace, /proc/<pid>/mem).
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#if defined(VANTA_MIMALLOC)
    // A drawn page or picture takes megabytes that are freed and taken again for the next item:
    // handed back to the system at once, every one was faulted in afresh, which doubled the time
    // of a PDF. Freed memory is kept a second before it goes back.
    mi_option_set(mi_option_decommit_delay, 1000);
#endif
    return vanta::run_cli(argc, argv);
}
