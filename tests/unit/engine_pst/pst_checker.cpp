/*
 * Loads a whole Unicode PST file into memory and checks its structure, collecting each fault as
 * text in problems_ rather than stopping. open() verifies the header, walks both B-trees to fill
 * nodes_ and blocks_, and checks every block's trailer. It then marks each 64-byte slot used by
 * pages, blocks and maps, and compares that with the allocation map bits and the header's free
 * count. The other members read from those filled maps on demand: pieces and subnodes expand data
 * and subnode trees, Heap reads heap items, and read_pc and read_tc decode property and table
 * contexts into Props keyed by property ID. open must therefore run first.
 */
#include "pst_checker.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace pstcheck {
namespace {

// Reads n bytes little-endian, starting from the highest byte; s.at throws if the range runs past
// the end.
std::uint64_t le(const std::string& s, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s.at(at + i));
    return v;
}

// CRC-32 with the reflected polynomial 0xEDB88320, starting from 0 with no final inversion; the
// table is rebuilt on every call.
std::uint32_t crc(const std::string& s, std::size_t at, std::size_t n) {
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    std::uint32_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ static_cast<std::uint8_t>(s[at + i])) & 0xFF] ^ (c >> 8);
    return c;
}

// Signature of a page or block: its file offset XOR its BID, then the high and low 16-bit halves
// of that XORed together.
std::uint16_t sig(std::uint64_t ib, std::uint64_t bid) {
    ib ^= bid;
    return static_cast<std::uint16_t>((ib >> 16) ^ ib);
}

std::string hex(std::uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// Allocation maps start at 0x4400. Each has 496 bytes of bits, one bit per 64-byte slot, so one
// interval spans 496*8*64 = 253952 bytes.
constexpr std::uint64_t kAMap0 = 0x4400, kInterval = 496 * 8 * 64;

}  // namespace

