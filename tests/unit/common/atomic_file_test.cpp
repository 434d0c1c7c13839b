/*
 * Tests write_file_atomically and AtomicFile, each test in a fresh temporary folder: content goes
 * to a hidden temporary beside the target and only reaches the target on commit. The fixture's
 * read returns a file's bytes and names lists the folder, so a test can check that no temporary is
 * left behind.
 */
#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "temp_folder.hpp"

namespace tessaline {
namespace {
namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::set<std::string> names() const {
        std::set<std::string> all;
        for (const auto& entry : fs::directory_iterator(dir)) all.insert(entry.path().filename().string());
        return all;
    }

    testing::TempFolder folder;
    // A reference to the folder's path; it relies on folder being declared first, since members
    // are initialised in declaration order.
    const fs::path& dir = folder.path();
};

TEST_F(AtomicFileTest, ReplacesTheWholeFileAndLeavesNothingBeside) {
    fs::path target = dir / "log.json";
    // The longer first content shows that the second write replaces the file instead of writing
    // over its start, which would leave a tail after "second".
    ASSERT_TRUE(write_file_atomically(target, "first, and longer"));
    ASSERT_TRUE(write_file_atomically(target, "second"));
    EXPECT_EQ(read(target), "second");
    EXPECT_EQ(names(), std::set<std::string>{"log.json"});
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // Masking keeps the permission bits only; 0600 is read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "readable by this user only, whatever the umask";
}

TEST_F(AtomicFileTest, TheTemporaryIsAHiddenNewNameBesideTheTarget) {
    fs::path target = dir / "sub" / "out.mbox";
    auto first = AtomicFile::create(target);
    auto second = AtomicFile::create(target);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->temp_path().parent_path(), target.parent_path()) << "the folder is made when missing";
    // rfind from position 0 matches only at the start, so the temporary's name must begin with the
    // dot-prefixed target name and a dot.
    EXPECT_EQ(first->temp_path().filename().string().rfind(".out.mbox.", 0), 0u);
    EXPECT_NE(first->temp_path(), second->temp_path()) << "two writers never share a temporary";
    ASSERT_TRUE(first->write("data"));
    EXPECT_FALSE(fs::exists(target)) << "nothing at the target before the commit";
}

TEST_F(AtomicFileTest, KeepNeverReplacesWhatAppearedMeanwhile) {
    fs::path target = dir / "merged.mbox";
    {
        auto file = AtomicFile::create(target);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("ours"));
        // Another writer puts a file at the target between the write and the commit; Keep must
        // then refuse and name the target in its error.
        std::ofstream(target) << "theirs";
        auto placed = file->commit(AtomicFile::Existing::Keep);
        ASSERT_FALSE(placed);
        EXPECT_NE(placed.error().find(target.string()), std::string::npos) << placed.error();
    }
    // Once the block ends and the refused file is gone, the other writer's content stays and no
    // temporary remains.
    EXPECT_EQ(read(target), "theirs");
    EXPECT_EQ(names(), std::set<std::string>{"merged.mbox"}) << "the temporary is gone";

    fs::path fresh = dir / "fresh.mbox";
    auto file = AtomicFile::create(fresh);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("ours"));
    ASSERT_TRUE(file->commit(AtomicFile::Existing::Keep));
    EXPECT_EQ(read(fresh), "ours");
}

TEST_F(AtomicFileTest, AnUncommittedFileLeavesTheTargetAsItWas) {
    fs::path target = dir / "checkpoint.json";
    std::ofstream(target) << "old";
    {
        auto file = AtomicFile::create(target);
        ASSERT_TRUE(file);
        // Leaving the scope without a commit discards the temporary.
        ASSERT_TRUE(file->write("half of the new"));
    }
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names(), std::set<std::string>{"checkpoint.json"});
}

TEST_F(AtomicFileTest, ALinkAtTheTargetIsReplacedNeverWrittenThrough) {
    fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    fs::path target = dir / "send_log.json";
    // The target is a link to victim, so writing through the target would change victim.
    fs::create_symlink(victim, target);
    ASSERT_TRUE(write_file_atomically(target, "record"));
    EXPECT_EQ(read(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read(target), "record");
}

TEST_F(AtomicFileTest, AFolderThatCannotBeMadeFailsWithItsName) {
    std::ofstream(dir / "plain") << "a file, not a folder";
    // The parent folder cannot be made because plain is a regular file.
    auto written = write_file_atomically(dir / "plain" / "x.json", "data");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find((dir / "plain").string()), std::string::npos) << written.error();
}

}  // namespace
}  // namespace tessaline
