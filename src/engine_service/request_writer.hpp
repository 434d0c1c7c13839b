#pragma once
// The one task that writes to the engine's standard input.
#include <boost/asio/posix/stream_descriptor.hpp>

#include "engine_service/service_types.hpp"
#include "runtime/task.hpp"

namespace tessaline::engine_service {

inline constexpr std::size_t kRequestsPerTick = 10;

// Every 10 ms writes the queued requests, highest priority first (stable among equals), at most
// ten a tick; a request other than "ping" is registered in `pending` before its line goes out.
// Nothing follows "exit": later pings are dropped, later requests fail at once.
// Ends only when `retired` is raised.
runtime::Task<void> write_service_requests(boost::asio::posix::stream_descriptor input, RequestReceiver requests,
                                           PendingRequestsPtr pending, runtime::Clock& clock, RetiredFlag retired);

}  // namespace tessaline::engine_service
