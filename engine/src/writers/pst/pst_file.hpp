#pragma once
// One PST file being written: the message store, its folder tree, and messages added one at a
// time. Message objects go to disk at once; folder tables and the indexes when the file closes.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "writers/msg/properties.hpp"
#include "writers/pst/ltp.hpp"
#include "writers/pst/ndb.hpp"

namespace vanta::pst {

// A message's blocks made ahead of its turn, on any thread (PstFile::prepare).
struct PreparedMessage {
    BlockList blocks;
    std::uint64_t data = 0, sub = 0;  // the node's, as BIDs of `blocks`
    std::string row;                  // its contents table row, packed
};

class PstFile {
public:
    // A new file at `path`, made exclusively (`taken` tells when the name was in use).
    Result<void> open(const std::filesystem::path& path, const std::string& display_name, bool* taken = nullptr);
    // Takes up an unfinished file where its last checkpoint (the text checkpoint() gave) left it.
    Result<void> resume(const std::filesystem::path& path, const std::string& checkpoint);
    // Puts what was written on disk; the text to resume from.
    Result<std::string> checkpoint();
    // The folder the user's folders go under ("Top of Personal Folders").
    std::uint32_t top_folder() const { return kTop; }
    std::uint32_t add_folder(std::uint32_t parent, const std::string& name, const std::string& container_class);
    Result<void> add_message(std::uint32_t folder, mapi::MessageObject message);
    // The blocks of `message` made ahead; none when the file must take it at its turn (it names
    // properties whose ids the file gives in order).
    static std::optional<PreparedMessage> prepare(mapi::MessageObject& message);
    // The message add_message would add, from its blocks made ahead.
    Result<void> add_prepared(std::uint32_t folder, PreparedMessage& message);
    // Writes the folder's contents table; later messages for it are refused.
    Result<void> close_folder(std::uint32_t folder);
    Result<void> finish();
    void abandon() { ndb_.abandon(); }

    std::size_t message_count() const { return messages_; }
    // The size the file would have once finished, with one more message of about `bytes`.
    std::uint64_t projected_size(std::uint64_t bytes) const;

    static constexpr std::uint32_t kRoot = 0x122;
    static constexpr std::uint32_t kTop = 0x8022;
    static constexpr std::uint32_t kSearchRoot = 0x8042;
    static constexpr std::uint32_t kDeleted = 0x8062;

private:
    struct FolderRecord {
        std::uint32_t nid = 0;
        std::uint32_t parent = 0;
        std::string name;
        std::string container_class;
        std::vector<std::uint32_t> children;
        std::uint32_t count = 0;
        // Contents table rows until the folder is closed: where each packed row sits in the
        // journal, so a folder of 100,000 messages keeps only their places in memory.
        struct RowRef {
            std::uint32_t nid;
            std::uint64_t at;
            std::uint32_t size;
        };
        std::vector<RowRef> rows;
        bool closed = false;
    };
    // The folder a message goes to, while it takes messages.
    Result<FolderRecord*> open_folder(std::uint32_t folder);
    void add_row(FolderRecord& folder, std::uint32_t nid, const std::string& row);
    Result<void> write_folder(FolderRecord& folder);
    void base_folders();
    void replay(char kind, std::string_view payload, std::uint64_t at);
    Result<void> write_node(std::uint32_t nid, std::uint32_t parent, const NodeImage& image);
    std::string entry_id(std::uint32_t nid) const;

    NdbFile ndb_;
    mapi::NameMap names_;
    std::array<std::uint8_t, 16> uid_{};
    std::string display_name_;
    std::map<std::uint32_t, FolderRecord> folders_;
    std::uint32_t next_folder_index_ = 0x404;
    std::uint32_t next_message_index_ = 0x10000;
    std::size_t messages_ = 0;
    std::uint64_t pending_rows_ = 0;  // what the contents tables not written yet will take
};

}  // namespace vanta::pst
