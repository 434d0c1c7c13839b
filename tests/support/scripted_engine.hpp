#pragma once
// The scripted fake engine in a folder of its own: a copy named like the real engine beside a
// stand-in path of the host, so that resolve_engine_path finds it.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "temp_folder.hpp"

namespace tessaline::testing {

class ScriptedEngine {
public:
    // Makes a fresh folder, copies the engine in and points the locator at it.
    ScriptedEngine();
    // Points the locator back at the real executable and removes the folder.
    ~ScriptedEngine();
    ScriptedEngine(const ScriptedEngine&) = delete;
    ScriptedEngine& operator=(const ScriptedEngine&) = delete;

    // The steps of the next runs (see the fake engine's own comment for the verbs).
    void script(const std::string& steps);
    // A step line that writes exactly these bytes (escaped for the scenario).
    static std::string out(const std::string& bytes);
    static std::string err(const std::string& bytes);

    // Every recorded run: {"argv": [...], "stdin": "..."}.
    std::vector<Json> calls() const;

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path engine_path() const;
    // Removes the engine file (to test a missing engine).
    void remove_engine();

private:
    std::filesystem::path folder_;
};

}  // namespace tessaline::testing