std::string utf8(const std::string& u) {
    std::string out;
    // Decodes UTF-16LE; a trailing odd byte is ignored.
    for (std::size_t i = 0; i + 1 < u.size(); i += 2) {
        std::uint32_t c = static_cast<std::uint8_t>(u[i]) | (static_cast<std::uint8_t>(u[i + 1]) << 8);
        // A high surrogate with two more bytes after it combines with the next unit. For example,
        // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate in the
        // last unit is encoded as it stands.
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < u.size()) {
            std::uint32_t lo = static_cast<std::uint8_t>(u[i + 2]) | (static_cast<std::uint8_t>(u[i + 3]) << 8);
            c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        }
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
        else if (c < 0x10000)
            out += static_cast<char>(0xE0 | (c >> 12)), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                out += static_cast<char>(0x80 | (c & 0x3F));
        else
            out += static_cast<char>(0xF0 | (c >> 18)), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

bool PstReader::open(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    file_ = all.str();
    const std::string& f = file_;
    // The file must reach past the first allocation map's page and start with "!BDN".
    if (f.size() < 0x4400 + 512 || f.compare(0, 4, "!BDN") != 0) {
        problem("not a PST file");
        return false;
    }
    // 23 at offset 10 marks the Unicode format.
    if (le(f, 10, 2) != 23) problem("not the Unicode format");
    // The partial CRC at 4 covers 471 bytes from offset 8; the full CRC at 524 covers 516 bytes
    // from 8.
    if (le(f, 4, 4) != crc(f, 8, 471)) problem("partial header CRC");
    if (le(f, 524, 4) != crc(f, 8, 516)) problem("full header CRC");
    // Byte 513 must be 0, meaning block data is stored without encoding.
    if (static_cast<std::uint8_t>(f[513]) != 0) problem("blocks are encoded");
    // The end-of-file offset at 184 must equal the real file size.
    const std::uint64_t eof = le(f, 184, 8);
    if (eof != f.size()) problem("ibFileEof " + std::to_string(eof) + " but the file has " + std::to_string(f.size()));

    // owner has one flag per 64-byte slot after kAMap0. claim sets the flags for a range rounded
    // out to whole slots and reports any slot already set, so every page, block and map must own
    // its slots alone. For example, ib 0x4480 with size 128 claims slots 2 and 3.
    std::vector<std::uint8_t> owner((f.size() - kAMap0) / 64, 0);
    auto claim = [&](std::uint64_t ib, std::uint64_t size, const std::string& what) {
        if (ib < kAMap0 || ib + size > f.size()) {
            problem(what + " outside the file");
            return;
        }
        for (std::uint64_t s = (ib - kAMap0) / 64; s < (ib + size - kAMap0 + 63) / 64; ++s) {
            if (owner[s]) problem(what + " at " + hex(ib) + " overlaps another allocation");
            owner[s] = 1;
        }
    };

    // The two B-trees.
    std::function<void(std::uint64_t, std::uint64_t, int, std::uint8_t, std::uint64_t)> walk =
        [&](std::uint64_t bid, std::uint64_t ib, int level, std::uint8_t ptype, std::uint64_t first_key) {
        if (ib % 512 || ib + 512 > f.size()) {
            problem("B-tree page at " + hex(ib) + " misplaced");
            return;
        }
        claim(ib, 512, "B-tree page");
        // The 16-byte trailer at 496 holds the page type twice, the signature, the CRC of the
        // first 496 bytes, and the BID.
        if (static_cast<std::uint8_t>(f[ib + 496]) != ptype || static_cast<std::uint8_t>(f[ib + 497]) != ptype)
            problem("B-tree page type at " + hex(ib));
        if (le(f, ib + 500, 4) != crc(f, ib, 496)) problem("B-tree page CRC at " + hex(ib));
        if (le(f, ib + 504, 8) != bid) problem("B-tree page BID at " + hex(ib));
        if (le(f, ib + 498, 2) != sig(ib, bid)) problem("B-tree page signature at " + hex(ib));
        // Bytes 488 to 491 give the entry count, maximum entries, entry size and level; entries
        // fill at most the first 488 bytes.
        int count = static_cast<std::uint8_t>(f[ib + 488]);
        int max = static_cast<std::uint8_t>(f[ib + 489]);
        int size = static_cast<std::uint8_t>(f[ib + 490]);
        int lvl = static_cast<std::uint8_t>(f[ib + 491]);
        if (level >= 0 && lvl != level) problem("B-tree level at " + hex(ib));
        if (count > max || count * size > 488) problem("B-tree page counts at " + hex(ib));
        std::uint64_t previous = 0;
        for (int i = 0; i < count; ++i) {
            std::size_t e = ib + i * size;
            std::uint64_t key = le(f, e, 8);
            if (i == 0 && level >= 0 && key != first_key) problem("B-tree key of a child page differs at " + hex(ib));
            if (i > 0 && key <= previous) problem("B-tree keys out of order at " + hex(ib));
            previous = key;
            // Intermediate entries hold a key, the child BID and the child offset; leaf entries
            // differ by tree.
            if (lvl > 0) {
                walk(le(f, e + 8, 8), le(f, e + 16, 8), lvl - 1, ptype, key);
            } else if (ptype == 0x80) {
                if (size != 24) problem("BBT entry size");
                // A leaf BBT entry holds a BID, a file offset and a byte count.
                blocks_[key] = {le(f, e + 8, 8), static_cast<std::uint16_t>(le(f, e + 16, 2))};
            } else {
                if (size != 32) problem("NBT entry size");
                // A leaf NBT entry holds a NID, a data BID, a subnode BID and a parent NID; the
                // NID is the low 32 bits of the key.
                nodes_[static_cast<std::uint32_t>(key)] = {static_cast<std::uint32_t>(key), le(f, e + 8, 8), le(f, e + 16, 8),
                                                           static_cast<std::uint32_t>(le(f, e + 24, 4))};
            }
        }
    };
    // The header gives the NBT root's BID and offset at 216 and 224, and the BBT root's at 232 and
    // 240; 0x81 and 0x80 are their page types.
    walk(le(f, 216, 8), le(f, 224, 8), -1, 0x81, 0);
    walk(le(f, 232, 8), le(f, 240, 8), -1, 0x80, 0);

    // Every block: its trailer, checksum and signature.
    for (const auto& [bid, where] : blocks_) {
        auto [ib, cb] = where;
        // A block is its data plus a 16-byte trailer, rounded up to 64 bytes: cb 100 gives 116,
        // stored in 128.
        std::uint64_t size = (cb + 16 + 63) / 64 * 64;
        if (ib % 64) problem("block " + hex(bid) + " not aligned");
        claim(ib, size, "block " + hex(bid));
        // A block reaching past the end has already been reported by claim; its trailer is not
        // read.
        if (ib + size > f.size()) continue;
        // The trailer holds the byte count, the signature, the CRC of the data, and the BID.
        std::size_t t = ib + size - 16;
        if (le(f, t, 2) != cb) problem("block " + hex(bid) + " trailer size");
        if (le(f, t + 2, 2) != sig(ib, bid)) problem("block " + hex(bid) + " signature");
        if (le(f, t + 4, 4) != crc(f, ib, cb)) problem("block " + hex(bid) + " CRC");
        if (le(f, t + 8, 8) != bid) problem("block " + hex(bid) + " trailer BID");
    }
    for (const auto& [nid, node] : nodes_) {
        // Each node's data BID must be in the BBT, and so must a nonzero subnode BID.
        if (!blocks_.count(node.data)) problem("node " + hex(nid) + " data block missing");
        if (node.sub && !blocks_.count(node.sub)) problem("node " + hex(nid) + " subnode block missing");
    }

    // The allocation maps must say exactly what is used.
    std::uint64_t intervals = (f.size() - kAMap0 + kInterval - 1) / kInterval;
    std::uint64_t free_bytes = 0;
    for (std::uint64_t k = 0; k < intervals; ++k) {
        std::uint64_t ib = kAMap0 + k * kInterval;
        // Each interval begins with its allocation map, and every eighth interval also has a page
        // map right after it; both are claimed so they count as used.
        claim(ib, 512, "allocation map");
        if (k % 8 == 0) claim(ib + 512, 512, "page map");
    }
    // Runs after every claim, so owner is complete.
    for (std::uint64_t k = 0; k < intervals; ++k) {
        std::uint64_t ib = kAMap0 + k * kInterval;
        if (static_cast<std::uint8_t>(f[ib + 496]) != 0x84) problem("allocation map type at " + hex(ib));
        if (le(f, ib + 500, 4) != crc(f, ib, 496)) problem("allocation map CRC at " + hex(ib));
        for (std::uint64_t s = 0; s < 496 * 8; ++s) {
            // Bits are taken from the most significant end of each byte; a slot past the end of
            // the file counts as unused.
            bool bit = (static_cast<std::uint8_t>(f[ib + s / 8]) >> (7 - s % 8)) & 1;
            std::uint64_t slot = k * 496 * 8 + s;
            bool used = slot < owner.size() && owner[slot];
            if (bit != used) {
                problem("allocation map at " + hex(ib) + " wrong for " + hex(kAMap0 + slot * 64));
                // Only the first wrong bit of each map is reported.
                break;
            }
            if (!bit) free_bytes += 64;
        }
    }
    // The header's free count at 200 must equal 64 bytes per clear bit.
    if (le(f, 200, 8) != free_bytes)
        problem("cbAMapFree " + std::to_string(le(f, 200, 8)) + " but " + std::to_string(free_bytes) + " are free");
    return problems_.empty();
}

// Linear scan of nodes_; a node listed as its own parent is left out.
std::vector<std::uint32_t> PstReader::children(std::uint32_t parent) const {
    std::vector<std::uint32_t> out;
    for (const auto& [nid, node] : nodes_) {
        if (node.parent == parent && nid != parent) out.push_back(nid);
    }
    return out;
}

// Returns only the cb data bytes, without padding or trailer; an unknown BID gives an empty string
// and a problem.
std::string PstReader::block(std::uint64_t bid) {
    auto at = blocks_.find(bid);
    if (at == blocks_.end()) {
        problem("missing block " + hex(bid));
        return {};
    }
    return file_.substr(at->second.first, at->second.second);
}

std::vector<std::string> PstReader::pieces(std::uint64_t bid) {
    std::string b = block(bid);
    // A BID with bit 2 clear is a plain data block and comes back as one piece.
    if (!(bid & 2)) return {b};
    std::vector<std::string> out;
    // A data tree block holds 0x01, its level, the child count at 2, the total byte count at 4,
    // and child BIDs from 8. Level 2 points to level-1 trees, and level 1 points straight to data
    // blocks.
    if (b.size() < 8 || b[0] != 0x01) {
        problem("bad data tree block " + hex(bid));
        return out;
    }
    int level = b[1];
    std::size_t count = le(b, 2, 2);
    std::uint64_t total = le(b, 4, 4), seen = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t child = le(b, 8 + 8 * i, 8);
        if (level == 2) {
            for (auto& p : pieces(child)) seen += p.size(), out.push_back(std::move(p));
        } else {
            out.push_back(block(child));
            seen += out.back().size();
        }
    }
    // The sizes of all pieces must add up to the recorded total.
    if (seen != total) problem("data tree " + hex(bid) + " total " + std::to_string(total) + " but holds " + std::to_string(seen));
    return out;
}

