// EML, EMLX, MBOX, ICS and CSV.
#include <set>
#include <system_error>
#include <unordered_set>

#include "model/calendar_text.hpp"
#include "common/json.hpp"
#include "common/json_parse.hpp"
#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "mime/message.hpp"
#include "writers/names.hpp"
#include "run/output.hpp"
#include "model/records.hpp"
#include "text/text.hpp"
#include "writers/item_files.hpp"
#include "writers/mbox_format.hpp"
#include "writers/output_file.hpp"
#include "writers/writers.hpp"

namespace vanta {
namespace fs = std::filesystem;
using tessaline::Json;

// ---- one file per item ----------------------------------------------------------------------

Result<void> ItemFilesWriter::begin(const WriteContext& context) {
    context_ = context;
    if (!context_.space) context_.space = std::make_shared<OutputSpace>();
    auto root = run_folder(space(), context.output_root, context.resume_state);
    if (!root) return tessaline::fail(root.error());
    root_ = *root;
    return {};
}

Result<void> ItemFilesWriter::begin_folder(const Folder& folder, const std::vector<std::string>& path) {
    auto dir = space().folder_dir(root_, folder.id, path, "W");
    if (!dir) return tessaline::fail(dir.error());
    dir_ = *dir;
    return {};
}

fs::path ItemFilesWriter::item_path(const Item& item, std::size_t index, const std::string& extension) const {
    return dir_ / (expand_template(context_.options->filename_template, item, index + 1) + extension);
}

Result<void> ItemFilesWriter::write_item_file(const Item& item, std::size_t index, const std::string& extension, std::vector<FilePiece> pieces) {
    auto written = space().write_file(item_path(item, index, extension), std::move(pieces), reporter());
    if (!written) return tessaline::fail(written.error());
    return {};
}

Result<std::string> ItemFilesWriter::checkpoint_state() { return Json{{"root", bytes_json(root_.native())}}.dump(); }

std::string_view message_bytes(const Item& item, bool with_attachments, std::string& made) {
    if (item.kind != ItemKind::Message) return made = calendar_message(item, with_attachments);
    if (with_attachments) return item.raw;
    return made = without_attachments(item.raw);
}

namespace {
bool is_stored_bytes(const Item& item, bool with_attachments) { return item.kind == ItemKind::Message && with_attachments; }
}  // namespace

void prepare_message(const Item& item, bool with_attachments, Prepared& prepared) {
    if (is_stored_bytes(item, with_attachments)) return;
    std::string made;
    message_bytes(item, with_attachments, made);
    prepared.parts.push_back(std::move(made));
}

FilePiece message_piece(const Item& item, bool with_attachments, Prepared& prepared, std::size_t made_at) {
    if (is_stored_bytes(item, with_attachments)) return FilePiece::borrowed(item.raw);
    if (made_at < prepared.parts.size()) return FilePiece::owned(std::move(prepared.parts[made_at]));
    std::string made;
    message_bytes(item, with_attachments, made);
    return FilePiece::owned(std::move(made));
}

namespace {

// The one file of a run, written under a hidden name and given its own once it is whole; on a
// resumed run the hidden file the checkpoint names, cut back to the length it knew.
class SingleFile {
public:
    Result<void> open(const WriteContext& context, const Json& state, const char* extension) {
        space_ = context.space ? context.space : std::make_shared<OutputSpace>();
        fs::path file = bytes_at(state, "file");
        final_ = bytes_at(state, "final");
        if (!file.empty()) {
            if (final_.empty()) return tessaline::fail("The checkpoint names no file to finish");
            kept_ = state.value("size", std::uint64_t{0});
            auto existing = space_->open_existing(file);
            if (!existing) return tessaline::fail(existing.error());
            return out_.reopen(std::move(*existing), kept_);
        }
        fs::path wanted = context.output_root;
        wanted += extension;
        auto created = space_->create_pending(wanted, {}, {}, final_);
        if (!created) return tessaline::fail(created.error());
        return out_.adopt(std::move(*created));
    }
    AppendFile& out() { return out_; }
    // Bytes taken up from a stopped run; 0 on a fresh one.
    std::uint64_t kept() const { return kept_; }
    const fs::path& name() const { return final_; }
    // Closes the file and gives it its name; the name it got.
    Result<fs::path> finish() {
        fs::path temp = out_.path();
        if (auto closed = out_.close(); !closed) return tessaline::fail(closed.error());
        auto placed = space_->place_file(temp, final_);
        if (placed) final_ = *placed;
        return placed;
    }
    // Puts what was written on disk and notes where it is in `state`.
    Result<void> describe(Json& state) {
        auto size = out_.flush();
        if (!size) return tessaline::fail(size.error());
        state["file"] = bytes_json(out_.path().native());
        state["final"] = bytes_json(final_.native());
        state["size"] = *size;
        return {};
    }

private:
    std::shared_ptr<OutputSpace> space_;
    AppendFile out_;
    fs::path final_;
    std::uint64_t kept_ = 0;
};


class EmlWriter final : public ItemFilesWriter {
public:
    bool wants_raw() const override { return true; }
    bool message_bytes_suffice() const override { return true; }
    bool wants_attachment_content() const override { return true; }
    // A message without its attachments is made ahead; the stored bytes are borrowed as they are.
    Prepared prepare(const Item& item) const override {
        Prepared prepared;
        prepare_message(item, options().include_attachments, prepared);
        return prepared;
    }
    Result<void> write(const Item& item, std::size_t index) override { return write_prepared(item, index, prepare(item)); }
    Result<void> write_prepared(const Item& item, std::size_t index, Prepared&& prepared) override {
        std::vector<FilePiece> pieces;
        pieces.push_back(message_piece(item, options().include_attachments, prepared, 0));
        return write_item_file(item, index, ".eml", std::move(pieces));
    }
};

class EmlxWriter final : public ItemFilesWriter {
public:
    bool wants_raw() const override { return true; }
    bool message_bytes_suffice() const override { return true; }
    bool wants_attachment_content() const override { return true; }
    // The length line and the property list ahead, and the message when it is made.
    Prepared prepare(const Item& item) const override {
        Prepared prepared;
        prepared.parts.resize(2);
        prepare_message(item, options().include_attachments, prepared);
        const std::size_t length = prepared.parts.size() > 2 ? prepared.parts[2].size() : item.raw.size();
        prepared.parts[0] = std::to_string(length) + "\n";
        std::string& plist = prepared.parts[1];
        plist =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n";
        if (item.date) plist += "\t<key>date-received</key>\n\t<integer>" + std::to_string(item.date->unix_seconds) + "</integer>\n";
        plist += "\t<key>flags</key>\n\t<integer>1</integer>\n";
        plist += "\t<key>subject</key>\n\t<string>" + html_escape_line(item.subject) + "</string>\n</dict>\n</plist>\n";
        return prepared;
    }
    Result<void> write(const Item& item, std::size_t index) override { return write_prepared(item, index, prepare(item)); }
    Result<void> write_prepared(const Item& item, std::size_t index, Prepared&& prepared) override {
        if (prepared.parts.size() < 2) prepared = prepare(item);
        // The message goes in as it is, not copied beside its length and the property list.
        std::vector<FilePiece> pieces;
        pieces.reserve(3);
        pieces.push_back(FilePiece::owned(std::move(prepared.parts[0])));
        pieces.push_back(message_piece(item, options().include_attachments, prepared, 2));
        pieces.push_back(FilePiece::owned(std::move(prepared.parts[1])));
        return write_item_file(item, index, ".emlx", std::move(pieces));
    }
};

// ---- one appended file per folder or per run ------------------------------------------------

// Mailbox files laid out as a Thunderbird tree: "<name>.mbox", its sub-folders in
// "<name>.mbox.sbd/<sub>", theirs in "<sub>.sbd/".
class MboxWriter final : public Writer {
public:
    bool wants_raw() const override { return true; }
    bool message_bytes_suffice() const override { return true; }
    bool uses_headers() const override { return false; }
    bool wants_attachment_content() const override { return true; }

