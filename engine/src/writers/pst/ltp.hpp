#pragma once
// The lists-tables-properties layer of a PST file: a heap inside a node, B-trees on that heap,
// property contexts (one object's properties) and table contexts (rows of a folder or message
// table). Builders produce the node's bytes; write_node puts them into the file.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "writers/msg/properties.hpp"
#include "writers/pst/ndb.hpp"

namespace vanta::pst {

constexpr std::size_t kMaxAllocation = 3580;
constexpr std::uint8_t kNidTypeLtp = 0x1F;

// What one node holds: its data (heap pages, each a block of its own, or a plain stream) and the
// nodes below it (its subnodes, each with an id unique under this node).
struct NodeImage {
    std::uint32_t nid = 0;  // as a subnode
    std::vector<std::string> pages;
    // A large value, as the property set holds it (which must outlive the image): no copy of
    // an attachment's bytes.
    std::string_view raw;
    bool is_raw = false;
    // Set when the builder has written the data already (a table streamed to the file): its BID.
    std::uint64_t written_data = 0;
    std::vector<NodeImage> subnodes;
};

class Heap {
public:
    explicit Heap(std::uint8_t client_signature) : signature_(client_signature) {}
    // Pages that are full go to `file` at once instead of staying in memory (a large table);
    // write() then puts the rest there.
    void stream_to(NdbFile& file) { stream_ = &file; }
    // At most kMaxAllocation bytes; returns the heap id.
    std::uint32_t allocate(std::string_view data);
    void set_root(std::uint32_t hid) { root_ = hid; }
    std::vector<std::string> pages() const;
    // The pages of a streamed heap that are not in the file yet, then its data tree; the top BID.
    Result<std::uint64_t> write();

private:
    struct Page {
        std::string data;  // the allocations, one after another
        std::vector<std::uint16_t> ends;
        std::size_t size = 0;   // of the finished page, once it went to the file
        std::uint64_t bid = 0;  // set when it went to the file
    };
    std::vector<std::size_t> page_sizes() const;
    std::string render(std::size_t index, const std::vector<std::size_t>& sizes) const;
    void spill(std::size_t index);
    std::uint8_t signature_;
    std::uint32_t root_ = 0;
    std::vector<Page> pages_;
    NdbFile* stream_ = nullptr;
    std::string failure_;  // the first write of a streamed page that failed
};

// A B-tree on the heap over records already sorted by key, one after another in `records`
// (key_size + data_size bytes each: a table of many rows holds its index in one string);
// returns the id of its header.
std::uint32_t build_bth(Heap& heap, std::uint8_t key_size, std::uint8_t data_size, std::string_view records);

// Large values become subnodes numbered from `next_subnode` (an index, advanced); they point
// into `props`, which must outlive the image.
NodeImage build_pc(const mapi::PropertySet& props, std::uint32_t& next_subnode);

struct TableRow {
    std::uint32_t row_id = 0;
    const mapi::PropertySet* props = nullptr;
};
// Columns by property tag; the row id and row version columns are added by the builder.
NodeImage build_tc(std::vector<std::uint32_t> columns, const std::vector<TableRow>& rows, std::uint32_t& next_subnode);
// The same for many rows, handed over one at a time: fills `props` for row `index`, returns its id.
using RowSource = std::function<std::uint32_t(std::size_t index, mapi::PropertySet& props)>;
NodeImage build_tc(std::vector<std::uint32_t> columns, std::size_t count, const RowSource& row, std::uint32_t& next_subnode);
// The same, written to `file` as it is built: heap pages and row blocks go out as they fill, so a
// table of 100,000 rows is never whole in memory. The image's data and row matrix are written.
Result<NodeImage> stream_tc(NdbFile& file, std::vector<std::uint32_t> columns, std::size_t count, const RowSource& row,
                            std::uint32_t& next_subnode);

struct NodeBlocks {
    std::uint64_t data = 0;
    std::uint64_t sub = 0;
};
// Into the file, or into a BlockList made ahead.
Result<NodeBlocks> write_node(BlockSink& file, const NodeImage& image);

}  // namespace vanta::pst
