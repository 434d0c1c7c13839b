// A host whose context builder reports whether the process may be dumped, then faults: the
// builder runs after the start-up set-up, before any window.
#include <sys/prctl.h>

#include <stdexcept>
#include <string>

#include "app/run.hpp"

int main(int argc, char** argv) {
    return tessaline::app::run(argc, argv, []() -> tessaline::framework::ApplicationContext {
        throw std::runtime_error("dumpable=" + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)));
    });
}
