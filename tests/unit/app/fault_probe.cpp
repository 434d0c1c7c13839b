#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/run.hpp"

// With "alloc" the builder asks for more memory than any machine has; otherwise it throws.
int main(int argc, char** argv) {
    const char* fault = std::getenv("TESSALINE_PROBE_FAULT");
    const bool allocation = fault != nullptr && std::strcmp(fault, "alloc") == 0;
    return tessaline::app::run(argc, argv, [allocation]() -> tessaline::framework::ApplicationContext {
        if (allocation) {
            [[maybe_unused]] static char* volatile kept;  // kept, so the allocation cannot be left out
            kept = new char[std::size_t(1) << 60];
        }
        throw std::runtime_error("injected fault");
    });
}
