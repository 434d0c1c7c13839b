/*
 * Builds the heap-on-node layer of a PST node, in memory or, for large tables, straight into an
 * NdbFile. Heap packs allocations into pages that each become one block, and build_bth lays a
 * B-tree of sorted fixed-size records on such a heap. build_pc encodes one property set and the
 * table builders encode many rows on top of that. Each builder fills its heap and sets the root
 * last, because only page 0 carries the root id and it is rendered at the end. Values too large
 * for one allocation become subnodes numbered from the caller's counter. write_node then writes a
 * NodeImage's data, its subnodes depth first, and the subnode tree that lists them.
 */
#include "writers/pst/ltp.hpp"

#include <algorithm>

namespace vanta::pst {
namespace {

using mapi::put_u16;
using mapi::put_u32;
using mapi::put_u64;

// Bytes before a page's allocations. Page 0 holds the map offset, the signature bytes, the root id
// and four bytes of fill levels (12). Pages 8, 136, 264 and so on hold the map offset and 64 bytes
// of fill levels for 128 pages (66). Every other page holds only the 2-byte map offset.
std::size_t header_size(std::size_t page) {
    if (page == 0) return 12;
    if (page >= 8 && (page - 8) % 128 == 0) return 66;
    return 2;
}

// Maps a page's used bytes to a 4-bit level by its free room: the first bound the free bytes reach
// gives the level, so more room means a lower number. Example: 3000 bytes free fails 3584 and
// meets 2560, giving 1. Fewer than 8 free gives 15, as does an overfull page, whose free room is
// taken as 0.
std::uint8_t fill_level(std::size_t used) {
    std::size_t free = used >= kMaxBlockData ? 0 : kMaxBlockData - used;
    static const std::size_t bounds[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 128, 64, 32, 16, 8};
    for (std::uint8_t i = 0; i < 15; ++i) {
        if (free >= bounds[i]) return i;
    }
    return 15;
}

// Size a page would have with `data` bytes in `items` allocations: header plus data, padded to
// even, then the 4-byte map head and items + 1 two-byte offsets. Example: page 1 with 101 bytes in
// 3 items gives 2 + 101 = 103, padded to 104, plus 4 and 8, for 116.
std::size_t page_bytes(std::size_t page, std::size_t data, std::size_t items) {
    std::size_t size = header_size(page) + data;
    size += size % 2;
    return size + 4 + 2 * (items + 1);
}

// The index is shifted over the 5 low bits that hold the type, so nid_of(3, 0x1F) is 0x7F.
std::uint32_t nid_of(std::uint32_t index, std::uint8_t type) { return (index << 5) | type; }

}  // namespace

// Opens a new page when there is none, when the last one has 2047 allocations, or when the
// allocation would push that page's finished size past kMaxBlockData; a streamed heap first sends
// the page it leaves. The id is the page index shifted by 16, with the page's 1-based allocation
// count shifted by 5, so the third allocation on page 2 is 0x20060. Data larger than a page still
// goes into its fresh page, so keeping to kMaxAllocation rests on the caller.
std::uint32_t Heap::allocate(std::string_view data) {
    if (pages_.empty() || pages_.back().ends.size() >= 2047 ||
        page_bytes(pages_.size() - 1, pages_.back().data.size() + data.size(), pages_.back().ends.size() + 1) > kMaxBlockData) {
        if (stream_ != nullptr && !pages_.empty()) spill(pages_.size() - 1);
        pages_.emplace_back();
    }
    Page& page = pages_.back();
    page.data += data;
    // Ends are offsets within the page's data, not counting the header; render adds the header
    // size to them.
    page.ends.push_back(static_cast<std::uint16_t>(page.data.size()));
    return (static_cast<std::uint32_t>(pages_.size() - 1) << 16) | (static_cast<std::uint32_t>(page.ends.size()) << 5);
}

// One size per page, plus one for an empty page 0 when nothing was allocated, so every heap has at
// least its first page. A page already in the file reports the size it was written with, since its
// data was released.
std::vector<std::size_t> Heap::page_sizes() const {
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < std::max<std::size_t>(pages_.size(), 1); ++i) {
        if (i >= pages_.size()) sizes.push_back(page_bytes(i, 0, 0));
        else sizes.push_back(pages_[i].bid != 0 ? pages_[i].size : page_bytes(i, pages_[i].data.size(), pages_[i].ends.size()));
    }
    return sizes;
}

