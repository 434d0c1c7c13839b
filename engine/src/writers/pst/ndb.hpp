#pragma once
// The node database of a Unicode PST file: data blocks appended as the export goes, the node and
// block B-trees, the allocation maps and the header written when the file is finished.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "writers/write_behind.hpp"

namespace vanta::pst {

using tessaline::Result;

constexpr std::size_t kMaxBlockData = 8176;  // 8 KiB less the block trailer
constexpr std::uint64_t kFirstAMap = 0x4400;
constexpr std::uint64_t kAMapInterval = 496 * 8 * 64;  // bytes one allocation map covers

// The checksum of the format: CRC-32 (reflected 0xEDB88320), no initial or final inversion.
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);
std::uint16_t block_signature(std::uint64_t ib, std::uint64_t bid);

struct BlockRef {
    std::uint64_t bid = 0;
    std::uint64_t ib = 0;
    std::uint16_t cb = 0;
};

struct NodeEntry {
    std::uint32_t nid = 0;
    std::uint64_t bid_data = 0;
    std::uint64_t bid_sub = 0;
    std::uint32_t parent = 0;
};

// Where a file stood at its last checkpoint: enough to open it again and go on.
struct NdbState {
    std::uint64_t cursor = 0;
    std::uint64_t next_bid = 0;
    std::uint64_t next_page_bid = 0;
    std::uint64_t journal_size = 0;
};

// Where blocks go: the file, or the blocks of one message made ahead of their place in it.
class BlockSink {
public:
    virtual ~BlockSink() = default;
    // Appends one block (at most kMaxBlockData bytes); internal blocks are the data-tree and
    // subnode blocks, whose BIDs of other blocks are the 8-byte fields at `bid_fields`. Returns
    // its BID.
    virtual Result<std::uint64_t> write_block(std::string_view data, bool internal, std::span<const std::uint32_t> bid_fields = {}) = 0;
    // A stream of any length as one block or a tree of blocks; returns the top BID (0 for none).
    Result<std::uint64_t> write_stream(std::string_view data);
    // Pieces that must stay whole blocks (the pages of a heap); returns the top BID.
    Result<std::uint64_t> write_pieces(const std::vector<std::string>& pieces);
    // The data tree over blocks already written, in their order (`sizes`: their lengths).
    Result<std::uint64_t> write_tree(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>& sizes);
};

// Blocks made on any thread before their place in the file is known, with the checksums of their
// data: their BIDs count as if the file's next BID were 4, and NdbFile::append_blocks gives them
// their own, in the order they were made, as if they had been written there one by one.
class BlockList final : public BlockSink {
public:
    Result<std::uint64_t> write_block(std::string_view data, bool internal, std::span<const std::uint32_t> bid_fields = {}) override;

private:
    friend class NdbFile;
    struct Block {
        std::size_t at = 0;     // in bytes_
        std::uint32_t size = 0;  // with its trailer, as it takes room in the file
        std::uint16_t cb = 0;
        bool internal = false;
        std::uint32_t crc = 0;
        std::uint32_t fields_from = 0, fields_to = 0;  // its BID fields in fields_
    };
    std::string bytes_;  // the blocks one after another, each as it goes into the file
    std::vector<Block> blocks_;
    std::vector<std::uint32_t> fields_;  // offsets in bytes_
};

// The file keeps a journal beside it ("<file>.journal") of what the index will hold: every block
// and node, and records of its owner's own. Finished files have none.
class NdbFile final : public BlockSink {
public:
    NdbFile() = default;
    ~NdbFile();
    NdbFile(const NdbFile&) = delete;
    NdbFile& operator=(const NdbFile&) = delete;

