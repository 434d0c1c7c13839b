/*
 * Writes the node and block database of a PST file. A cursor places blocks and pages so that none
 * crosses an allocation map interval and the room kept for the maps is skipped; the bytes are
 * collected in a buffer and handed to a writer, and each block and node is also recorded in a
 * journal file beside the output. sync makes the data durable before the journal and returns a
 * checkpoint, which reopen cuts both files back to and replays. finish reads the journal back in
 * pieces to build the node and block B-trees, then writes the allocation maps, the page maps and
 * the header, and deletes the journal. BlockList gathers blocks in memory with provisional BIDs,
 * which append_blocks later rebases and places.
 */
#include "writers/pst/ndb.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vanta::pst {
namespace {

// Buffered bytes at which a flush happens when writes are made on this thread.
constexpr std::size_t kFlushAt = 8 << 20;
// Written on a thread of its own, the buffer goes in smaller pieces, as a few wait in its queue.
constexpr std::size_t kFlushBehind = 2 << 20;
// Page types written into each page's trailer.
constexpr std::uint8_t kPtypeBbt = 0x80, kPtypeNbt = 0x81, kPtypePMap = 0x83, kPtypeAMap = 0x84;
// Each XBLOCK entry is an 8-byte BID after the 8-byte header.
constexpr std::size_t kXEntries = (kMaxBlockData - 8) / 8;  // BIDs in one XBLOCK

void put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The append variants grow the string first, then fill the new bytes little-endian.
void append16(std::string& s, std::uint16_t v) { s.append(2, '\0'), put16(s, s.size() - 2, v); }
void append32(std::string& s, std::uint32_t v) { s.append(4, '\0'), put32(s, s.size() - 4, v); }
void append64(std::string& s, std::uint64_t v) { s.append(8, '\0'), put64(s, s.size() - 8, v); }

// Rounds up to a multiple of `a`: align_up(100, 64) is 128, and a value already aligned stays as
// it is.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// Bytes kept at the start of interval k: 1024 for intervals 0, 8, 16 and so on, 512 for the rest.
std::uint64_t reserved_at_interval(std::uint64_t k) { return 512 + (k % 8 == 0 ? 512 : 0); }  // AMap, and a PMap every 8th

std::string errno_text() { return std::strerror(errno); }

// A little-endian number of `n` bytes at `at`.
std::uint64_t number_at(std::string_view p, std::size_t at, int n) {
    // Reads from the last byte down, so the bytes 0x34 0x12 give 0x1234.
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[at + i]);
    return v;
}

// The journal's records of a block (18 bytes) and of a node (24 bytes).
BlockRef block_record(std::string_view p) { return {number_at(p, 0, 8), number_at(p, 8, 8), static_cast<std::uint16_t>(number_at(p, 16, 2))}; }
// Field offsets match add_node's record: nid at 0, data BID at 4, subnode BID at 12, parent at 20.
NodeEntry node_record(std::string_view p) {
    return {static_cast<std::uint32_t>(number_at(p, 0, 4)), number_at(p, 4, 8), number_at(p, 12, 8), static_cast<std::uint32_t>(number_at(p, 20, 4))};
}

}  // namespace

std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
    // zlib's is the same reflected polynomial with the value inverted before and after.
    crc ^= 0xFFFFFFFFu;
    while (!data.empty()) {
        // Fed to zlib in pieces of at most 2^30 bytes because its length parameter is a uInt;
        // chaining the pieces gives the same result as a single call.
        const auto n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n));
        data.remove_prefix(n);
    }
    return crc ^ 0xFFFFFFFFu;
}

std::uint16_t block_signature(std::uint64_t ib, std::uint64_t bid) {
    // Folds offset and BID into 16 bits: bits 16 to 31 of their XOR are XORed with bits 0 to 15.
    // Example: offset 0x4600 and BID 4 give 0x4604.
    ib ^= bid;
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(ib >> 16) ^ static_cast<std::uint16_t>(ib));
}

NdbFile::~NdbFile() { abandon(); }

void NdbFile::abandon() {
    (void)writer_.detach();
    if (fd_ >= 0) ::close(fd_);
    if (journal_fd_ >= 0) ::close(journal_fd_);
    fd_ = -1;
    journal_fd_ = -1;
}

