#pragma once
// How a suspended task is parked and woken by whoever completes it (a sender, an unlock, a clock).
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace tessaline::runtime::detail {

// A parked task: its handler and the executor it must be resumed on.
template <class Signature>
struct Resume {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<Signature> handler;
};

// Wakes the task on its own executor, never inline: the waker may be deep in work of its own.
template <class Signature, class... Args>
void resume(Resume<Signature> parked, Args&&... args) {
    auto executor = parked.executor;
    boost::asio::post(executor, [handler = std::move(parked.handler), ... args = std::forward<Args>(args)]() mutable {
        std::move(handler)(std::move(args)...);
    });
}

// Suspends the calling task; park receives what resumes it.
template <class Signature, class Park>
auto suspend(Park park) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        [park = std::move(park)](auto handler) mutable {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        park(Resume<Signature>{std::move(executor), boost::asio::any_completion_handler<Signature>(std::move(handler))});
        },
        boost::asio::use_awaitable);
}

}  // namespace tessaline::runtime::detail
