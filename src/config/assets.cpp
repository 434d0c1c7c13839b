/*
 * Looks up page files that are stored Brotli-compressed in a table sorted by key, decompresses
 * them on demand and picks the media type they are sent with. serve_asset turns a request path
 * into candidate keys, asks EmbeddedAssetTable::get for each in turn, and passes the first bytes
 * found to media_type. media_type tries a .svg suffix first, then magic bytes, then the extension.
 * Nothing is cached, so every get or enumerate decompresses again.
 */
#include "config/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "common/percent.hpp"
#include "common/utf8.hpp"

namespace tessaline::config {

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    std::string out;
    std::array<unsigned char, 4096> window{};
    std::size_t available_in = size;
    const uint8_t* next_in = data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole input is given at once and drained through the 4096-byte window. The decoder
    // reports NEEDS_MORE_OUTPUT while the window fills, so 10000 output bytes take three passes
    // (4096, 4096, 1808). Any other result ends the loop, and only SUCCESS returns a string, so
    // truncated input or a decoder error gives nullopt.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = window.size();
        uint8_t* next_out = window.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // This also appends what a failing pass wrote; that partial output is dropped by the check
        // after the loop.
        out.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
    }
    // The state is destroyed before the result is checked, so both returns release it.
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::string brotli_compress(std::string_view bytes) {
    // The buffer is Brotli's upper bound plus 16 bytes of slack. encoded goes in as the buffer's
    // capacity and comes back as the real length. A failed encode returns an empty string.
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t encoded = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &encoded, reinterpret_cast<uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(encoded);
    return out;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
    // The binary search is valid only while entries stay sorted by plain string_view ordering.
    // lower_bound lands on the first key not less than the one asked for, so the equality test
    // below is still needed.
    auto it = std::lower_bound(entries.begin(), entries.end(), key, [](const AssetEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries.end() || it->key != key) return std::nullopt;
    return brotli_decompress(it->data, it->size);
}

std::vector<std::pair<std::string_view, std::string>> EmbeddedAssetTable::enumerate() const {
    std::vector<std::pair<std::string_view, std::string>> all;
    all.reserve(entries.size());
    for (const AssetEntry& entry : entries) {
        // An entry that fails to decompress is skipped without notice, so the result can be
        // shorter than entries.
        if (auto bytes = brotli_decompress(entry.data, entry.size)) all.emplace_back(entry.key, std::move(*bytes));
    }
    return all;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::string> sniff(std::string_view b) {
    auto starts = [&](std::string_view sig, std::size_t at = 0) { return b.size() >= at + sig.size() && b.substr(at, sig.size()) == sig; };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
    if (starts("%PDF-")) return "application/pdf";
    if (starts("wOFF")) return "font/woff";
    if (starts("wOF2")) return "font/woff2";
    // The signature holds NUL bytes, so its length is given explicitly rather than taken from the
    // literal.
    if (starts(std::string_view("\x00\x01\x00\x00\x00", 5))) return "font/ttf";
    if (starts("OTTO")) return "font/otf";
    if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
    if (starts("BM")) return "image/bmp";
    if (starts("PK\x03\x04")) return "application/zip";
    if (starts("\x1F\x8B")) return "application/gzip";
    return std::nullopt;
}

}  // namespace

std::string media_type(std::string_view key, std::string_view bytes) {
    // SVG is text and no signature below matches it, so it is recognised by name before sniffing.
    if (ends_with(key, ".svg")) return "image/svg+xml";
    // Magic bytes take precedence over the name: a key ending .txt that holds PNG bytes is served
    // as image/png.
    if (auto sniffed = sniff(bytes)) return *sniffed;
    auto slash = key.rfind('/');
    // The extension is read only from the last path component, so "/v1.2/readme" has none and gets
    // application/octet-stream.
    std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string_view ext = name.substr(dot + 1);
    struct Pair {
        std::string_view ext, type;
    };
    static constexpr Pair kTypes[] = {
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"rtf", "application/rtf"},
        {"txt", "text/plain"},
        {"bin", "application/octet-stream"},
    };
    for (const auto& pair : kTypes) {
        if (pair.ext == ext) return std::string(pair.type);
    }
    // An unknown extension falls back to text/html, while a name with no dot gets octet-stream.
    // "/page.xyz" is served as text/html.
    return "text/html";
}

Result<framework::ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view raw_path) {
    std::string_view trimmed = raw_path;
    // Only one trailing slash is removed, and before decoding, so "/docs/" becomes "/docs" while
    // an encoded "%2F" at the end survives.
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string path = lossy_utf8(percent_decode(trimmed));
    // A request for "/" trims to empty and is served the root page.
    if (path.empty()) path = "/index.html";
    // "/about" tries "/about", "/about.html", "/about/index.html", then "/index.html". Any unknown
    // path therefore gets the root page, and the call fails only when "/index.html" is missing
    // too.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
    for (const std::string& key : candidates) {
        if (auto bytes = table.get(key)) {
            // The type comes from the key that was found, not the request, so "/about" served from
            // "/about.html" is text/html.
            std::string type = media_type(key, *bytes);
            return framework::ServedAsset{std::move(*bytes), std::move(type)};
        }
    }
    return fail("asset not found: " + path);
}

}  // namespace tessaline::config
