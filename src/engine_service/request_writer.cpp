#include "engine_service/request_writer.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "platform/diagnostics.hpp"

namespace tessaline::engine_service {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

runtime::Task<void> fail_waiter(PendingRequests& pending, const std::string& id, const std::string& text) {
    std::optional<Responder> waiter;
    {
        auto map = co_await pending.lock();
        auto found = map->find(id);
        if (found != map->end()) {
            waiter.emplace(std::move(found->second));
            map->erase(found);
        }
    }
    if (waiter) waiter->send(fail(text));
}

// Once "exit" has gone out the engine is leaving and its input may close under a later write: a
// ping is dropped, a request is answered at once instead.
void refuse_after_exit(QueuedServiceRequest entry) {
    if (entry.request.command == "ping") return;
    entry.responder.send(fail("The backend service is stopping; the request was not sent"));
}

runtime::Task<void> write_one(asio::posix::stream_descriptor& input, PendingRequests& pending, QueuedServiceRequest entry) {
    const ServiceRequest& request = entry.request;
    if (request.command != "ping") {
        std::optional<Responder> replaced;
        {
            auto map = co_await pending.lock();
            auto [slot, inserted] = map->try_emplace(request.id, std::move(entry.responder));
            if (!inserted) {
                // The earlier waiter's channel closes without a value once this one is stored.
                replaced.emplace(std::move(slot->second));
                slot->second = std::move(entry.responder);
            }
        }
    }
    auto line = request_line(request);
    if (!line) {
        platform::diagnostic("Failed to serialize request: " + line.error());
        co_await fail_waiter(pending, request.id, "Failed to serialize request: " + line.error());
        co_return;
    }
    boost::system::error_code error;
    co_await asio::async_write(input, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        platform::diagnostic("Failed to write request: " + error.message());
        co_await fail_waiter(pending, request.id, "Failed to send request: " + error.message());
        co_return;
    }
    static const char kNewline = '\n';
    co_await asio::async_write(input, asio::buffer(&kNewline, 1), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        platform::diagnostic("Failed to write newline: " + error.message());
        co_return;
    }
    // The pipe is unbuffered on our side: every byte is with the system once the write is done,
    // so there is nothing left to flush.
}

}  // namespace

runtime::Task<void> write_service_requests(asio::posix::stream_descriptor input, RequestReceiver requests, PendingRequestsPtr pending,
                                           runtime::Clock& clock, RetiredFlag retired) {
    runtime::PeriodicTimer timer(clock, 10ms);
    std::deque<QueuedServiceRequest> queue;
    bool exit_sent = false;
    for (;;) {
        co_await timer.tick();
        if (retired->load()) co_return;
        // What arrived since the last tick joins the back of the queue, in arrival order.
        while (auto entry = requests.try_receive()) {
            if (exit_sent) {
                refuse_after_exit(std::move(*entry));
            } else {
                queue.push_back(std::move(*entry));
            }
        }
        if (queue.empty()) continue;

        std::vector<QueuedServiceRequest> batch(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
        std::stable_sort(batch.begin(), batch.end(), [](const auto& a, const auto& b) { return a.priority > b.priority; });
        std::size_t now = std::min(batch.size(), kRequestsPerTick);
        std::size_t i = 0;
        for (; i < now && !exit_sent; ++i) {
            exit_sent = batch[i].request.command == "exit";
            co_await write_one(input, *pending, std::move(batch[i]));
        }
        for (; i < batch.size(); ++i) {
            if (exit_sent) {
                refuse_after_exit(std::move(batch[i]));
            } else {
                queue.push_back(std::move(batch[i]));
            }
        }
    }
}

}  // namespace tessaline::engine_service