// Page `index` as it goes into its block; the first page and every 128th after the eighth also
// carry the fill levels of the pages they map, so they are finished only with the heap.
std::string Heap::render(std::size_t index, const std::vector<std::size_t>& sizes) const {
    // An index past the allocated pages, which page_sizes produces only for page 0 of an empty
    // heap, is rendered from this empty page.
    static const Page kEmpty;
    const std::size_t count = sizes.size();
    const Page& page = index < pages_.size() ? pages_[index] : kEmpty;
    const std::size_t head = header_size(index);
    std::string p(head, '\0');
    p.reserve(page_bytes(index, page.data.size(), page.ends.size()));
    p += page.data;
    if (p.size() % 2) p.push_back('\0');
    // The map follows the data at an even offset: the allocation count, a zero free count, then
    // the start of the first allocation and the end of each, so the 1-based allocation i spans map
    // entries i-1 and i.
    std::uint16_t map_at = static_cast<std::uint16_t>(p.size());
    put_u16(p, static_cast<std::uint16_t>(page.ends.size()));
    put_u16(p, 0);
    put_u16(p, static_cast<std::uint16_t>(head));
    for (std::uint16_t e : page.ends) put_u16(p, static_cast<std::uint16_t>(head + e));
    // The page's first two bytes, left as zeros by the header, point at the map.
    p[0] = static_cast<char>(map_at & 0xFF);
    p[1] = static_cast<char>(map_at >> 8);
    // Writes one nibble per page from page `first`, the even page in the low half of a byte and
    // the odd one in the high half. Pages past the heap's end stay zero, and with an empty `sizes`
    // nothing is written.
    auto levels = [&](std::size_t at, std::size_t first, std::size_t n) {
        for (std::size_t k = 0; k < n && first + k < count; ++k) {
            std::uint8_t level = fill_level(sizes[first + k]);
            auto& byte = reinterpret_cast<std::uint8_t&>(p[at + k / 2]);
            byte = static_cast<std::uint8_t>(byte | (k % 2 ? level << 4 : level));
        }
    };
    // Page 0 also carries the signature, the client signature, the root id and the levels of pages
    // 0 to 7; a 66-byte header covers its own page and the next 127.
    if (index == 0) {
        p[2] = static_cast<char>(0xEC);
        p[3] = static_cast<char>(signature_);
        for (int b = 0; b < 4; ++b) p[4 + b] = static_cast<char>((root_ >> (8 * b)) & 0xFF);
        levels(8, 0, 8);
    } else if (head == 66) {
        levels(2, index, 128);
    }
    return p;
}

// Sizes are gathered first, because page 0 and the 66-byte pages need every page's fill level.
std::vector<std::string> Heap::pages() const {
    std::vector<std::size_t> sizes = page_sizes();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back(render(i, sizes));
    return out;
}

// Frees a full page by writing it now. After the first failed write no further page is sent, the
// rest stay in memory, and write() reports the stored failure.
void Heap::spill(std::size_t index) {
    if (header_size(index) != 2 || !failure_.empty()) return;  // a page with fill levels waits for the end
    Page& page = pages_[index];
    // Empty sizes are enough here: only pages with a 2-byte header reach this point, and those
    // carry no fill levels.
    std::string bytes = render(index, {});
    auto bid = stream_->write_block(bytes, false);
    if (!bid) {
        failure_ = bid.error();
        return;
    }
    page.size = bytes.size();
    page.bid = *bid;
    // Swapping with empty containers releases their storage, which clear() would keep.
    std::string().swap(page.data);
    std::vector<std::uint16_t>().swap(page.ends);
}

