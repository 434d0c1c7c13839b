/*
 * Serialises diagnostic lines under one mutex and writes each with its line feed to standard
 * error, or passes it to a test sink when one is set.
 */
#include "platform/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tessaline::platform {

namespace {

struct Sink {
    std::mutex mutex;
    std::function<void(std::string_view)> redirect;
};

Sink& sink() {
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
    std::size_t done = 0;
    while (done < whole.size()) {
        ssize_t n = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
        // Retries after a signal interrupts the write and loops over short writes; any other
        // failure drops the rest of the line without a report.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void set_diagnostic_sink(std::function<void(std::string_view)> redirect) {
    Sink& out = sink();
    std::lock_guard lock(out.mutex);
    out.redirect = std::move(redirect);
}

}  // namespace tessaline::platform
