#pragma once
// The running application as hooks and handlers reach it.
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "framework/window.hpp"

namespace tessaline::framework {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

// Native pickers. They block the calling (main) thread until the user answers; nothing means the
// user cancelled.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::optional<std::vector<std::string>> pick_files(const WindowPtr& parent, const std::string& title,
                                                               const std::vector<FileFilter>& filters, bool multiple) = 0;
    virtual std::optional<std::string> pick_folder(const WindowPtr& parent, const std::string& title) = 0;
};

// One event as a batch carries it: its name and its payload already written as JSON text.
struct EventText {
    std::string event;
    std::string payload;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Exact, case-sensitive label; null when there is no such window.
    virtual WindowPtr get_window(std::string_view label) = 0;
    // Sends an event to every listener of every window. Safe from any thread.
    virtual Result<void> emit(const std::string& event, const Json& payload) = 0;
    // The same with the payload already written as JSON text (a relay's many small events); the
    // text must be what emit would write for its value. Handles without a faster path parse it.
    virtual Result<void> emit_text(const std::string& event, std::string payload_text) { return emit(event, Json::parse(payload_text)); }
    // Several events, each with its payload text, reaching every page in this order and in one
    // hand-over (a relay's batch: one call into the page instead of one per item). `delivered`,
    // when given, runs once every page has handled them (or could not), on whichever thread. The
    // first failure is returned; handles without a faster path send them one by one.
    virtual Result<void> emit_texts(std::vector<EventText> events, std::function<void()> delivered = {}) {
        Result<void> outcome;
        for (EventText& e : events) {
            auto sent = emit_text(e.event, std::move(e.payload));
            if (!sent && outcome) outcome = sent;
        }
        if (delivered) delivered();
        return outcome;
    }
    // Hands an address to the system's default handler.
    virtual Result<void> open_url(const std::string& url) = 0;
    virtual Dialogs& dialogs() = 0;
    // The host is ending: a second start from now on is refused, so it starts as the first
    // instance instead of handing its arguments to a host that will not act on them.
    virtual void stop_taking_hand_overs() {}
    // Ends the process with the given code.
    [[noreturn]] virtual void exit(int code) = 0;
};

}  // namespace tessaline::framework