    // A new file and its journal, both made exclusively; `taken` tells when a name was in use.
    Result<void> create(const std::filesystem::path& path, bool* taken = nullptr);
    // Opens an unfinished file at its checkpoint: data and journal after it are cut off, the
    // journal is read back, and records that are not blocks or nodes go to `other`.
    Result<void> reopen(const std::filesystem::path& path, const NdbState& state,
                        const std::function<void(char kind, std::string_view payload, std::uint64_t at)>& other);
    // The owner's own journal record; returns where its payload starts in the journal.
    std::uint64_t journal(char kind, std::string_view payload);
    // Bytes of the journal, as written by journal().
    Result<std::string> read_journal(std::uint64_t at, std::size_t size);
    // Puts everything written so far on disk and gives the state to resume from.
    Result<NdbState> sync();
    Result<std::uint64_t> write_block(std::string_view data, bool internal, std::span<const std::uint32_t> bid_fields = {}) override;
    // Writes the blocks of `list` (patched in place); returns what turns a BID of the list into
    // the file's (added to any BID but 0).
    Result<std::uint64_t> append_blocks(BlockList& list);

    void add_node(const NodeEntry& node);
    void set_next_nid_index(int type, std::uint32_t index) { next_nid_[type] = index; }

    // Bytes used so far, and what the B-trees and maps will add at the end (an estimate).
    std::uint64_t data_end() const { return cursor_; }
    std::uint64_t projected_size(std::uint64_t more_bytes, std::uint64_t more_blocks, std::uint64_t more_nodes) const;

    // Writes the B-trees, the maps and the header, and closes the file.
    Result<void> finish();
    // Closes without finishing (the caller removes the file).
    void abandon();

private:
    std::uint64_t place(std::uint64_t size, std::uint64_t align);
    Result<void> write_at(std::uint64_t ib, std::string_view data);
    // Counts a block written and notes it in the journal for the block index.
    void note_block(std::uint64_t bid, std::uint64_t ib, std::size_t cb);
    Result<void> flush_buffer();
    void start_writer();
    void reserve_buffer();
    void mark(std::uint64_t ib, std::uint64_t size);
    Result<BlockRef> write_page(std::string page, std::uint8_t ptype);
    // A B-tree over `count` entries in key order, taken one by one from `next`.
    template <class Entry, class Next>
    Result<BlockRef> write_btree(std::size_t count, Next&& next, std::uint8_t ptype);
    // Journal records from byte `from` on, in the order they were written, each handed to
    // `take` (kind, payload and the payload's offset) until it has taken `max`; returns where the
    // next record starts.
    Result<std::uint64_t> read_records(std::uint64_t from, std::size_t max,
                                       const std::function<bool(char, std::string_view, std::uint64_t)>& take);
    // Up to `max` block records of the journal from byte `from` on into `out`.
    Result<std::uint64_t> read_blocks(std::uint64_t from, std::size_t max, std::vector<BlockRef>& out);
    // Whether a node is of the run of rising ids that stays in the journal alone (messages, as
    // their ids are given in order); the others are kept in memory to be sorted in.
    static bool rising(std::uint32_t nid, std::uint64_t& count, std::uint32_t& last);
    void keep_node(const NodeEntry& node);

    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t cursor_ = kFirstAMap;
    std::uint64_t next_bid_ = 4;
    std::uint64_t next_page_bid_ = 1;
    std::uint32_t next_nid_[32] = {};
    // The blocks are only counted: their index entries are in the journal, in BID order since
    // BIDs only grow, and are read back from there when the file is finished.
    std::uint64_t block_count_ = 0;
    // Likewise the nodes of rising ids; nodes_ holds the rest (folders and their tables).
    std::uint64_t rising_nodes_ = 0;
    std::uint32_t rising_last_ = 0;
    std::vector<NodeEntry> nodes_;
    // The 64-byte slots from kFirstAMap in use, as ranges [first, last) in order: blocks are
    // placed one after another, so there are about as many ranges as allocation maps.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used_;
    std::string buffer_;
    std::size_t flush_at_ = 0;  // the buffer's size when it goes to the writer
    std::uint64_t buffer_at_ = kFirstAMap;
    WriteBehind writer_;  // of the data file; done with it (detached) before it closes
    int journal_fd_ = -1;
    std::filesystem::path journal_path_;
    std::string journal_buffer_;
    std::uint64_t journal_size_ = 0;
    std::string read_;  // the stretch of the journal read last, from read_at_
    std::uint64_t read_at_ = 0;
};

}  // namespace vanta::pst
