// PDF and PNG: each item drawn as a document (headers, the text of its body, its attachments)
// with cairo and pango.
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "model/records.hpp"
#include "run/freed_memory.hpp"
#include "run/pause.hpp"
#include "text/text.hpp"
#include "writers/item_files.hpp"
#include "writers/names.hpp"
#include "writers/png_file.hpp"
#include "writers/writers.hpp"

namespace vanta {
namespace fs = std::filesystem;
using tessaline::Json;

namespace {

constexpr double kPageWidth = 595.28, kPageHeight = 841.89, kMargin = 56;  // A4 in points
constexpr int kImageWidth = 1000, kImageMargin = 40, kImageMaxHeight = 30000;
constexpr std::size_t kBodyLimit = 200000;  // characters drawn of one body
// pango finds each line of a layout by counting the characters before it: one layout of many
// thousand lines (a message of many attachments, a body of short lines) takes the square of
// their number. A document is laid out in blocks of this many lines instead.
constexpr std::size_t kBlockLines = 100;

// Text as cairo takes it, valid UTF-8 without non-characters (U+FFFE, U+FFFF, U+FDD0 to U+FDEF,
// the last two of every plane): cairo refuses a title that holds one, and the document with it,
// and drops the text of a page that draws one, so each becomes U+FFFD.
std::string drawable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = tessaline::next_code_point(text, i);
        const bool non_character = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
        tessaline::append_utf8(out, non_character ? char32_t{0xFFFD} : cp);
    }
    return out;
}

std::string escape(std::string_view raw) {
    const std::string text = drawable(raw);
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

std::string line(const char* name, const std::string& value) {
    if (value.empty()) return {};
    return "<b>" + std::string(name) + ":</b> " + escape(lossy_utf8(value)) + "\n";
}

std::string size_text(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 1024 * 1024) std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024.0);
    else std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
    return text;
}

// Markup cut into blocks of whole lines, at line ends outside any tag pair (the markup holds
// only paired tags, and text with its '<' escaped).
std::vector<std::string> markup_blocks(const std::string& markup) {
    std::vector<std::string> blocks;
    std::size_t from = 0, lines = 0;
    int open = 0;
    for (std::size_t i = 0; i < markup.size(); ++i) {
        if (markup[i] == '<') open += i + 1 < markup.size() && markup[i + 1] == '/' ? -1 : 1;
        if (markup[i] != '\n' || open != 0 || ++lines < kBlockLines) continue;
        blocks.push_back(markup.substr(from, i - from));
        from = i + 1;
        lines = 0;
    }
    blocks.push_back(markup.substr(from));
    return blocks;
}

// The document of one item as pango markup.
std::string document_markup(const Item& item, bool with_attachments) {
    std::string subject = item.subject.empty() ? "(No Subject)" : item.subject;
    std::string out = "<span size=\"x-large\" weight=\"bold\">" + escape(lossy_utf8(subject)) + "</span>\n\n";
    out += line("From", item.from) + line("To", item.to) + line("Cc", item.cc);
    if (item.date) out += line("Date", display_date(*item.date));
    if (item.calendar) {
        const CalendarData& cal = *item.calendar;
        if (cal.end) out += line("Ends", display_date(*cal.end));
        out += line("Location", cal.location) + line("Repeats", cal.recurrence_rule) + line("Status", cal.status);
    }
    if (with_attachments && !item.attachments.empty()) {
        out += "<b>Attachments:</b>\n";
        for (const Attachment& a : item.attachments)
            out += "    \u2022 " + escape(lossy_utf8(a.file_name)) + " (" + size_text(a.size) + ")\n";
    }
    out += "\n";
    std::string made;
    std::string_view body = item.calendar && !item.calendar->description.empty() ? std::string_view(item.calendar->description) : body_text_view(item, made);
    if (body.size() > kBodyLimit) out += escape(lossy_utf8(utf8_prefix(body, kBodyLimit) + "\n[\u2026 the rest of this text is left out]"));
    else out += escape(lossy_utf8(body));
    return out;
}

PangoLayout* make_layout(cairo_t* cr, const std::string& markup, double width) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    // A character DejaVu lacks is drawn, character by character, in an installed font that has it
    // (fontconfig's fallback): Noto CJK for Chinese, Japanese and Korean, Symbola for emoji.
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 10");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_markup(layout, markup.c_str(), -1);
    return layout;
}

