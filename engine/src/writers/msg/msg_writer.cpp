// MSG: one compound file per item, in a folder per source folder.
#include <system_error>

#include "common/json.hpp"
#include "writers/names.hpp"
#include "run/output.hpp"
#include "writers/msg/msg_file.hpp"
#include "writers/output_file.hpp"
#include "writers/msg/msg_writer.hpp"

namespace vanta {
namespace {
namespace fs = std::filesystem;

// Each item becomes one .msg file in the directory of its source folder. The writer shares the
// context from begin, the run's root and the current folder, so begin must run before
// begin_folder, and begin_folder before any write.
class MsgWriter final : public Writer {
public:
    Result<void> begin(const WriteContext& context) override {
        context_ = context;
        // Without a space from the driver the writer makes its own, because every later folder and
        // file call goes through it.
        if (!context_.space) context_.space = std::make_shared<OutputSpace>();
        // The resume state of an earlier checkpoint is handed to run_folder along with the output
        // root; on failure begin returns before root_ is set.
        auto root = run_folder(*context_.space, context_.output_root, context.resume_state);
        if (!root) return tessaline::fail(root.error());
        root_ = *root;
        return {};
    }

    Result<void> begin_folder(const Folder& folder, const std::vector<std::string>& folder_path) override {
        auto dir = context_.space->folder_dir(root_, folder.id, folder_path, "W");
        if (!dir) return tessaline::fail(dir.error());
        folder_ = *dir;
        return {};
    }

    // The compound file is built ahead, on any thread; only its name waits for the items before it.
    Prepared prepare(const Item& item) const override {
        Prepared prepared;
        prepared.parts = file_pieces(item);
        return prepared;
    }

    Result<void> write(const Item& item, std::size_t index) override { return write_file(item, index, file_pieces(item)); }

    Result<void> write_prepared(const Item& item, std::size_t index, Prepared&& prepared) override {
        // An empty Prepared means nothing was built ahead, so the file is built now, as in write.
        if (prepared.empty()) return write(item, index);
        return write_file(item, index, std::move(prepared.parts));
    }

    Result<void> end_folder() override { return {}; }
    Result<void> finish() override { return {}; }
    // Every file is complete once written, so a resumed run needs only its folder and the driver's
    // position.
    Result<std::string> checkpoint_state() override { return tessaline::Json{{"root", bytes_json(root_.native())}}.dump(); }
    std::filesystem::path output_path() const override { return root_; }
    bool items_whole_when_written() const override { return true; }
    bool wants_header_text() const override { return true; }
    bool wants_attachment_content() const override { return true; }

private:
    std::vector<std::string> file_pieces(const Item& item) const {
        // With no options set at all, attachments are included.
        const bool attachments = context_.options == nullptr || context_.options->attachments_wanted();
        return msg_file_pieces(mapi::build_message(item, attachments));
    }

    Result<void> write_file(const Item& item, std::size_t index, std::vector<std::string> parts) {
        // Without options, files are named by the "{index}_{subject}" template.
        std::string pattern = context_.options ? context_.options->filename_template : std::string("{index}_{subject}");
        std::vector<FilePiece> pieces;
        pieces.reserve(parts.size());
        // Each part is moved into an owned piece, so the compound file's large streams are not
        // copied a second time.
        for (std::string& part : parts) pieces.push_back(FilePiece::owned(std::move(part)));
        // The index is zero-based and the template is given index + 1, so the first item of a
        // folder is numbered 1. The callback reports the finished path through on_file, if one is
        // set, once the space has written the file.
        auto target = context_.space->write_file(folder_ / (expand_template(pattern, item, index + 1) + ".msg"), std::move(pieces),
                                                 [this](const fs::path& file) -> Result<void> {
                                                     if (context_.on_file) context_.on_file(file);
                                                     return {};
                                                 });
        if (!target) return tessaline::fail(target.error());
        return {};
    }

    WriteContext context_;
    fs::path root_, folder_;
};

}  // namespace

std::unique_ptr<Writer> make_msg_writer() { return std::make_unique<MsgWriter>(); }

}  // namespace vanta
