// The sign-in rows of the command table, driven the way the page drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "command_calls.hpp"
#include "fake_app.hpp"
#include "framework/secret_store.hpp"
#include "scripted_engine.hpp"
#include "shell/dispatcher.hpp"

namespace tessaline::sign_in {
namespace {

// The reply's text, or "error: " and the error text.
std::string invoke(const std::string& command, Json args, framework::AppHandle* app = nullptr) {
    // Passing no reply pointer and a 20-second limit; with no app given, commands run without a
    // window.
    auto outcome = testing::call_command(app, command, std::move(args), nullptr, std::chrono::seconds(20));
    // A command that never settles within the limit shows up as this text instead of hanging the
    // test.
    if (!outcome.settled) return "(no answer)";
    return outcome.ok ? outcome.text : "error: " + outcome.text;
}

// A keyring in memory; the real one is tested against a keyring daemon.
class MemoryStore : public framework::SecretStore {
public:
    // An absent key gives an empty optional, not an error, which the command reports as JSON null.
    Result<std::optional<std::string>> get(const std::string& key) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find(key);
        if (it == items_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    // Overwrites any earlier value under the same key.
    Result<void> set(const std::string& key, const std::string& value) override {
        std::lock_guard lock(mutex_);
        items_[key] = value;
        return {};
    }
    // Erasing a missing key still succeeds.
    Result<void> remove(const std::string& key) override {
        std::lock_guard lock(mutex_);
        items_.erase(key);
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

TEST(SignInRows, CredentialStoreCommands) {
    // The memory store stands in for the keyring until it is removed after the steps.
    framework::install_secret_store(std::make_shared<MemoryStore>());
    const std::string record = R"({"provider":"imap","password":"p"})";
    struct Step {
        const char* command;
        Json args;
        std::string want;
    };
    // The steps run in order against one store. The record comes back as a JSON string, quoted and
    // escaped, not as an object. A missing or null argument is refused with the argument's name
    // before the store is touched.
    const Step steps[] = {
        {"secure_store_get", {{"key", "auth:imap"}}, "null"},
        {"secure_store_set", {{"key", "auth:imap"}, {"value", record}}, "null"},
        {"secure_store_get", {{"key", "auth:imap"}}, Json(record).dump()},
        {"secure_store_delete", {{"key", "auth:imap"}}, "null"},
        {"secure_store_get", {{"key", "auth:imap"}}, "null"},
        {"secure_store_set",
         {{"key", "auth:imap"}},
         "error: invalid args `value` for command `secure_store_set`: command secure_store_set missing required key "
         "value"},
        {"secure_store_get", {{"key", nullptr}}, "error: invalid args `key` for command `secure_store_get`: invalid type: null, expected a string"},
    };
    for (const auto& step : steps) EXPECT_EQ(invoke(step.command, step.args), step.want) << step.command << step.args;
    framework::install_secret_store(nullptr);
}

TEST(SignInRows, TokenCommandsReadTheirArgumentsFirst) {
    testing::ScriptedEngine engine;
    // Every engine run in this test reads its standard input, records the call and prints one
    // token reply.
    engine.script("read_stdin\nrecord\nout {\"access_token\":\"t\"}\n");
    Json exchange = {{"code", "c"}, {"clientId", "id"}, {"clientSecret", "s"}, {"redirectUri", "r"}, {"tokenEndpoint", "t"}};
    EXPECT_EQ(invoke("exchange_oauth2_token", exchange),
              "error: invalid args `codeVerifier` for command `exchange_oauth2_token`: command exchange_oauth2_token "
              "missing required key codeVerifier");
    Json refresh = {{"service", "gmail"}, {"refreshToken", 7}, {"clientId", "id"}, {"clientSecret", "s"}, {"tokenEndpoint", "t"}};
    // refreshToken is a number here, so the call fails on its type; only the fixed part of the
    // message is compared.
    EXPECT_EQ(invoke("refresh_oauth2_token", refresh).rfind("error: invalid args `refreshToken` for command `refresh_oauth2_token`: ", 0), 0u);
    // Neither rejected call may reach the engine, which is why the call record must still be
    // empty.
    EXPECT_TRUE(engine.calls().empty()) << "nothing may start before the arguments are read";

    exchange["codeVerifier"] = "v";
    EXPECT_EQ(invoke("exchange_oauth2_token", exchange), R"({"access_token":"t"})");
    refresh["refreshToken"] = "r";
    EXPECT_EQ(invoke("refresh_oauth2_token", refresh), R"({"access_token":"t"})");

    testing::FakeApp app;
    Json initiate = {{"service", "gmail"},           {"clientId", "id"},     {"clientSecret", "s"}, {"redirectUri", "r"},
                     {"authorizationEndpoint", "a"}, {"tokenEndpoint", "t"}, {"scope", "mail"}};
    EXPECT_EQ(invoke("initiate_oauth2_flow", initiate, &app), R"({"access_token":"t"})");
    // Three runs: the two retried token calls and the flow start, confirming the rejected calls
    // left no record.
    EXPECT_EQ(engine.calls().size(), 3u);
}

}  // namespace
}  // namespace tessaline::sign_in
