/*
 * Test helpers for shell commands. `call_command` fills a CommandCall with a WaitingResponder,
 * hands it to the dispatcher and blocks the test thread until the responder is settled or the
 * limit passes. TempDir makes a uniquely named folder with mkdtemp and removes it with its
 * contents on destruction, first restoring owner rights on subfolders.
 */
#include "command_calls.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "framework/command.hpp"
#include "shell/dispatcher.hpp"

namespace tessaline::testing {

namespace {

// Settles at most once. The first resolve or reject wins, and a condition variable wakes the
// waiting test thread.
class WaitingResponder : public framework::Responder {
public:
    void resolve(std::string json_text) override { settle(true, std::move(json_text)); }
    void reject(std::string error_text) override { settle(false, std::move(error_text)); }

    // The predicate covers settlement before the wait and spurious wakeups. On timeout the
    // returned outcome still has `settled` false.
    Outcome wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return outcome_.settled; });
        return outcome_;
    }

private:
    void settle(bool ok, std::string text) {
        std::lock_guard lock(mutex_);
        // Later resolves or rejects are ignored so the first result is kept.
        if (outcome_.settled) return;
        outcome_ = Outcome{true, ok, std::move(text)};
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    Outcome outcome_;
};

}  // namespace

Outcome call_command(framework::AppHandle& app, const std::string& name, Json args, framework::WindowPtr window,
                     std::chrono::milliseconds limit) {
    // Shared, so the copy stored in the call and the one waited on here are the same responder.
    auto responder = std::make_shared<WaitingResponder>();
    framework::CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.window = std::move(window);
    call.app = &app;
    call.responder = responder;
    // An unknown command is reported as a settled failure right away instead of waiting out the
    // limit.
    if (!shell::dispatch_command(std::move(call))) return Outcome{true, false, "no such command"};
    return responder->wait(limit);
}

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the buffer is a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-shell-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    // On failure the path is left empty.
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    // Error-code overloads throughout keep the destructor from throwing.
    std::error_code ignored;
    // Make every folder writable again (tests take rights away) before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinked folders are skipped so the permission change does not reach their targets.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

// Creates missing parent folders first, then writes the content in binary mode, replacing any
// existing file.
std::string TempDir::file(const std::string& relative, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

// create_directories does nothing for a folder that already exists.
std::string TempDir::folder(const std::string& relative) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p);
    return p.string();
}

}  // namespace tessaline::testing
