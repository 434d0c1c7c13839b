#pragma once
// Runs a task on the shared pool and waits for its result.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/task.hpp"

namespace tessaline::testing {

template <class T>
T run_task(runtime::Task<T> task) {
    return boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace tessaline::testing
