/*
 * Tests the dialog picker commands and open_url against a FakeApp. The fake's dialogs_ queues give
 * one answer per dialog in order, a value for a choice and std::nullopt for a cancel, and requests
 * logs each dialog asked for. open_url must accept only some schemes, refuse control characters,
 * pass accepted addresses on unchanged and report the opener's own failure.
 */
#include <gtest/gtest.h>

#include "command_calls.hpp"
#include "fake_app.hpp"
#include "shell/open_url.hpp"
#include "framework/openable_address.hpp"

namespace tessaline::shell {
namespace {

using testing::FakeApp;

TEST(Pickers, AnswerTheChoiceOrTheEmptyValue) {
    FakeApp app;
    auto main = app.add_window("main");
    // Two file answers: a three-path choice, then a cancel.
    app.dialogs_.file_answers = {std::vector<std::string>{"/m/a.ics", "/m/b.mbox", "/m/c\xFF.mb"}, std::nullopt};
    // The folder answers are consumed in call order across both folder commands: choice and cancel
    // for one, then for the other.
    app.dialogs_.folder_answers = {std::string("/m/in"), std::nullopt, std::string("/m/out"), std::nullopt};

    const std::pair<const char*, const char*> kCalls[] = {
        {"select_pst_files", R"(["/m/a.ics","/m/b.mbox","/m/c)"
                             "\xEF\xBF\xBD"
                             R"(.mb"])"},
        {"select_pst_files", "[]"},
        {"select_pst_folder", R"("/m/in")"},
        {"select_pst_folder", R"("")"},
        {"select_export_directory", R"("/m/out")"},
        {"select_export_directory", R"("")"},
    };
    for (const auto& [command, want] : kCalls) {
        auto outcome = testing::call_command(app, command, Json::object(), main);
        ASSERT_TRUE(outcome.settled) << command;
        EXPECT_TRUE(outcome.ok) << command;
        EXPECT_EQ(outcome.text, want) << command;
    }
    // Each call opens exactly one dialog; the file picker asks for several files and sets filters.
    EXPECT_EQ(app.dialogs_.requests,
              (std::vector<std::string>{"files Select ICS/MBOX Files multiple=1 filters=1", "files Select ICS/MBOX Files multiple=1 filters=1",
                                        "folder Select ICS/MBOX Folder", "folder Select ICS/MBOX Folder", "folder Select Export Directory",
                                        "folder Select Export Directory"}));
}

TEST(OpenUrl, OpensOnlyWebMailAndPhoneAddresses) {
    const std::pair<const char*, bool> kAddresses[] = {
        {"https://example.org/help", true},
        {"HTTP://example.org", true},
        {"mailto:someone@example.org", true},
        {"tel:+4412345", true},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org", false},
        {"smb://server/share", false},
        {"tessaline://callback", false},
        {" https://example.org", false},
        {"https", false},
        {"", false},
        {"x-https://example.org", false},
        {"http:example.org", false},  // a web address without its authority is no web address
        // a control character could end the address early in a system handler's command line
        {"https://example.org/a\nb", false},
        {"https://example.org/a\r\nX-Header: 1", false},
        {"mailto:a@example.org\x01", false},
        {"https://example.org/\tx", false},
        {"https://example.org/\x7F", false},
        {"https://example.org/\xC2\x85", false},  // NEL, a C1 control
        {"https://example.org/caf\xC3\xA9", true},
    };
    for (const auto& [url, opened] : kAddresses) {
        // A fresh app per address leaves opened_urls holding only this call's address.
        FakeApp app;
        auto outcome = testing::call_command(app, "open_url", {{"url", url}});
        ASSERT_TRUE(outcome.settled) << url;
        EXPECT_EQ(outcome.ok, opened) << url << ": " << outcome.text;
        if (opened) {
            EXPECT_EQ(outcome.text, "null");
            EXPECT_EQ(app.opened_urls(), std::vector<std::string>{url});  // passed on exactly as given
        } else {
            EXPECT_EQ(outcome.text.rfind("Failed to open URL: ", 0), 0u) << outcome.text;
            EXPECT_TRUE(app.opened_urls().empty()) << url;
            // Only control-character refusals are pinned to one message; other refusals share just
            // the prefix.
            if (framework::has_control_character(url)) {
                EXPECT_EQ(outcome.text, "Failed to open URL: the address holds a control character");
            }
        }
    }
}

TEST(OpenUrl, ReportsTheOpenersFailure) {
    FakeApp app;
    // The opener's own error text is appended after "Failed to open URL: ".
    app.open_url_error = "No application is registered as handling this file";
    auto outcome = testing::call_command(app, "open_url", {{"url", "https://example.org"}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, "Failed to open URL: No application is registered as handling this file");
}

}  // namespace
}  // namespace tessaline::shell