// Writes through stream_, so it is for a heap given stream_to. Pages not yet sent are written here
// in page order, including page 0 and the 66-byte pages with their now final fill levels, so the
// BIDs and lengths line up with the page indexes for the data tree.
Result<std::uint64_t> Heap::write() {
    if (!failure_.empty()) return tessaline::fail(failure_);
    std::vector<std::size_t> sizes = page_sizes();
    std::vector<std::uint64_t> bids;
    std::vector<std::uint32_t> lengths;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i < pages_.size() && pages_[i].bid != 0) {
            bids.push_back(pages_[i].bid);
        } else {
            auto bid = stream_->write_block(render(i, sizes), false);
            if (!bid) return bid;
            bids.push_back(*bid);
        }
        lengths.push_back(static_cast<std::uint32_t>(sizes[i]));
    }
    return stream_->write_tree(bids, lengths);
}

// Splits the records into leaves of as many whole records as fit in kMaxAllocation, each keyed by
// its first record's key. It then builds index levels of key plus 4-byte heap id until one node
// remains. Example with 2-byte keys and 6-byte data: a leaf holds 447 records (3576 bytes) and an
// index node 596 entries, so 1,000 records make 3 leaves under one index node and a header of 1
// level. No records give a root of 0 and 0 levels.
std::uint32_t build_bth(Heap& heap, std::uint8_t key_size, std::uint8_t data_size, std::string_view records) {
    std::uint32_t root = 0;
    std::uint8_t levels = 0;
    const std::size_t record_size = key_size + data_size;
    if (!records.empty()) {
        struct Child {
            std::string key;
            std::uint32_t hid;
        };
        std::vector<Child> level;
        const std::size_t per = kMaxAllocation / record_size * record_size;
        for (std::size_t from = 0; from < records.size(); from += per) {
            std::string_view node = records.substr(from, per);
            level.push_back({std::string(node.substr(0, key_size)), heap.allocate(node)});
        }
        while (level.size() > 1) {
            std::vector<Child> up;
            std::size_t per_index = kMaxAllocation / (key_size + 4u);
            for (std::size_t from = 0; from < level.size(); from += per_index) {
                std::string node;
                std::size_t to = std::min(level.size(), from + per_index);
                for (std::size_t i = from; i < to; ++i) {
                    node += level[i].key;
                    put_u32(node, level[i].hid);
                }
                up.push_back({level[from].key, heap.allocate(node)});
            }
            level = std::move(up);
            ++levels;
        }
        root = level[0].hid;
    }
    // The header is allocated after every node, so its id is the one returned, and the caller
    // makes it the heap's root.
    std::string header;
    header.push_back(static_cast<char>(0xB5));
    header.push_back(static_cast<char>(key_size));
    header.push_back(static_cast<char>(data_size));
    header.push_back(static_cast<char>(levels));
    put_u32(header, root);
    return heap.allocate(header);
}

