#include "writers/png_file.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace vanta {
namespace {

void put_u32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

// One chunk: its length, its type and data, and the CRC of those two.
void put_chunk(std::string& out, const char* type, const unsigned char* data, std::size_t size) {
    put_u32(out, static_cast<std::uint32_t>(size));
    const std::size_t from = out.size();
    out.append(type, 4);
    if (size > 0) out.append(reinterpret_cast<const char*>(data), size);
    put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + from), static_cast<uInt>(size + 4))));
}

std::uint32_t pixel_at(const unsigned char* row, int x) {
    std::uint32_t pixel;  // 0xXXRRGGBB in the machine's order
    std::memcpy(&pixel, row + 4 * static_cast<std::size_t>(x), 4);
    return pixel;
}

// Whether red, green and blue are equal in every pixel of the row: each pixel's red against its
// green and its green against its blue, gathered over the whole row in one pass.
bool grey_row(const unsigned char* row, int width) {
    std::uint32_t differ = 0;
    for (int x = 0; x < width; ++x) {
        const std::uint32_t pixel = pixel_at(row, x);
        differ |= (pixel ^ (pixel >> 8)) & 0xFFFF;
    }
    return differ == 0;
}

// A drawn mail is mostly white and grey text: rows left unfiltered at zlib's fastest level come
// out about as small as the PNG library's best filter for each row at the default level.
constexpr int kLevel = 1;

}  // namespace

cairo_status_t append_png(cairo_surface_t* surface, std::string& out) {
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return cairo_surface_status(surface);
    if (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24) return CAIRO_STATUS_INVALID_FORMAT;
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    const std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    if (width <= 0 || height <= 0 || pixels == nullptr) return CAIRO_STATUS_INVALID_SIZE;

    bool all_grey = true;
    for (int y = 0; y < height && all_grey; ++y) all_grey = grey_row(pixels + y * stride, width);
    // The rows as the file holds them (a filter byte, then each pixel's grey, or red, green and
    // blue), made in the surface's own memory: a row takes less room there than it did, so each is
    // written over pixels already read, but for the first row's filter byte, which lies on its
    // first pixel.
    const std::size_t channels = all_grey ? 1 : 3;
    const std::size_t row_bytes = 1 + channels * static_cast<std::size_t>(width);
    for (int y = 0; y < height; ++y) {
        const unsigned char* from = pixels + y * stride;
        unsigned char* to = pixels + y * row_bytes;
        const std::uint32_t first = pixel_at(from, 0);
        to[0] = 0;  // no filter
        if (all_grey) {
            to[1] = static_cast<unsigned char>(first);
            for (int x = 1; x < width; ++x) to[1 + x] = static_cast<unsigned char>(pixel_at(from, x));
            continue;
        }
        for (int x = 0; x < width; ++x) {
            const std::uint32_t pixel = x == 0 ? first : pixel_at(from, x);
            unsigned char* at = to + 1 + 3 * static_cast<std::size_t>(x);
            at[0] = static_cast<unsigned char>(pixel >> 16);
            at[1] = static_cast<unsigned char>(pixel >> 8);
            at[2] = static_cast<unsigned char>(pixel);
        }
    }
    const std::size_t raw_bytes = row_bytes * static_cast<std::size_t>(height);

    z_stream z{};
    if (deflateInit(&z, kLevel) != Z_OK) return CAIRO_STATUS_NO_MEMORY;
    const std::size_t bound = deflateBound(&z, static_cast<uLong>(raw_bytes));
    const auto packed = std::make_unique_for_overwrite<unsigned char[]>(bound);
    z.next_in = pixels;
    z.avail_in = static_cast<uInt>(raw_bytes);
    z.next_out = packed.get();
    z.avail_out = static_cast<uInt>(bound);
    const int status = deflate(&z, Z_FINISH);
    const std::size_t packed_bytes = bound - z.avail_out;
    deflateEnd(&z);
    if (status != Z_STREAM_END) return CAIRO_STATUS_NO_MEMORY;

    out.append("\x89PNG\r\n\x1a\n", 8);
    unsigned char header[13];
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(width) >> (24 - 8 * i));
        header[4 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(height) >> (24 - 8 * i));
    }
    header[8] = 8;                     // bits a sample
    header[9] = all_grey ? 0 : 2;      // grey, or RGB
    header[10] = header[11] = header[12] = 0;
    put_chunk(out, "IHDR", header, sizeof header);
    // A white background, as cairo's own writer names it.
    const unsigned char white[6] = {0, 0xFF, 0, 0xFF, 0, 0xFF};
    put_chunk(out, "bKGD", white, 2 * channels);
    put_chunk(out, "IDAT", packed.get(), packed_bytes);
    put_chunk(out, "IEND", nullptr, 0);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace vanta
