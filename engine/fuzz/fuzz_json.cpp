// JSON text from outside the engine: a --json request or a service line, a token endpoint's
// answer, a checkpoint read back. Each is read by the bounded reader, and what it accepts goes
// through the code that reads those texts (the account of a request, the token reply) and is
// written back out, as the engine's replies and checkpoints are.
#include "common/json_parse.hpp"
#include "common/utf8.hpp"
#include "fuzz_input.hpp"
#include "net/mail_account.hpp"
#include "net/token_endpoint.hpp"

using vanta::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = tessaline::parse_json(text);
    // the check that builds nothing takes what the reader takes (it leaves UTF-8 and a byte order mark to its callers)
    if (tessaline::is_valid_utf8(text) && text.substr(0, 3) != "\xEF\xBB\xBF") {
        check(tessaline::json_text_valid(text) == parsed.ok(), "the check without a build agrees with the reader");
    }
    if (parsed) {
        check(tessaline::json_depth_within(text), "an accepted text is within the depth cap");
        std::string written = parsed->dump(-1, ' ', false, tessaline::Json::error_handler_t::replace);
        auto again = tessaline::parse_json(written);
        check(again.ok(), "what the engine writes of an accepted text reads back");
        if (parsed->is_object()) (void)vanta::net::read_account(*parsed);
    } else {
        check(!parsed.error().empty(), "a refusal says why");
    }
    for (long status : {200L, 400L}) {
        vanta::net::HttpAnswer answer{status, std::string(text)};
        for (bool refresh : {false, true}) {
            tessaline::Json reply = vanta::net::token_reply(answer, refresh);
            check(reply.is_object() && reply.contains("Success"), "a token reply says whether it succeeded");
            (void)reply.dump(-1, ' ', false, tessaline::Json::error_handler_t::replace);
        }
    }
    return 0;
}