// Properties are sorted by id because the B-tree keys on it and build_bth expects sorted records.
// Each record is id, type and a 4-byte value. 16-bit, 32-bit and boolean values sit in the value
// directly, and 64-bit and time values in an 8-byte allocation. Other values go in an allocation
// when they fit kMaxAllocation, otherwise in a raw subnode whose NID takes the value's place.
NodeImage build_pc(const mapi::PropertySet& props, std::uint32_t& next_subnode) {
    Heap heap(0xBC);
    NodeImage image;
    std::vector<const mapi::Property*> sorted;
    for (const mapi::Property& p : props.list()) sorted.push_back(&p);
    std::sort(sorted.begin(), sorted.end(), [](const mapi::Property* a, const mapi::Property* b) { return a->id < b->id; });
    std::string records;  // the records of the B-tree, one after another
    for (const mapi::Property* p : sorted) {
        std::uint32_t value = 0;
        switch (p->type) {
            case mapi::kInt16: value = static_cast<std::uint32_t>(p->number & 0xFFFF); break;
            case mapi::kInt32: value = static_cast<std::uint32_t>(p->number); break;
            case mapi::kBool: value = p->number ? 1 : 0; break;
            case mapi::kInt64:
            case mapi::kTime: {
                std::string eight;
                put_u64(eight, p->number);
                value = heap.allocate(eight);
                break;
            }
            default:
                if (p->bytes.size() <= kMaxAllocation) {
                    value = heap.allocate(p->bytes);
                } else {
                    NodeImage sub;
                    sub.nid = nid_of(next_subnode++, kNidTypeLtp);
                    sub.is_raw = true;
                    sub.raw = p->bytes;
                    value = sub.nid;
                    image.subnodes.push_back(std::move(sub));
                }
        }
        put_u16(records, p->id);
        put_u16(records, p->type);
        put_u32(records, value);
    }
    // Keys of 2 bytes (the id) and data of 6 (type and value).
    heap.set_root(build_bth(heap, 2, 6, records));
    image.pages = heap.pages();
    return image;
}

// `columns` is moved into the other overload, so the lambda reads a copy made first.
NodeImage build_tc(std::vector<std::uint32_t> columns, const std::vector<TableRow>& rows, std::uint32_t& next_subnode) {
    std::vector<std::uint32_t> wanted = columns;
    return build_tc(
        std::move(columns), rows.size(),
        [&](std::size_t i, mapi::PropertySet& props) {
        // The columns only: an attachment's row must not copy its bytes.
        if (rows[i].props) {
            // Looked up by property id only; a property of another type is dropped later, when
            // table() checks it against the column's type.
            for (std::uint32_t tag : wanted) {
                if (const mapi::Property* p = rows[i].props->find(static_cast<std::uint16_t>(tag >> 16))) props.list().push_back(*p);
            }
        }
        return rows[i].row_id;
        },
        next_subnode);
}

