#pragma once
// A responder that keeps how a call was settled, so that a test can wait for it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "framework/command.hpp"

namespace tessaline::testing {

class RecordingResponder final : public framework::Responder {
public:
    struct Settlement {
        bool ok = false;
        std::string text;  // the reply's JSON text, or the error text
        std::thread::id thread;
    };

    void resolve(std::string json_text) override { settle(true, std::move(json_text)); }
    void reject(std::string error_text) override { settle(false, std::move(error_text)); }

    // The first settlement; none when `limit` passed before it came.
    std::optional<Settlement> settlement(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same as "ok:<reply>" or "err:<error>".
    std::optional<std::string> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // How often the call was settled: more than once is a fault.
    int settlements();

private:
    void settle(bool ok, std::string text);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Settlement> first_;
    int count_ = 0;
};

}  // namespace tessaline::testing
