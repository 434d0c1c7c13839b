#include "common/data_folder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace tessaline::platform {
namespace {

TEST(FileStem, Table) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/mail/Box.ics", "Box"},     {"/mail/archive.2023.ics", "archive.2023"},
        {"/mail/.hidden", ".hidden"}, {"/mail/.hidden.ics", ".hidden"},
        {"/mail/folder/", "folder"},  {"/mail/folder/.", "folder"},
        {"plain", "plain"},           {"", std::nullopt},
        {"/", std::nullopt},          {"/mail/..", std::nullopt},
    };
    for (const auto& [path, stem] : cases) EXPECT_EQ(file_stem(path), stem) << path;
}

// Host and engine both find checkpoints by this rule; these pin it so that the next version keeps
// finding them.
TEST(CheckpointPath, KeyedByTheWholePathOfTheInputAndTheRun) {
    ::setenv("APPDATA", "/home/u/roaming", 1);
    const std::string folder = "/home/u/roaming/Quillane/checkpoints/";
    auto of = [](std::string_view input, std::string_view format = "PDF", std::string_view out = "/out", std::string_view id = "all") {
        return checkpoint_file(input, format, out, id);
    };
    EXPECT_EQ(of("/mail/Box.ics"), folder + "Box_6c4c5933acb7b216_c7a9567cc1915659_checkpoint.json");
    EXPECT_EQ(of("/mail/./x/../Box.ics"), of("/mail/Box.ics")) << "the same file, written another way";
    EXPECT_NE(of("/a/Inbox"), of("/b/Inbox"));
    EXPECT_NE(of("/a/Inbox"), of("/a/Inbox.mbox"));
    EXPECT_EQ(of("Box.ics"), of((std::filesystem::current_path() / "Box.ics").string()));
    EXPECT_EQ(of("").string().rfind(folder + "unknown_", 0), 0u);
    // One per run: another format, folder or message is another run; the folder written another
    // way and the format in other letters are not.
    EXPECT_NE(of("/mail/Box.ics", "EML"), of("/mail/Box.ics"));
    EXPECT_NE(of("/mail/Box.ics", "PDF", "/out2"), of("/mail/Box.ics"));
    EXPECT_NE(of("/mail/Box.ics", "PDF", "/out", "<id@x>"), of("/mail/Box.ics"));
    EXPECT_EQ(of("/mail/Box.ics", "pdf", "/x/../out/"), of("/mail/Box.ics"));
    EXPECT_EQ(input_checkpoint_file("/mail/Box.ics"), folder + "Box_6c4c5933acb7b216_checkpoint.json");
    EXPECT_EQ(legacy_checkpoint_file("/mail/Box.ics"), folder + "Box_checkpoint.json");
    ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace tessaline::platform