// A zero BID means no subnodes.
Subnodes PstReader::subnodes(std::uint64_t bid) {
    Subnodes out;
    if (!bid) return out;
    std::string b = block(bid);
    if (b.size() < 8 || b[0] != 0x02) {
        problem("bad subnode block " + hex(bid));
        return out;
    }
    std::size_t count = le(b, 2, 2);
    // Level-0 entries are 24 bytes, holding NID, data BID and subnode BID, with NIDs ascending.
    // Higher levels hold 16-byte entries whose BID at +8 names a lower subnode block, whose
    // entries are merged in.
    if (b[1] == 0) {
        std::uint32_t previous = 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t e = 8 + 24 * i;
            auto nid = static_cast<std::uint32_t>(le(b, e, 8));
            if (i && nid <= previous) problem("subnodes out of order in " + hex(bid));
            previous = nid;
            out[nid] = {le(b, e + 8, 8), le(b, e + 16, 8)};
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            for (auto& [nid, s] : subnodes(le(b, 8 + 16 * i + 8, 8))) out[nid] = s;
        }
    }
    return out;
}

namespace {
// Reads items from the pages of one node's data; its problems go straight into the reader's list.
struct Heap {
    const std::vector<std::string>& pages;
    std::vector<std::string>& problems;
    std::string get(std::uint32_t hid) const {
        // A heap id has zero low five bits, a 1-based item index in bits 5 to 15, and the page in
        // the high 16 bits. For example, 0x00010040 is page 1, item 2.
        std::size_t page = hid >> 16, index = (hid >> 5) & 0x7FF;
        if (hid & 0x1F || page >= pages.size() || index == 0) {
            problems.push_back("bad heap id " + hex(hid));
            return {};
        }
        const std::string& p = pages[page];
        // The page begins with the offset of its page map. The map holds the item count and then
        // offsets from map+4, and item i spans offsets i-1 to i.
        std::size_t map = le(p, 0, 2);
        std::size_t count = le(p, map, 2);
        if (index > count) {
            problems.push_back("heap id beyond its page " + hex(hid));
            return {};
        }
        std::size_t from = le(p, map + 4 + 2 * (index - 1), 2), to = le(p, map + 4 + 2 * index, 2);
        return p.substr(from, to - from);
    }
    // The records of a B-tree on the heap.
    std::vector<std::string> records(std::uint32_t header, int& key_size) const {
        // Header: 0xB5, key size, data size, levels, and the root hid at 4. Intermediate records
        // pair a key with a child hid; leaf records are key plus data and are returned whole. A
        // zero root gives no records.
        std::string h = get(header);
        std::vector<std::string> out;
        if (h.size() != 8 || static_cast<std::uint8_t>(h[0]) != 0xB5) {
            problems.push_back("bad B-tree header");
            return out;
        }
        key_size = static_cast<std::uint8_t>(h[1]);
        int data = static_cast<std::uint8_t>(h[2]);
        std::function<void(std::uint32_t, int)> walk = [&](std::uint32_t hid, int level) {
            std::string node = get(hid);
            std::size_t size = level ? key_size + 4 : key_size + data;
            for (std::size_t at = 0; at + size <= node.size(); at += size) {
                if (level) walk(static_cast<std::uint32_t>(le(node, at + key_size, 4)), level - 1);
                else out.push_back(node.substr(at, size));
            }
        };
        if (le(h, 4, 4)) walk(static_cast<std::uint32_t>(le(h, 4, 4)), static_cast<std::uint8_t>(h[3]));
        return out;
    }
};
}  // namespace

