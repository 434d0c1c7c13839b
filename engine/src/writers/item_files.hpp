#pragma once
// The common part of writers that make one file per item inside the run's own folder, with a
// sub-folder per mail folder.
#include <filesystem>
#include <string>

#include "writers/output_file.hpp"
#include "writers/writer.hpp"

namespace vanta {

class ItemFilesWriter : public Writer {
public:
    void use_options(const ConvertOptions& options) override { context_.options = &options; }
    Result<void> begin(const WriteContext& context) override;
    Result<void> begin_folder(const Folder& folder, const std::vector<std::string>& path) override;
    Result<void> end_folder() override { return {}; }
    Result<void> finish() override { return {}; }
    Result<std::string> checkpoint_state() override;
    std::filesystem::path output_path() const override { return root_; }
    bool items_whole_when_written() const override { return can_resume_mid_folder(); }

protected:
    // "<folder>/<name from the template><extension>": the name wanted, numbered by the creation
    // when something holds it already.
    std::filesystem::path item_path(const Item& item, std::size_t index, const std::string& extension) const;
    // Creates the item's file under item_path with the pieces in it, one after the other, and
    // reports it once it is whole. Borrowed pieces must live as long as the item: when the space
    // writes behind, the run keeps its items until their files are written.
    Result<void> write_item_file(const Item& item, std::size_t index, const std::string& extension, std::vector<FilePiece> pieces);
    // The same with the bytes of one piece.
    Result<void> write_item_file(const Item& item, std::size_t index, const std::string& extension, std::string bytes) {
        std::vector<FilePiece> pieces;
        pieces.push_back(FilePiece::owned(std::move(bytes)));
        return write_item_file(item, index, extension, std::move(pieces));
    }
    // What reports a file once it is whole.
    FileDone reporter() const {
        return [this](const std::filesystem::path& file) -> Result<void> {
            report(file);
            return {};
        };
    }
    OutputSpace& space() const { return *context_.space; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& folder_dir() const { return dir_; }
    const ConvertOptions& options() const { return *context_.options; }
    const std::filesystem::path& pause_file() const { return context_.pause_file; }
    void report(const std::filesystem::path& file) const {
        if (context_.on_file) context_.on_file(file);
    }

private:
    WriteContext context_;
    std::filesystem::path root_;
    std::filesystem::path dir_;
};

// The message as an export writes it: the stored bytes, without attachments when they are off,
// or a message made for a calendar component. A message made here is kept in `made`; the stored
// bytes are not copied.
std::string_view message_bytes(const Item& item, bool with_attachments, std::string& made);
// Adds the message to `prepared.parts` when it is not the stored bytes (a message made ahead).
void prepare_message(const Item& item, bool with_attachments, Prepared& prepared);
// The message as a piece of a file: the stored bytes borrowed, or the message made, taken from
// `prepared.parts[made_at]` where prepare_message put it (made here when it is not there).
FilePiece message_piece(const Item& item, bool with_attachments, Prepared& prepared, std::size_t made_at);

}  // namespace vanta