    Result<void> begin(const WriteContext& context) override {
        context_ = context;
        if (!context_.space) context_.space = std::make_shared<OutputSpace>();
        if (!context.resume_state.empty()) {
            Json state = tessaline::parse_json_or_discarded(context.resume_state);
            if (state.is_object()) {
                root_ = bytes_at(state, "root");
                first_ = bytes_at(state, "first");
                resume_file_ = bytes_at(state, "file");
                final_ = bytes_at(state, "final");
                resume_size_ = state.value("size", std::uint64_t{0});
            }
        }
        if (root_.empty()) {
            root_ = context.output_root;
            root_ += ".mbox";
        }
        if (!resume_file_.empty() && final_.empty()) return tessaline::fail("The checkpoint of the MBOX conversion names no file to finish");
        return {};
    }

    // A folder's file sits in "<parent's file>.sbd"; a folder with sub-folders gets its own
    // ".sbd" together with its file, under the same number, so its children always find it.
    Result<void> begin_folder(const Folder& folder, const std::vector<std::string>& path) override {
        if (!resume_file_.empty()) {
            // The folder the checkpoint was taken in: its file goes on where the checkpoint was.
            fs::path file = resume_file_;
            resume_file_.clear();
            auto existing = context_.space->open_existing(file);
            if (!existing) return tessaline::fail(existing.error());
            return out_.reopen(std::move(*existing), resume_size_);
        }
        fs::path wanted = root_;
        if (!path.empty()) {
            std::string parent = folder.id.substr(0, folder.id.rfind('.'));
            auto parent_file = context_.space->find("F" + parent);
            fs::path sbd;
            if (parent_file && path.size() >= 1) {
                sbd = *parent_file;
                sbd += ".sbd";
            } else {
                // The parent is not written (a folder filter): its place as the names give it.
                sbd = root_;
                for (std::size_t i = 0; i + 1 < path.size(); ++i) {
                    sbd += ".sbd";
                    sbd /= safe_component(path[i], "folder");
                }
                sbd += ".sbd";
            }
            if (auto made = context_.space->make_dirs(sbd); !made) return made;
            wanted = sbd / safe_component(path.back(), "folder");
        }
        // Written under a hidden name, the folder's file gets its own when it is whole.
        auto created = context_.space->create_pending(wanted, "F" + folder.id, folder.sub_folders.empty() ? "" : ".sbd", final_);
        if (!created) return tessaline::fail(created.error());
        if (first_.empty()) first_ = final_;
        return out_.adopt(std::move(*created));
    }