// Draws the document's blocks one below the other over as many pages as they need, starting on
// the current page, holding at the pause marker between pages (a document may have thousands).
void draw_paged(cairo_t* cr, const std::string& markup, const PauseWatch& pause) {
    const double content = kPageHeight - 2 * kMargin;
    double block_top = 0, page_top = 0;  // in the document
    for (const std::string& block : markup_blocks(markup)) {
        PangoLayout* layout = make_layout(cr, block, kPageWidth - 2 * kMargin);
        PangoLayoutIter* it = pango_layout_get_iter(layout);
        do {
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(it, nullptr, &logical);
            double top = block_top + logical.y / static_cast<double>(PANGO_SCALE);
            double bottom = block_top + (logical.y + logical.height) / static_cast<double>(PANGO_SCALE);
            if (bottom - page_top > content) {
                pause.hold();
                cairo_show_page(cr);
                page_top = top;
            }
            double baseline = block_top + pango_layout_iter_get_baseline(it) / static_cast<double>(PANGO_SCALE);
            cairo_move_to(cr, kMargin + logical.x / static_cast<double>(PANGO_SCALE), kMargin + baseline - page_top);
            pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(it));
        } while (pango_layout_iter_next_line(it));
        pango_layout_iter_free(it);
        PangoRectangle extent;
        pango_layout_get_extents(layout, nullptr, &extent);
        block_top += extent.height / static_cast<double>(PANGO_SCALE);
        g_object_unref(layout);
    }
}

// Cairo writes its documents through this, straight into a file created for them.
cairo_status_t write_to_fd(void* closure, const unsigned char* data, unsigned int length) {
    return write_all(*static_cast<int*>(closure), std::string_view(reinterpret_cast<const char*>(data), length)) ? CAIRO_STATUS_SUCCESS
                                                                                                                 : CAIRO_STATUS_WRITE_ERROR;
}

// Or into memory: a document is drawn on any thread and written to its file in order.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

Result<std::string> drawn(std::string bytes, cairo_status_t status) {
    if (status != CAIRO_STATUS_SUCCESS) return tessaline::fail(std::string("Cannot draw the document: ") + cairo_status_to_string(status));
    return bytes;
}

// The item as a PDF document of its own.
Result<std::string> pdf_document(const Item& item, bool with_attachments, const std::filesystem::path& pause_file) {
    std::string markup = document_markup(item, with_attachments);
    std::string bytes;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &bytes, kPageWidth, kPageHeight);
    if (cairo_status_t status = cairo_surface_status(surface); status != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return drawn({}, status);
    }
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, drawable(item.subject).c_str());
    cairo_t* cr = cairo_create(surface);
    draw_paged(cr, markup, PauseWatch(pause_file));
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    return drawn(std::move(bytes), status);
}

// The item as a PNG picture: measured first on a scratch surface, then drawn at the height the
// text needs.
Result<std::string> png_picture(const Item& item, bool with_attachments, const std::filesystem::path& pause_file) {
    const std::vector<std::string> blocks = markup_blocks(document_markup(item, with_attachments));
    const PauseWatch pause(pause_file);
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* measure = cairo_create(scratch);
    std::vector<PangoLayout*> layouts;
    int text_height = 0;
    for (const std::string& block : blocks) {
        pause.hold();
        layouts.push_back(make_layout(measure, block, kImageWidth - 2 * kImageMargin));
        int width = 0, height = 0;
        pango_layout_get_pixel_size(layouts.back(), &width, &height);
        text_height += height;
        // Nothing below the picture's height is drawn: neither is it laid out.
        if (text_height + 2 * kImageMargin >= kImageMaxHeight) break;
    }
    cairo_destroy(measure);
    cairo_surface_destroy(scratch);

    int height = std::min(text_height + 2 * kImageMargin, kImageMaxHeight);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kImageWidth, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    int top = kImageMargin;
    for (PangoLayout* layout : layouts) {
        // Laid out on the scratch surface, an image surface with the same font options and no
        // transformation: drawn here as it stands. Updating the layout to this context laid every
        // block out a second time (a sixth of the picture's CPU time) for the same pixels.
        cairo_move_to(cr, kImageMargin, top);
        pango_cairo_show_layout(cr, layout);
        int width = 0, block_height = 0;
        pango_layout_get_pixel_size(layout, &width, &block_height);
        top += block_height;
        g_object_unref(layout);
    }
    cairo_destroy(cr);
    std::string bytes;
    cairo_status_t status = append_png(surface, bytes);
    cairo_surface_destroy(surface);
    return drawn(std::move(bytes), status);
}

// What prepare hands on: the drawn bytes, or nothing when drawing failed (write then says why).
Prepared prepared_bytes(Result<std::string> bytes) {
    Prepared prepared;
    if (bytes) prepared.parts.push_back(std::move(*bytes));
    return prepared;
}

