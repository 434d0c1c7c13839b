/*
 * Encodes requests as JSON lines and decodes the engine's stdout lines. parse_service_response
 * parses with a callback that watches top-level keys for repeats of the four response members. It
 * then accepts either an object or a four-element array, and from_parts checks the member types.
 * read_service_line tries that parse first and falls back to text matches for heartbeats and
 * progress.
 */
#include "engine_service/protocol.hpp"

#include <array>
#include <chrono>

#include "common/json_parse.hpp"

namespace tessaline::engine_service {

namespace {

constexpr std::string_view kHeartbeat = "\"Status\":\"OK\"";
constexpr std::array<std::string_view, 4> kMembers = {"id", "success", "data", "error"};

std::optional<ServiceResponse> from_parts(const Json& id, const Json& success, const Json& data, const Json* error) {
    if (!id.is_string() || !success.is_boolean()) return std::nullopt;
    ServiceResponse response{id.get<std::string>(), success.get<bool>(), data, std::nullopt};
    // A missing or null error leaves error empty; an error of any other non-string type rejects
    // the whole line.
    if (error != nullptr && !error->is_null()) {
        if (!error->is_string()) return std::nullopt;
        response.error = error->get<std::string>();
    }
    return response;
}

}  // namespace

Result<std::string> request_line(const ServiceRequest& request) {
    // Written piece by piece to keep the declared member order; params keeps sorted keys.
    try {
        std::string line = "{\"id\":" + Json(request.id).dump() + ",\"command\":" + Json(request.command).dump() +
                           ",\"params\":" + request.params.dump();
        // priority is an 8-bit integer, so to_string writes it as a number, not as a character.
        if (request.priority) line += ",\"priority\":" + std::to_string(*request.priority);
        line += '}';
        return line;
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

std::optional<ServiceResponse> parse_service_response(std::string_view line) {
    // Duplicate names count only among the response's own four members at the top level.
    bool duplicate = false;
    std::array<bool, 4> seen{};
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
            const auto& name = parsed.get_ref<const std::string&>();
            for (std::size_t i = 0; i < kMembers.size(); ++i) {
                if (name == kMembers[i]) {
                    if (seen[i]) duplicate = true;
                    seen[i] = true;
                }
            }
        }
        // Returning true for every event keeps everything in the parsed value.
        return true;
    };
    auto parsed = parse_json(line, watch);
    if (!parsed || parsed->is_discarded() || duplicate) return std::nullopt;
    Json& value = *parsed;
    if (value.is_array()) {
        // The array form is positional, for example ["r1", true, {}, null].
        if (value.size() != 4) return std::nullopt;
        return from_parts(value[0], value[1], value[2], &value[3]);
    }
    if (!value.is_object()) return std::nullopt;
    auto id = value.find("id");
    auto success = value.find("success");
    auto data = value.find("data");
    // error may be absent, but id, success and data must each be present; data may be null.
    if (id == value.end() || success == value.end() || data == value.end()) return std::nullopt;
    auto error = value.find("error");
    return from_parts(*id, *success, *data, error == value.end() ? nullptr : &*error);
}

ServiceOutcome response_outcome(const ServiceResponse& response) {
    if (response.success) return response.data;
    return fail(response.error.value_or("Unknown error"));
}

ServiceLine read_service_line(std::string_view line) {
    if (auto response = parse_service_response(line)) return {LineKind::Response, std::move(response)};
    // Tried only after a response fails to parse, so a response containing "Status":"OK" stays a
    // response; this is a plain substring match, spacing included.
    if (line.find(kHeartbeat) != std::string_view::npos) return {LineKind::Heartbeat, std::nullopt};
    if (line.starts_with("PROGRESS:")) return {LineKind::Progress, std::nullopt};
    return {LineKind::Text, std::nullopt};
}

LineKind classify_line(std::string_view line) { return read_service_line(line).kind; }

ServiceRequest ping_request(runtime::WallTime now) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Before 1970 the count is negative and becomes 0, giving the id "ping_0".
    unsigned long long nanos = since_epoch > 0 ? static_cast<unsigned long long>(since_epoch) : 0;
    return ServiceRequest{"ping_" + std::to_string(nanos), "ping", Json::object(), 10};
}

// 255 is the largest value the 8-bit priority can hold.
ServiceRequest exit_request() { return ServiceRequest{"exit", "exit", Json::object(), 255}; }

Json to_json(const ServiceStatsSnapshot& snapshot) {
    return Json{{"total_requests", snapshot.total_requests},
                {"successful_requests", snapshot.successful_requests},
                {"failed_requests", snapshot.failed_requests},
                {"avg_response_time_ms", snapshot.avg_response_time_ms},
                {"restarts", snapshot.restarts}};
}

}  // namespace tessaline::engine_service
