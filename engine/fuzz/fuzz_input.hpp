#pragma once
// Helpers shared by the fuzz targets: the readers take a path, so each input goes through a file,
// and a broken invariant aborts so that libFuzzer keeps the input that broke it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vanta::fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) fail(what);
}

// The input written to one file per process (parallel jobs each have their own), rewritten for
// every run. Under /dev/shm when there is one, so the disk is not worn by millions of writes.
inline const std::filesystem::path& input_file(std::string_view bytes, const char* extension) {
    static const std::filesystem::path path = [extension] {
        std::filesystem::path dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        return dir / ("vanta-fuzz-" + std::to_string(::getpid()) + extension);
    }();
    static const bool cleanup = [] {
        return std::atexit([] {
                   std::error_code ec;
                   std::filesystem::remove(path, ec);
               }) == 0;
    }();
    (void)cleanup;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) fail("cannot write the input file");
    return path;
}

}  // namespace vanta::fuzz
