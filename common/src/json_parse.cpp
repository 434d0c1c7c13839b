#include "common/json_parse.hpp"

namespace tessaline {

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped byte cannot end the string
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limit) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

Result<Json> parse_json(std::string_view text, const Json::parser_callback_t& callback) {
    if (!json_depth_within(text)) return fail(kJsonTooDeep);
    try {
        return Json::parse(text, callback);
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
}

Json parse_json_or_discarded(std::string_view text) {
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

}  // namespace tessaline