// Closes a document's file and gives it its name; one that failed is removed, so none is left
// that looks whole.
Result<void> finish_file(OutputSpace& space, NewFile& file, cairo_status_t status) {
    if (status == CAIRO_STATUS_SUCCESS) return space.close_whole(file);
    space.discard(file);
    return tessaline::fail("Cannot write " + file.path.string() + ": " + cairo_status_to_string(status));
}

class PdfWriter final : public ItemFilesWriter {
public:
    bool wants_attachment_content() const override { return false; }
    bool can_resume_mid_folder() const override { return !options().single_pdf_per_folder; }

    Result<void> begin_folder(const Folder& folder, const std::vector<std::string>& path) override {
        if (auto begun = ItemFilesWriter::begin_folder(folder, path); !begun) return begun;
        if (!options().single_pdf_per_folder) return {};
        auto created = space().create_hidden(folder_dir() / (safe_component(folder.display_name, "folder") + ".pdf"));
        if (!created) return tessaline::fail(created.error());
        single_file_ = std::move(*created);
        single_ = cairo_pdf_surface_create_for_stream(write_to_fd, &single_file_.fd, kPageWidth, kPageHeight);
        if (cairo_surface_status(single_) != CAIRO_STATUS_SUCCESS) return finish_file(space(), single_file_, cairo_surface_status(single_));
        single_cr_ = cairo_create(single_);
        single_pages_ = 0;
        return {};
    }

    // A document per item is drawn ahead on any thread; one document per folder, in order.
    Prepared prepare(const Item& item) const override {
        if (options().single_pdf_per_folder) return {};
        return prepared_bytes(pdf_document(item, options().include_attachments, pause_file()));
    }

    Result<void> write_prepared(const Item& item, std::size_t index, Prepared&& prepared) override {
        if (single_cr_ != nullptr || prepared.empty()) return write(item, index);
        return write_item_file(item, index, ".pdf", std::move(prepared.parts.front()));
    }

    Result<void> write(const Item& item, std::size_t index) override {
        if (single_cr_ != nullptr) {
            if (single_pages_++ > 0) cairo_show_page(single_cr_);
            draw_paged(single_cr_, document_markup(item, options().include_attachments), PauseWatch(pause_file()));
            return {};
        }
        auto bytes = pdf_document(item, options().include_attachments, pause_file());
        if (!bytes) return tessaline::fail(bytes.error());
        return write_item_file(item, index, ".pdf", std::move(*bytes));
    }

    Result<void> end_folder() override {
        if (single_cr_ == nullptr) return {};
        cairo_destroy(single_cr_);
        single_cr_ = nullptr;
        cairo_surface_finish(single_);
        cairo_status_t status = cairo_surface_status(single_);
        cairo_surface_destroy(single_);
        single_ = nullptr;
        if (single_pages_ == 0) {
            space().discard(single_file_);  // no item in this folder: no empty document
            return {};
        }
        if (auto finished = finish_file(space(), single_file_, status); !finished) return finished;
        report(single_file_.path);
        return {};
    }

    ~PdfWriter() override {
        if (single_cr_ != nullptr) cairo_destroy(single_cr_);
        if (single_ != nullptr) cairo_surface_destroy(single_);
        if (single_file_.fd >= 0) ::close(single_file_.fd);
    }

private:
    cairo_surface_t* single_ = nullptr;
    cairo_t* single_cr_ = nullptr;
    int single_pages_ = 0;
    NewFile single_file_;
};

class PngWriter final : public ItemFilesWriter {
public:
    Prepared prepare(const Item& item) const override {
        return prepared_bytes(png_picture(item, options().include_attachments, pause_file()));
    }

    Result<void> write_prepared(const Item& item, std::size_t index, Prepared&& prepared) override {
        if (prepared.empty()) return write(item, index);
        return write_item_file(item, index, ".png", std::move(prepared.parts.front()));
    }

    Result<void> write(const Item& item, std::size_t index) override {
        auto bytes = png_picture(item, options().include_attachments, pause_file());
        if (!bytes) return tessaline::fail(bytes.error());
        return write_item_file(item, index, ".png", std::move(*bytes));
    }
};

}  // namespace

std::unique_ptr<Writer> make_pdf_writer() {
    keep_freed_memory_for_drawing();
    return std::make_unique<PdfWriter>();
}
std::unique_ptr<Writer> make_png_writer() {
    keep_freed_memory_for_drawing();
    return std::make_unique<PngWriter>();
}

}  // namespace vanta
