#pragma once
// The task runtime: one shared thread pool running detached coroutines, and command threads
// (one per lane) that run blocking commands one at a time in call order.
#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tessaline::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;

// The shared pool's executor (at least four threads, created on first use, never destroyed).
boost::asio::any_io_executor executor();

// Starts a task on the pool; nothing keeps its handle. An escaping exception is written to
// standard error and the task ends.
void spawn(Task<void> task);

// The same on a given executor (a task's own, so that what it starts runs where it runs).
void spawn(const boost::asio::any_io_executor& executor, Task<void> task);

// Runs a blocking job on the command thread of its lane, after every job queued before it in that
// lane; other lanes do not wait for it. A job that throws is reported and the thread goes on.
void run_ordered(std::size_t lane, std::function<void()> job);

// What an escaped exception says: its what(), or "unknown fault".
std::string describe_exception(std::exception_ptr error);

// Suspends the calling task for the given number of milliseconds without holding a thread.
Task<void> sleep_ms(long long ms);

}  // namespace tessaline::runtime
