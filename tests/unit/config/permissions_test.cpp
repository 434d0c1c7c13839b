/*
 * Tests the permission rules for page calls against a private, temporary home folder. The Home
 * fixture builds its tree once per suite: user folders, dot-files, a folder outside home and two
 * links leading out of the Desktop. It points HOME and XDG_CONFIG_HOME at that tree and clears
 * user grants before each test, so picked or dropped paths from one test never widen another. The
 * tables check check_page_call by window label, origin and key, and check_page_permission over
 * allowed_commands and refused_commands. They also check fs_path_in_scope for the fixed folders
 * and for paths added by allow_picked_path and allow_dropped_path. The last test shows that a file
 * picked through the dialog plugin becomes statable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "config/permissions.hpp"
#include "framework/builder.hpp"
#include "framework/fs_scope.hpp"
#include "framework/plugins.hpp"

namespace tessaline::config {
namespace {
namespace fs = std::filesystem;

// Every refusal text in the tables is non-empty, so an empty string can stand for a pass without
// being mistaken for a refusal.
constexpr const char* kAllowed = "";  // marks an expected pass in the tables below

// Folding the Result into a string lets EXPECT_EQ print the refusal text when a case fails.
std::string outcome(const Result<void>& result) { return result ? std::string(kAllowed) : result.error(); }

// A private home with the four user folders, a file outside them and a few traps.
class Home : public ::testing::Test {
protected:
    // The tree is shared by every test in the suite. root_ is allocated here and deleted in
    // TearDownTestSuite. remove_all first clears anything left by an earlier run with the same
    // process id.
    static void SetUpTestSuite() {
        root_ = new fs::path(fs::temp_directory_path() / ("tessaline-acl-" + std::to_string(::getpid())));
        fs::remove_all(*root_);
        fs::path home = *root_ / "home";
        // The nested folders give the scope cases paths one, two and three levels deep, and .ssh
        // gives a dot-folder.
        for (const char* dir : {"Desktop", "Documents", "Downloads", "Desktop/a/b", "Desktop/picked/inner", "Desktop/dropped/x/y", ".ssh"}) {
            fs::create_directories(home / dir);
        }
        for (const char* file : {"Desktop/cal.ics", "Desktop/.hidden.ics", "Desktop/a/one.ics", "Desktop/a/b/two.ics", "Documents/mail.mbox",
                                 "Downloads/x.ics", "notes.txt", ".bashrc", ".ssh/id", "Desktop/picked/p.ics", "Desktop/picked/.dot.ics",
                                 "Desktop/picked/inner/q.ics", "Desktop/dropped/x/y/deep.ics", "Desktop/chosen.ics"}) {
            std::ofstream(home / file) << "x";
        }
        fs::create_directories(*root_ / "outside");
        std::ofstream(*root_ / "outside" / "secret.txt") << "x";
        // Both links live on the Desktop but lead to the outside folder, so the scope cases can
        // show that a path under the Desktop is refused once its links are followed.
        fs::create_directory_symlink(*root_ / "outside", home / "Desktop" / "link");
        fs::create_symlink(*root_ / "outside" / "secret.txt", home / "Desktop" / "shortcut.txt");
        // The third argument 1 overwrites any existing value, so the fixture's home and config
        // folder replace the process's own for the whole suite.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (*root_ / "config").c_str(), 1);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*root_);
        delete root_;
    }
    // Clearing grants before each test matters because PickedAndDroppedPathsWidenTheScope and the
    // dialog test both add grants.
    void SetUp() override { framework::forget_user_grants(); }

    // An empty rest gives the home folder itself rather than the path with a trailing separator.
    static std::string home(const std::string& rest = "") {
        fs::path p = *root_ / "home";
        return rest.empty() ? p.string() : (p / rest).string();
    }
    static std::string outside() { return (*root_ / "outside" / "secret.txt").string(); }

    // static inline lets the shared pointer be defined inside the class.
    static inline fs::path* root_ = nullptr;
};

struct AclCase {
    const char* name;
    const char* window;
    std::string_view origin;
    const char* command;
    Json args;
    std::string want;  // kAllowed or the refusal text
};

// The cases are checked one by one. Listed window commands pass from main and splashscreen. Other
// keys fail with the ACL message, as do the labels "other" and "Main". Remote and look-alike
// origins are refused. Own commands without a plugin prefix pass. open_url is decided by scheme,
// and an upper-case http scheme passes. A leading blank or an embedded line break is refused, and
// the message repeats the url as given. open_path is refused even for a path in the fs scope.
TEST_F(Home, AclDecidesByKeyWindowAndOrigin) {
    const std::string desktop_file = home("Desktop/cal.ics");
    const AclCase cases[] = {
        {"minimize from main", "main", kLocalOrigin, "plugin:window|minimize", Json::object(), kAllowed},
        {"maximize from main", "main", kLocalOrigin, "plugin:window|maximize", Json::object(), kAllowed},
        {"is_maximized from splash", "splashscreen", kLocalOrigin, "plugin:window|is_maximized", Json::object(), kAllowed},
        {"drag-region toggle", "main", kLocalOrigin, "plugin:window|internal_toggle_maximize", Json::object(), kAllowed},
        {"listen from splash", "splashscreen", kLocalOrigin, "plugin:event|listen", {{"event", "x"}}, kAllowed},
        {"dialog open", "main", kLocalOrigin, "plugin:dialog|open", Json::object(), kAllowed},
        {"resolve_directory", "main", kLocalOrigin, "plugin:path|resolve_directory", {{"directory", "Desktop"}}, kAllowed},
        {"toggle_maximize", "main", kLocalOrigin, "plugin:window|toggle_maximize", Json::object(),
         "Command plugin:window|toggle_maximize not allowed by ACL"},
        {"set_title", "main", kLocalOrigin, "plugin:window|set_title", {{"value", "x"}}, "Command plugin:window|set_title not allowed by ACL"},
        {"set_decorations", "splashscreen", kLocalOrigin, "plugin:window|set_decorations", {{"value", false}}, "Command plugin:window|set_decorations not allowed by ACL"},
        {"deep-link get_current", "main", kLocalOrigin, "plugin:deep-link|get_current", Json::object(),
         "Command plugin:deep-link|get_current not allowed by ACL"},
        {"deep-link register", "main", kLocalOrigin, "plugin:deep-link|register", {{"protocol", "x"}}, "Command plugin:deep-link|register not allowed by ACL"},
        {"create_webview_window", "main", kLocalOrigin, "plugin:webview|create_webview_window", Json::object(),
         "Command plugin:webview|create_webview_window not allowed by ACL"},
        {"fs size inside the scope", "main", kLocalOrigin, "plugin:fs|size", {{"path", desktop_file}}, "Command plugin:fs|size not allowed by ACL"},
        {"unknown plugin", "main", kLocalOrigin, "plugin:shell|execute", Json::object(), "Command plugin:shell|execute not allowed by ACL"},
        {"another window", "other", kLocalOrigin, "plugin:window|minimize", Json::object(), "Command plugin:window|minimize not allowed by ACL"},
        {"label is case-sensitive", "Main", kLocalOrigin, "plugin:window|minimize", Json::object(),
         "Command plugin:window|minimize not allowed by ACL"},
        {"remote page", "main", "https://example.org", "plugin:window|minimize", Json::object(),
         "Command plugin:window|minimize not allowed by ACL"},
        {"look-alike origin", "main", "app://localhost.example.org", "plugin:fs|stat", {{"path", desktop_file}}, "Command plugin:fs|stat not allowed by ACL"},
        {"own command from main", "main", kLocalOrigin, "pst_convert", Json::object(), kAllowed},
        {"own command from splash", "splashscreen", kLocalOrigin, "secure_store_get", {{"key", "auth:gmail"}}, kAllowed},
        {"open_url https", "main", kLocalOrigin, "plugin:opener|open_url", {{"url", "https://example.org/a"}}, kAllowed},
        {"open_url mailto", "main", kLocalOrigin, "plugin:opener|open_url", {{"url", "mailto:a@b.c"}}, kAllowed},
        {"open_url tel", "main", kLocalOrigin, "plugin:opener|open_url", {{"url", "tel:+123"}}, kAllowed},
        {"open_url upper-case scheme", "main", kLocalOrigin, "plugin:opener|open_url", {{"url", "HTTP://x"}}, kAllowed},
        {"open_url file", "main", kLocalOrigin, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
        {"open_url javascript", "main", kLocalOrigin, "plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
        {"open_url blank-prefixed", "main", kLocalOrigin, "plugin:opener|open_url", {{"url", " https://x"}}, "Not allowed to open url  https://x"},
        {"open_url with a line break", "main", kLocalOrigin, "plugin:opener|open_url", {{"url", "https://x/\nrm"}}, "Not allowed to open url https://x/\nrm"},
        {"open_path in the scope", "main", kLocalOrigin, "plugin:opener|open_path", {{"path", desktop_file}}, "Not allowed to open path " + desktop_file},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(check_page_call(c.window, c.origin, c.command, c.args)), c.want) << c.name;
    }
}

TEST_F(Home, EveryAllowedKeyPassesFromBothWindowsAndEveryRefusedKeyFails) {
    // Arguments that every scope accepts, so only the key decides.
    const Json args = {{"path", home("Desktop/cal.ics")}, {"url", "https://example.org"}};
    // Every allowed key passes from both windows, except open_path, which the code skips.
    for (const char* window : {"main", "splashscreen"}) {
        for (const auto& command : allowed_commands()) {
            std::string key(command.key);
            if (key == "plugin:opener|open_path") continue;  // allowed, but no path is in its scope
            EXPECT_TRUE(check_page_permission(window, key, args)) << key << " from " << window;
        }
        // Because the args are in scope, each refused key must fail on the key itself, with the
        // ACL message rather than a path message.
        for (auto refused : refused_commands()) {
            std::string key(refused);
            EXPECT_EQ(outcome(check_page_permission(window, key, args)), "Command " + key + " not allowed by ACL") << key << " from " << window;
        }
    }
}

struct ScopeCase {
    const char* name;
    std::string path;
    bool allowed;
};

// A fixed folder admits itself, even with a trailing separator, and its direct entries that don't
// start with a dot, even missing ones such as ics-export. Anything deeper is refused. The home
// folder follows the same rule, so notes.txt passes but .bashrc does not. Dot-dot is resolved
// before the check, so Desktop/a/../cal.ics passes. Links are followed, so both links are refused.
// Relative and empty paths are refused.
TEST_F(Home, FixedFoldersAdmitThemselvesAndTheirDirectEntriesOnly) {
    const ScopeCase cases[] = {
        {"file on the Desktop", home("Desktop/cal.ics"), true},
        {"the Desktop itself", home("Desktop"), true},
        {"trailing separator", home("Desktop/"), true},
        {"missing ics-export on the Desktop", home("Desktop/ics-export"), true},
        {"file in Documents", home("Documents/mail.mbox"), true},
        {"file in Downloads", home("Downloads/x.ics"), true},
        {"file in the home folder", home("notes.txt"), true},
        {"one folder below the Desktop", home("Desktop/a/one.ics"), false},
        {"two folders below the Desktop", home("Desktop/a/b/two.ics"), false},
        {"a folder two levels below the Desktop", home("Desktop/ics-export/sub"), false},
        {"dot-file on the Desktop", home("Desktop/.hidden.ics"), false},
        {"dot-file in home", home(".bashrc"), false},
        {"inside a dot-folder", home(".ssh/id"), false},
        {"dot-dot back to the Desktop", home("Desktop/a/../cal.ics"), true},
        {"dot-dot out of home", home("Desktop/../../outside/secret.txt"), false},
        {"dot-dot through a missing folder", home("Desktop/none/../../../outside/secret.txt"), false},
        {"folder link out of the Desktop", home("Desktop/link/secret.txt"), false},
        {"file link out of the Desktop", home("Desktop/shortcut.txt"), false},
        {"outside every folder", outside(), false},
        {"the root", "/", false},
        {"relative path", "Desktop/cal.ics", false},
        {"empty path", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fs_path_in_scope(c.path), c.allowed) << c.name << ": " << c.path;
        // Each path refused by the scope is also refused for fs stat, with "forbidden path: "
        // followed by the path exactly as given.
        if (!c.allowed) {
            EXPECT_EQ(outcome(check_page_permission("main", "plugin:fs|stat", {{"path", c.path}})), "forbidden path: " + c.path) << c.name;
        }
    }
}

// A picked file admits only itself, not its neighbour. A picked folder acts like a fixed one:
// itself and its direct non-dot entries only. A dropped folder admits entries at any depth.
// Dot-dot is resolved first, so climbing out of the dropped folder into Desktop/a is refused.
TEST_F(Home, PickedAndDroppedPathsWidenTheScope) {
    const std::string deep = home("Desktop/a/b/two.ics");
    EXPECT_FALSE(fs_path_in_scope(deep));
    framework::allow_picked_path(deep);
    framework::allow_picked_path(home("Desktop/picked"));
    framework::allow_dropped_path(home("Desktop/dropped"));
    const ScopeCase cases[] = {
        {"picked file", deep, true},
        {"its neighbour", home("Desktop/a/one.ics"), false},
        {"picked folder", home("Desktop/picked"), true},
        {"direct entry of a picked folder", home("Desktop/picked/p.ics"), true},
        {"dot-entry of a picked folder", home("Desktop/picked/.dot.ics"), false},
        {"below a picked folder", home("Desktop/picked/inner/q.ics"), false},
        {"deep below a dropped folder", home("Desktop/dropped/x/y/deep.ics"), true},
        {"dot-dot out of a dropped folder", home("Desktop/dropped/x/../../a/one.ics"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(fs_path_in_scope(c.path), c.allowed) << c.name;

    // Copy and rename check both of their paths.
    Json copy = {{"fromPath", deep}, {"toPath", home("Desktop/a/copy.ics")}};
    // fromPath is the picked file and passes, while toPath is not picked. The refusal names
    // toPath, which shows that both paths are checked.
    EXPECT_EQ(outcome(check_page_permission("main", "plugin:fs|copy_file", copy)), "forbidden path: " + home("Desktop/a/copy.ics"));
}

// The picker of this test answers with a fixed file.
class PickingDialogs : public framework::Dialogs {
public:
    explicit PickingDialogs(std::string file) : file_(std::move(file)) {}
    // pick_files ignores the window, title, filters and multiple flag and always returns the one
    // file.
    std::optional<std::vector<std::string>> pick_files(const framework::WindowPtr&, const std::string&,
                                                       const std::vector<framework::FileFilter>&, bool) override {
        return std::vector<std::string>{file_};
    }
    // Returning nullopt makes pick_folder act as if the user cancelled.
    std::optional<std::string> pick_folder(const framework::WindowPtr&, const std::string&) override { return std::nullopt; }

private:
    std::string file_;
};

// This is the smallest AppHandle the dialog plugin needs: it has no windows, and emit and open_url
// succeed without doing anything. exit is [[noreturn]], so it aborts rather than returning.
class PickingApp : public framework::AppHandle {
public:
    explicit PickingApp(std::string file) : dialogs_(std::move(file)) {}
    framework::WindowPtr get_window(std::string_view) override { return nullptr; }
    Result<void> emit(const std::string&, const Json&) override { return {}; }
    Result<void> open_url(const std::string&) override { return {}; }
    framework::Dialogs& dialogs() override { return dialogs_; }
    [[noreturn]] void exit(int) override { std::abort(); }

private:
    PickingDialogs dialogs_;
};

// The file lies two folders below the Desktop, so stat is refused at first. After the dialog
// plugin's open returns it, the same check passes, so the pick made through the plugin counts as a
// grant. SetUp has already cleared the grants from earlier tests.
TEST_F(Home, AFilePickedThroughTheDialogPluginCanBeStated) {
    const std::string deep = home("Desktop/a/b/two.ics");
    PickingApp app(deep);
    framework::AppBuilder builder;
    builder.plugins = {framework::DialogPlugin{}, framework::FsPlugin{}};
    EXPECT_FALSE(check_page_permission("main", "plugin:fs|stat", {{"path", deep}}));

    auto picked = framework::run_plugin_command(app, builder, nullptr, "dialog", "open", {{"multiple", false}});
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, Json(deep));
    EXPECT_TRUE(check_page_permission("main", "plugin:fs|stat", {{"path", deep}}));
}

}  // namespace
}  // namespace tessaline::config
