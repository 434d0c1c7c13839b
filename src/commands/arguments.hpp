#pragma once
// Reading a call's arguments from the page, for the host's command table and the framework's plugin
// commands alike: one reader, one set of error texts.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "framework/command.hpp"

namespace tessaline::commands {

enum class Arg { Text, OptText, Bool, OptBool, OptJson, TextList, I32, Number, Window, AppHandle };

struct ArgSpec {
    const char* key;
    Arg type;
};

// The arguments of one call, read and typed. Framework-filled ones come from the call itself.
class Invocation {
public:
    using Value = std::variant<std::string, bool, std::optional<bool>, std::optional<Json>, std::vector<std::string>, std::int32_t,
                               std::optional<std::string>, double>;

    std::string command;
    framework::WindowPtr window;
    framework::AppHandle* app = nullptr;

    const std::string& text(const std::string& key) const { return std::get<std::string>(values_.at(key)); }
    bool boolean(const std::string& key) const { return std::get<bool>(values_.at(key)); }
    std::optional<bool> opt_bool(const std::string& key) const { return std::get<std::optional<bool>>(values_.at(key)); }
    const std::optional<Json>& opt_json(const std::string& key) const { return std::get<std::optional<Json>>(values_.at(key)); }
    const std::vector<std::string>& texts(const std::string& key) const { return std::get<std::vector<std::string>>(values_.at(key)); }
    std::int32_t i32(const std::string& key) const { return std::get<std::int32_t>(values_.at(key)); }
    const std::optional<std::string>& opt_text(const std::string& key) const {
        return std::get<std::optional<std::string>>(values_.at(key));
    }
    double number(const std::string& key) const { return std::get<double>(values_.at(key)); }

    void set(const std::string& key, Value value) { values_[key] = std::move(value); }

private:
    std::map<std::string, Value> values_;
};

// Reads every argument of `specs` from the call; the first that cannot be read gives the whole
// "invalid args ..." text.
Result<Invocation> read_arguments(const framework::CommandCall& call, std::span<const ArgSpec> specs);

// The same for a call known by its name and argument object alone (the framework's own commands).
Result<Invocation> read_arguments(const std::string& command, const Json& args, std::span<const ArgSpec> specs);

// The whole rejection of one argument: "invalid args `key` for command `name`: cause".
std::string invalid_args(std::string_view key, std::string_view command, const std::string& cause);

// The reader's cause for a value of the wrong type: "invalid type: integer `2`, expected a string".
std::string invalid_type(const Json& found, const char* expected);

// How the JSON reader names a value it did not expect: "integer `2`", "string \"x\"", "null".
std::string describe_json(const Json& value);

}  // namespace tessaline::commands