    Result<void> write(const Item& item, std::size_t) override {
        std::string from_line;
        std::string_view message;
        if (item.kind == ItemKind::Message) {
            from_line = mbox_from_line(item);
            message = context_.options->include_attachments ? std::string_view(item.raw)
                                                            : std::string_view(made_ = without_attachments(item.raw));
        } else {
            from_line = synthetic_from_line(item);
            message = made_ = calendar_message(item, context_.options->include_attachments);
        }
        Result<void> written;
        emit_mbox_message(from_line, message, [&](std::string_view piece) {
            if (written) written = out_.append(piece);
        });
        return written;
    }

    Result<void> end_folder() override {
        fs::path done = out_.path();
        if (auto closed = out_.close(); !closed) return closed;
        auto placed = context_.space->place_file(done, final_);
        if (!placed) return tessaline::fail(placed.error());
        if (first_ == final_) first_ = *placed;
        if (context_.on_file) context_.on_file(*placed);
        return {};
    }
    Result<void> finish() override { return {}; }

    Result<std::string> checkpoint_state() override {
        Json state{{"root", bytes_json(root_.native())}, {"first", bytes_json(first_.native())}};
        // Fails too when the last folder's file could not be closed whole.
        auto size = out_.flush();
        if (!size) return tessaline::fail(size.error());
        if (!out_.is_open()) {
            state["file"] = bytes_json(resume_file_);
            state["size"] = resume_size_;
        } else {
            state["file"] = bytes_json(out_.path().native());
            state["final"] = bytes_json(final_.native());
            state["size"] = *size;
        }
        return state.dump();
    }
    // The first folder's file: the top of the tree when the run has every folder.
    fs::path output_path() const override { return first_; }

private:
    WriteContext context_;
    fs::path root_;
    fs::path first_;
    fs::path final_;  // the name the open file gets when its folder is done
    std::string resume_file_;
    std::uint64_t resume_size_ = 0;
    AppendFile out_;
    std::string made_;  // the message when it is not the stored bytes
};

// One calendar for the whole run: every component, with the time zones it refers to.
class IcsWriter final : public Writer {
public:
    bool wants_attachment_content() const override { return true; }

