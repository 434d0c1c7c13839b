// HTML: one page per item and an index. Mail bodies are the sender's HTML and may carry scripts,
// forms or tracking images, so they are shown inside a sandboxed frame under a policy that lets
// nothing run and nothing load from outside.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/json.hpp"
#include "common/json_parse.hpp"
#include "writers/names.hpp"
#include "run/output.hpp"
#include "model/records.hpp"
#include "text/text.hpp"
#include "writers/item_files.hpp"
#include "writers/output_file.hpp"
#include "writers/writers.hpp"

namespace vanta {
namespace fs = std::filesystem;
using tessaline::Json;

namespace {

// Inlined into every page: the policy below allows no style sheet from a file, only styles written
// in the page itself.
const char* kStyle =
    "body{font-family:system-ui,sans-serif;margin:2em;color:#1a1a1a}"
    "table.headers th{text-align:left;padding-right:1em;vertical-align:top;color:#555}"
    "pre.body{white-space:pre-wrap;font-family:inherit}"
    "iframe.body{width:100%;height:80vh;border:1px solid #ddd}"
    "table.index{border-collapse:collapse;width:100%}table.index td,table.index th{border-bottom:1px solid #eee;padding:4px 8px;text-align:left}";

// Nothing may run, nothing may load from the network; pictures embedded as data stay visible.
const char* kPolicy = "default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// The policy is set by a meta element ahead of the title and style, so it covers the whole page.
// The title goes through html_escape_line so that a CR in a subject stays a character reference.
std::string page_head(const std::string& title) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<meta http-equiv=\"Content-Security-Policy\" content=\"" +
           std::string(kPolicy) + "\">\n<title>" + html_escape_line(title) + "</title><style>" + kStyle + "</style></head><body>\n";
}

// Percent-encodes one path component for an href.
std::string url_component(std::string_view name) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    char text[32];
    if (bytes < 1024 * 1024) std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024.0);
    else std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
    return text;
}

// An empty value gives no row at all, so a missing Cc leaves no blank line. `name` is written
// unescaped, and every caller passes a literal.
std::string header_row(const char* name, const std::string& value) {
    if (value.empty()) return {};
    return "<tr><th>" + std::string(name) + "</th><td>" + html_escape_line(value) + "</td></tr>\n";
}

// begin opens the index, and begin_folder sets the links for the folder's pages. Each item's page
// is written whole before its row joins the index, and finish places the index under its own name.
// index_ stays open from begin to finish and is shared by every folder.
class HtmlWriter final : public ItemFilesWriter {
public:
    // page_top saves attachment bytes beside the page.
    bool wants_attachment_content() const override { return true; }

    Result<void> begin(const WriteContext& context) override {
        if (auto begun = ItemFilesWriter::begin(context); !begun) return begun;
        std::uint64_t keep = 0;
        bool resuming = false;
        index_name_ = root() / "index.html";
        // A resume state without "index_size", or one that does not parse, starts a fresh index.
        if (!context.resume_state.empty()) {
            Json state = tessaline::parse_json_or_discarded(context.resume_state);
            resuming = state.is_object() && state.contains("index_size");
            if (resuming) keep = state.value("index_size", std::uint64_t{0});
        }
        if (resuming) {
            // The index is written under a hidden name until the run is done.
            Json state = tessaline::parse_json_or_discarded(context.resume_state);
            fs::path index = bytes_at(state, "index");
            if (index.empty()) index = index_name_;  // as the version before kept it
            auto existing = space().open_existing(index);
            if (!existing) return tessaline::fail(existing.error());
            // reopen cuts the file back to the checkpoint's size, which drops any rows appended
            // after it.
            if (auto opened = index_.reopen(std::move(*existing), keep); !opened) return opened;
        } else {
            fs::path final_name;
            auto created = space().create_pending(index_name_, {}, {}, final_name);
            if (!created) return tessaline::fail(created.error());
            if (auto adopted = index_.adopt(std::move(*created)); !adopted) return adopted;
        }
        // The heading and the table head are written only when nothing is kept. A checkpoint with
        // size 0 also gets them, its file having been cut to nothing.
        if (keep == 0) {
            return index_.append(page_head(context.source_stem) + "<h1>" + html_escape(context.source_stem) +
                                 "</h1>\n<table class=\"index\"><tr><th>Date</th><th>From</th><th>Subject</th><th>Folder</th></tr>\n");
        }
        return {};
    }

