// The PNG pictures' own writer: what cairo's PNG reader (libpng) makes of a file is the picture that
// was drawn, pixel for pixel, in grey or in colour.
#include <gtest/gtest.h>

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "writers/png_file.hpp"

namespace vanta::test {
namespace {

struct Reading {
    const std::string* bytes;
    std::size_t at = 0;
};

cairo_status_t read_from(void* closure, unsigned char* data, unsigned int length) {
    auto* reading = static_cast<Reading*>(closure);
    if (reading->bytes->size() - reading->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reading->bytes->data() + reading->at, length);
    reading->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// Each pixel's red, green and blue, row by row.
std::vector<std::uint32_t> colours(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<std::uint32_t> out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t pixel;
            std::memcpy(&pixel, data + y * stride + 4 * x, 4);
            out.push_back(pixel & 0xFFFFFF);
        }
    }
    return out;
}

// A page of grey text on white, as a mail is drawn, with a coloured box when asked.
cairo_surface_t* drawn(int width, int height, bool with_colour) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 10");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, (width - 20) * PANGO_SCALE);
    pango_layout_set_markup(layout, "<b>Subject:</b> Quarterly figures\nThe numbers for March are in the sheet attached; "
                                    "the totals row is new.\n\n\xe2\x80\x94 Anna", -1);
    cairo_move_to(cr, 10, 10);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    if (with_colour) {
        cairo_set_source_rgb(cr, 0.8, 0.3, 0.05);
        cairo_arc(cr, width - 30, height - 30, 17.5, 0, 6.3);  // anti-aliased edges: many shades
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    return surface;
}

TEST(PngFile, ThePictureReadBackIsThePictureDrawn) {
    for (bool with_colour : {false, true}) {
        // Odd sizes: no row is a whole number of words.
        cairo_surface_t* surface = drawn(333, 121, with_colour);
        const std::vector<std::uint32_t> wanted = colours(surface);
        std::string bytes = "kept";  // appended to
        ASSERT_EQ(append_png(surface, bytes), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(surface);
        ASSERT_EQ(bytes.substr(0, 4), "kept");
        bytes.erase(0, 4);
        // Grey text alone is written one byte a pixel; a colour, three.
        ASSERT_GT(bytes.size(), 26u);
        EXPECT_EQ(bytes[25], with_colour ? 2 : 0) << "colour type";

        Reading reading{&bytes};
        cairo_surface_t* read = cairo_image_surface_create_from_png_stream(read_from, &reading);
        ASSERT_EQ(cairo_surface_status(read), CAIRO_STATUS_SUCCESS) << with_colour;
        EXPECT_EQ(cairo_image_surface_get_width(read), 333);
        EXPECT_EQ(cairo_image_surface_get_height(read), 121);
        const std::vector<std::uint32_t> got = colours(read);
        cairo_surface_destroy(read);
        ASSERT_EQ(got.size(), wanted.size());
        std::size_t differ = 0, shades = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            differ += got[i] != wanted[i];
            shades += wanted[i] != 0xFFFFFF && wanted[i] != (i > 0 ? wanted[i - 1] : 0);
        }
        EXPECT_EQ(differ, 0u) << (with_colour ? "colour" : "grey") << ": pixels changed";
        EXPECT_GT(shades, 100u) << "the picture holds too little to show a fault";
    }
}

TEST(PngFile, OnlyAnImageOfRedGreenAndBlueIsTaken) {
    cairo_surface_t* alpha = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
    std::string bytes;
    EXPECT_EQ(append_png(alpha, bytes), CAIRO_STATUS_INVALID_FORMAT);
    EXPECT_TRUE(bytes.empty());
    cairo_surface_destroy(alpha);
}

}  // namespace
}  // namespace vanta::test
