#pragma once
// What this process writes to standard error while a test's code runs. Header only, so that every
// test binary takes it, the toolkit's as well.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tessaline::testing {

// Standard error while `body` runs and until `until` shows up (or two seconds pass).
template <class F>
std::string stderr_of(F body, const std::string& until = "") {
    std::fflush(stderr);
    std::string name = (std::filesystem::temp_directory_path() / "tessaline-stderr-XXXXXX").string();
    int file = mkstemp(name.data());
    int saved = dup(2);
    dup2(file, 2);
    body();
    auto read = [&] {
        std::fflush(stderr);
        std::ifstream in(name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    for (int i = 0; i < 200 && !until.empty() && read().find(until) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = read();
    dup2(saved, 2);
    close(saved);
    close(file);
    unlink(name.c_str());
    return text;
}

}  // namespace tessaline::testing
