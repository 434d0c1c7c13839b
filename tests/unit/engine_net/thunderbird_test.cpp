// A Thunderbird profile on disk as the destination: detection, sending into Local Folders, and a
// profile in use left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "engine_runner.hpp"
#include "readers/mbox_scanner.hpp"

using namespace net_test;
namespace fs = std::filesystem;

namespace {

struct Profile {
    TempDir home;
    fs::path path;
    Profile() {
        fs::path root = home.path() / ".thunderbird";
        path = root / "abcd1234.default-release";
        fs::create_directories(path / "Mail" / "Local Folders");
        std::ofstream(root / "profiles.ini") << "[Profile1]\nName=old\nIsRelative=1\nPath=zzzz.old\n\n"
                                              << "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd1234.default-release\nDefault=1\n\n"
                                              << "[General]\nStartWithLastProfile=1\nVersion=2\n";
        std::ofstream(path / "prefs.js") << "user_pref(\"mail.accountmanager.localfoldersserver\", \"server1\");\n"
                                         << "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
                                         << "user_pref(\"mail.server.server1.type\", \"none\");\n";
    }
};

Json request(const std::string& command, const std::string& profile) {
    return Json{{"command", command},  {"email_service", "thunderbird"}, {"server", profile}, {"port", ""},
                {"use_ssl", true},     {"use_oauth", false},             {"username", "Profile: x"}, {"password", ""},
                {"oauth_token", ""},   {"refresh_token", ""},            {"client_id", ""}, {"client_secret", ""},
                {"tenant_id", ""},     {"destination_folder", "Imported"}};
}

int count_messages(const fs::path& mbox) {
    vanta::MboxScanner scanner;
    if (!scanner.open(mbox).ok()) return -1;
    vanta::MboxMessage message;
    int n = 0;
    while (scanner.next(message, false)) ++n;
    return n;
}

}  // namespace

TEST(Thunderbird, DetectsTheDefaultProfileAndRefusesOtherFolders) {
    Profile profile;
    RunOptions options;
    options.env["HOME"] = profile.home.path().string();
    EngineRun found = run_engine(request("validate-credentials", ""), options);
    ASSERT_EQ(found.exit_code, 0) << found.out;
    EXPECT_EQ(found.reply["ProfilePath"], profile.path.string());
    EXPECT_EQ(found.reply["Success"], true);

    EngineRun not_profile = run_engine(request("validate-credentials", profile.home.path().string()), options);
    EXPECT_NE(not_profile.exit_code, 0);
    EXPECT_EQ(not_profile.reply["Success"], false);

    options.env["HOME"] = (profile.home.path() / "nobody").string();
    EngineRun none = run_engine(request("validate-credentials", ""), options);
    EXPECT_NE(none.exit_code, 0);
}

TEST(Thunderbird, AppendsToLocalFoldersOnceAndKeepsFromLinesQuoted) {
    Profile profile;
    fs::path mbox = profile.home.path() / "in.mbox";
    {
        std::ofstream out(mbox, std::ios::binary);
        for (int i = 0; i < 6; ++i) {
            out << "From a@example.com Tue Mar 12 09:00:00 2024\nFrom: a@example.com\nSubject: tb " << i << "\n";
            if (i != 2) out << "Message-ID: <tb-" << i << "@example.com>\n";
            out << "\nFrom the top of the body\nline\n\n";
        }
    }
    fs::create_directories(profile.home.path() / "in.mbox.sbd");
    std::ofstream(profile.home.path() / "in.mbox.sbd" / "Sub") << "From a@example.com Tue Mar 12 09:00:00 2024\nSubject: sub\n\nx\n";

    Json r = request("send", profile.path.string());
    r["pst_file_path"] = mbox.string();
    r["preserve_structure"] = true;
    r["remove_duplicates"] = true;
    r["resume_offset"] = 0;
    EngineRun first = run_engine(r);
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(first.reply["SentCount"], 7);
    fs::path local = profile.path / "Mail" / "Local Folders";
    EXPECT_EQ(count_messages(local / "Imported"), 6);
    EXPECT_EQ(count_messages(local / "Imported.sbd" / "Sub"), 1);
    std::string text = read_file(local / "Imported");
    EXPECT_NE(text.find("\n>From the top of the body\n"), std::string::npos);
    EXPECT_NE(first.reply["Message"].get<std::string>().find("Thunderbird"), std::string::npos);

    EngineRun second = run_engine(r);
    ASSERT_EQ(second.exit_code, 0) << second.out;
    EXPECT_EQ(second.reply["SentCount"], 0);
    EXPECT_EQ(count_messages(local / "Imported"), 6);
}

TEST(Thunderbird, LeavesARunningProfileAlone) {
    Profile profile;
    fs::create_symlink("127.0.0.1:+" + std::to_string(getpid()), profile.path / "lock");
    fs::path mbox = profile.home.path() / "in.mbox";
    std::ofstream(mbox) << "From a@example.com Tue Mar 12 09:00:00 2024\nSubject: x\n\nx\n";
    Json r = request("send", profile.path.string());
    r["pst_file_path"] = mbox.string();
    EngineRun run = run_engine(r);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.reply.value("error", std::string()).find("Close Thunderbird"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(profile.path / "Mail" / "Local Folders" / "Imported"));
}