    Result<void> begin_folder(const Folder& folder, const std::vector<std::string>& path) override {
        if (auto begun = ItemFilesWriter::begin_folder(folder, path); !begun) return begun;
        // The links are reset for each folder. With an empty path they stay empty, so pages are
        // linked as if they sat beside the index.
        href_prefix_.clear();
        up_.clear();
        folder_label_ = path.empty() ? folder.display_name : std::string();
        // The folders as made, numbered or not.
        if (!path.empty()) {
            // Each directory between the root and the folder adds one encoded component to the
            // link from the index, and one "../" back up. For example, root/Inbox/Work gives
            // "Inbox/Work/" and "../../".
            for (const fs::path& part : folder_dir().lexically_relative(root())) {
                href_prefix_ += url_component(part.string()) + "/";
                up_ += "../";
            }
        }
        // The top folder is labelled by its display name and any other folder by its path joined
        // with "/".
        for (const std::string& name : path) folder_label_ += (folder_label_.empty() ? "" : "/") + name;
        return {};
    }

    // The page's parts that need no name of the output: its headers and its body, escaped.
    Prepared prepare(const Item& item) const override {
        // The same placeholder is used again in write_prepared for the index row, so page and row
        // agree.
        std::string subject = item.subject.empty() ? "(No Subject)" : item.subject;
        std::string head = page_head(subject) + "<h1>" + html_escape_line(subject) + "</h1>\n<table class=\"headers\">\n";
        head += header_row("From", item.from) + header_row("To", item.to) + header_row("Cc", item.cc);
        if (item.date) head += header_row("Date", display_date(*item.date));
        if (item.calendar) {
            const CalendarData& cal = *item.calendar;
            if (cal.start) head += header_row("Starts", display_date(*cal.start));
            if (cal.end) head += header_row("Ends", display_date(*cal.end));
            head += header_row("Location", cal.location) + header_row("Repeats", cal.recurrence_rule) + header_row("Status", cal.status);
        }
        head += "</table>\n";
        std::string body;
        if (!item.html_body.empty()) {
            // The body goes into the srcdoc attribute escaped, so its quotes cannot end the
            // attribute. An empty sandbox value turns on every sandbox restriction for the frame.
            body = "<iframe class=\"body\" sandbox=\"\" referrerpolicy=\"no-referrer\" srcdoc=\"" + html_escape(item.html_body) + "\"></iframe>\n";
        } else {
            std::string made;
            // A calendar item's description comes before the body text. `made` holds text that
            // body_text_view builds, and it must outlive `text`.
            std::string_view text = item.calendar && !item.calendar->description.empty() ? std::string_view(item.calendar->description)
                                                                                           : body_text_view(item, made);
            body = "<pre class=\"body\">" + html_escape(text) + "</pre>\n";
        }
        Prepared prepared;
        // parts[0] is the head and parts[1] the body; write_prepared relies on exactly these two.
        prepared.parts = {std::move(head), std::move(body)};
        return prepared;
    }

    Result<void> write(const Item& item, std::size_t index) override { return write_prepared(item, index, prepare(item)); }

    Result<void> write_prepared(const Item& item, std::size_t index, Prepared&& prepared) override {
        // A Prepared of any other shape is built again here.
        if (prepared.parts.size() != 2) prepared = prepare(item);
        // The page's name first: its attachments go in a folder named after it. "index.html" at
        // the top is the index's, which gets its name only at the end.
        fs::path wanted = item_path(item, index, ".html");
        // A page whose name would take the index's gets another one.
        if (wanted == index_name_) wanted = root() / "index (2).html";
        // The reserved name comes before the attachments, whose folder is named after its stem.
        auto created = space().reserve_hidden(wanted);
        if (!created) return tessaline::fail(created.error());
        NewFile page = std::move(*created);
        auto top = page_top(item, page.path, prepared);
        // On failure the reserved page is given up, so no partial page is left.
        if (!top) {
            space().discard(page);
            return tessaline::fail(top.error());
        }
        std::string subject = item.subject.empty() ? "(No Subject)" : item.subject;
        // The link uses the reserved file name, which is the name the page ends up with, under the
        // folder's prefix.
        std::string row = "<tr><td>" + (item.date ? html_escape(display_date(*item.date)) : std::string()) + "</td><td>" +
                          html_escape_line(item.from) + "</td><td><a href=\"" + href_prefix_ + url_component(page.path.filename().string()) +
                          "\">" + html_escape_line(subject) + "</a></td><td>" + html_escape(folder_label_) + "</td></tr>\n";
        // Written in its parts: a body of hundreds of MiB is not copied into the page first.
        std::vector<FilePiece> pieces;
        pieces.push_back(FilePiece::owned(std::move(*top)));
        pieces.push_back(FilePiece::owned(std::move(prepared.parts[1])));
        pieces.push_back(FilePiece::owned("<p><a href=\"" + up_ + "index.html\">Back to the index</a></p>\n</body></html>\n"));
        // Listed once it is whole; an item that is not in the index was not written, and its page
        // goes.
        return space().write_created(std::move(page), std::move(pieces), [this, row = std::move(row)](const fs::path& file) -> Result<void> {
            // The row is appended only after the page is whole, and the page is reported only once
            // it is listed.
            if (auto listed = index_.append(row); !listed) return listed;
            report(file);
            return {};
        });
    }

