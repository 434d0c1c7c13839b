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
    // Freed memory goes back to the system after a tenth of a second unused, not 25 ms: the workers free and
    // take the same blocks again at once (a record's objects, a drawn page's megabytes), and
    // faulting them in afresh cost more time than the allocator saved (a PDF took twice as long).
    // Longer delays raise the peak of a run on one large message.
    mi_option_set(mi_option_decommit_delay, 100);
#endif
    return vanta::run_cli(argc, argv);
}
