#include <sys/prctl.h>

#if defined(VANTA_MIMALLOC)
#include <mimalloc.h>
#endif

#include "commands/commands.hpp"
#include "run/freed_memory.hpp"

int main(int argc, char** argv) {
    // Requests carry passwords, client secrets and tokens: no core dump may hold them, and no
    // other process of the user may read our memory (ptrace, /proc/<pid>/mem).
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#if defined(VANTA_MIMALLOC)
    // The allocator's own delay (25 ms) for every run; drawing runs ask for longer.
    vanta::set_freed_memory_hold([](long milliseconds) { mi_option_set(mi_option_decommit_delay, milliseconds); });
#endif
    return vanta::run_cli(argc, argv);
}
