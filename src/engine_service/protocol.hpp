#pragma once
// What travels between the host and the engine in service mode: request lines on its stdin,
// a banner, responses and heartbeats on its stdout.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"

namespace tessaline::engine_service {

struct ServiceRequest {
    std::string id;
    std::string command;
    Json params;
    std::optional<std::uint8_t> priority;  // written only when present
};

// The outcome a waiter gets: the response's data, or an error text.
using ServiceOutcome = Result<Json>;
using Responder = runtime::OneshotSender<ServiceOutcome>;

// One entry of the request channel; the writer orders by `priority` alone.
struct QueuedServiceRequest {
    ServiceRequest request;
    runtime::Instant enqueued_at;
    Responder responder;
    std::uint8_t priority;
};

struct ServiceResponse {
    std::string id;
    bool success = false;
    Json data;
    std::optional<std::string> error;  // null counts as absent
};

struct ServiceStatsSnapshot {
    std::uint64_t total_requests = 0;
    std::uint64_t successful_requests = 0;
    std::uint64_t failed_requests = 0;
    std::uint64_t avg_response_time_ms = 0;
    std::uint64_t restarts = 0;
};

// The request as one compact JSON line without its line feed: id, command, params, then
// priority when present. Fails with the JSON writer's text (a string that is not UTF-8).
Result<std::string> request_line(const ServiceRequest& request);

// A whole line read as a response: an object with string id, boolean success, data (any) and
// error (string or null, optional), no name of these four twice; or the array of those four.
std::optional<ServiceResponse> parse_service_response(std::string_view line);

// data when success, else error, else "Unknown error".
ServiceOutcome response_outcome(const ServiceResponse& response);

enum class LineKind { Response, Heartbeat, Progress, Text };

// A line of the service's standard output, with the parsed response when it is one: a response
// first, then a line holding "Status":"OK", then one starting "PROGRESS:", else free text.
struct ServiceLine {
    LineKind kind = LineKind::Text;
    std::optional<ServiceResponse> response;  // set for Response lines only
};
ServiceLine read_service_line(std::string_view line);
LineKind classify_line(std::string_view line);

// "ping_<ns since 1970>" with priority 10; a wall clock before 1970 counts as 0.
ServiceRequest ping_request(runtime::WallTime now);
// id and command "exit", priority 255.
ServiceRequest exit_request();

Json to_json(const ServiceStatsSnapshot& snapshot);

}  // namespace tessaline::engine_service
