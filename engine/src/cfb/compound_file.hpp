#pragma once
// A Compound File Binary writer (version 3, 512-byte sectors): storages and streams built in
// memory, then laid out as one file. Small streams go to the mini stream as the format asks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vanta::cfb {

class CompoundFileWriter {
public:
    CompoundFileWriter();
    static constexpr int kRoot = 0;

    // Adds a storage under `parent` (kRoot or a storage) and returns its handle. Names are at
    // most 31 UTF-16 units and unique among their siblings (the caller's names always are).
    int add_storage(int parent, std::string_view name);
    void add_stream(int parent, std::string_view name, std::string data);

    // The whole file, as pieces to be written one after the other; the streams' bytes move into
    // it, so the writer holds none of them after.
    std::vector<std::string> build_pieces();
    // The same as one string.
    std::string build();

private:
    struct Entry {
        std::u16string name;
        int type = 0;  // 1 storage, 2 stream, 5 root
        std::string data;
        std::vector<int> children;
    };
    int add(int parent, std::string_view name, int type, std::string data);
    std::vector<Entry> entries_;
};

// Directory order of two names: the shorter first, then by upper-cased UTF-16 units.
bool name_less(const std::u16string& a, const std::u16string& b);

}  // namespace vanta::cfb
