/*
 * Turns a command call's JSON arguments into an Invocation by following a list of argument specs,
 * and words type errors in the form "invalid type: <found>, expected <wanted>". read_arguments
 * walks the specs in order. It takes the window and app handle from the call itself, looks each
 * other key up in the args object, fills absent optional keys with empty values, and stops at the
 * first failure, wrapping the cause with the key and the command name.
 */
#include "shell/arguments.hpp"

#include <limits>

namespace tessaline::shell {

// Scalars are shown with their text, for example integer `5` or boolean `true`; arrays and objects
// name only their kind.
std::string describe_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string:
            // This dump has no indentation, keeps non-ASCII as it is and replaces invalid UTF-8
            // rather than throwing, so a string is shown quoted and escaped, for example string
            // "hi".
            return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        default: return "value";
    }
}

namespace {

std::string invalid_type(const Json& found, const char* expected) {
    return "invalid type: " + describe_json(found) + ", expected " + expected;
}

// One page value into its typed form; an error holds the reader's own wording.
Result<Invocation::Value> read_value(const Json& value, Arg type) {
    switch (type) {
        case Arg::Text:
            if (!value.is_string()) return fail(invalid_type(value, "a string"));
            return Invocation::Value(value.get<std::string>());
        case Arg::Bool:
            if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
            return Invocation::Value(value.get<bool>());
        case Arg::OptBool:
            // An explicit null gives an empty optional, the same value that an absent key gets.
            if (value.is_null()) return Invocation::Value(std::optional<bool>());
            if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
            return Invocation::Value(std::optional<bool>(value.get<bool>()));
        case Arg::OptJson:
            if (value.is_null()) return Invocation::Value(std::optional<Json>());
            // Any JSON value is accepted here and kept as a copy.
            return Invocation::Value(std::optional<Json>(value));
        case Arg::TextList: {
            if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
            std::vector<std::string> texts;
            texts.reserve(value.size());
            for (const auto& element : value) {
                // The first element that is not a string fails the whole list, and the message
                // names that element. For example, ["a", 3] gives invalid type: integer `3`,
                // expected a string.
                if (!element.is_string()) return fail(invalid_type(element, "a string"));
                texts.push_back(element.get<std::string>());
            }
            return Invocation::Value(std::move(texts));
        }
        case Arg::I32: {
            constexpr auto lo = std::numeric_limits<std::int32_t>::min();
            constexpr auto hi = std::numeric_limits<std::int32_t>::max();
            // nlohmann stores parsed non-negative integers as unsigned, so both branches are
            // needed. For example, 3000000000 fails with invalid value: integer `3000000000`,
            // expected i32, while -5 passes through the signed branch.
            if (value.is_number_unsigned()) {
                auto n = value.get<std::uint64_t>();
                if (n > static_cast<std::uint64_t>(hi)) return fail("invalid value: integer `" + value.dump() + "`, expected i32");
                return Invocation::Value(static_cast<std::int32_t>(n));
            }
            if (value.is_number_integer()) {
                auto n = value.get<std::int64_t>();
                if (n < lo || n > hi) return fail("invalid value: integer `" + value.dump() + "`, expected i32");
                return Invocation::Value(static_cast<std::int32_t>(n));
            }
            // Floating-point numbers are rejected even when they are whole, for example invalid
            // type: floating point `1.0`, expected i32.
            return fail(invalid_type(value, "i32"));
        }
        case Arg::Window:
        case Arg::AppHandle: break;
    }
    return fail("unreadable argument");
}

// Only these two types may be absent from the call; every other missing key is an error.
bool is_optional(Arg type) { return type == Arg::OptBool || type == Arg::OptJson; }

}  // namespace

Result<Invocation> read_arguments(const framework::CommandCall& call, std::span<const ArgSpec> specs) {
    Invocation invocation;
    invocation.command = call.name;
    // Every failure is wrapped in this form, for example invalid args `x` for command `open`:
    // missing required key x.
    auto reject = [&](const char* key, const std::string& cause) {
        return fail("invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + cause);
    };
    for (const ArgSpec& spec : specs) {
        if (spec.type == Arg::Window) {
            invocation.window = call.window;
            continue;
        }
        if (spec.type == Arg::AppHandle) {
            invocation.app = call.app;
            continue;
        }
        // A bytes payload fails only the first spec that needs a JSON value; Window and AppHandle
        // specs before it are still filled.
        if (call.bytes_payload) {
            return reject(spec.key, "command " + call.name + " expected a value for key " + spec.key +
                                        " but the IPC call used a bytes payload");
        }
        const Json* found = nullptr;
        // When args is not an object, every key counts as missing, so required keys fail and
        // optional ones get empty values.
        if (call.args.is_object()) {
            auto it = call.args.find(spec.key);
            if (it != call.args.end()) found = &*it;
        }
        if (found == nullptr) {
            if (is_optional(spec.type)) {
                // The empty value has the optional's own type, so readers cannot tell an absent
                // key from an explicit null.
                invocation.set(spec.key, spec.type == Arg::OptBool ? Invocation::Value(std::optional<bool>())
                                                                   : Invocation::Value(std::optional<Json>()));
                continue;
            }
            return reject(spec.key, "command " + call.name + " missing required key " + spec.key);
        }
        auto value = read_value(*found, spec.type);
        if (!value) return reject(spec.key, value.error());
        // The typed value is stored under the spec's key; later specs are only read if this one
        // succeeded.
        invocation.set(spec.key, std::move(value).value());
    }
    return invocation;
}

}  // namespace tessaline::shell
