#pragma once
// Writing one output format. The conversion drives a writer through begin, the folders and their
// items in file order, and finish; a writer that appends to files reports how far it got so that a
// resumed run can cut its files back to that point and go on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "model/model.hpp"
#include "run/options.hpp"
#include "model/prepared.hpp"

namespace vanta {

using tessaline::Result;
class OutputSpace;

struct WriteContext {
    std::filesystem::path output_root;  // the run's own folder or file stem, not yet existing on a fresh run
    std::string source_stem;            // the input file's stem
    SourceKind source_kind = SourceKind::Mailbox;
    const ConvertOptions* options = nullptr;
    // Set on a resumed run: the state the writer returned from checkpoint_state() last time.
    std::string resume_state;
    // Every file the writer completes is reported here (the reply lists them).
    std::function<void(const std::filesystem::path&)> on_file;
    // Where the writer creates its files and folders; a writer given none makes its own.
    std::shared_ptr<OutputSpace> space;
    // The run's pause marker: a writer that takes long over one item (pages of a document) holds
    // there too, not only between items.
    std::filesystem::path pause_file;
};

class Writer {
public:
    virtual ~Writer() = default;

    // The run's options, given before begin: what a writer says of itself (can_resume_mid_folder,
    // items_whole_when_written) may depend on them and is asked before it begins.
    virtual void use_options(const ConvertOptions&) {}
    virtual Result<void> begin(const WriteContext& context) = 0;
    // folder_path: display names from the top folder down to this one.
    virtual Result<void> begin_folder(const Folder& folder, const std::vector<std::string>& folder_path) = 0;
    // index: the item's position among the items written in this folder, from 0.
    virtual Result<void> write(const Item& item, std::size_t index) = 0;
    // The work on one item that needs neither the output nor the items before it, done ahead of
    // write on any thread, after begin. It reads only the item and the run's options.
    virtual Prepared prepare(const Item&) const { return {}; }
    // write, given what prepare made of the item.
    virtual Result<void> write_prepared(const Item& item, std::size_t index, Prepared&&) { return write(item, index); }
    virtual Result<void> end_folder() = 0;
    virtual Result<void> finish() = 0;

    // Flushes to disk what has been written and returns the writer's own state (JSON text) for
    // the checkpoint. Called between items.
    virtual Result<std::string> checkpoint_state() = 0;

    // Whether the writer needs Item::raw, attachment bytes and bodies.
    virtual bool wants_raw() const { return false; }
    // Whether the writer needs Item::headers (the header block as text).
    virtual bool wants_header_text() const { return false; }
    // Decoded bytes of a body the writer reads, at most (it shows only the start of one).
    virtual std::size_t body_limit() const { return SIZE_MAX; }
    virtual bool wants_attachment_content() const { return false; }
    // True when, for mail read from a mailbox, the stored message bytes are all the writer uses
    // (besides the headers): the reader then skips decoding bodies and attachments.
    virtual bool message_bytes_suffice() const { return false; }
    // False when, for mail read from a mailbox, not even the headers are used (a mailbox copy).
    virtual bool uses_headers() const { return true; }
    // False when a folder's output cannot be continued halfway (one document per folder): the
    // checkpoint then points at the start of the folder.
    virtual bool can_resume_mid_folder() const { return true; }
    // True when each item is a whole file on disk once write() returns; else an item is on disk
    // only once a checkpoint has put it there, and in a file of its own name once it is finished.
    virtual bool items_whole_when_written() const { return false; }
    // Where the run's output went, as made (a numbered name included): its folder, or its file
    // for a format of one file. Empty before anything is made.
    virtual std::filesystem::path output_path() const { return {}; }
};

using WriterFactory = std::function<std::unique_ptr<Writer>()>;

// Writers by the engine's format name (upper case: "EML", "MBOX", ...). A format that is known but
// not built here answers with its own error text.
Result<std::unique_ptr<Writer>> make_writer(std::string_view format);

}  // namespace vanta