namespace {

// A table context; with `stream`, heap pages and row blocks are written as they fill and the
// image holds their BIDs instead of their bytes.
Result<NodeImage> table(std::vector<std::uint32_t> columns, std::size_t row_count, const RowSource& source, std::uint32_t& next_subnode,
                        NdbFile* stream) {
    // The row id and row version columns always take the first 8 bytes and cell bits 0 and 1; any
    // copy of them in `columns` is removed so each appears once.
    constexpr std::uint32_t kRowIdTag = (mapi::kLtpRowId << 16) | mapi::kInt32;
    constexpr std::uint32_t kRowVerTag = (mapi::kLtpRowVer << 16) | mapi::kInt32;
    std::erase_if(columns, [&](std::uint32_t t) { return t == kRowIdTag || t == kRowVerTag; });
    // Cell width by property type: a variable-length value stores a heap id, so it takes 4 bytes.
    auto width = [](std::uint32_t tag) -> std::size_t {
        std::uint16_t type = tag & 0xFFFF;
        if (type == mapi::kInt64 || type == mapi::kTime) return 8;
        if (type == mapi::kInt16) return 2;
        if (type == mapi::kBool) return 1;
        return 4;  // 32-bit values and heap ids of variable ones
    };
    struct Col {
        std::uint32_t tag;
        std::uint16_t ib;
        std::uint8_t cb;
        std::uint8_t bit;
    };
    // Columns are laid out widest first, each taking the next bit in existence order. ends records
    // where the 4-byte, 2-byte and 1-byte groups end, the first also including the 8-byte group.
    // Example: an Int64, a string and a bool put the Int64 at 8, the string at 16 and the bool at
    // 20, giving ends of 20, 20 and 21, one bitmap byte for 5 columns, and 22-byte rows.
    std::vector<Col> layout{{kRowIdTag, 0, 4, 0}, {kRowVerTag, 4, 4, 1}};
    std::uint16_t at = 8;
    std::uint16_t ends[3] = {};
    for (std::size_t w : {8u, 4u, 2u, 1u}) {
        for (std::uint32_t tag : columns) {
            if (width(tag) != w) continue;
            layout.push_back({tag, at, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(layout.size())});
            at = static_cast<std::uint16_t>(at + w);
        }
        if (w == 4) ends[0] = at;
        if (w == 2) ends[1] = at;
        if (w == 1) ends[2] = at;
    }
    // The existence bitmap follows the cells: one bit per column, rounded up to whole bytes.
    const std::size_t ceb = (layout.size() + 7) / 8;
    const std::size_t row_size = at + ceb;

    Heap heap(0x7C);
    if (stream != nullptr) heap.stream_to(*stream);
    NodeImage image;
    // The rows go straight into the blocks they will be written in (rows never straddle
    // blocks), so a folder of many messages never holds its matrix twice; streamed, each full
    // block goes to the file.
    const std::size_t per_block = kMaxBlockData / row_size * row_size;
    std::vector<std::string> matrix_blocks;
    std::vector<std::uint64_t> matrix_bids;
    std::vector<std::uint32_t> matrix_sizes;
    // Called only with a stream. Sends the last block, keeps its BID and length for the data tree,
    // and drops its bytes.
    auto send_block = [&]() -> Result<void> {
        auto bid = stream->write_block(matrix_blocks.back(), false);
        if (!bid) return tessaline::fail(bid.error());
        matrix_bids.push_back(*bid);
        matrix_sizes.push_back(static_cast<std::uint32_t>(matrix_blocks.back().size()));
        matrix_blocks.pop_back();
        return {};
    };
    std::size_t matrix_size = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> index;
    mapi::PropertySet props;
    // `props` is reused and cleared for each row, so a row never sees the previous row's values.
    for (std::size_t r = 0; r < row_count; ++r) {
        props.list().clear();
        const std::uint32_t row_id = source(r, props);
        std::string row(row_size, '\0');
        // Writes `n` bytes of `v` at `off` within the row, little-endian.
        auto put = [&](std::size_t off, std::uint64_t v, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) row[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        };
        // Bits count from the most significant bit of the bitmap's first byte.
        auto present = [&](std::uint8_t bit) {
            row[at + bit / 8] = static_cast<char>(static_cast<std::uint8_t>(row[at + bit / 8]) | (0x80 >> (bit % 8)));
        };
        for (const Col& c : layout) {
            if (c.tag == kRowIdTag) {
                put(c.ib, row_id, 4);
                present(c.bit);
                continue;
            }
            if (c.tag == kRowVerTag) {
                put(c.ib, 1, 4);
                present(c.bit);
                continue;
            }
            // A missing property, or one of another type, leaves the cell zero and its bit clear.
            const mapi::Property* p = props.find(static_cast<std::uint16_t>(c.tag >> 16));
            if (!p || p->type != (c.tag & 0xFFFF)) continue;
            if (mapi::is_variable(p->type)) {
                // A table shows a value, the object keeps it whole: long cells are cut.
                std::string value = p->bytes.substr(0, 510);
                // 510 is even, so the cut keeps whole two-byte units. A high surrogate left at the
                // end (0xD800 to 0xDBFF, read little-endian) is dropped, so a pair is never split.
                if (p->type == mapi::kString && value.size() >= 2) {
                    auto last = static_cast<std::uint16_t>(static_cast<std::uint8_t>(value[value.size() - 2]) |
                                                           (static_cast<std::uint8_t>(value.back()) << 8));
                    if (last >= 0xD800 && last <= 0xDBFF) value.resize(value.size() - 2);
                }
                // Every present variable value gets an allocation, even an empty one, and the cell
                // holds its heap id.
                put(c.ib, heap.allocate(value), 4);
            } else {
                // Only the cell's width of the number is written: 1 byte for a bool, 2 for an
                // Int16.
                put(c.ib, p->number, c.cb);
            }
            present(c.bit);
        }
        // A new block begins with the first row and whenever the next row would pass per_block.
        if (matrix_blocks.empty() || matrix_blocks.back().size() + row_size > per_block) {
            // A block is sent only when a second one begins: a matrix of one small block stays
            // on the heap.
            if (stream != nullptr && !matrix_blocks.empty()) {
                if (auto sent = send_block(); !sent) return tessaline::fail(sent.error());
            }
            matrix_blocks.emplace_back();
            // The reservation covers only the rows still to come, so a small table's only block is
            // not as large as a full one.
            matrix_blocks.back().reserve(std::min(per_block, (row_count - r) * row_size));
        }
        matrix_blocks.back() += row;
        matrix_size += row_size;
        // Each row id is paired with its position in the matrix for the row index, sorted by id
        // below.
        index.emplace_back(row_id, static_cast<std::uint32_t>(r));
    }
    std::sort(index.begin(), index.end());
    std::string records;
    records.reserve(index.size() * 8);
    for (auto [id, pos] : index) {
        put_u32(records, id);
        put_u32(records, pos);
    }
    // Freed before the B-tree is built, since the records now hold the same data.
    index = {};
    std::uint32_t row_index = build_bth(heap, 4, 4, records);
    std::uint32_t rows_ref = 0;
    // A matrix that fits one allocation is copied onto the heap. A larger one becomes a subnode,
    // written out here when streamed or kept as one block per piece otherwise. An empty table
    // leaves the reference at 0.
    if (matrix_size > 0 && matrix_size <= kMaxAllocation) {
        std::string matrix;
        for (const std::string& block : matrix_blocks) matrix += block;
        rows_ref = heap.allocate(matrix);
    } else if (matrix_size > 0) {
        NodeImage sub;
        sub.nid = nid_of(next_subnode++, kNidTypeLtp);
        if (stream != nullptr) {
            while (!matrix_blocks.empty()) {
                if (auto sent = send_block(); !sent) return tessaline::fail(sent.error());
            }
            auto top = stream->write_tree(matrix_bids, matrix_sizes);
            if (!top) return tessaline::fail(top.error());
            sub.written_data = *top;
        } else {
            sub.pages = std::move(matrix_blocks);
        }
        rows_ref = sub.nid;
        image.subnodes.push_back(std::move(sub));
    }
    // The table info lists columns in tag order, while their cells keep the width order of
    // `layout`.
    std::vector<Col> sorted = layout;
    std::sort(sorted.begin(), sorted.end(), [](const Col& a, const Col& b) { return a.tag < b.tag; });
    // Table info: signature, column count, the three group ends, row size, row index, row matrix,
    // a zero index id, then 8 bytes for each column.
    std::string info;
    info.push_back(0x7C);
    info.push_back(static_cast<char>(layout.size()));
    put_u16(info, ends[0]);
    put_u16(info, ends[1]);
    put_u16(info, ends[2]);
    put_u16(info, static_cast<std::uint16_t>(row_size));
    put_u32(info, row_index);
    put_u32(info, rows_ref);
    put_u32(info, 0);
    for (const Col& c : sorted) {
        put_u32(info, c.tag);
        put_u16(info, c.ib);
        info.push_back(static_cast<char>(c.cb));
        info.push_back(static_cast<char>(c.bit));
    }
    // Allocated last so the root points at it. An unstreamed table returns its pages; a streamed
    // one writes its remaining pages and returns the data tree's BID.
    heap.set_root(heap.allocate(info));
    if (stream == nullptr) {
        image.pages = heap.pages();
        return image;
    }
    auto top = heap.write();
    if (!top) return tessaline::fail(top.error());
    image.written_data = *top;
    return image;
}

}  // namespace