    Result<void> begin(const WriteContext& context) override {
        context_ = context;
        Json state = Json::object();
        if (!context.resume_state.empty()) {
            if (Json saved = tessaline::parse_json_or_discarded(context.resume_state); saved.is_object()) state = std::move(saved);
        }
        if (auto zones = state.find("zones"); zones != state.end() && zones->is_array()) {
            for (const Json& id : *zones) {
                if (auto name = bytes_from_json(id)) zones_.insert(std::move(*name));  // a zone's name is bytes
            }
        }
        if (auto opened = file_.open(context, state, ".ics"); !opened) return opened;
        begun_ = file_.kept() > 0;
        return {};
    }
    // The calendar takes the properties of the first calendar read; a run over several (the
    // folders of a mailbox) keeps that one's, as one file can have only one set.
    Result<void> begin_folder(const Folder& folder, const std::vector<std::string>&) override { return begin_calendar(folder); }

    // A message's journal is made ahead, on the workers: after the parse it is most of a
    // message's work, which would otherwise wait for the one committing thread.
    Prepared prepare(const Item& item) const override {
        Prepared prepared;
        if (item.calendar) return prepared;
        if (auto made = message_journal_ahead(item, context_.options->include_attachments)) prepared.parts.push_back(std::move(*made));
        return prepared;
    }
    Result<void> write_prepared(const Item& item, std::size_t index, Prepared&& prepared) override {
        if (item.calendar || prepared.parts.size() != 1) return write(item, index);
        if (auto begun = begin_calendar(Folder{}); !begun) return begun;
        return out_.append(prepared.parts.front());
    }

    Result<void> write(const Item& item, std::size_t) override {
        if (auto begun = begin_calendar(Folder{}); !begun) return begun;
        const bool attachments = context_.options->include_attachments;
        if (!item.calendar) return out_.append(message_journal(item, attachments));
        if (item.calendar->timezones) {
            for (auto& [id, block] : split_timezones(*item.calendar->timezones)) {
                if (!id.empty() && zones_.insert(id).second) {
                    if (auto done = out_.append(block); !done) return done;
                }
            }
        }
        return out_.append(attachments ? item.calendar->component : without_attach(item.calendar->component));
    }

    Result<void> end_folder() override { return {}; }
    Result<void> finish() override {
        if (auto begun = begin_calendar(Folder{}); !begun) return begun;
        if (auto done = out_.append("END:VCALENDAR\r\n"); !done) return done;
        auto placed = file_.finish();
        if (!placed) return tessaline::fail(placed.error());
        if (context_.on_file) context_.on_file(*placed);
        return {};
    }
    Result<std::string> checkpoint_state() override {
        Json zones = Json::array();
        for (const std::string& id : zones_) zones.push_back(bytes_json(id));
        Json state{{"zones", std::move(zones)}};
        if (auto described = file_.describe(state); !described) return tessaline::fail(described.error());
        return state.dump();
    }
    fs::path output_path() const override { return file_.name(); }

private:
    Result<void> begin_calendar(const Folder& folder) {
        if (begun_) return {};
        begun_ = true;
        return out_.append(calendar_begin(folder.calendar_properties));
    }


