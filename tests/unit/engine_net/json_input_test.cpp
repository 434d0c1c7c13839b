// JSON text that reaches the engine from outside, nested deeper than any real text or with a NUL
// in a text: a --json request and a service line are refused with a clear error, and the service
// goes on.
#include <gtest/gtest.h>

#include <fstream>

#include "child_run.hpp"
#include "engine_runner.hpp"

using namespace net_test;

namespace {

std::string deep_request() {
    return R"({"command":"validate-credentials","email_service":"imap","n":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
}

}  // namespace

TEST(EngineJsonInput, ARequestOrServiceLineNestedTooDeeplyIsRefused) {
    TempDir dir;
    tessaline::testing::ChildOptions options;
    options.env["APPDATA"] = (dir.path() / "data").string();
    options.input = deep_request();
    auto json = tessaline::testing::run_child({VANTA_ENGINE_PATH, "--json", "-"}, options);
    EXPECT_EQ(json.exit_code, 2) << json.err;
    EXPECT_NE(json.out.find("JSON nested too deeply"), std::string::npos) << json.out;

    options.input = deep_request() + "\n{\"id\":\"p1\",\"command\":\"ping\"}\n{\"id\":\"x\",\"command\":\"exit\"}\n";
    auto service = tessaline::testing::run_child({VANTA_ENGINE_PATH, "--service"}, options);
    EXPECT_EQ(service.exit_code, 0) << service.err;
    EXPECT_NE(service.out.find(R"({"data":null,"error":"Invalid request: expected a JSON object with a command","id":"","success":false})"),
              std::string::npos)
        << service.out;
    EXPECT_NE(service.out.find(R"("id":"p1","success":true)"), std::string::npos) << service.out;
}

// "\u0000" reads into the text; a path cut there would name another file, a host another host.
TEST(EngineJsonInput, ARequestWithANulInATextIsRefused) {
    TempDir dir;
    std::ofstream(dir.path() / "a.mbox") << "From x Tue Mar 12 07:00:00 2024\nSubject: s\n\nbody\n";
    std::string mbox = (dir.path() / "a.mbox").string();
    const std::string kRequests[] = {
        R"({"command":"send","email_service":"imap","server":"127.0.0.1","port":"1","username":"u","password":"p","pst_file_path":")" +
            mbox + R"(\u0000.elsewhere","destination_folder":"INBOX"})",
        R"({"command":"validate-credentials","email_service":"imap","server":"127.0.0.1\u0000.example.com","port":"1","username":"u","password":"p"})",
        R"({"command":"send","email_service":"imap","options":[{"a\u0000b":1}]})",
    };
    for (const std::string& request : kRequests) {
        tessaline::testing::ChildOptions options;
        options.env["APPDATA"] = (dir.path() / "data").string();
        options.input = request;
        auto json = tessaline::testing::run_child({VANTA_ENGINE_PATH, "--json", "-"}, options);
        EXPECT_EQ(json.exit_code, 2) << request << json.err;
        EXPECT_NE(json.out.find("The request is refused: a text in it holds a NUL byte"), std::string::npos) << request << ": " << json.out;
    }
}
