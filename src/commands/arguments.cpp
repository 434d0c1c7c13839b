/*
 * Turns a call's JSON arguments into a typed Invocation, checked against a list of ArgSpec, and
 * builds error texts in the JSON reader's wording. read_from walks the specs in order. The window
 * and app handle come from the call, and a missing optional key gets an empty value. Everything
 * else goes through read_value, and the first failure ends the walk with an "invalid args" text
 * naming the key and the command.
 */
#include "commands/arguments.hpp"

#include <cmath>

#include "common/json_parse.hpp"

#include <limits>

namespace tessaline::commands {

// Names a value the way the JSON reader's errors do: a scalar with its dumped text in back quotes
// (the integer 2 gives "integer `2`"), a container only by its kind.
std::string describe_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        // The replace handler puts U+FFFD for ill-formed UTF-8, so a bad string still yields a
        // message instead of an exception from dump.
        case Json::value_t::string: return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        default: return "value";
    }
}

std::string invalid_type(const Json& found, const char* expected) {
    return "invalid type: " + describe_json(found) + ", expected " + expected;
}

std::string invalid_args(std::string_view key, std::string_view command, const std::string& cause) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += cause;
    return text;
}

namespace {

// A path or argument handed on would end at the NUL ("/a\u0000b" names "/a"); the value itself is
// not echoed, as it may be a secret.
constexpr const char* kNulText = "invalid value: a string holding a NUL byte, expected a string without NUL bytes";

// One page value into its typed form; an error holds the reader's own wording.
Result<Invocation::Value> read_value(const Json& value, Arg type) {
    // Window and AppHandle take nothing from the value, so only page values are checked for NUL.
    // The check comes before the type switch, so a NUL is reported as such whatever type was
    // expected.
    if (type != Arg::Window && type != Arg::AppHandle && holds_nul_text(value)) return fail(kNulText);
    switch (type) {
        case Arg::Text:
            if (!value.is_string()) return fail(invalid_type(value, "a string"));
            return Invocation::Value(value.get<std::string>());
        case Arg::OptText:
            if (value.is_null()) return Invocation::Value(std::optional<std::string>());
            if (!value.is_string()) return fail(invalid_type(value, "a string"));
            return Invocation::Value(std::optional<std::string>(value.get<std::string>()));
        case Arg::Number:
            // Integers pass is_number and are read as double; a non-finite number gets the
            // wrong-type wording.
            if (!value.is_number() || !std::isfinite(value.get<double>())) return fail(invalid_type(value, "a number"));
            return Invocation::Value(value.get<double>());
        case Arg::Bool:
            if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
            return Invocation::Value(value.get<bool>());
        case Arg::OptBool:
            if (value.is_null()) return Invocation::Value(std::optional<bool>());
            if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
            return Invocation::Value(std::optional<bool>(value.get<bool>()));
        case Arg::OptJson:
            if (value.is_null()) return Invocation::Value(std::optional<Json>());
            return Invocation::Value(std::optional<Json>(value));
        case Arg::TextList: {
            if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
            std::vector<std::string> texts;
            texts.reserve(value.size());
            // One element of the wrong type fails the whole list and is the one named: ["a", 2]
            // gives "invalid type: integer `2`, expected a string".
            for (const auto& element : value) {
                if (!element.is_string()) return fail(invalid_type(element, "a string"));
                texts.push_back(element.get<std::string>());
            }
            return Invocation::Value(std::move(texts));
        }
        case Arg::I32: {
            constexpr auto lo = std::numeric_limits<std::int32_t>::min();
            constexpr auto hi = std::numeric_limits<std::int32_t>::max();
            // The parser keeps non-negative integers as unsigned and negative ones as signed, so
            // both kinds are range-checked: 3000000000 is unsigned and above hi, so it fails; -5
            // is signed and in range.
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
            // Floats, even whole ones such as 2.0, end here as a wrong type.
            return fail(invalid_type(value, "i32"));
        }
        case Arg::Window:
        case Arg::AppHandle: break;
    }
    return fail("unreadable argument");
}

bool is_optional(Arg type) { return type == Arg::OptBool || type == Arg::OptJson || type == Arg::OptText; }

// Only called for a type that is_optional accepts; the only optional left after bool and text is
// the JSON one.
Invocation::Value absent(Arg type) {
    if (type == Arg::OptBool) return std::optional<bool>();
    if (type == Arg::OptText) return std::optional<std::string>();
    return std::optional<Json>();
}

}  // namespace

namespace {

Result<Invocation> read_from(const std::string& command, const Json& args, bool bytes_payload, const framework::CommandCall* call,
                             std::span<const ArgSpec> specs) {
    Invocation invocation;
    invocation.command = command;
    for (const ArgSpec& spec : specs) {
        if (spec.type == Arg::Window) {
            if (call) invocation.window = call->window;
            continue;
        }
        if (spec.type == Arg::AppHandle) {
            if (call) invocation.app = call->app;
            continue;
        }
        // A bytes payload has no keys, so any spec that needs a page value fails; a spec list of
        // only Window and AppHandle still passes.
        if (bytes_payload) {
            return fail(invalid_args(
                spec.key, command, "command " + command + " expected a value for key " + spec.key + " but the IPC call used a bytes payload"));
        }
        const Json* found = nullptr;
        // Arguments that are not an object count as having no keys: optional ones come out empty,
        // and required ones fail as missing.
        if (args.is_object()) {
            auto it = args.find(spec.key);
            if (it != args.end()) found = &*it;
        }
        if (found == nullptr) {
            if (is_optional(spec.type)) {
                invocation.set(spec.key, absent(spec.type));
                continue;
            }
            return fail(invalid_args(spec.key, command, "command " + command + " missing required key " + spec.key));
        }
        auto value = read_value(*found, spec.type);
        // The reader's cause is wrapped whole, e.g. "invalid args `count` for command `x`: invalid
        // value: integer `3000000000`, expected i32".
        if (!value) return fail(invalid_args(spec.key, command, value.error()));
        invocation.set(spec.key, std::move(value).value());
    }
    return invocation;
}

}  // namespace

Result<Invocation> read_arguments(const framework::CommandCall& call, std::span<const ArgSpec> specs) {
    return read_from(call.name, call.args, call.bytes_payload, &call, specs);
}

Result<Invocation> read_arguments(const std::string& command, const Json& args, std::span<const ArgSpec> specs) {
    // Without a call the window stays unset, app stays null and no bytes payload is assumed.
    return read_from(command, args, false, nullptr, specs);
}

}  // namespace tessaline::commands
