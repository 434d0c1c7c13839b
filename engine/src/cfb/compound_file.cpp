/*
 * Lays out a Compound File Binary file from the entries that add_storage and add_stream collect
 * under the root at index 0. build_pieces gives each storage's children a balanced red-black
 * directory tree and packs streams under 4096 bytes into the 64-byte mini stream. It then hands
 * out 512-byte sectors in a fixed order (large streams, mini stream, mini FAT, directory, FAT,
 * DIFAT) and writes them in that same order behind the header, so a sector's place in the output
 * is its number in the FAT. build_pieces moves the large streams' bytes out of the entries, so a
 * second call would find those streams empty; build joins the pieces.
 */
#include "cfb/compound_file.hpp"

#include <algorithm>
#include <cstring>

namespace vanta::cfb {
namespace {

// Markers in the FAT: a free sector, the end of a chain, a sector holding the FAT and one holding
// the DIFAT. kNoStream marks a missing sibling or child in a directory entry.
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEnd = 0xFFFFFFFE;
constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
constexpr std::uint32_t kDifSect = 0xFFFFFFFC;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
// Regular sectors are 512 bytes and mini sectors 64; a stream shorter than kMiniCutoff goes to the
// mini stream.
constexpr std::size_t kSector = 512;
constexpr std::size_t kMini = 64;
constexpr std::size_t kMiniCutoff = 4096;

// Little-endian stores into bytes that already exist; neither helper grows the string.
void put16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::u16string to_u16(std::string_view text) {
    // Our names are ASCII ("__substg1.0_0037001F"); anything else is kept byte for byte.
    std::u16string out;
    for (unsigned char c : text) out.push_back(c);
    return out;
}

// Upper-cases ASCII letters only; every other unit compares as it is.
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Ceiling division: 100 bytes in 64-byte units is 2.
std::size_t sectors_for(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) / unit; }

}  // namespace

// Equal names give false, as the strict ordering std::sort needs.
bool name_less(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = upper(a[i]), y = upper(b[i]);
        if (x != y) return x < y;
    }
    return false;
}

// Entry 0 is the root (type 5); its start and size later describe the mini stream.
CompoundFileWriter::CompoundFileWriter() { entries_.push_back({u"Root Entry", 5, {}, {}}); }

// A handle is an index into entries_. The name is cut to 31 bytes, which to_u16 turns into at most
// 31 units, leaving room for the terminator in the 32-unit name field.
int CompoundFileWriter::add(int parent, std::string_view name, int type, std::string data) {
    int index = static_cast<int>(entries_.size());
    entries_.push_back({to_u16(name.substr(0, 31)), type, std::move(data), {}});
    entries_[parent].children.push_back(index);
    return index;
}

int CompoundFileWriter::add_storage(int parent, std::string_view name) { return add(parent, name, 1, {}); }

void CompoundFileWriter::add_stream(int parent, std::string_view name, std::string data) { add(parent, name, 2, std::move(data)); }

