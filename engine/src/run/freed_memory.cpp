/*
 * Keeps the program's hold function in an atomic pointer, so it can be set and called from
 * different threads; with none set, keep_freed_memory_for_drawing does nothing.
 */
#include "run/freed_memory.hpp"

#include <atomic>

namespace vanta {
namespace {

std::atomic<FreedMemoryHold> current_hold{nullptr};

}  // namespace

void set_freed_memory_hold(FreedMemoryHold hold) { current_hold.store(hold); }

void keep_freed_memory_for_drawing() {
    if (FreedMemoryHold hold = current_hold.load()) hold(1000);
}

}  // namespace vanta
