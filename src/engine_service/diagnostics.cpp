/*
 * Routes every diagnostic line through one process-wide sink under its mutex: the line goes to the
 * test redirect when one is set, otherwise it is written with its line feed to standard error in a
 * single write and flushed.
 */
#include "engine_service/diagnostics.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace tessaline::engine_service {

namespace {
struct Sink {
    std::mutex mutex;
    std::function<void(std::string_view)> redirect;
};
Sink& sink() {
    // Never deleted, so the sink stays usable even from static destructors.
    static auto* instance = new Sink;
    return *instance;
}
}  // namespace

void diagnostic(std::string_view line) {
    Sink& out = sink();
    std::lock_guard lock(out.mutex);
    if (out.redirect) {
        out.redirect(line);
        return;
    }
    std::string whole(line);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

void set_diagnostic_sink(std::function<void(std::string_view)> redirect) {
    Sink& out = sink();
    std::lock_guard lock(out.mutex);
    out.redirect = std::move(redirect);
}

}  // namespace tessaline::engine_service