std::vector<std::string> CompoundFileWriter::build_pieces() {
    const std::size_t n = entries_.size();
    // Per entry: left and right siblings, first child, and first sector (kEnd for none); every
    // node starts black.
    std::vector<std::uint32_t> left(n, kNoStream), right(n, kNoStream), child(n, kNoStream), start(n, kEnd);
    std::vector<std::uint8_t> colour(n, 1);  // black

    // Each storage's children form a size-balanced tree; when the last level is not full its
    // nodes are red, which keeps every path's count of black nodes equal.
    for (std::size_t s = 0; s < n; ++s) {
        std::vector<int> kids = entries_[s].children;
        if (kids.empty()) continue;
        // Sorting by name_less makes each tree a binary search tree in directory order.
        std::sort(kids.begin(), kids.end(), [&](int a, int b) { return name_less(entries_[a].name, entries_[b].name); });
        std::vector<int> depth(n, 0);
        int deepest = 0;
        auto build_tree = [&](auto&& self, int lo, int hi, int d) -> std::uint32_t {
            if (lo > hi) return kNoStream;
            // The middle child becomes the root. With four children sorted 0..3, kids[1] sits at
            // depth 0, kids[0] and kids[2] at depth 1, and kids[3] at depth 2.
            int mid = (lo + hi) / 2;
            int e = kids[mid];
            depth[e] = d;
            deepest = std::max(deepest, d);
            left[e] = self(self, lo, mid - 1, d + 1);
            right[e] = self(self, mid + 1, hi, d + 1);
            return static_cast<std::uint32_t>(e);
        };
        child[s] = build_tree(build_tree, 0, static_cast<int>(kids.size()) - 1, 0);
        // A perfect tree of depth d has 2^(d+1)-1 nodes. With four children, deepest is 2 and full
        // is 7, so kids[3], alone on level 2, turns red; three children fill levels 0 and 1 and
        // all stay black.
        std::size_t full = (std::size_t{1} << (deepest + 1)) - 1;
        if (kids.size() != full) {
            for (int e : kids) {
                if (depth[e] == deepest) colour[e] = 0;
            }
        }
    }

    // Mini stream: every stream under the cut-off, in 64-byte units.
    std::string mini;
    std::vector<std::uint32_t> minifat;
    for (std::size_t e = 1; e < n; ++e) {
        const Entry& entry = entries_[e];
        // Empty streams get no sectors, so their start stays kEnd.
        if (entry.type != 2 || entry.data.empty() || entry.data.size() >= kMiniCutoff) continue;
        // The first mini sector is the current mini length in 64-byte units. A 100-byte stream at
        // the start takes mini sectors 0 and 1 with mini FAT entries 1 and kEnd, and the mini
        // stream is padded to 128 bytes so the next stream starts on a unit.
        std::size_t first = mini.size() / kMini;
        std::size_t count = sectors_for(entry.data.size(), kMini);
        start[e] = static_cast<std::uint32_t>(first);
        for (std::size_t i = 0; i < count; ++i) minifat.push_back(i + 1 < count ? static_cast<std::uint32_t>(first + i + 1) : kEnd);
        mini += entry.data;
        mini.resize((first + count) * kMini, '\0');
    }

    // Regular sectors: large streams, the mini stream, the mini FAT, the directory, then FAT and DIFAT.
    std::vector<std::uint32_t> fat;
    // Gives out consecutive sector numbers from the end of the FAT, each entry pointing to the
    // next and the last holding kEnd. Zero bytes gives no sectors and returns kEnd.
    auto chain = [&](std::size_t bytes) -> std::uint32_t {
        std::size_t count = sectors_for(bytes, kSector);
        if (count == 0) return kEnd;
        std::uint32_t first = static_cast<std::uint32_t>(fat.size());
        for (std::size_t i = 0; i < count; ++i) fat.push_back(i + 1 < count ? first + static_cast<std::uint32_t>(i) + 1 : kEnd);
        return first;
    };
    // The order of the chain calls fixes the sector numbers, and the writing below must follow the
    // same order.
    for (std::size_t e = 1; e < n; ++e) {
        if (entries_[e].type == 2 && entries_[e].data.size() >= kMiniCutoff) start[e] = chain(entries_[e].data.size());
    }
    std::uint32_t mini_start = chain(mini.size());
    // The root entry's start names the mini stream's first regular sector.
    start[0] = mini.empty() ? kEnd : mini_start;
    std::size_t minifat_bytes = minifat.size() * 4;
    std::uint32_t minifat_start = minifat.empty() ? kEnd : chain(minifat_bytes);
    std::size_t minifat_sectors = sectors_for(minifat_bytes, kSector);
    // A sector holds four 128-byte directory entries, so 5 entries need 2 sectors.
    std::uint32_t dir_start = chain(sectors_for(n, 4) * kSector);

    std::size_t data_sectors = fat.size();
    std::size_t fat_sectors = 0, difat_sectors = 0;
    // The FAT must also map its own sectors and the DIFAT's, so the counts are raised until they
    // stop changing. One FAT sector maps 128 sectors, the header lists 109 FAT sectors and each
    // DIFAT sector 127 more. For 200 data sectors: need = 2, then ceil(202/128) = 2 again, giving
    // 2 FAT sectors and no DIFAT.
    for (;;) {
        std::size_t need = sectors_for(data_sectors + fat_sectors + difat_sectors, kSector / 4);
        std::size_t need_difat = need > 109 ? sectors_for(need - 109, 127) : 0;
        if (need == fat_sectors && need_difat == difat_sectors) break;
        fat_sectors = need;
        difat_sectors = need_difat;
    }
    // FAT and DIFAT sectors come after all data and are marked in the FAT itself; the table is
    // then filled out with free entries to whole sectors.
    std::uint32_t fat_first = static_cast<std::uint32_t>(fat.size());
    for (std::size_t i = 0; i < fat_sectors; ++i) fat.push_back(kFatSect);
    std::uint32_t difat_first = static_cast<std::uint32_t>(fat.size());
    for (std::size_t i = 0; i < difat_sectors; ++i) fat.push_back(kDifSect);
    fat.resize(fat_sectors * (kSector / 4), kFree);

    const std::size_t total_sectors = data_sectors + fat_sectors + difat_sectors;
    // The file is made front to back, sector after sector in the order they were given out. A
    // large stream becomes a piece of its own, moved, not copied: the file is never held twice.
    std::vector<std::string> pieces(1);
    std::size_t before = 0;  // bytes of the pieces before the last
    // Pads the last piece with zeros until all output so far is a multiple of 512, so the next
    // sector starts aligned.
    auto end_sector = [&] {
        std::string& last = pieces.back();
        last.resize(last.size() + (kSector - (before + last.size()) % kSector) % kSector, '\0');
    };
    // The first piece is the 512-byte header, zero-filled so that fields never set read as zero.
    std::string& out = pieces.back();
    out.reserve(kSector);
    out.resize(kSector, '\0');

    // Header.
    const unsigned char magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(out.data(), magic, 8);
    // Minor version 0x3E, major version 3, byte order mark 0xFFFE, sector shift 9 (512-byte
    // sectors) and mini sector shift 6 (64 bytes).
    put16(out, 24, 0x003E);
    put16(out, 26, 0x0003);
    put16(out, 28, 0xFFFE);
    put16(out, 30, 9);
    put16(out, 32, 6);
    // FAT sector count, first directory sector, mini cut-off, mini FAT start and count, then DIFAT
    // start and count.
    put32(out, 44, static_cast<std::uint32_t>(fat_sectors));
    put32(out, 48, dir_start);
    put32(out, 56, static_cast<std::uint32_t>(kMiniCutoff));
    put32(out, 60, minifat_start);
    put32(out, 64, static_cast<std::uint32_t>(minifat_sectors));
    put32(out, 68, difat_sectors ? difat_first : kEnd);
    put32(out, 72, static_cast<std::uint32_t>(difat_sectors));
    // The header itself lists the first 109 FAT sectors; DIFAT sectors list the rest.
    for (std::size_t i = 0; i < 109; ++i) put32(out, 76 + 4 * i, i < fat_sectors ? fat_first + static_cast<std::uint32_t>(i) : kFree);

    // Stream data, then the mini stream and the mini FAT.
    std::vector<std::size_t> sizes(n);
    // Sizes are taken before the large streams are moved out, because the directory still needs
    // them.
    for (std::size_t e = 0; e < n; ++e) sizes[e] = entries_[e].data.size();
    for (std::size_t e = 1; e < n; ++e) {
        Entry& entry = entries_[e];
        if (entry.type != 2 || entry.data.size() < kMiniCutoff) continue;
        // Example: a 512-byte header and then a 5000-byte stream give before = 5512. The new empty
        // piece is padded by (512 - 5512 % 512) % 512 = 120 bytes, so the next sector starts at
        // 5632.
        before += pieces.back().size() + entry.data.size();
        pieces.push_back(std::move(entry.data));
        entry.data = std::string();
        pieces.emplace_back();
        end_sector();
    }
    // No piece is added after this point, so this reference to the last one stays valid to the
    // end.
    std::string& tail = pieces.back();
    auto append32 = [&](std::uint32_t v) {
        const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
                               static_cast<char>(v >> 24)};
        tail.append(bytes, 4);
    };
    if (!mini.empty()) {
        tail.append(mini);
        // The mini stream is padded to a whole sector; the mini FAT and the directory are written
        // in whole sectors and need no padding.
        end_sector();
    }
    if (!minifat.empty()) {
        for (std::size_t i = 0; i < minifat_sectors * (kSector / 4); ++i) append32(i < minifat.size() ? minifat[i] : kFree);
    }

    // Directory.
    for (std::size_t e = 0; e < sectors_for(n, 4) * 4; ++e) {
        const std::size_t at = tail.size();
        tail.resize(at + 128, '\0');
        if (e >= n) {
            put32(tail, at + 68, kNoStream);
            put32(tail, at + 72, kNoStream);
            put32(tail, at + 76, kNoStream);
            continue;
        }
        const Entry& entry = entries_[e];
        // The name is written as UTF-16LE. The zeros from resize give its terminator, which the
        // byte length written at offset 64 counts.
        for (std::size_t i = 0; i < entry.name.size(); ++i) put16(tail, at + 2 * i, entry.name[i]);
        put16(tail, at + 64, static_cast<std::uint16_t>((entry.name.size() + 1) * 2));
        tail[at + 66] = static_cast<char>(entry.type);
        tail[at + 67] = static_cast<char>(colour[e]);
        put32(tail, at + 68, left[e]);
        put32(tail, at + 72, right[e]);
        put32(tail, at + 76, child[e]);
        if (entry.type == 2) {
            // An empty stream has no chain, so its start is kEnd.
            put32(tail, at + 116, sizes[e] == 0 ? kEnd : start[e]);
            put32(tail, at + 120, static_cast<std::uint32_t>(sizes[e]));
        } else if (entry.type == 5) {
            // The root records the mini stream's start and size.
            put32(tail, at + 116, start[0]);
            put32(tail, at + 120, static_cast<std::uint32_t>(mini.size()));
        }
    }

    // FAT and DIFAT.
    for (std::size_t i = 0; i < fat_sectors * (kSector / 4); ++i) append32(fat[i]);
    // Each DIFAT sector holds 127 FAT sector numbers after the header's 109, then the next DIFAT
    // sector or kEnd.
    for (std::size_t d = 0; d < difat_sectors; ++d) {
        for (std::size_t i = 0; i < 127; ++i) {
            std::size_t k = 109 + d * 127 + i;
            append32(k < fat_sectors ? fat_first + static_cast<std::uint32_t>(k) : kFree);
        }
        append32(d + 1 < difat_sectors ? difat_first + static_cast<std::uint32_t>(d) + 1 : kEnd);
    }
    return pieces;
}

// The sizes are summed first so the file is allocated once.
std::string CompoundFileWriter::build() {
    std::vector<std::string> pieces = build_pieces();
    std::size_t size = 0;
    for (const std::string& piece : pieces) size += piece.size();
    std::string file;
    file.reserve(size);
    for (const std::string& piece : pieces) file += piece;
    return file;
}

}  // namespace vanta::cfb
