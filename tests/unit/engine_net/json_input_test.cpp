// JSON text that reaches the engine from outside, nested deeper than any real text: a --json
// request and a service line are refused with a clear error, and the service goes on.
#include <gtest/gtest.h>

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
