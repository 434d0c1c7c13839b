#pragma once
// A command's reply as JSON text. Host-built values keep sorted keys (Json); records written in
// declared order come as OrderedJson.
#include <string>
#include <utility>

#include "common/json.hpp"

namespace tessaline::commands {

struct Reply {
    std::string text;

    Reply(const Json& value) : text(value.dump(-1, ' ', false, Json::error_handler_t::replace)) {}
    Reply(const OrderedJson& value) : text(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)) {}
    static Reply null() { return Reply(Json(nullptr)); }
    // JSON text already whole and valid, sent as it is (a held body of up to a MiB).
    static Reply from_text(std::string json_text) {
        Reply reply = null();
        reply.text = std::move(json_text);
        return reply;
    }
};

}  // namespace tessaline::commands
