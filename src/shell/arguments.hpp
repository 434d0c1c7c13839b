#pragma once
// Reading a command's arguments from the page's call, in the order its row gives.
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

namespace tessaline::shell {

enum class Arg { Text, Bool, OptBool, OptJson, TextList, I32, Window, AppHandle };

struct ArgSpec {
    const char* key;
    Arg type;
};

// The arguments of one call, read and typed. Framework-filled ones come from the call itself.
class Invocation {
public:
    using Value = std::variant<std::string, bool, std::optional<bool>, std::optional<Json>, std::vector<std::string>,
                               std::int32_t>;

    std::string command;
    framework::WindowPtr window;
    framework::AppHandle* app = nullptr;

    const std::string& text(const std::string& key) const { return std::get<std::string>(values_.at(key)); }
    bool boolean(const std::string& key) const { return std::get<bool>(values_.at(key)); }
    std::optional<bool> opt_bool(const std::string& key) const {
        return std::get<std::optional<bool>>(values_.at(key));
    }
    const std::optional<Json>& opt_json(const std::string& key) const {
        return std::get<std::optional<Json>>(values_.at(key));
    }
    const std::vector<std::string>& texts(const std::string& key) const {
        return std::get<std::vector<std::string>>(values_.at(key));
    }
    std::int32_t i32(const std::string& key) const { return std::get<std::int32_t>(values_.at(key)); }

    void set(const std::string& key, Value value) { values_[key] = std::move(value); }

private:
    std::map<std::string, Value> values_;
};

// Reads every argument of `specs` from the call; the first that cannot be read gives the whole
// "invalid args ..." text.
Result<Invocation> read_arguments(const framework::CommandCall& call, std::span<const ArgSpec> specs);

// How the JSON reader names a value it did not expect: "integer `2`", "string \"x\"", "null".
std::string describe_json(const Json& value);

}  // namespace tessaline::shell