    WriteContext context_;
    SingleFile file_;
    AppendFile& out_ = file_.out();
    std::set<std::string> zones_;
    bool begun_ = false;  // BEGIN:VCALENDAR and the calendar's properties are written
};

// RFC 4180: CRLF rows, fields quoted when they hold a comma, quote or line break. A cell that a
// spreadsheet would take for a formula gets a leading apostrophe.
std::string csv_field(std::string_view text) {
    std::string value = lossy_utf8(text);
    const bool formula = !value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
    const bool quoted = value.find_first_of(",\"\r\n") != std::string::npos;
    if (!formula && !quoted) return value;
    // A body's cell is tens of thousands of bytes: copied in runs between its quotes.
    std::string out;
    out.reserve(value.size() + 4);
    if (quoted) out.push_back('"');
    if (formula) out.push_back('\'');
    for (std::size_t at = 0;;) {
        const std::size_t quote = quoted ? value.find('"', at) : std::string::npos;
        out.append(value, at, quote == std::string::npos ? std::string::npos : quote - at);
        if (quote == std::string::npos) break;
        out.append("\"\"");
        at = quote + 1;
    }
    if (quoted) out.push_back('"');
    return out;
}

// A spreadsheet cell holds at most 32767 characters.
constexpr std::size_t kCellBody = 32000;

class CsvWriter final : public Writer {
public:
    // Far more than a cell's worth, whatever the charset, and an HTML body's text is read from it.
    std::size_t body_limit() const override { return kRecordSourceLimit; }
    Result<void> begin(const WriteContext& context) override {
        context_ = context;
        Json state = Json::object();
        if (!context.resume_state.empty()) {
            if (Json saved = tessaline::parse_json_or_discarded(context.resume_state); saved.is_object()) state = std::move(saved);
        }
        if (auto opened = file_.open(context, state, ".csv"); !opened) return opened;
        if (file_.kept() == 0) {
            return out_.append("Folder,Type,Subject,From,To,Cc,Date,Start,End,Location,Size,Attachments,MessageId,Body\r\n");
        }
        return {};
    }
    Result<void> begin_folder(const Folder& folder, const std::vector<std::string>& path) override {
        folder_ = csv_field(path.empty() ? folder.display_name : join(path));
        return {};
    }
    // The row but its first cell, the folder, which is the writer's.
    Prepared prepare(const Item& item) const override {
        Prepared prepared;
        prepared.parts.push_back(row_after_folder(item));
        return prepared;
    }
    Result<void> write(const Item& item, std::size_t) override { return write_row(row_after_folder(item)); }
    Result<void> write_prepared(const Item& item, std::size_t index, Prepared&& prepared) override {
        if (prepared.parts.size() != 1) return write(item, index);
        return write_row(prepared.parts.front());
    }
    Result<void> end_folder() override { return {}; }
    Result<void> finish() override {
        auto placed = file_.finish();
        if (!placed) return tessaline::fail(placed.error());
        if (context_.on_file) context_.on_file(*placed);
        return {};
    }
    Result<std::string> checkpoint_state() override {
        Json state = Json::object();
        if (auto described = file_.describe(state); !described) return tessaline::fail(described.error());
        return state.dump();
    }
    fs::path output_path() const override { return file_.name(); }

private:
    std::string row_after_folder(const Item& item) const {
        std::string names;
        if (context_.options->include_attachments) {
            for (const Attachment& a : item.attachments) names += (names.empty() ? "" : "; ") + a.file_name;
        }
        std::string start, end, location;
        if (item.calendar) {
            if (item.calendar->start) start = iso_date(*item.calendar->start);
            if (item.calendar->end) end = iso_date(*item.calendar->end);
            location = item.calendar->location;
        }
        std::string made;
        std::string body = utf8_prefix(body_text_view(item, made), kCellBody);
        return std::string(",") + item_kind_name(item.kind) + "," + csv_field(item.subject) + "," + csv_field(item.from) + "," +
               csv_field(item.to) + "," + csv_field(item.cc) + "," + (item.date ? iso_date(*item.date) : "") + "," + start + "," + end +
               "," + csv_field(location) + "," + std::to_string(item.size) + "," + csv_field(names) + "," + csv_field(item.message_id) +
               "," + csv_field(body) + "\r\n";
    }
    Result<void> write_row(std::string_view rest) {
        if (auto done = out_.append(folder_); !done) return done;
        return out_.append(rest);
    }
    static std::string join(const std::vector<std::string>& path) {
        std::string out;
        for (const std::string& name : path) out += (out.empty() ? "" : "/") + name;
        return out;
    }
    WriteContext context_;
    SingleFile file_;
    AppendFile& out_ = file_.out();
    std::string folder_;  // the folder's cell
};

}  // namespace

std::unique_ptr<Writer> make_eml_writer() { return std::make_unique<EmlWriter>(); }
std::unique_ptr<Writer> make_emlx_writer() { return std::make_unique<EmlxWriter>(); }
std::unique_ptr<Writer> make_mbox_writer() { return std::make_unique<MboxWriter>(); }
std::unique_ptr<Writer> make_ics_writer() { return std::make_unique<IcsWriter>(); }
std::unique_ptr<Writer> make_csv_writer() { return std::make_unique<CsvWriter>(); }

}  // namespace vanta
