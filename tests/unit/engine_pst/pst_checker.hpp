#pragma once
// A small reader of PST files written for the tests: it checks what it reads (header and page
// checksums, block trailers, B-tree order, the allocation maps against what is really used) and
// gives back nodes, property contexts and table rows.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pstcheck {

struct Value {
    std::uint16_t type = 0;
    std::uint64_t number = 0;  // fixed-size types
    std::string bytes;         // variable types
};
using Props = std::map<std::uint16_t, Value>;

struct Node {
    std::uint32_t nid = 0;
    std::uint64_t data = 0;
    std::uint64_t sub = 0;
    std::uint32_t parent = 0;
};
struct Sub {
    std::uint64_t data = 0;
    std::uint64_t sub = 0;
};
using Subnodes = std::map<std::uint32_t, Sub>;

class PstReader {
public:
    // Reads the file and checks its structure; problems() lists every fault found.
    bool open(const std::filesystem::path& path);
    const std::vector<std::string>& problems() const { return problems_; }

    const std::map<std::uint32_t, Node>& nodes() const { return nodes_; }
    std::vector<std::uint32_t> children(std::uint32_t parent) const;

    Props properties(std::uint32_t nid);
    std::vector<Props> table(std::uint32_t nid);
    // Inside a node: its subnodes, and their properties or rows.
    Subnodes subnodes(std::uint64_t bid_sub);
    Props properties(const Sub& node);
    std::vector<Props> table(const Sub& node);

    std::string string_of(const Props& props, std::uint16_t id) const;

private:
    std::string block(std::uint64_t bid);
    std::vector<std::string> pieces(std::uint64_t bid);
    Props read_pc(const std::vector<std::string>& heap, const Subnodes& subs);
    std::vector<Props> read_tc(const std::vector<std::string>& heap, const Subnodes& subs);
    void problem(std::string text) { problems_.push_back(std::move(text)); }

    std::string file_;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint16_t>> blocks_;  // bid -> ib, cb
    std::map<std::uint32_t, Node> nodes_;
    std::vector<std::string> problems_;
};

// UTF-16LE to UTF-8.
std::string utf8(const std::string& utf16);

}  // namespace pstcheck
