#pragma once
// Fakes of the running application for headless tests: windows that record what was done to
// them, and an app that records emitted events, opened URLs and dialog requests.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/window.hpp"

namespace tessaline::testing {

// A window that records every call as a word ("show", "set_size 800 600", ...). A call named in
// fail_calls answers with the error "fake failure: <call>".
class FakeWindow : public framework::Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> close() override;
    Result<void> destroy() override;
    Result<void> set_focus() override;
    Result<void> set_decorations(bool on) override;
    Result<void> set_shadow(bool on) override;
    Result<void> minimize() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    Result<bool> is_maximized() override;
    Result<bool> is_visible() override;
    Result<void> set_size(int width, int height) override;
    Result<void> set_min_size(int width, int height) override;
    Result<void> set_resizable(bool on) override;
    Result<void> center() override;
    Result<void> start_dragging() override;

    std::vector<std::string> calls() const;
    void fail_call(const std::string& call);

    bool visible = false;
    bool maximized = false;
    bool destroyed = false;

private:
    Result<void> record(const std::string& call);
    std::string label_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::string> fail_calls_;
};

struct EmittedEvent {
    std::string name;
    Json payload;
    std::string text;  // the payload as it was handed over, for the events sent as text
};

// Dialogs that answer from a queue; an empty queue answers "cancelled".
class FakeDialogs : public framework::Dialogs {
public:
    std::optional<std::vector<std::string>> pick_files(const framework::WindowPtr& parent, const std::string& title,
                                                       const std::vector<framework::FileFilter>& filters, bool multiple) override;
    std::optional<std::string> pick_folder(const framework::WindowPtr& parent, const std::string& title) override;

    std::vector<std::optional<std::vector<std::string>>> file_answers;
    std::vector<std::optional<std::string>> folder_answers;
    std::vector<std::string> requests;  // "files <title> multiple=<0|1> filters=<n>", "folder <title>"
};

class FakeApp : public framework::AppHandle {
public:
    // Adds a window that get_window finds by its exact label.
    std::shared_ptr<FakeWindow> add_window(const std::string& label);

    framework::WindowPtr get_window(std::string_view label) override;
    Result<void> emit(const std::string& event, const Json& payload) override;
    // Records each event of the batch in order, and the batch as one hand-over.
    Result<void> emit_texts(std::vector<framework::EventText> events, std::function<void()> delivered = {}) override;
    Result<void> open_url(const std::string& url) override;
    framework::Dialogs& dialogs() override { return dialogs_; }
    // Records the code and throws ExitCalled, so a test can see that the process would end.
    [[noreturn]] void exit(int code) override;

    // Everything emitted so far, in order.
    std::vector<EmittedEvent> events() const;
    std::vector<EmittedEvent> events_named(const std::string& name) const;
    // How many hand-overs to the page there were (an emit, or a batch of emit_texts).
    std::size_t hand_overs() const;
    // Waits until the predicate holds over the events, or the limit passes; the last answer.
    bool wait_for(const std::function<bool(const std::vector<EmittedEvent>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // Waits until at least `count` events of that name arrived.
    bool wait_for_count(const std::string& name, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    std::vector<std::string> opened_urls() const;
    std::optional<int> exit_code() const;

    // A page that is behind: a batch's delivery waits until the test lets it go.
    void hold_deliveries(bool hold);
    // Lets the oldest held delivery go; false when none is held.
    bool deliver_one();
    // The most deliveries held at once so far, and how many are held now.
    std::size_t most_held() const;
    std::size_t held() const;

    // When set, emit fails with this text (the events are still recorded).
    std::optional<std::string> emit_error;
    // When set, open_url fails with this text.
    std::optional<std::string> open_url_error;
    FakeDialogs dialogs_;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
    std::vector<EmittedEvent> events_;
    std::size_t hand_overs_ = 0;
    bool hold_ = false;
    std::deque<std::function<void()>> held_;
    std::size_t most_held_ = 0;
    std::vector<std::string> urls_;
    std::optional<int> exit_code_;
};

struct ExitCalled {
    int code;
};

}  // namespace tessaline::testing
