#pragma once
// Files the writers produce. Every file and folder of a run is created exclusively under a name
// nothing else holds, and append-only files can be cut back to the length a checkpoint knew.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/result.hpp"
#include "writers/write_behind.hpp"

namespace vanta {

using tessaline::Result;

// A file just created, open for writing.
struct NewFile {
    int fd = -1;
    std::filesystem::path path;
};

// Where a run creates its outputs. A name that is taken, by this run or by anything else, gets
// " (2)", " (3)" ... before its extension; the test is the creation itself (O_EXCL, mkdir's
// EEXIST), never a look at the name first. Each creation is noted in a journal beside the
// checkpoint, so a resumed run can take back what the stopped run made after its last checkpoint,
// and a folder made once for a key (a mail folder) is found again instead of made twice.
class OutputSpace {
public:
    OutputSpace() = default;
    ~OutputSpace();
    OutputSpace(const OutputSpace&) = delete;
    OutputSpace& operator=(const OutputSpace&) = delete;

    // Starts the journal at `journal`, which one run holds at a time (kBusy when another holds
    // it). With `keep` (a resumed run), first removes everything the journal lists after that
    // many bytes inside `own` (the output folder) and remembers the keys before it. Without a
    // journal the space still creates exclusively, it only cannot take anything back.
    // From here on every path is made, opened and removed below `own` through its descriptor, one
    // folder at a time and never through a link, so a link planted in the output folder (or put
    // in the place of a folder of the run) leads nowhere; a path outside `own` is refused.
    Result<void> open_journal(const std::filesystem::path& journal, std::optional<std::uint64_t> keep, const std::filesystem::path& own);
    static constexpr std::string_view kBusy = "Another conversion of this file into this format and folder is running";
    // Bytes of journal so far, for the checkpoint.
    std::uint64_t journal_size() const { return journal_size_; }
    // Closes the journal and removes it: the run is complete.
    void discard_journal();

    // A new folder at `wanted` (or a numbered name beside it). With a key that was used before,
    // the folder made then (made again when it has gone).
    Result<std::filesystem::path> make_dir(const std::filesystem::path& wanted, std::string_view key = {});
    // A new, empty file at `wanted` (or a numbered name beside it), open for writing, noted under
    // `key` when one is given. With a `companion` suffix, a folder "<file><companion>" is made with
    // it under the same number.
    Result<NewFile> create_file(const std::filesystem::path& wanted, std::string_view key = {}, std::string_view companion = {});
    // A file that gets its name only once it is complete (place_file): created under a hidden
    // name beside `wanted`, ".<name>.part", which no output name has. `final_name` is the name to
    // place it under: `wanted`, or with a `companion` the numbered name whose companion folder is
    // made now (and noted under `key`), so that the two keep one number.
    Result<NewFile> create_pending(const std::filesystem::path& wanted, std::string_view key, std::string_view companion,
                                   std::filesystem::path& final_name);
    // A file made before (by this run or a stopped one) opened for writing, never through a link.
    Result<NewFile> open_existing(const std::filesystem::path& path);
    // The folder at `path` and those above it, made where missing; fails on a link or a file.
    Result<void> make_dirs(const std::filesystem::path& path);
    // Removes the file (or empty folder) at `path`.
    void remove(const std::filesystem::path& path);
    // A new file with `data` in it. A failed write removes the file, so no half file is left.
    Result<std::filesystem::path> write_new_file(const std::filesystem::path& wanted, std::string_view data);
    // The same with the pieces one after the other, so a large file need not be joined first.
    Result<std::filesystem::path> write_new_file(const std::filesystem::path& wanted, std::span<const std::string_view> pieces);
    // Moves the finished file `temp` to `wanted` (or a numbered name beside it) without replacing
    // anything there; the name it got.
    Result<std::filesystem::path> place_file(const std::filesystem::path& temp, const std::filesystem::path& wanted);
    // A path created before under `key`.
    std::optional<std::filesystem::path> find(std::string_view key) const;
    // The folder of a mail folder below `root`: one level per name of `names` (the display names
    // from the top down), each made once per folder of the input (`folder_id` and its parents
    // tell them apart) and tagged with `tag`, so two folders of one safe name never share one.
    Result<std::filesystem::path> folder_dir(const std::filesystem::path& root, std::string_view folder_id,
                                             const std::vector<std::string>& names, std::string_view tag);

private:
    // A path as the descriptor of its folder and its own name.
    struct Place {
        Place() = default;
        Place(Place&& other) noexcept : dir(other.dir), name(std::move(other.name)) { other.dir = -1; }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();
        int dir = -1;
        std::string name;
    };
    // The folders above `path` opened one by one below the output folder without following a
    // link, made where missing with `make`.
    Result<Place> locate(const std::filesystem::path& path, bool make) const;
    Result<void> note(char kind, std::string_view key, const std::filesystem::path& path);
    template <class Make>
    Result<std::filesystem::path> create_numbered(const std::filesystem::path& wanted, bool dir, std::string_view key,
                                                  std::string_view companion, Make make);
    int journal_fd_ = -1;
    int base_fd_ = -1;             // the output folder
    std::filesystem::path base_;  // its path, absolute
    std::filesystem::path journal_path_;
    std::uint64_t journal_size_ = 0;
    std::unordered_map<std::string, std::filesystem::path> keys_;
    std::unordered_set<std::uint64_t> own_dirs_;  // hashes of the folders this run made
};

// Whether `path` names something inside `root` (not `root` itself), by the names alone.
bool is_below(const std::filesystem::path& path, const std::filesystem::path& root);

// The run's own folder: the one a resumed run's writer state names under "root" (made again if
// it has gone), else a new one at `wanted` or beside it.
Result<std::filesystem::path> run_folder(OutputSpace& space, const std::filesystem::path& wanted, const std::string& resume_state);

// Writes all of `data` to `fd`; false on an error (errno tells).
using tessaline::write_all;

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Whether full buffers are written on a thread of their own (by default when the process
    // has more than one CPU); set before adopt or reopen.
    void set_write_behind(bool behind) { behind_ = behind; }
    // Takes a file just created (empty) and appends to it.
    tessaline::Result<void> adopt(NewFile file);
    // Takes an existing file of a stopped run (OutputSpace::open_existing), keeps its first
    // `keep_bytes` and appends after them.
    tessaline::Result<void> reopen(NewFile file, std::uint64_t keep_bytes);
    // A failed write may be told only by a later append, flush or close.
    tessaline::Result<void> append(std::string_view data);
    // Writes out the buffer and syncs; returns the length on disk.
    tessaline::Result<std::uint64_t> flush();
    tessaline::Result<void> close();
    bool is_open() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_ + buffer_.size(); }

private:
    // Hands the buffer to the writer.
    tessaline::Result<void> drain();
    tessaline::Result<void> failure();
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;  // bytes handed to the writer: the file's length once they are written
    bool failed_ = false;     // a write failed: the length on disk is not known
    bool behind_ = WriteBehind::wanted();
    std::string buffer_;
    WriteBehind writer_;
};

}  // namespace vanta