NodeImage build_tc(std::vector<std::uint32_t> columns, std::size_t row_count, const RowSource& source, std::uint32_t& next_subnode) {
    return table(std::move(columns), row_count, source, next_subnode, nullptr).value();  // fails only when streamed
}

Result<NodeImage> stream_tc(NdbFile& file, std::vector<std::uint32_t> columns, std::size_t row_count, const RowSource& source,
                            std::uint32_t& next_subnode) {
    return table(std::move(columns), row_count, source, next_subnode, &file);
}

// Writes the node's own data first: the BID a streamed builder already has, a raw value as one
// block or a data tree, or each heap page as a block under a data tree. Subnodes are written depth
// first, then listed in NID order in leaf blocks of up to kPerLeaf entries. With more than one
// leaf, an index block is written over them, and at most kPerIndex leaves fit.
Result<NodeBlocks> write_node(BlockSink& file, const NodeImage& image) {
    NodeBlocks out;
    auto data = image.written_data != 0 ? Result<std::uint64_t>(image.written_data)
                : image.is_raw          ? file.write_stream(image.raw)
                                        : file.write_pieces(image.pages);
    if (!data) return tessaline::fail(data.error());
    out.data = *data;
    if (image.subnodes.empty()) return out;

    struct Leaf {
        std::uint32_t nid;
        NodeBlocks blocks;
    };
    std::vector<Leaf> leaves;
    for (const NodeImage& sub : image.subnodes) {
        auto blocks = write_node(file, sub);
        if (!blocks) return blocks;
        leaves.push_back({sub.nid, *blocks});
    }
    std::sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) { return a.nid < b.nid; });
    constexpr std::size_t kPerLeaf = (kMaxBlockData - 8) / 24;
    constexpr std::size_t kPerIndex = (kMaxBlockData - 8) / 16;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> tops;
    std::vector<std::uint32_t> fields;  // where the BIDs are in the block
    for (std::size_t from = 0; from < leaves.size(); from += kPerLeaf) {
        std::size_t to = std::min(leaves.size(), from + kPerLeaf);
        std::string sl;
        // Leaf header: type 0x02, level 0, entry count and 4 zero bytes; then 24 bytes per subnode
        // (NID, data BID, subnode BID).
        sl.push_back(0x02);
        sl.push_back(0x00);
        put_u16(sl, static_cast<std::uint16_t>(to - from));
        put_u32(sl, 0);
        fields.clear();
        for (std::size_t i = from; i < to; ++i) {
            put_u64(sl, leaves[i].nid);
            // Offsets of each entry's data and subnode BIDs, handed to write_block so a BlockList
            // can rebase them.
            fields.push_back(static_cast<std::uint32_t>(sl.size()));
            put_u64(sl, leaves[i].blocks.data);
            fields.push_back(static_cast<std::uint32_t>(sl.size()));
            put_u64(sl, leaves[i].blocks.sub);
        }
        auto bid = file.write_block(sl, true, fields);
        if (!bid) return tessaline::fail(bid.error());
        // Each leaf is keyed by its first subnode's NID for the index above.
        tops.emplace_back(leaves[from].nid, *bid);
    }
    // A single leaf is itself the top of the subnode tree, with no index block.
    if (tops.size() == 1) {
        out.sub = tops[0].second;
        return out;
    }
    if (tops.size() > kPerIndex) return tessaline::fail("Too many parts in one PST object");
    // Index entries are 16 bytes: a leaf's first NID and that leaf's BID.
    std::string si;
    si.push_back(0x02);
    si.push_back(0x01);
    put_u16(si, static_cast<std::uint16_t>(tops.size()));
    put_u32(si, 0);
    fields.clear();
    for (auto [nid, bid] : tops) {
        put_u64(si, nid);
        fields.push_back(static_cast<std::uint32_t>(si.size()));
        put_u64(si, bid);
    }
    auto bid = file.write_block(si, true, fields);
    if (!bid) return tessaline::fail(bid.error());
    out.sub = *bid;
    return out;
}

}  // namespace vanta::pst