Props PstReader::read_pc(const std::vector<std::string>& pages, const Subnodes& subs) {
    Props props;
    // Bytes 2 and 3 of the first page must be 0xEC and 0xBC for a property context.
    if (pages.empty() || static_cast<std::uint8_t>(pages[0].at(2)) != 0xEC || static_cast<std::uint8_t>(pages[0].at(3)) != 0xBC) {
        problem("not a property context");
        return props;
    }
    Heap heap{pages, problems_};
    int key = 0;
    std::uint16_t previous = 0;
    bool first = true;
    // The heap root at offset 4 of the first page is the B-tree header. Each record is a 2-byte
    // ID, a 2-byte type and a 4-byte value, and IDs must ascend.
    for (const std::string& r : heap.records(static_cast<std::uint32_t>(le(pages[0], 4, 4)), key)) {
        auto id = static_cast<std::uint16_t>(le(r, 0, 2));
        if (!first && id <= previous) problem("properties out of order");
        first = false;
        previous = id;
        Value v;
        v.type = static_cast<std::uint16_t>(le(r, 2, 2));
        auto ref = static_cast<std::uint32_t>(le(r, 4, 4));
        // Types 0x0002, 0x0003 and 0x000B keep their value in the record, and 0x0014 and 0x0040
        // take eight bytes on the heap. For every other type, a reference with nonzero low five
        // bits is a subnode NID, zero leaves the value empty, and anything else is a heap id.
        if (v.type == 0x0002 || v.type == 0x0003 || v.type == 0x000B) {
            v.number = ref;
        } else if (v.type == 0x0014 || v.type == 0x0040) {
            v.number = le(heap.get(ref), 0, 8);
        } else if (ref & 0x1F) {
            auto s = subs.find(ref);
            if (s == subs.end()) problem("value subnode missing");
            else
                for (const std::string& p : pieces(s->second.data)) v.bytes += p;
        } else if (ref) {
            v.bytes = heap.get(ref);
        }
        props[id] = v;
    }
    return props;
}