    Result<void> finish() override {
        // Closes the table the heading opened, on both fresh and resumed runs.
        if (auto done = index_.append("</table>\n</body></html>\n"); !done) return done;
        fs::path file = index_.path();
        if (auto closed = index_.close(); !closed) return closed;
        // A resumed index opened under its final name is not moved. Otherwise the hidden file is
        // placed, and the name place_file returns is the one reported.
        if (file != index_name_) {
            auto placed = space().place_file(file, index_name_);
            if (!placed) return tessaline::fail(placed.error());
            file = *placed;
        }
        report(file);
        return {};
    }

    Result<std::string> checkpoint_state() override {
        // flush puts the rows on disk and gives the size that a resumed run cuts back to.
        auto size = index_.flush();
        if (!size) return tessaline::fail(size.error());
        // "root" lets run_folder find the same run folder. "index" names the hidden file to
        // reopen.
        return Json{{"root", bytes_json(root().native())}, {"index", bytes_json(index_.path().native())}, {"index_size", *size}}.dump();
    }

private:
    // The page of one item down to its body: the headers and the list of its attachments, which
    // are saved beside it on the way.
    Result<std::string> page_top(const Item& item, const fs::path& page, Prepared& prepared) {
        // For example, a page "0001 Hello.html" keeps its attachments in "0001 Hello_files".
        std::string base = page.stem().string();
        std::string html = std::move(prepared.parts[0]);

        if (!item.attachments.empty()) {
            html += "<h2>Attachments</h2>\n<ul>\n";
            fs::path files;
            for (const Attachment& attachment : item.attachments) {
                std::string label = html_escape(attachment.file_name) + " (" + size_text(attachment.size) + ")";
                // Bytes are saved only when attachments are included, the attachment has content,
                // and it has no URI. Every other attachment is listed as text, with its URI if it
                // has one.
                if (options().include_attachments && !attachment.content.empty() && attachment.uri.empty()) {
                    // The folder is made once, on the first attachment saved, so an item with
                    // nothing to save gets none.
                    if (files.empty()) {
                        auto made = space().make_dir_later(folder_dir() / (base + "_files"));
                        if (!made) return tessaline::fail(made.error());
                        files = *made;
                    }
                    std::vector<FilePiece> content;
                    content.push_back(FilePiece::borrowed(attachment.content));
                    auto saved = space().write_file(files / safe_component(attachment.file_name, "attachment"), std::move(content));
                    if (!saved) return tessaline::fail(saved.error());
                    // The link is relative to the page, which sits beside the folder. It uses the
                    // name write_file gave, which safe_component and write_file may have changed.
                    html += "<li><a href=\"" + url_component(files.filename().string()) + "/" + url_component(saved->filename().string()) +
                            "\">" + label + "</a></li>\n";
                } else {
                    html += "<li>" + label + (attachment.uri.empty() ? "" : " &mdash; " + html_escape(attachment.uri)) + "</li>\n";
                }
            }
            html += "</ul>\n";
        }

        return html;
    }

    AppendFile index_;
    // Set in begin and compared in write_prepared and finish.
    std::filesystem::path index_name_;  // the index's own name, which it gets when it is whole
    // Reset in begin_folder. href_prefix_ leads from the index to the page, and up_ leads back.
    std::string href_prefix_, up_, folder_label_;
};

}  // namespace

// Each call gives a new writer with no index open until begin.
std::unique_ptr<Writer> make_html_writer() { return std::make_unique<HtmlWriter>(); }

}  // namespace vanta
