#pragma once
// A command's reply as JSON text. Host-built values keep sorted keys (Json); records written in
// declared order come as OrderedJson.
#include <string>

#include "common/json.hpp"

namespace tessaline::commands {

struct Reply {
    std::string text;

    Reply(const Json& value) : text(value.dump(-1, ' ', false, Json::error_handler_t::replace)) {}
    Reply(const OrderedJson& value) : text(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)) {}
    static Reply null() { return Reply(Json(nullptr)); }
};

}  // namespace tessaline::commands
