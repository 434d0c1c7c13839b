#pragma once
// What the service's tasks share with one another and with the service record.
#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "engine_service/protocol.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/rw_lock.hpp"

namespace tessaline::engine_service {

// Waiters by request id, filled by the writer and served by the stdout reader.
using PendingRequests = runtime::AsyncMutex<std::unordered_map<std::string, Responder>>;
using PendingRequestsPtr = std::shared_ptr<PendingRequests>;

// The last sign of life of the engine.
using Heartbeat = runtime::AsyncMutex<runtime::Instant>;
using HeartbeatPtr = std::shared_ptr<Heartbeat>;

using RequestSender = runtime::Sender<QueuedServiceRequest>;
using RequestReceiver = runtime::Receiver<QueuedServiceRequest>;

// Raised when the service these tasks belong to has been stopped: its writer, monitor and pinger
// end at their next tick instead of running on beside a new service.
using RetiredFlag = std::shared_ptr<std::atomic<bool>>;

// Nothing is ever sent: each output reader holds a sender, so the receiver sees the end once both
// readers have ended.
using OutputOpen = runtime::Receiver<std::monostate>;

}  // namespace tessaline::engine_service