namespace {
Result<void> write_all(int fd, std::string_view data, std::uint64_t at, const std::filesystem::path& path) {
    // Positioned writes, retried after interrupts and short counts, so the descriptor's own offset
    // is never used.
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return tessaline::fail("Cannot write " + path.string() + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}
}  // namespace

Result<std::string> NdbFile::read_journal(std::uint64_t at, std::size_t size) {
    // Journal bytes still buffered are written out first when the range reaches them, since pread
    // sees only the file. A miss refills a read window from `at` of at least `size` bytes and up
    // to 1 MiB. A read that returns nothing, such as one past the end, empties the window and
    // fails.
    if (at + size > journal_size_) {
        if (auto w = write_all(journal_fd_, journal_buffer_, journal_size_, journal_path_); !w) return tessaline::fail(w.error());
        journal_size_ += journal_buffer_.size();
        journal_buffer_.clear();
    }
    // A folder's rows are read back in the order they were written: a stretch of the journal at
    // a time, not one read each.
    if (at < read_at_ || at + size > read_at_ + read_.size()) {
        const std::size_t want = static_cast<std::size_t>(std::max<std::uint64_t>(size, std::min<std::uint64_t>(1 << 20, journal_size_ - at)));
        read_.resize(want);
        read_at_ = at;
        for (std::size_t done = 0; done < want;) {
            ssize_t n = ::pread(journal_fd_, read_.data() + done, want - done, static_cast<off_t>(at + done));
            if (n <= 0) {
                read_.clear();
                return tessaline::fail("Cannot read " + journal_path_.string());
            }
            done += static_cast<std::size_t>(n);
        }
    }
    return read_.substr(at - read_at_, size);
}

std::uint64_t NdbFile::journal(char kind, std::string_view payload) {
    // Each record is a kind byte, a 4-byte payload length and the payload. The returned offset is
    // the payload's, so the first record of an empty journal returns 5.
    const std::uint64_t at = journal_size_ + journal_buffer_.size() + 5;
    journal_buffer_.push_back(kind);
    append32(journal_buffer_, static_cast<std::uint32_t>(payload.size()));
    journal_buffer_.append(payload);
    // Once the buffer reaches 1 MiB it is written out; if that write fails, the bytes stay
    // buffered for the next attempt.
    if (journal_buffer_.size() >= (1 << 20) && journal_fd_ >= 0) {
        // Written early but only counted by the next sync: a resume never reads past that.
        if (write_all(journal_fd_, journal_buffer_, journal_size_, journal_path_)) {
            journal_size_ += journal_buffer_.size();
            journal_buffer_.clear();
        }
    }
    return at;
}

bool NdbFile::rising(std::uint32_t nid, std::uint64_t& count, std::uint32_t& last) {
    // Returns true, counts the NID and keeps it as the last one when it is the first or greater
    // than the last seen; false leaves both unchanged. Example: 5, 7, 6, 9 give true, true, false,
    // true.
    if (count > 0 && nid <= last) return false;
    ++count;
    last = nid;
    return true;
}

void NdbFile::keep_node(const NodeEntry& node) {
    // Nodes that arrive in rising NID order are only counted, since the journal holds them in
    // order and finish reads them back; the rest are kept in memory to be sorted.
    if (!rising(node.nid, rising_nodes_, rising_last_)) nodes_.push_back(node);
}

void NdbFile::add_node(const NodeEntry& node) {
    keep_node(node);
    std::string r;
    append32(r, node.nid);
    append64(r, node.bid_data);
    append64(r, node.bid_sub);
    append32(r, node.parent);
    // The 24-byte record that node_record reads back in reopen and finish.
    journal('N', r);
}

Result<NdbState> NdbFile::sync() {
    if (fd_ < 0) return tessaline::fail("The PST file is not open");
    // Buffered blocks are handed over and the writer is waited on, so every placed block is in the
    // file before fdatasync.
    if (auto flushed = flush_buffer(); !flushed) return tessaline::fail(flushed.error());
    if (auto written = writer_.wait(); !written) return tessaline::fail(written.error());
    if (::fdatasync(fd_) != 0) return tessaline::fail("Cannot write " + path_.string() + ": " + errno_text());
    // The journal follows the data: what it names is on disk first.
    if (auto w = write_all(journal_fd_, journal_buffer_, journal_size_, journal_path_); !w) return tessaline::fail(w.error());
    journal_size_ += journal_buffer_.size();
    journal_buffer_.clear();
    if (::fdatasync(journal_fd_) != 0) return tessaline::fail("Cannot write " + journal_path_.string() + ": " + errno_text());
    // The checkpoint reopen needs: cursor, next BIDs and journal length, all describing bytes that
    // are on disk by the time it returns.
    return NdbState{cursor_, next_bid_, next_page_bid_, journal_size_};
}

Result<void> NdbFile::reopen(const std::filesystem::path& path, const NdbState& state,
                             const std::function<void(char kind, std::string_view payload, std::uint64_t at)>& other) {
    path_ = path;
    journal_path_ = path;
    journal_path_ += ".journal";
    // Never through a link: the unfinished file is the run's own.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return tessaline::fail("Cannot open " + path.string() + ": " + errno_text());
    journal_fd_ = ::open(journal_path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (journal_fd_ < 0) return tessaline::fail("Cannot open " + journal_path_.string() + ": " + errno_text());
    // The NID counters start where create starts them; types without an explicit start begin at
    // 0x400.
    next_nid_[0x02] = 0x400;
    next_nid_[0x03] = 0x4000;
    next_nid_[0x04] = 0x10000;
    next_nid_[0x08] = 0x8000;
    for (auto& n : next_nid_) {
        if (n == 0) n = 0x400;
    }
    // Both files are cut to the checkpoint, so blocks and journal records written after the last
    // sync are dropped and their room is reused.
    if (::ftruncate(fd_, static_cast<off_t>(state.cursor)) != 0 || ::ftruncate(journal_fd_, static_cast<off_t>(state.journal_size)) != 0) {
        return tessaline::fail("Cannot cut " + path.string() + " back to its checkpoint: " + errno_text());
    }
    // Read back in pieces, as the file's end does: the journal grows with the items.
    journal_size_ = state.journal_size;
    // Every record is replayed, because the callback never counts one and so max is never reached.
    // Block records rebuild the block count and the used ranges; node records rebuild the node
    // list; any other kind goes to `other` with its payload offset.
    auto replayed = read_records(0, SIZE_MAX, [&](char kind, std::string_view p, std::uint64_t at) {
        if (kind == 'B' && p.size() == 18) {
            const BlockRef b = block_record(p);
            ++block_count_;
            // Marked with the padded size the block took in the file, as place marked it when the
            // block was written.
            mark(b.ib, align_up(b.cb + 16, 64));
        } else if (kind == 'N' && p.size() == 24) {
            keep_node(node_record(p));
        } else {
            other(kind, p, at);
        }
        return false;
    });
    if (!replayed) return tessaline::fail(replayed.error());
    // The read window is emptied so that read_journal refills it from the journal as it now
    // stands.
    read_.clear();
    cursor_ = state.cursor;
    next_bid_ = state.next_bid;
    next_page_bid_ = state.next_page_bid;
    journal_size_ = state.journal_size;
    // New bytes are buffered from the cut end of the file.
    buffer_at_ = cursor_;
    start_writer();
    return {};
}

Result<std::uint64_t> NdbFile::read_records(std::uint64_t from, std::size_t max,
                                            const std::function<bool(char, std::string_view, std::uint64_t)>& take) {
    // Takes records from `from`, which must be the start of a record (0 or an offset returned
    // here), and passes each payload with its journal offset. `take` says whether a record counts
    // toward `max`, so uncounted records are skipped freely. Pending journal bytes are written out
    // first because the records are read with pread. Returns the offset after the last record
    // read, where the next call resumes.
    if (!journal_buffer_.empty()) {
        if (auto w = write_all(journal_fd_, journal_buffer_, journal_size_, journal_path_); !w) return tessaline::fail(w.error());
        journal_size_ += journal_buffer_.size();
        journal_buffer_.clear();
    }
    std::string data;
    std::uint64_t data_at = from;  // the journal offset of data[0]
    std::size_t at = 0;
    // Makes `need` bytes from `at` available; false at the journal's end.
    auto have = [&](std::size_t need) -> Result<bool> {
        if (at + need <= data.size()) return true;
        // Bytes already parsed are dropped before more are read, so `data` does not grow with the
        // journal.
        data.erase(0, at);
        data_at += at;
        at = 0;
        while (data.size() < need && data_at + data.size() < journal_size_) {
            std::uint64_t read_at = data_at + data.size();
            // Reads at least 1 MiB, or the whole need when that is larger, but never past
            // journal_size_.
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(need, 1 << 20), journal_size_ - read_at));
            std::size_t old = data.size();
            data.resize(old + want);
            ssize_t n = ::pread(journal_fd_, data.data() + old, want, static_cast<off_t>(read_at));
            if (n <= 0) return tessaline::fail("Cannot read " + journal_path_.string());
            data.resize(old + static_cast<std::size_t>(n));
        }
        return data.size() >= need;
    };
    for (std::size_t taken = 0; taken < max;) {
        auto head = have(5);
        if (!head) return tessaline::fail(head.error());
        if (!*head) break;
        // Bytes 1 to 4 of the header hold the payload length; byte 0 is the kind.
        std::size_t size = number_at(data, at + 1, 4);
        auto body = have(5 + size);
        if (!body) return tessaline::fail(body.error());
        // A header whose body is cut off by the journal's end marks a damaged journal, not its
        // end.
        if (!*body) return tessaline::fail("The journal of " + path_.string() + " is damaged");
        if (take(data[at], std::string_view(data).substr(at + 5, size), data_at + at + 5)) ++taken;
        at += 5 + size;
    }
    return data_at + at;
}

