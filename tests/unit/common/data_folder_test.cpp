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
TEST(CheckpointPath, KeyedByTheWholePathOfTheInput) {
    ::setenv("APPDATA", "/home/u/roaming", 1);
    const std::string folder = "/home/u/roaming/Quillane/checkpoints/";
    EXPECT_EQ(checkpoint_file("/mail/Box.ics"), folder + "Box_6c4c5933acb7b216_checkpoint.json");
    EXPECT_EQ(checkpoint_file("/mail/./x/../Box.ics"), checkpoint_file("/mail/Box.ics")) << "the same file, written another way";
    EXPECT_NE(checkpoint_file("/a/Inbox"), checkpoint_file("/b/Inbox"));
    EXPECT_NE(checkpoint_file("/a/Inbox"), checkpoint_file("/a/Inbox.mbox"));
    EXPECT_EQ(checkpoint_file("Box.ics"), checkpoint_file((std::filesystem::current_path() / "Box.ics").string()));
    EXPECT_EQ(checkpoint_file("").string().rfind(folder + "unknown_", 0), 0u);
    EXPECT_EQ(legacy_checkpoint_file("/mail/Box.ics"), folder + "Box_checkpoint.json");
    ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace tessaline::platform
