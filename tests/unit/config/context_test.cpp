/*
 * Tests the context that build_app_context returns: the two window configurations, the identity
 * and plugin settings, the logo served in two formats, and page framework calls that pass
 * check_permission before run_plugin_command answers them. Each test builds its own context.
 */
#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "fake_app.hpp"
#include "framework/plugins.hpp"

namespace tessaline::config {
namespace {

TEST(ApplicationContext, HoldsTheTwoWindowsWithTheirSettings) {
    auto context = build_app_context();
    const auto& windows = context.configuration.windows;
    ASSERT_EQ(windows.size(), 2u);
    const auto& splash = windows[0];
    const auto& main = windows[1];
    EXPECT_EQ(splash.label, "splashscreen");
    EXPECT_EQ(splash.url, "splashscreen.html");
    // Width and height are compared as one pair so a failure shows both numbers.
    EXPECT_EQ(std::make_pair(splash.width, splash.height), std::make_pair(460, 250));
    EXPECT_TRUE(splash.visible && splash.always_on_top && splash.skip_taskbar && splash.transparent);
    EXPECT_FALSE(splash.decorations || splash.shadow || splash.resizable);
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "/");
    EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1000, 600));
    EXPECT_FALSE(main.visible || main.decorations || main.resizable || main.always_on_top || main.skip_taskbar);
    EXPECT_TRUE(main.shadow && main.transparent && main.create && main.center);
}

TEST(ApplicationContext, IdentityAndPluginSettings) {
    auto context = build_app_context();
    EXPECT_EQ(context.configuration.product_name, "Tessaline");
    EXPECT_EQ(context.configuration.version, "1.1.0");
    EXPECT_EQ(context.package.version, (framework::SemVer{1, 1, 0}));
    EXPECT_EQ(context.package.authors, "Kestrova");
    EXPECT_EQ(context.configuration.dev_server.port, 1430);
    EXPECT_EQ(context.configuration.plugins.at("deep-link"), Json::parse(R"({"schemes":["kestrova"]})"));
    ASSERT_EQ(context.window_icons.size(), 5u);
    // substr(1, 3) skips the first signature byte and checks the three letters after it on each of
    // the five icons.
    for (auto png : context.window_icons) EXPECT_EQ(png.substr(1, 3), "PNG");
}

// The logo is served both as the page's vector picture and as a PNG drawn from it.
TEST(ApplicationContext, ServesTheLogoAsSvgAndPng) {
    auto context = build_app_context();
    auto svg = context.serve_asset("/logo.svg");
    ASSERT_TRUE(svg) << svg.error();
    EXPECT_EQ(svg->media_type, "image/svg+xml");
    EXPECT_NE(svg->bytes.find("<svg"), std::string::npos);

    auto png = context.serve_asset("/logo.png");
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->media_type, "image/png");
    ASSERT_GT(png->bytes.size(), 24u);
    EXPECT_EQ(png->bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // be32 reads four bytes at an offset as a big-endian unsigned number, the order PNG uses. The
    // cast to unsigned char keeps bytes of 0x80 and above from being sign-extended.
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png->bytes[at + i]);
        return v;
    };
    // IHDR: width, height, 8 bits per channel, colour type 6 (RGBA)
    EXPECT_EQ(png->bytes.substr(12, 4), "IHDR");
    // The 8-byte signature, the 4-byte chunk length and the 4-byte type come first. So the width
    // sits at offset 16 and the height at 20, and the depth and colour type bytes follow at 24 and
    // 25.
    EXPECT_EQ(be32(16), 500u);
    EXPECT_EQ(be32(20), 500u);
    EXPECT_EQ(png->bytes[24], 8);
    EXPECT_EQ(png->bytes[25], 6);
}

// The page's framework calls go through the permission check first, then to the framework.
TEST(ApplicationContext, ThePageAsksThePackageIdentity) {
    auto context = build_app_context();
    testing::FakeApp app;
    framework::AppBuilder builder;
    const std::pair<const char*, Json> kAnswers[] = {
        {"plugin:app|name", "Tessaline"},
        {"plugin:app|version", "1.1.0"},
        {"plugin:app|identifier", context.configuration.identifier},
    };
    // Each key must be allowed from both windows. It is then split into plugin and command and run
    // against FakeApp with the context, and its answer must match. The identifier is taken from
    // the context itself.
    for (const auto& [key, want] : kAnswers) {
        SCOPED_TRACE(key);
        for (const char* window : {"main", "splashscreen"}) {
            auto allowed = context.check_permission(window, key, Json::object());
            EXPECT_TRUE(allowed) << allowed.error();
        }
        auto split = framework::split_plugin_key(key);
        ASSERT_TRUE(split);
        auto answer = framework::run_plugin_command(app, builder, nullptr, split->first, split->second, Json::object(), &context);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, want);
    }
    // Refusing app_hide shows that the check does not pass every plugin:app command.
    EXPECT_FALSE(context.check_permission("main", "plugin:app|app_hide", Json::object()));
}

}  // namespace
}  // namespace tessaline::config
