#pragma once
#include <functional>

namespace tessaline::framework {

// Runs fn on the main (window) thread. Until a backend installs its poster, fn runs at once on the
// calling thread, which is what headless tests want.
void post_to_main(std::function<void()> fn);

using MainPoster = void (*)(std::function<void()>);
void set_main_poster(MainPoster poster);

}  // namespace tessaline::framework
