/*
 * Records how a call was settled, under one mutex: settle counts every settlement but keeps only
 * the first and wakes all waiters, so settlement and wait can block until one arrives and
 * settlements can reveal repeats.
 */
#include "recording_responder.hpp"

namespace tessaline::testing {

void RecordingResponder::settle(bool ok, std::string text) {
    std::lock_guard lock(mutex_);
    ++count_;
    // Later settlements only raise the count; the first one, with the thread that made it, is
    // never overwritten.
    if (!first_) first_ = Settlement{ok, std::move(text), std::this_thread::get_id()};
    cv_.notify_all();
}

std::optional<RecordingResponder::Settlement> RecordingResponder::settlement(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return first_.has_value(); });
    return first_;
}

std::optional<std::string> RecordingResponder::wait(std::chrono::milliseconds limit) {
    auto first = settlement(limit);
    if (!first) return std::nullopt;
    return (first->ok ? "ok:" : "err:") + first->text;
}

int RecordingResponder::settlements() {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace tessaline::testing
