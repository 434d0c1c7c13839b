#pragma once
// A picture drawn with cairo as the bytes of a PNG file, written here rather than by cairo's own
// writer: that one lets the PNG library try every row filter on every row and compresses at
// zlib's default level, which took several times as long as drawing the text.
#include <cairo.h>

#include <string>

namespace vanta {

// The pixels of an RGB24 image surface as an 8-bit PNG, appended to `out`: grey, one byte a pixel,
// when every pixel is grey (text drawn in grey on white), else red, green and blue. The surface's
// memory is used for the rows, so it is of no use afterwards.
cairo_status_t append_png(cairo_surface_t* surface, std::string& out);

}  // namespace vanta
