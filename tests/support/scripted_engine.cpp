/*
 * Sets up a private temporary folder holding an executable copy of the fake engine and points the
 * engine locator at a host path inside it, so the engine is found there; the destructor clears
 * that path and deletes the folder. Tests write the next runs' steps with script, build step lines
 * with out and err, and read back the recorded runs from calls, one JSON document per line.
 */
#include "scripted_engine.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "engine_service/engine_locator.hpp"
#include "platform/paths.hpp"

namespace tessaline::testing {
namespace fs = std::filesystem;

namespace {

fs::path make_temp_folder(const char* tag) {
    // mkdtemp replaces the trailing six X characters in place, so afterwards pattern holds the
    // name of the folder it created.
    std::string pattern = (fs::temp_directory_path() / (std::string("tessaline-") + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
}

std::string escape(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

ScriptedEngine::ScriptedEngine() : folder_(make_temp_folder("engine")) {
    fs::copy_file(TESSALINE_FAKE_ENGINE, engine_path(), fs::copy_options::overwrite_existing);
    // Read, write and execute for the owner only, so the copy can be run as the engine.
    fs::permissions(engine_path(), fs::perms::owner_all);
    // The locator gets a host path inside this folder, so the engine looked up beside the host is
    // this copy.
    engine_service::set_exe_path_for_tests(folder_ / "tessaline");
}

ScriptedEngine::~ScriptedEngine() {
    // The override is cleared before the folder goes; removal errors are dropped so the destructor
    // never throws.
    engine_service::set_exe_path_for_tests({});
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

fs::path ScriptedEngine::engine_path() const { return folder_ / platform::engine_file_name(); }

void ScriptedEngine::remove_engine() { fs::remove(engine_path()); }

void ScriptedEngine::script(const std::string& steps) { std::ofstream(folder_ / "vantaEngine.scenario", std::ios::trunc) << steps; }

std::string ScriptedEngine::out(const std::string& bytes) { return "out " + escape(bytes) + "\n"; }
std::string ScriptedEngine::err(const std::string& bytes) { return "err " + escape(bytes) + "\n"; }

std::vector<Json> ScriptedEngine::calls() const {
    std::vector<Json> calls;
    std::ifstream in(folder_ / "vantaEngine.calls");
    std::string line;
    while (std::getline(in, line)) calls.push_back(Json::parse(line));
    return calls;
}

}  // namespace tessaline::testing
