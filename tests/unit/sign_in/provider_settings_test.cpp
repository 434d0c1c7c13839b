/*
 * Tests parse_provider_settings, which turns the optional text of the provider settings file into
 * a settings object. The object carries per-service defaults and endpoints, a checked site address
 * and a checked callback host. The path argument only names the file in error text. Other tests
 * cover provider_settings_path choosing the file from the environment, and the
 * get_provider_settings command, whose reply also names the file it read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scoped_env.hpp"
#include "shell/command_table.hpp"
#include "sign_in/provider_settings.hpp"

using tessaline::Json;
using tessaline::sign_in::parse_provider_settings;
using tessaline::sign_in::provider_settings_path;

TEST(ProviderSettings, NoFileGivesDefaultsWithNothingConfigured) {
    // std::nullopt stands for an absent file, which is not an error: every field falls back to its
    // default.
    auto settings = parse_provider_settings(std::nullopt, "providers.json");
    ASSERT_TRUE(settings) << settings.error();
    for (const char* service : {"gmail", "office365"}) {
        const Json& entry = (*settings)[service];
        // A service without a client id is reported as not configured, yet its endpoints and scope
        // are still filled in.
        EXPECT_FALSE(entry["configured"].get<bool>()) << service;
        EXPECT_EQ(entry["clientId"], "") << service;
        EXPECT_EQ(entry["appName"], "tessaline");
    }
    EXPECT_EQ((*settings)["office365"]["scope"], "openid profile email offline_access https://outlook.office.com/IMAP.AccessAsUser.All");
    EXPECT_EQ((*settings)["gmail"]["tokenEndpoint"], "https://oauth2.googleapis.com/token");
    EXPECT_EQ((*settings)["siteUrl"], "");
}

TEST(ProviderSettings, TheSiteAddressIsAWebAddressOrNothing) {
    struct Case {
        const char* given;
        const char* want;  // nullptr: refused
    };
    // A trailing slash is dropped and an empty value stays empty. Non-web schemes, a missing host,
    // a query and a blank are each refused outright rather than cleaned up.
    const Case kCases[] = {
        {"https://maker.example.org/", "https://maker.example.org"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"", ""},
        {"javascript:alert(1)", nullptr},
        {"file:///etc/passwd", nullptr},
        {"https://", nullptr},
        {"https://maker.example.org/?next=evil", nullptr},
        {"https://maker.example.org/a b", nullptr},
    };
    for (const auto& c : kCases) {
        // Each address is tried alone as the only key of an otherwise empty file.
        auto settings = parse_provider_settings(Json{{"siteUrl", c.given}}.dump(), "providers.json");
        if (c.want == nullptr) {
            EXPECT_FALSE(settings) << c.given;
        } else {
            ASSERT_TRUE(settings) << c.given << ": " << settings.error();
            EXPECT_EQ((*settings)["siteUrl"], c.want) << c.given;
        }
    }
}

// A service counts as configured only with both a client id and a secret. Endpoint and scope
// overrides replace the defaults, and the rest keep their defaults.
TEST(ProviderSettings, AFullFileConfiguresItsServicesAndKeepsItsOverrides) {
    auto settings = parse_provider_settings(R"({
        "callbackHost": "sign-in.example.org",
        "gmail": {"clientId": "g-id", "clientSecret": "g-secret", "tokenEndpoint": "http://127.0.0.1:9/token"},
        "office365": {"clientId": "o-id", "scope": "openid offline_access custom"},
        "imapHosts": {"Yahoo Mail": "imap.mail.example", "Broken": 3}
    })",
                                            "providers.json");
    ASSERT_TRUE(settings) << settings.error();
    const Json& gmail = (*settings)["gmail"];
    EXPECT_TRUE(gmail["configured"].get<bool>());
    // The redirect address is built from callbackHost with the https scheme and a fixed path.
    EXPECT_EQ(gmail["redirectUri"], "https://sign-in.example.org/auth/app/callback.php");
    EXPECT_EQ(gmail["tokenEndpoint"], "http://127.0.0.1:9/token");
    EXPECT_EQ(gmail["authorizationEndpoint"], "https://accounts.google.com/o/oauth2/auth");
    // Office 365 lacks its secret: not configured, its own scope kept.
    EXPECT_FALSE((*settings)["office365"]["configured"].get<bool>());
    EXPECT_EQ((*settings)["office365"]["scope"], "openid offline_access custom");
    // The imapHosts entry whose value is not a string is dropped, and the valid one is kept.
    EXPECT_EQ((*settings)["imapHosts"], Json({{"Yahoo Mail", "imap.mail.example"}}));
}

TEST(ProviderSettings, RefusesFilesThatAreNoObjectAndHostsThatAreNoHost) {
    // Empty text, an array, truncated JSON and a bare string all fail with the same message, which
    // names the path given.
    for (const char* text : {"", "[1,2]", "{\"gmail\": ", "\"text\""}) {
        auto settings = parse_provider_settings(std::string(text), "/cfg/providers.json");
        ASSERT_FALSE(settings) << text;
        EXPECT_EQ(settings.error(), "The provider settings in /cfg/providers.json are not a JSON object");
    }
    // A callback host carrying a path and query, a user part or a fragment is refused, since it
    // would change the built redirect address.
    for (const char* host : {"evil.example/steal?x=", "user@host", "host#frag"}) {
        Json file = {{"callbackHost", host}};
        auto settings = parse_provider_settings(file.dump(), "providers.json");
        EXPECT_FALSE(settings) << host;
    }
}

// The lookup order is TESSALINE_PROVIDERS_FILE, then XDG_CONFIG_HOME, then HOME/.config. Each
// variable is unset before the next is set, so the following rule can take effect. HOME is left
// set when the test ends.
TEST(ProviderSettings, FileLocationFollowsTheEnvironment) {
    ::setenv("TESSALINE_PROVIDERS_FILE", "/somewhere/p.json", 1);
    EXPECT_EQ(provider_settings_path(), std::filesystem::path("/somewhere/p.json"));
    ::unsetenv("TESSALINE_PROVIDERS_FILE");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(provider_settings_path(), std::filesystem::path("/cfg/tessaline/providers.json"));
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(provider_settings_path(), std::filesystem::path("/home/someone/.config/tessaline/providers.json"));
}

TEST(ProviderSettings, TheCommandIsInTheTable) {
    const auto* row = tessaline::shell::find_command("get_provider_settings");
    ASSERT_NE(row, nullptr);
    // The command takes no arguments from the page.
    EXPECT_TRUE(row->args.empty());
}

TEST(ProviderSettings, TheReplyNamesTheFileItRead) {
    // A path that does not exist makes the command fall back to defaults while still naming that
    // path in its reply.
    tessaline::testing::ScopedEnv file("TESSALINE_PROVIDERS_FILE", "/nowhere/providers.json");
    auto reply = tessaline::sign_in::get_provider_settings(tessaline::commands::Invocation{});
    ASSERT_TRUE(reply) << reply.error();
    Json settings = Json::parse(reply->text);
    EXPECT_EQ(settings["settingsFile"], "/nowhere/providers.json");
    EXPECT_FALSE(settings["gmail"]["configured"].get<bool>());
}
