/*
 * Implements the test fakes. FakeWindow logs one word per call under its mutex and fails the calls
 * a test named with fail_call; its visible, maximized and destroyed flags change only when a call
 * succeeds. FakeDialogs answers from the front of its queues. FakeApp keeps events, URLs and the
 * exit code under one mutex and wakes waiters through a condition variable on each hand-over. With
 * hold_deliveries on, the delivery callbacks of emit_texts wait in a queue until deliver_one
 * releases them, oldest first.
 */
#include "fake_app.hpp"

#include <algorithm>

namespace tessaline::testing {

// A call is logged even when it fails; a failing call is matched as an exact string, so "set_size
// 800 600" fails only for those numbers.
Result<void> FakeWindow::record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (std::find(fail_calls_.begin(), fail_calls_.end(), call) != fail_calls_.end()) {
        return fail("fake failure: " + call);
    }
    return {};
}

std::vector<std::string> FakeWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeWindow::fail_call(const std::string& call) {
    std::lock_guard lock(mutex_);
    fail_calls_.push_back(call);
}

Result<void> FakeWindow::show() {
    auto r = record("show");
    if (r) visible = true;
    return r;
}
Result<void> FakeWindow::hide() {
    auto r = record("hide");
    if (r) visible = false;
    return r;
}
Result<void> FakeWindow::close() { return record("close"); }
Result<void> FakeWindow::destroy() {
    auto r = record("destroy");
    if (r) destroyed = true;
    return r;
}
Result<void> FakeWindow::set_focus() { return record("set_focus"); }
Result<void> FakeWindow::set_decorations(bool on) { return record(on ? "set_decorations 1" : "set_decorations 0"); }
Result<void> FakeWindow::set_shadow(bool on) { return record(on ? "set_shadow 1" : "set_shadow 0"); }
Result<void> FakeWindow::minimize() { return record("minimize"); }
Result<void> FakeWindow::maximize() {
    auto r = record("maximize");
    if (r) maximized = true;
    return r;
}
Result<void> FakeWindow::unmaximize() {
    auto r = record("unmaximize");
    if (r) maximized = false;
    return r;
}
Result<bool> FakeWindow::is_maximized() {
    // Queries are logged like actions; a failing query returns the error instead of the flag.
    if (auto r = record("is_maximized"); !r) return fail(r.error());
    return maximized;
}
Result<bool> FakeWindow::is_visible() {
    if (auto r = record("is_visible"); !r) return fail(r.error());
    return visible;
}
Result<void> FakeWindow::set_size(int width, int height) {
    return record("set_size " + std::to_string(width) + " " + std::to_string(height));
}
Result<void> FakeWindow::set_min_size(int width, int height) {
    return record("set_min_size " + std::to_string(width) + " " + std::to_string(height));
}
Result<void> FakeWindow::set_resizable(bool on) { return record(on ? "set_resizable 1" : "set_resizable 0"); }
Result<void> FakeWindow::center() { return record("center"); }
Result<void> FakeWindow::start_dragging() { return record("start_dragging"); }

// The request is logged before the answer is taken; popping the front means a queued std::nullopt
// cancels exactly one call and leaves the answers behind it in place.
std::optional<std::vector<std::string>> FakeDialogs::pick_files(const framework::WindowPtr&, const std::string& title,
                                                                const std::vector<framework::FileFilter>& filters, bool multiple) {
    requests.push_back("files " + title + " multiple=" + (multiple ? "1" : "0") + " filters=" + std::to_string(filters.size()));
    if (file_answers.empty()) return std::nullopt;
    auto answer = file_answers.front();
    file_answers.erase(file_answers.begin());
    return answer;
}

std::optional<std::string> FakeDialogs::pick_folder(const framework::WindowPtr&, const std::string& title) {
    requests.push_back("folder " + title);
    if (folder_answers.empty()) return std::nullopt;
    auto answer = folder_answers.front();
    folder_answers.erase(folder_answers.begin());
    return answer;
}

// Adding a label again replaces the earlier window; get_window can search with a string_view
// because the map's comparator is std::less<>.
std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label) {
    auto window = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mutex_);
    windows_[label] = window;
    return window;
}

framework::WindowPtr FakeApp::get_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    return it->second;
}

// The event is recorded and waiters are woken before emit_error is checked, so a failing emit
// still shows in events().
Result<void> FakeApp::emit(const std::string& event, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
    ++hand_overs_;
    changed_.notify_all();
    if (emit_error) return fail(*emit_error);
    return {};
}

Result<void> FakeApp::emit_texts(std::vector<framework::EventText> events, std::function<void()> delivered) {
    std::vector<EmittedEvent> parsed;
    // The payload texts are parsed before the lock is taken; the whole batch then counts as a
    // single hand-over.
    for (auto& e : events) parsed.push_back({e.event, Json::parse(e.payload), e.payload});
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& e : parsed) events_.push_back(std::move(e));
        ++hand_overs_;
        changed_.notify_all();
        // When deliveries are held, the callback is queued instead of being run, and most_held_
        // keeps the largest queue length seen so far.
        if (hold_ && delivered) {
            held_.push_back(std::move(delivered));
            most_held_ = std::max(most_held_, held_.size());
            held = true;
        }
    }
    // Otherwise the callback runs at once on the caller's thread, after the lock is released, so
    // it may call back into FakeApp.
    if (delivered && !held) delivered();
    if (emit_error) return fail(*emit_error);
    return {};
}

void FakeApp::hold_deliveries(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

// The callback is moved out under the lock but run outside it, so it can emit or deliver again
// without a deadlock.
bool FakeApp::deliver_one() {
    std::function<void()> delivered;
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return false;
        delivered = std::move(held_.front());
        held_.pop_front();
    }
    delivered();
    return true;
}

std::size_t FakeApp::most_held() const {
    std::lock_guard lock(mutex_);
    return most_held_;
}

std::size_t FakeApp::held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::size_t FakeApp::hand_overs() const {
    std::lock_guard lock(mutex_);
    return hand_overs_;
}

Result<void> FakeApp::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    if (open_url_error) return fail(*open_url_error);
    return {};
}

// The code is stored before the throw, so exit_code() reports it even after the test has caught
// ExitCalled.
void FakeApp::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    }
    throw ExitCalled{code};
}

std::vector<EmittedEvent> FakeApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<EmittedEvent> FakeApp::events_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

// The predicate is tested under the lock before any waiting, so this returns true at once when it
// already holds; it is tested again after each emit and emit_texts, and at the limit the last
// result is returned.
bool FakeApp::wait_for(const std::function<bool(const std::vector<EmittedEvent>&)>& done, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

// For example, a count of 3 with two such events already recorded waits for a third.
bool FakeApp::wait_for_count(const std::string& name, std::size_t count, std::chrono::milliseconds limit) const {
    return wait_for(
        [&](const std::vector<EmittedEvent>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const EmittedEvent& e) { return e.name == name; })) >= count;
        },
        limit);
}

std::vector<std::string> FakeApp::opened_urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}

std::optional<int> FakeApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace tessaline::testing
