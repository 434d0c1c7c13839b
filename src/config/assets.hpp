#pragma once
// The page's files, compressed into the executable at build time, and how a request finds one.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "framework/context.hpp"

namespace tessaline::config {

struct AssetEntry {
    std::string_view key;  // "/icon/pdf.svg"
    const unsigned char* data;
    std::size_t size;  // compressed size
};

struct EmbeddedAssetTable {
    std::span<const AssetEntry> entries;              // sorted by key
    std::span<const std::string_view> script_hashes;  // "'sha256-...'" per script, in key order

    // The decompressed bytes of the entry with exactly this key; nothing when missing or corrupt.
    std::optional<std::string> get(std::string_view key) const;
    // Every key with its decompressed bytes, in key order; an entry that fails to decompress is
    // missing here too.
    std::vector<std::pair<std::string_view, std::string>> enumerate() const;
};

// The table generated from the built page.
const EmbeddedAssetTable& embedded_assets();

// Serves a window's request: trailing slash, percent-decoding, the fallbacks, the media type.
Result<framework::ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view path);

// The media type of a key with these bytes.
std::string media_type(std::string_view key, std::string_view bytes);

// Brotli helpers, shared with the generator's tests.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);
std::string brotli_compress(std::string_view bytes);

}  // namespace tessaline::config
