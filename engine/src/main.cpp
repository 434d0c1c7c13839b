#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#if defined(VANTA_MIMALLOC)
#include <mimalloc.h>
#endif

#include "commands/commands.hpp"
#include "run/freed_memory.hpp"

namespace {

[[maybe_unused]] bool is_item_run(std::string_view command) { return command == "extract" || command == "convert" || command == "--service"; }

}  // namespace

int main(int argc, char** argv) {
#if defined(VANTA_MIMALLOC)
    // GLib's slice allocator keeps freed blocks in magazines that the threads hand to each other
    // under a lock; GMime makes and frees dozens of them a message. GLib reads its setting while
    // the libraries load, before main: so a run over a file's items (and the long-lived service)
    // starts itself again once with it set, which costs a few milliseconds. With the blocks going
    // to mimalloc instead, extract on every core took 14 % less CPU time.
    if (argc > 1 && is_item_run(argv[1]) && std::getenv("G_SLICE") == nullptr) {
        // By its own path, not /proc/self/exe: the process keeps its name in the system's lists.
        char self[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length > 0 && ::setenv("G_SLICE", "always-malloc", 1) == 0) {
            self[length] = '\0';
            ::execv(self, argv);
            ::unsetenv("G_SLICE");  // not started again: the magazines it is
        }
    }
#endif
    // Requests carry passwords, client secrets and tokens: no core dump may hold them, and no
    // other process of the user may read our memory (ptrace, /proc/<pid>/mem).
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#if defined(VANTA_MIMALLOC)
    // The allocator's own delay (25 ms) for every run; drawing runs ask for longer.
    vanta::set_freed_memory_hold([](long milliseconds) { mi_option_set(mi_option_decommit_delay, milliseconds); });
#endif
    return vanta::run_cli(argc, argv);
}
