/*
 * Turns an output format name, matched regardless of case, into a new writer for that format. A
 * format listed without a factory fails with its stored text, and a name not in the table fails as
 * unknown.
 */
#include <algorithm>
#include <map>

#include "writers/msg/msg_writer.hpp"
#include "writers/pst/pst_writer.hpp"
#include "writers/writer.hpp"
#include "writers/writers.hpp"

namespace vanta {
namespace {

struct Entry {
    WriterFactory make;        // empty: known format without a writer yet
    const char* missing_text;  // the answer for such a format
};

// One row per format.
const std::map<std::string, Entry, std::less<>>& table() {
    // Allocated once and never deleted, so the table stays valid even for calls made while statics
    // are being destroyed.
    static const auto* rows = new std::map<std::string, Entry, std::less<>>{
        {"EML", {make_eml_writer, nullptr}}, {"EMLX", {make_emlx_writer, nullptr}}, {"MBOX", {make_mbox_writer, nullptr}},
        {"ICS", {make_ics_writer, nullptr}}, {"CSV", {make_csv_writer, nullptr}},   {"HTML", {make_html_writer, nullptr}},
        {"PDF", {make_pdf_writer, nullptr}}, {"PNG", {make_png_writer, nullptr}},   {"PST", {make_pst_writer, nullptr}},
        {"MSG", {make_msg_writer, nullptr}},
    };
    return *rows;
}

}  // namespace

Result<std::unique_ptr<Writer>> make_writer(std::string_view format) {
    std::string upper(format);
    // Uppercasing means "pst" and "Pst" both find the "PST" row.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    auto row = table().find(upper);
    // The message quotes the name as the caller gave it, not the uppercased form.
    if (row == table().end()) return tessaline::fail("Unknown output format: " + std::string(format));
    if (!row->second.make) return tessaline::fail(row->second.missing_text);
    return row->second.make();
}

}  // namespace vanta
