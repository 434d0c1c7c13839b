/*
 * Runs work on the main thread through the poster a backend installs, or inline on the caller
 * while none is installed.
 */
#include "framework/main_thread.hpp"

#include <atomic>

namespace tessaline::framework {

static std::atomic<MainPoster> g_poster{nullptr};

void set_main_poster(MainPoster poster) { g_poster.store(poster); }

void post_to_main(std::function<void()> fn) {
    if (MainPoster poster = g_poster.load()) {
        poster(std::move(fn));
    } else {
        fn();
    }
}

}  // namespace tessaline::framework