Result<std::uint64_t> NdbFile::read_blocks(std::uint64_t from, std::size_t max, std::vector<BlockRef>& out) {
    // Collects up to `max` block records from `from`, skipping records of other kinds; the result
    // is where the next piece starts.
    out.clear();
    return read_records(from, max, [&](char kind, std::string_view p, std::uint64_t) {
        if (kind != 'B' || p.size() != 18) return false;
        out.push_back(block_record(p));
        return true;
    });
}

Result<void> NdbFile::create(const std::filesystem::path& path, bool* taken) {
    // Both names are made exclusively: another run's unfinished file (a paused conversion of an
    // input of the same name) is never cut short or written into.
    if (taken != nullptr) *taken = false;
    journal_path_ = path;
    journal_path_ += ".journal";
    journal_fd_ = ::open(journal_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (journal_fd_ < 0) {
        if (taken != nullptr) *taken = errno == EEXIST;
        return tessaline::fail("Cannot create " + journal_path_.string() + ": " + errno_text());
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        if (taken != nullptr) *taken = errno == EEXIST;
        std::string text = "Cannot create " + path.string() + ": " + errno_text();
        ::close(journal_fd_);
        journal_fd_ = -1;
        ::unlink(journal_path_.c_str());
        return tessaline::fail(text);
    }
    path_ = path;
    start_writer();
    // Start values of the NID counters for types 0x02, 0x03, 0x04 and 0x08; every other type
    // starts at 0x400.
    next_nid_[0x02] = 0x400;
    next_nid_[0x03] = 0x4000;
    next_nid_[0x04] = 0x10000;
    next_nid_[0x08] = 0x8000;
    for (auto& n : next_nid_) {
        if (n == 0) n = 0x400;
    }
    return {};
}

std::uint64_t NdbFile::place(std::uint64_t size, std::uint64_t align) {
    // Finds the first `align`-aligned offset from the cursor that lies past the maps reserved at
    // its interval's start and does not run into the next interval; if it would, it moves to the
    // next interval's start and tries again. Example: with the cursor exactly at the start of
    // interval 8 the block lands 1024 bytes in, at the start of interval 9 it lands 512 bytes in.
    // The cursor then moves past the block, and the block's slots are marked used.
    std::uint64_t p = align_up(cursor_, align);
    for (;;) {
        std::uint64_t k = (p - kFirstAMap) / kAMapInterval;
        std::uint64_t start = kFirstAMap + k * kAMapInterval;
        if (p < start + reserved_at_interval(k)) p = align_up(start + reserved_at_interval(k), align);
        if (p + size > start + kAMapInterval) {
            p = start + kAMapInterval;
            continue;
        }
        break;
    }
    cursor_ = p + size;
    mark(p, size);
    return p;
}

void NdbFile::mark(std::uint64_t ib, std::uint64_t size) {
    // used_ holds sorted, disjoint half-open ranges of 64-byte slots counted from kFirstAMap, and
    // adjacent ranges merge. Example: 192 bytes at kFirstAMap + 128 cover slots 2 to 4, the range
    // [2, 5).
    std::uint64_t first = (ib - kFirstAMap) / 64;
    std::uint64_t last = (ib + size - kFirstAMap + 63) / 64;
    if (first >= last) return;
    // A range past the last one is appended; one starting within or just at the end of the last
    // range extends it.
    if (used_.empty() || first > used_.back().second) {
        used_.emplace_back(first, last);
        return;
    }
    if (first >= used_.back().first) {
        used_.back().second = std::max(used_.back().second, last);
        return;
    }
    // Before the last range (not met as the file is written): merged with the ranges it touches.
    auto from = std::lower_bound(used_.begin(), used_.end(), first, [](const auto& r, std::uint64_t s) { return r.second < s; });
    auto to = std::upper_bound(from, used_.end(), last, [](std::uint64_t s, const auto& r) { return s < r.first; });
    if (from == to) {
        used_.insert(from, {first, last});
        return;
    }
    from->first = std::min(from->first, first);
    from->second = std::max((to - 1)->second, last);
    used_.erase(from + 1, to);
}

void NdbFile::start_writer() {
    // With a writer on its own thread the buffer is flushed at 2 MiB, otherwise at 8 MiB.
    const bool behind = WriteBehind::wanted();
    flush_at_ = behind ? kFlushBehind : kFlushAt;
    writer_.attach(fd_, path_, behind, kFlushAt, true);
    reserve_buffer();
}

// Grown by doubling, the buffer would take twice its room.
void NdbFile::reserve_buffer() {
    if (buffer_.capacity() < flush_at_ + 2 * kMaxBlockData) buffer_.reserve(flush_at_ + 2 * kMaxBlockData);
}

// The buffer goes to the writer, which may write it on its own thread; a failure is told by a
// later flush or by the wait of a sync.
Result<void> NdbFile::flush_buffer() {
    if (buffer_.empty()) return {};
    // buffer_at_ moves past the bytes handed over, as the next bytes buffered follow them in the
    // file.
    const std::uint64_t at = buffer_at_;
    buffer_at_ += buffer_.size();
    auto written = writer_.write(buffer_, at);
    reserve_buffer();
    return written;
}

Result<void> NdbFile::write_at(std::uint64_t ib, std::string_view data) {
    // Past the buffer's end, the data is appended after zeros for any gap that place left for maps
    // or alignment; earlier offsets are written directly once everything before them is on disk.
    // Example: with 200 bytes buffered from offset 1000, a block at 1280 first adds 80 zeros.
    std::uint64_t end = buffer_at_ + buffer_.size();
    if (ib < end) {  // only the maps and the header go back, after the last flush
        if (auto flushed = flush_buffer(); !flushed) return flushed;
        if (auto written = writer_.wait(); !written) return written;
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(ib + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return tessaline::fail("Cannot write " + path_.string() + ": " + errno_text());
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }
    buffer_.append(ib - end, '\0');
    buffer_.append(data);
    if (buffer_.size() >= flush_at_) return flush_buffer();
    return {};
}

namespace {
// A block as it goes into the file: its data, zeros to the next 64 bytes with room for the
// trailer, the trailer's length and checksum; the signature and BID are set where it is placed.
void put_block(std::string& out, std::string_view data, std::uint32_t crc) {
    // Example: 100 bytes of data take 128: the data, 12 zeros, and the 16-byte trailer at 112,
    // with the length at 0, signature at 2, checksum at 4 and BID at 8.
    const std::size_t at = out.size();
    const std::size_t size = align_up(data.size() + 16, 64);
    out.append(data);
    out.resize(at + size, '\0');
    const std::size_t t = at + size - 16;
    put16(out, t, static_cast<std::uint16_t>(data.size()));
    put32(out, t + 4, crc);
}
}  // namespace

Result<std::uint64_t> NdbFile::write_block(std::string_view data, bool internal, std::span<const std::uint32_t>) {
    if (fd_ < 0) return tessaline::fail("The PST file is not open");
    if (data.size() > kMaxBlockData) return tessaline::fail("A PST block is too large");
    // BIDs step by 4 and carry 2 for internal blocks. The BID field offsets are not needed here,
    // since the BIDs are final already.
    std::uint64_t bid = next_bid_ | (internal ? 2 : 0);
    next_bid_ += 4;
    std::uint64_t size = align_up(data.size() + 16, 64);
    std::uint64_t ib = place(size, 64);
    std::string block;
    block.reserve(size);
    put_block(block, data, crc32(data));
    std::size_t t = size - 16;
    put16(block, t + 2, block_signature(ib, bid));
    put64(block, t + 8, bid);
    // Journaled when placed; the record enters a checkpoint only through sync, which puts the data
    // on disk before the journal.
    note_block(bid, ib, data.size());
    if (auto written = write_at(ib, block); !written) return tessaline::fail(written.error());
    return bid;
}

void NdbFile::note_block(std::uint64_t bid, std::uint64_t ib, std::size_t cb) {
    // The 18-byte record that block_record reads back: BID, offset and data length.
    ++block_count_;
    std::string record;
    append64(record, bid);
    append64(record, ib);
    append16(record, static_cast<std::uint16_t>(cb));
    journal('B', record);
}

Result<std::uint64_t> BlockList::write_block(std::string_view data, bool internal, std::span<const std::uint32_t> bid_fields) {
    // Lays blocks out one after another in bytes_ as they would go into the file, but with
    // provisional BIDs 4, 8, 12 and so on, plus 2 if internal. `bid_fields` are offsets in `data`
    // of BIDs the block names; they are kept as offsets into bytes_ for append_blocks to rebase.
    if (data.size() > kMaxBlockData) return tessaline::fail("A PST block is too large");
    Block block;
    block.at = bytes_.size();
    block.size = static_cast<std::uint32_t>(align_up(data.size() + 16, 64));
    block.cb = static_cast<std::uint16_t>(data.size());
    block.internal = internal;
    block.fields_from = static_cast<std::uint32_t>(fields_.size());
    for (std::uint32_t field : bid_fields) fields_.push_back(static_cast<std::uint32_t>(block.at + field));
    block.fields_to = static_cast<std::uint32_t>(fields_.size());
    // A block that names others gets its checksum once they have their BIDs.
    block.crc = bid_fields.empty() ? crc32(data) : 0;
    put_block(bytes_, data, block.crc);
    blocks_.push_back(block);
    return static_cast<std::uint64_t>(4 * blocks_.size()) | (internal ? 2 : 0);
}

Result<std::uint64_t> NdbFile::append_blocks(BlockList& list) {
    if (fd_ < 0) return tessaline::fail("The PST file is not open");
    // Gives the list's blocks real BIDs in order from next_bid_, so adding shift = next_bid_ - 4
    // to a provisional BID gives its real one. shift is returned so the caller can rebase its own
    // copies. Example: with next_bid_ at 0x100, provisional 4 becomes 0x100 and 8 becomes 0x104.
    const std::uint64_t shift = next_bid_ - 4;
    char* bytes = list.bytes_.data();
    for (const BlockList::Block& b : list.blocks_) {
        const std::uint64_t bid = next_bid_ | (b.internal ? 2 : 0);
        next_bid_ += 4;
        std::uint32_t crc = b.crc;
        if (b.fields_from != b.fields_to) {
            for (std::uint32_t k = b.fields_from; k < b.fields_to; ++k) {
                std::uint64_t named = 0;
                for (int i = 7; i >= 0; --i) named = (named << 8) | static_cast<std::uint8_t>(bytes[list.fields_[k] + i]);
                // A zero BID field, such as an absent subnode tree, stays zero.
                if (named != 0) {
                    named += shift;
                    for (int i = 0; i < 8; ++i) bytes[list.fields_[k] + i] = static_cast<char>((named >> (8 * i)) & 0xFF);
                }
            }
            // Recomputed over the data only, after its BIDs changed.
            crc = crc32(std::string_view(bytes + b.at, b.cb));
        }
        // Placed only now, in list order, so the blocks keep their relative order in the file.
        const std::uint64_t ib = place(b.size, 64);
        std::string_view block(bytes + b.at, b.size);
        // The trailer is filled in within the list's own bytes, then the whole padded block is
        // written.
        char* t = bytes + b.at + b.size - 16;
        const std::uint16_t signature = block_signature(ib, bid);
        t[2] = static_cast<char>(signature & 0xFF);
        t[3] = static_cast<char>(signature >> 8);
        for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
        for (int i = 0; i < 8; ++i) t[8 + i] = static_cast<char>((bid >> (8 * i)) & 0xFF);
        note_block(bid, ib, b.cb);
        if (auto written = write_at(ib, block); !written) return tessaline::fail(written.error());
    }
    return shift;
}

namespace {
// Builds the data tree over blocks already written: one XBLOCK, or an XXBLOCK of XBLOCKs.
Result<std::uint64_t> tree_over(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>& sizes, BlockSink& sink) {
    // No blocks give 0, and a single block is its own tree. Up to kXEntries BIDs go in one level-1
    // XBLOCK; more are split into XBLOCKs of kXEntries under one level-2 XXBLOCK, and more than
    // kXEntries XBLOCKs fail.
    if (bids.empty()) return std::uint64_t{0};
    if (bids.size() == 1) return bids[0];
    std::vector<std::uint32_t> fields;
    // An XBLOCK: type 0x01, level, entry count and the total bytes of the data below, then the
    // child BIDs, each with its offset recorded so a BlockList can rebase it.
    auto xblock = [&](std::size_t from, std::size_t to, std::uint8_t level, const std::vector<std::uint64_t>& ids,
                      const std::vector<std::uint64_t>& totals) -> Result<std::uint64_t> {
        std::string x;
        x.push_back(0x01);
        x.push_back(static_cast<char>(level));
        append16(x, static_cast<std::uint16_t>(to - from));
        std::uint64_t total = 0;
        for (std::size_t i = from; i < to; ++i) total += totals[i];
        append32(x, static_cast<std::uint32_t>(total));
        fields.clear();
        for (std::size_t i = from; i < to; ++i) {
            fields.push_back(static_cast<std::uint32_t>(x.size()));
            append64(x, ids[i]);
        }
        return sink.write_block(x, true, fields);
    };
    std::vector<std::uint64_t> totals(sizes.begin(), sizes.end());
    if (bids.size() <= kXEntries) return xblock(0, bids.size(), 1, bids, totals);
    std::vector<std::uint64_t> xids, xtotals;
    for (std::size_t from = 0; from < bids.size(); from += kXEntries) {
        std::size_t to = std::min(bids.size(), from + kXEntries);
        auto id = xblock(from, to, 1, bids, totals);
        if (!id) return id;
        xids.push_back(*id);
        std::uint64_t t = 0;
        for (std::size_t i = from; i < to; ++i) t += totals[i];
        xtotals.push_back(t);
    }
    if (xids.size() > kXEntries) return tessaline::fail("A value is too large for a PST file");
    std::uint64_t grand = 0;
    for (auto t : xtotals) grand += t;
    // The grand total must fit the XXBLOCK's 32-bit total field.
    if (grand > 0xFFFFFFFFu) return tessaline::fail("A value is too large for a PST file");
    return xblock(0, xids.size(), 2, xids, xtotals);
}
}  // namespace

Result<std::uint64_t> BlockSink::write_stream(std::string_view data) {
    // A value up to one block's size stays a single block. A longer one is cut into full blocks
    // with a shorter last one, so 2.5 blocks' worth becomes three blocks under an XBLOCK.
    if (data.size() <= kMaxBlockData) return write_block(data, false);
    std::vector<std::uint64_t> bids;
    std::vector<std::uint32_t> sizes;
    for (std::size_t at = 0; at < data.size(); at += kMaxBlockData) {
        std::string_view piece = data.substr(at, kMaxBlockData);
        auto bid = write_block(piece, false);
        if (!bid) return bid;
        bids.push_back(*bid);
        sizes.push_back(static_cast<std::uint32_t>(piece.size()));
    }
    return tree_over(bids, sizes, *this);
}

Result<std::uint64_t> BlockSink::write_pieces(const std::vector<std::string>& pieces) {
    // Each piece becomes its own block in order, however short; an empty list gives 0.
    std::vector<std::uint64_t> bids;
    std::vector<std::uint32_t> sizes;
    for (const std::string& piece : pieces) {
        auto bid = write_block(piece, false);
        if (!bid) return bid;
        bids.push_back(*bid);
        sizes.push_back(static_cast<std::uint32_t>(piece.size()));
    }
    return tree_over(bids, sizes, *this);
}

Result<std::uint64_t> BlockSink::write_tree(const std::vector<std::uint64_t>& bids, const std::vector<std::uint32_t>& sizes) {
    return tree_over(bids, sizes, *this);
}

std::uint64_t NdbFile::projected_size(std::uint64_t more_bytes, std::uint64_t more_blocks, std::uint64_t more_nodes) const {
    // An estimate of the finished file's size. Tree pages are counted at 18 block and 13 node
    // entries each, below what a leaf holds, plus 8 more, and 1024 bytes of maps are added per
    // interval. The result is rounded up to the end of the interval that holds the estimate, so it
    // is always kFirstAMap plus a whole number of intervals.
    std::uint64_t blocks = block_count_ + more_blocks, nodes = nodes_.size() + rising_nodes_ + more_nodes;
    // Leaf pages of both trees plus a little for the levels above them.
    std::uint64_t pages = blocks / 18 + nodes / 13 + 8;
    std::uint64_t end = cursor_ + more_bytes + pages * 512;
    end += end / kAMapInterval * 1024;  // the maps on the way
    std::uint64_t k = (end - kFirstAMap) / kAMapInterval;
    return kFirstAMap + (k + 1) * kAMapInterval;
}

Result<BlockRef> NdbFile::write_page(std::string page, std::uint8_t ptype) {
    // Pages use their own BID counter, stepping by 1, and sit on 512-byte boundaries. The trailer
    // holds the page type twice, the signature, the checksum of the 496 content bytes, and the
    // BID.
    page.resize(512, '\0');
    std::uint64_t ib = place(512, 512);
    std::uint64_t bid = next_page_bid_++;
    page[496] = static_cast<char>(ptype);
    page[497] = static_cast<char>(ptype);
    put16(page, 498, block_signature(ib, bid));
    put32(page, 500, crc32(std::string_view(page).substr(0, 496)));
    put64(page, 504, bid);
    if (auto written = write_at(ib, page); !written) return tessaline::fail(written.error());
    return BlockRef{bid, ib, 512};
}

// Builds a B-tree of pages bottom up from `count` entries that `next` yields in key order. Leaves
// hold 15 node entries of 32 bytes or 20 block entries of 24 bytes. Index pages of 20 entries
// (key, BID and offset), each keyed by its first child's key, are added until one page remains,
// and that page's reference is returned. Example: 40 nodes make leaves of 15, 15 and 10 under one
// index page at level 1.
template <class Entry, class Next>
Result<BlockRef> NdbFile::write_btree(std::size_t count, Next&& next, std::uint8_t ptype) {
    struct Child {
        std::uint64_t key;
        BlockRef ref;
    };
    const bool nbt = ptype == kPtypeNbt;
    const std::size_t leaf_size = nbt ? 32 : 24;
    const std::size_t leaf_max = 488 / leaf_size;
    // 488 bytes of entries, then count, maximum, entry size, level and 4 zero bytes: the 496 bytes
    // before the trailer.
    auto page_of = [](const std::string& records, std::size_t count, std::size_t max, std::size_t size, int level) {
        std::string page = records;
        page.resize(488, '\0');
        page.push_back(static_cast<char>(count));
        page.push_back(static_cast<char>(max));
        page.push_back(static_cast<char>(size));
        page.push_back(static_cast<char>(level));
        page.append(4, '\0');
        return page;
    };
    std::vector<Child> level;
    // The body runs once even with no entries, so an empty tree still has one empty leaf.
    for (std::size_t from = 0; from < count || (from == 0 && count == 0); from += leaf_max) {
        std::size_t to = std::min(count, from + leaf_max);
        std::string records;
        std::uint64_t key = 0;
        for (std::size_t i = from; i < to; ++i) {
            const Entry entry = next();
            if constexpr (std::is_same_v<Entry, NodeEntry>) {
                if (i == from) key = entry.nid;
                append64(records, entry.nid);
                append64(records, entry.bid_data);
                append64(records, entry.bid_sub);
                append32(records, entry.parent);
                append32(records, 0);
            } else {
                if (i == from) key = entry.bid;
                append64(records, entry.bid);
                append64(records, entry.ib);
                append16(records, entry.cb);
                append16(records, 2);  // references: the tree's and the owner's
                append32(records, 0);
            }
        }
        auto ref = write_page(page_of(records, to - from, leaf_max, leaf_size, 0), ptype);
        if (!ref) return ref;
        level.push_back({key, *ref});
        if (count == 0) break;
    }
    int depth = 1;
    while (level.size() > 1) {
        std::vector<Child> up;
        // Index pages hold 20 entries of 24 bytes.
        for (std::size_t from = 0; from < level.size(); from += 20) {
            std::size_t to = std::min(level.size(), from + 20);
            std::string records;
            for (std::size_t i = from; i < to; ++i) {
                append64(records, level[i].key);
                append64(records, level[i].ref.bid);
                append64(records, level[i].ref.ib);
            }
            auto ref = write_page(page_of(records, to - from, 20, 24, depth), ptype);
            if (!ref) return ref;
            up.push_back({level[from].key, *ref});
        }
        level = std::move(up);
        ++depth;
    }
    return level[0].ref;
}

Result<void> NdbFile::finish() {
    // The order matters. Both trees are written first, as pages after the last block, so the
    // cursor and the used ranges are final when the maps are built. The file is then extended to a
    // whole interval, the maps and header are written in place, and the journal is removed only
    // after an fsync.
    if (fd_ < 0) return tessaline::fail("The PST file is not open");
    // The node index: the nodes held here, sorted, merged with the rising run read back from the
    // journal in pieces.
    std::sort(nodes_.begin(), nodes_.end(), [](const NodeEntry& a, const NodeEntry& b) { return a.nid < b.nid; });
    constexpr std::size_t kPiece = 1 << 16;
    std::vector<NodeEntry> run;
    std::uint64_t run_at = 0, run_seen = 0;
    std::uint32_t run_last = 0;
    std::size_t run_used = 0, held = 0;
    std::string failed;
    // Yields the next node of the rising run, refilling `run` with up to kPiece node records from
    // the journal. It applies the same rising test keep_node applied, over the same journal order,
    // so it picks exactly the nodes that were counted rather than held. A read failure is kept in
    // `failed`, since the lambda cannot return it.
    auto next_of_run = [&]() -> const NodeEntry* {
        if (run_used == run.size()) {
            run.clear();
            run_used = 0;
            auto next = read_records(run_at, kPiece, [&](char kind, std::string_view p, std::uint64_t) {
                if (kind != 'N' || p.size() != 24) return false;
                const NodeEntry n = node_record(p);
                if (!rising(n.nid, run_seen, run_last)) return false;
                run.push_back(n);
                return true;
            });
            if (!next) failed = next.error();
            else run_at = *next;
            if (run.empty()) return nullptr;
        }
        return &run[run_used];
    };
    std::uint32_t previous = 0;
    std::size_t written = 0;
    auto nbt = write_btree<NodeEntry>(
        nodes_.size() + rising_nodes_,
        [&] {
            const NodeEntry* from_run = next_of_run();
            NodeEntry n{};
            // A merge step: whichever of the run and the held nodes has the smaller NID comes
            // first. If both run out before `count`, a zero entry is returned and the failure
            // noted.
            if (from_run != nullptr && (held == nodes_.size() || from_run->nid < nodes_[held].nid)) {
                n = *from_run;
                ++run_used;
            } else if (held < nodes_.size()) {
                n = nodes_[held++];
            } else if (failed.empty()) {
                failed = "The journal of " + path_.string() + " does not list every node";
            }
            // The merged stream is sorted, so two equal NIDs in a row mean a duplicate.
            if (written++ > 0 && n.nid == previous && failed.empty()) failed = "Two PST nodes share an id";
            previous = n.nid;
            return n;
        },
        kPtypeNbt);
    if (!failed.empty()) return tessaline::fail(failed);
    if (!nbt) return tessaline::fail(nbt.error());
    // The held nodes are released before the block tree is built.
    nodes_ = {};

    // The block index from the journal, read in pieces so that it never sits in memory whole.
    // BIDs only grow, so it is in key order already; checked first, and sorted in memory should
    // that ever not hold.
    std::vector<BlockRef> piece;
    std::uint64_t listed = 0, last_bid = 0;
    bool in_order = true;
    // A first pass counts the block records and checks that their BIDs rise strictly; a piece
    // shorter than kPiece is the last one.
    for (std::uint64_t at = 0;;) {
        auto next = read_blocks(at, kPiece, piece);
        if (!next) return tessaline::fail(next.error());
        for (const BlockRef& b : piece) {
            in_order = in_order && (listed == 0 || b.bid > last_bid);
            last_bid = b.bid;
            ++listed;
        }
        if (piece.size() < kPiece) break;
        at = *next;
    }
    // Every block noted must be listed, or the tree would leave blocks out.
    if (listed != block_count_) return tessaline::fail("The journal of " + path_.string() + " does not list every block");
    Result<BlockRef> bbt = tessaline::fail("no block tree");
    if (in_order) {
        std::uint64_t at = 0;
        std::size_t used = 0;
        piece.clear();
        bbt = write_btree<BlockRef>(
            block_count_,
            [&] {
            if (used == piece.size()) {
                used = 0;
                auto next = read_blocks(at, kPiece, piece);
                if (!next) failed = next.error();
                else at = *next;
                // A journal that runs short yields zero entries here, after the count check above.
                if (piece.empty()) return BlockRef{};
            }
            return piece[used++];
            },
            kPtypeBbt);
        if (!failed.empty()) return tessaline::fail(failed);
    } else {
        // Out of order, the block records are read whole and sorted in memory.
        std::vector<BlockRef> blocks;
        if (auto next = read_blocks(0, block_count_, blocks); !next) return tessaline::fail(next.error());
        std::sort(blocks.begin(), blocks.end(), [](const BlockRef& a, const BlockRef& b) { return a.bid < b.bid; });
        std::size_t i = 0;
        bbt = write_btree<BlockRef>(
            blocks.size(), [&] { return blocks[i++]; }, kPtypeBbt);
    }
    if (!bbt) return tessaline::fail(bbt.error());

    // Counts the intervals the cursor has touched; the file ends at the end of the last one.
    // Example: a cursor 1.5 intervals past kFirstAMap gives 2 intervals.
    const std::uint64_t intervals = (cursor_ - 1 - kFirstAMap) / kAMapInterval + 1;
    const std::uint64_t eof = kFirstAMap + intervals * kAMapInterval;
    // Everything buffered is written before the size is set; the maps and header below go to
    // earlier offsets, which write_at writes directly.
    if (auto flushed = flush_buffer(); !flushed) return flushed;
    if (auto written = writer_.wait(); !written) return written;
    // ftruncate extends the file to the end of its last interval, filling the room no block took
    // with zeros.
    if (::ftruncate(fd_, static_cast<off_t>(eof)) != 0) return tessaline::fail("Cannot write " + path_.string() + ": " + errno_text());

    std::uint64_t free_bytes = 0;
    // One bit per 64-byte slot in the 496 content bytes of a map page. Slot numbers run on across
    // intervals as in used_, so interval k starts at slot k * slots_per_map.
    const std::size_t slots_per_map = 496 * 8;
    std::size_t range = 0;
    for (std::uint64_t k = 0; k < intervals; ++k) {
        std::uint64_t ib = kFirstAMap + k * kAMapInterval;
        const std::uint64_t base = k * slots_per_map, end = base + slots_per_map;
        std::string map(496, '\0');
        std::size_t set = 0;
        auto mark_slots = [&](std::uint64_t from, std::uint64_t to) {
            for (std::uint64_t s = from - base; s < to - base; ++s) {
                map[s / 8] = static_cast<char>(static_cast<std::uint8_t>(map[s / 8]) | (0x80 >> (s % 8)));
            }
        };
        // The reserved map pages at the interval's start are always marked: 16 slots for a
        // 1024-byte reservation, 8 for 512.
        mark_slots(base, base + reserved_at_interval(k) / 64);
        while (range < used_.size() && used_[range].second <= base) ++range;
        // `range` only moves forward, since used_ is sorted and the intervals are visited in
        // order.
        for (std::size_t r = range; r < used_.size() && used_[r].first < end; ++r) {
            mark_slots(std::max(used_[r].first, base), std::min(used_[r].second, end));
        }
        for (char byte : map) set += static_cast<std::size_t>(__builtin_popcount(static_cast<std::uint8_t>(byte)));
        // Free bytes are the unset slots of every map at 64 bytes each, and they go into the
        // header.
        free_bytes += 64 * (slots_per_map - set);
        // Map pages carry their own offset where other pages carry a BID, and they have no
        // signature.
        auto page_with_trailer = [&](std::string content, std::uint8_t ptype, std::uint64_t at) {
            content.resize(512, '\0');
            content[496] = static_cast<char>(ptype);
            content[497] = static_cast<char>(ptype);
            put32(content, 500, crc32(std::string_view(content).substr(0, 496)));
            put64(content, 504, at);
            return content;
        };
        if (auto w = write_at(ib, page_with_trailer(map, kPtypeAMap, ib)); !w) return w;
        if (k % 8 == 0) {
            // Every eighth interval also gets a page map with all bits set, right after its
            // allocation map.
            if (auto w = write_at(ib + 512, page_with_trailer(std::string(496, '\xFF'), kPtypePMap, ib + 512)); !w) return w;
        }
    }

    // The header is built last because it names the tree roots, the offset of the last allocation
    // map, the free bytes and the counters.
    std::string h(564, '\0');
    std::memcpy(&h[0], "!BDN", 4);
    h[8] = 'S';
    h[9] = 'M';
    put16(h, 10, 23);  // Unicode
    put16(h, 12, 19);
    h[14] = 0x01;
    h[15] = 0x01;
    put64(h, 32, next_page_bid_);
    put32(h, 40, 1);
    // The next-NID counter of each of the 32 types.
    for (int t = 0; t < 32; ++t) put32(h, 44 + 4 * t, next_nid_[t]);
    std::size_t r = 180;  // ROOT
    put64(h, r + 4, eof);
    put64(h, r + 12, kFirstAMap + (intervals - 1) * kAMapInterval);
    put64(h, r + 20, free_bytes);
    put64(h, r + 28, 0);
    put64(h, r + 36, nbt->bid);
    put64(h, r + 44, nbt->ib);
    put64(h, r + 52, bbt->bid);
    put64(h, r + 60, bbt->ib);
    h[r + 68] = 0x02;                 // the allocation maps are valid
    std::memset(&h[256], 0xFF, 256);  // the retired free maps
    h[512] = static_cast<char>(0x80);
    h[513] = 0;  // no encoding of block data
    put64(h, 516, next_bid_);
    // Computed after every field is set: the first checksum covers bytes 8 to 478, the second
    // bytes 8 to 523, which include next_bid_ at 516.
    put32(h, 4, crc32(std::string_view(h).substr(8, 471)));
    put32(h, 524, crc32(std::string_view(h).substr(8, 516)));
    if (auto w = write_at(0, h); !w) return w;
    // The writer is detached only after the header is written, then the file is synced and closed;
    // the journal is removed only when that succeeded, so a failed finish keeps it.
    if (auto written = writer_.detach(); !written) return written;
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
        fd_ = -1;
        return tessaline::fail("Cannot write " + path_.string() + ": " + errno_text());
    }
    fd_ = -1;
    if (journal_fd_ >= 0) ::close(journal_fd_);
    journal_fd_ = -1;
    std::error_code ec;
    std::filesystem::remove(journal_path_, ec);
    return {};
}

}  // namespace vanta::pst
