// Runs the folder scan's walk over a tree: prints the number of files found, or every path with
// --print (one per line, for comparing with find).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shell/folder_scan.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [--print]\n", argv[0]);
        return 2;
    }
    std::vector<tessaline::shell::PstFileInfo> found;
    found.reserve(4096);
    tessaline::shell::walk_folder(argv[1], tessaline::shell::scan_rules(), found);
    if (argc > 2 && std::strcmp(argv[2], "--print") == 0) {
        for (const auto& f : found) std::printf("%s\n", f.path.c_str());
    } else {
        std::printf("%zu\n", found.size());
    }
    return 0;
}
