/*
 * Checks how the engine path is found beside the host executable. engine_path_beside turns a
 * failed exe lookup, a path with no parent and a missing sibling engine folder into three fixed
 * error texts, and it accepts a directory as the engine. resolve_engine_path repeats the lookup on
 * every call.
 */
#include <gtest/gtest.h>

#include "engine_service/engine_locator.hpp"
#include "scripted_engine.hpp"

namespace tessaline::engine_service {
namespace {

namespace fs = std::filesystem;

TEST(EngineLocator, ThreeErrorTextsAndAFolderCountsAsFound) {
    // A failing exe lookup keeps its own message after the prefix. A bare file name has no
    // directory part, so the second error comes before anything on disk is checked.
    EXPECT_EQ(engine_path_beside(fail("No such file or directory")).error(), "failed to get current exe path: No such file or directory");
    EXPECT_EQ(engine_path_beside(fs::path("tessaline")).error(), "failed to get exe directory");

    testing::TempFolder host;
    auto missing = engine_path_beside(host.path() / "tessaline");
    EXPECT_EQ(missing.error(), "VantaEngine not found at " + (host.path() / "vantaEngine").string());

    // Only a directory is created here and it is accepted, so the check is for existence and not
    // for a regular file.
    fs::create_directory(host.path() / "vantaEngine");
    auto folder = engine_path_beside(host.path() / "tessaline");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, host.path() / "vantaEngine");
}

TEST(EngineLocator, LooksAgainAtEveryCall) {
    testing::ScriptedEngine engine;
    auto found = resolve_engine_path();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, engine.engine_path());
    // Once the engine is removed the next call fails, so no earlier result is kept between calls.
    engine.remove_engine();
    EXPECT_FALSE(resolve_engine_path());
}

}  // namespace
}  // namespace tessaline::engine_service
