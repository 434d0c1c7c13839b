/*
 * Parses a compound file held in a string, taking sectors to be 512 bytes. It first gathers the
 * FAT sector numbers from the header and the DIFAT chain, then builds the FAT. Through FAT chains
 * it reads the directory, the mini FAT and the mini stream. From the root entry it walks each
 * storage's sibling tree, recording a problem for a red root, two reds in a row, unequal black
 * heights or siblings out of name order, and it recurses into child storages. Streams come back
 * keyed by their slash-joined path.
 */
#pragma once
// A compound file reader for the tests: follows the FAT, DIFAT and mini FAT chains and checks
// each storage's red-black sibling tree.
#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cfb_test {


// Little-endian 32-bit read; the top byte is cast to uint32 before its shift, so it is not shifted
// as a signed int.
inline std::uint32_t u32(const std::string& s, std::size_t at) {
    return static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8) | (static_cast<std::uint8_t>(s[at + 2]) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24);
}
inline std::uint16_t u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8));
}

// Reads every stream as "storage/stream" -> bytes, and checks the red-black tree of each storage.
struct CfbRead {
    // Values are the stream bytes cut to the size recorded in the directory.
    std::map<std::string, std::string> streams;
    // Empty when every check passed.
    std::vector<std::string> problems;
};

inline CfbRead read_cfb(const std::string& f) {
    CfbRead out;
    auto problem = [&](std::string t) { out.problems.push_back(std::move(t)); };
    if (f.size() < 512 || u32(f, 0) != 0xE011CFD0u) {
        problem("no signature");
        return out;
    }
    std::vector<std::uint32_t> fat_sectors;
    // The header holds 109 FAT sector numbers from offset 76; unused slots hold 0xFFFFFFFF and are
    // skipped.
    for (int i = 0; i < 109; ++i) {
        if (u32(f, 76 + 4 * i) != 0xFFFFFFFF) fat_sectors.push_back(u32(f, 76 + 4 * i));
    }
    // More FAT sector numbers sit in DIFAT sectors, starting at the sector named at offset 68 and
    // read up to the count at offset 72. Each holds 127 numbers and ends at byte 508 with the next
    // DIFAT sector's number. Sector d starts at 512 + d*512 because the header fills the first 512
    // bytes.
    for (std::uint32_t d = u32(f, 68), n = 0; d != 0xFFFFFFFE && n < u32(f, 72); ++n) {
        for (int i = 0; i < 127; ++i) {
            if (u32(f, 512 + d * 512 + 4 * i) != 0xFFFFFFFF) fat_sectors.push_back(u32(f, 512 + d * 512 + 4 * i));
        }
        d = u32(f, 512 + d * 512 + 508);
    }
    if (fat_sectors.size() != u32(f, 44)) problem("FAT sector count");
    std::vector<std::uint32_t> fat;
    for (std::uint32_t s : fat_sectors) {
        // Each FAT sector holds 128 four-byte entries; fat[s] is the sector after s.
        for (int i = 0; i < 128; ++i) fat.push_back(u32(f, 512 + s * 512 + 4 * i));
    }
    for (std::uint32_t s : fat_sectors) {
        // Each sector holding the FAT must itself be marked 0xFFFFFFFD in the FAT.
        if (s >= fat.size() || fat[s] != 0xFFFFFFFD) problem("FAT sector not marked");
    }
    // Joins whole sectors until the end-of-chain value 0xFFFFFFFE. The guard ends a looping chain
    // after as many steps as the FAT has entries, and fat.at throws on a sector number past the
    // FAT.
    auto chain = [&](std::uint32_t start) {
        std::string data;
        std::size_t guard = 0;
        for (std::uint32_t s = start; s != 0xFFFFFFFE && guard++ < fat.size(); s = fat.at(s))
            data += f.substr(512 + std::size_t{s} * 512, 512);
        return data;
    };
    std::string dir = chain(u32(f, 48));
    std::string minifat_bytes = chain(u32(f, 60));
    // The mini stream is the chain of the root entry (entry 0), whose start sector is at byte 116
    // of its 128-byte directory entry.
    std::string ministream = chain(u32(dir, 116));
    auto entry_name = [&](std::uint32_t e) {
        std::string n;
        // Byte 64 is the name length in bytes, including the two-byte terminator. Only the low
        // byte of each UTF-16 unit is kept. For example, "s0" with length 6 gives i = 0 and 2,
        // which yields "s0".
        std::size_t len = u16(dir, e * 128 + 64);
        for (std::size_t i = 0; i + 2 < len; i += 2) n += static_cast<char>(dir[e * 128 + i]);
        return n;
    };
    // Sibling order puts a shorter name first; names of equal length compare by upper-cased
    // characters.
    auto less = [&](std::uint32_t a, std::uint32_t b) {
        std::string x = entry_name(a), y = entry_name(b);
        if (x.size() != y.size()) return x.size() < y.size();
        for (std::size_t i = 0; i < x.size(); ++i) {
            char p = static_cast<char>(toupper(x[i])), q = static_cast<char>(toupper(y[i]));
            if (p != q) return p < q;
        }
        return false;
    };
    std::function<void(std::uint32_t, const std::string&)> storage = [&](std::uint32_t entry, const std::string& prefix) {
        std::vector<std::uint32_t> in_order;
        // Returns the subtree's black height, counting an absent child (0xFFFFFFFF) as one black
        // leaf. Colour byte 67 is 0 for red, and the left and right siblings are at 68 and 72. The
        // walk goes left, self, right, so in_order lists siblings in tree order.
        std::function<int(std::uint32_t, bool)> walk = [&](std::uint32_t e, bool parent_red) -> int {
            if (e == 0xFFFFFFFF) return 1;
            bool red = dir[e * 128 + 67] == 0;
            if (red && parent_red) problem("two red nodes in a row under " + prefix);
            int l = walk(u32(dir, e * 128 + 68), red);
            in_order.push_back(e);
            int r = walk(u32(dir, e * 128 + 72), red);
            if (l != r) problem("black heights differ under " + prefix);
            return l + (red ? 0 : 1);
        };
        // Byte 76 of a storage's entry names the root of its children's tree.
        std::uint32_t root = u32(dir, entry * 128 + 76);
        if (root != 0xFFFFFFFF && dir[root * 128 + 67] == 0) problem("red root under " + prefix);
        walk(root, false);
        for (std::size_t i = 1; i < in_order.size(); ++i) {
            if (!less(in_order[i - 1], in_order[i])) problem("siblings out of order under " + prefix);
        }
        for (std::uint32_t e : in_order) {
            std::string name = prefix + entry_name(e);
            // Type 1 is a storage and is read recursively with its path as prefix; every other
            // type is read as a stream.
            int type = dir[e * 128 + 66];
            if (type == 1) {
                storage(e, name + "/");
            } else {
                std::uint32_t size = u32(dir, e * 128 + 120), start = u32(dir, e * 128 + 116);
                std::string data;
                // Streams under 4096 bytes live in the mini stream, in 64-byte mini sectors
                // chained through the mini FAT; larger ones use full sectors.
                if (size < 4096) {
                    for (std::uint32_t s = start; s != 0xFFFFFFFE && data.size() < size; s = u32(minifat_bytes, 4 * s))
                        data += ministream.substr(std::size_t{s} * 64, 64);
                } else {
                    data = chain(start);
                }
                // Drops the padding of the last sector or mini sector.
                data.resize(size);
                out.streams[name] = data;
            }
        }
    };
    storage(0, "");
    return out;
}

}  // namespace cfb_test