std::vector<Props> PstReader::read_tc(const std::vector<std::string>& pages, const Subnodes& subs) {
    std::vector<Props> rows;
    // Byte 3 of the first page must be 0x7C; the heap root points to the table info.
    if (pages.empty() || static_cast<std::uint8_t>(pages[0].at(3)) != 0x7C) {
        problem("not a table context");
        return rows;
    }
    Heap heap{pages, problems_};
    std::string info = heap.get(static_cast<std::uint32_t>(le(pages[0], 4, 4)));
    if (info.size() < 22 || info[0] != 0x7C) {
        problem("bad table info");
        return rows;
    }
    // Table info gives the column count at 1, the cell-existence bitmap offset at 6, the row size
    // at 8, the row index root at 10 and the row matrix at 14. From 22 come 8-byte column entries:
    // tag, data offset, width and existence bit. Columns must ascend by tag.
    int cols = static_cast<std::uint8_t>(info[1]);
    std::size_t row_size = le(info, 8, 2);
    struct Col {
        std::uint32_t tag;
        std::size_t ib, cb, bit;
    };
    std::vector<Col> columns;
    for (int i = 0; i < cols; ++i) {
        std::size_t at = 22 + 8 * i;
        columns.push_back({static_cast<std::uint32_t>(le(info, at, 4)), le(info, at + 4, 2), static_cast<std::uint8_t>(info[at + 6]),
                           static_cast<std::uint8_t>(info[at + 7])});
        if (i && columns[i].tag <= columns[i - 1].tag) problem("table columns out of order");
    }
    int key = 0;
    // Row index records pair a row ID with that row's position in the matrix.
    auto index = heap.records(static_cast<std::uint32_t>(le(info, 10, 4)), key);
    auto rows_ref = static_cast<std::uint32_t>(le(info, 14, 4));
    std::vector<std::string> blocks;
    // The matrix sits in a subnode when its reference has nonzero low five bits, and on the heap
    // otherwise.
    if (rows_ref & 0x1F) {
        auto s = subs.find(rows_ref);
        if (s == subs.end()) problem("row matrix subnode missing");
        else blocks = pieces(s->second.data);
    } else if (rows_ref) {
        blocks.push_back(heap.get(rows_ref));
    }
    // A matrix of several blocks keeps floor(8176 / row_size) whole rows per block. For example,
    // row_size 100 gives 81, so position 200 is in block 2 at offset 38*100 = 3800. A single block
    // holds all rows in sequence.
    std::size_t per_block = row_size ? 8176 / row_size : 0;
    for (const std::string& rec : index) {
        std::size_t pos = le(rec, 4, 4);
        std::size_t b = blocks.size() == 1 ? 0 : pos / per_block;
        std::size_t off = (blocks.size() == 1 ? pos : pos % per_block) * row_size;
        if (b >= blocks.size() || off + row_size > blocks[b].size()) {
            problem("row " + std::to_string(pos) + " outside the row matrix");
            continue;
        }
        std::string row = blocks[b].substr(off, row_size);
        // A row's first four bytes hold its row ID, which must match the index.
        if (le(row, 0, 4) != le(rec, 0, 4)) problem("row id differs from its index");
        Props props;
        std::size_t ceb = le(info, 6, 2);
        for (const Col& c : columns) {
            // Cells whose bit in the existence bitmap is clear are skipped; bits run from the most
            // significant end of each byte.
            if (!((static_cast<std::uint8_t>(row[ceb + c.bit / 8]) >> (7 - c.bit % 8)) & 1)) continue;
            Value v;
            v.type = c.tag & 0xFFFF;
            std::uint64_t raw = le(row, c.ib, static_cast<int>(c.cb));
            // String and binary cells hold a subnode NID or a heap id, and a missing subnode
            // leaves the value empty without a problem. Every other column keeps its raw bytes as
            // a number.
            if (v.type == 0x001F || v.type == 0x0102) {
                if (raw & 0x1F) {
                    auto s = subs.find(static_cast<std::uint32_t>(raw));
                    if (s != subs.end())
                        for (const std::string& p : pieces(s->second.data)) v.bytes += p;
                } else if (raw) {
                    v.bytes = heap.get(static_cast<std::uint32_t>(raw));
                }
            } else {
                v.number = raw;
            }
            // Properties are keyed by the high 16 bits of the tag.
            props[static_cast<std::uint16_t>(c.tag >> 16)] = v;
        }
        rows.push_back(std::move(props));
    }
    return rows;
}

// Reads a top-level node's property context; an unknown NID gives empty Props and a problem.
Props PstReader::properties(std::uint32_t nid) {
    auto at = nodes_.find(nid);
    if (at == nodes_.end()) {
        problem("no node " + hex(nid));
        return {};
    }
    return read_pc(pieces(at->second.data), subnodes(at->second.sub));
}

std::vector<Props> PstReader::table(std::uint32_t nid) {
    auto at = nodes_.find(nid);
    if (at == nodes_.end()) {
        problem("no node " + hex(nid));
        return {};
    }
    return read_tc(pieces(at->second.data), subnodes(at->second.sub));
}

// For a node taken from a subnode map rather than from the NBT.
Props PstReader::properties(const Sub& node) { return read_pc(pieces(node.data), subnodes(node.sub)); }
std::vector<Props> PstReader::table(const Sub& node) { return read_tc(pieces(node.data), subnodes(node.sub)); }

// Empty when the property is absent; otherwise its UTF-16 bytes are converted to UTF-8.
std::string PstReader::string_of(const Props& props, std::uint16_t id) const {
    auto at = props.find(id);
    return at == props.end() ? std::string() : utf8(at->second.bytes);
}

}  // namespace pstcheck
