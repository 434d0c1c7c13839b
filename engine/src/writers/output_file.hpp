#pragma once
// Files the writers produce. Every file and folder of a run is created exclusively under a name
// nothing else holds, and append-only files can be cut back to the length a checkpoint knew.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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

// A folder's descriptor, shared by the files being made in it; closed with the last of them.
class FolderFd {
public:
    explicit FolderFd(int fd) : fd_(fd) {}
    // A folder made only when its descriptor is first asked for (on whichever thread): `name` in
    // `parent`.
    FolderFd(std::shared_ptr<const FolderFd> parent, std::string name) : fd_(-1), parent_(std::move(parent)), name_(std::move(name)) {}
    ~FolderFd();
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;
    // The descriptor; -1 with errno set when the folder could not be made.
    int get() const;
    bool made() const { return fd_.load(std::memory_order_acquire) >= 0; }

private:
    mutable std::atomic<int> fd_;
    mutable std::mutex making_;
    mutable std::shared_ptr<const FolderFd> parent_;
    std::string name_;
    mutable int error_ = 0;
};

// A file just created, open for writing (for one of OutputSpace::reserve_hidden, not yet: fd -1).
struct NewFile {
    int fd = -1;
    std::filesystem::path path;  // its name (for a hidden one, the name it gets once whole)
    // A file of OutputSpace::create_hidden: written with no name at all (unnamed) or under a
    // hidden one, and given `path` once whole, in its folder (`dir`).
    std::filesystem::path hidden;
    bool unnamed = false;
    std::shared_ptr<const FolderFd> dir;
    bool is_hidden() const { return unnamed || !hidden.empty(); }
};

// A piece of a file's bytes: its own, or borrowed from something the caller keeps until the file
// is written (OutputSpace::keep_until_written).
class FilePiece {
public:
    static FilePiece owned(std::string bytes) {
        FilePiece piece;
        piece.own_ = std::move(bytes);
        return piece;
    }
    static FilePiece borrowed(std::string_view bytes) {
        FilePiece piece;
        piece.view_ = bytes;
        return piece;
    }
    std::string_view bytes() const { return own_.empty() ? view_ : std::string_view(own_); }

private:
    std::string own_;
    std::string_view view_;
};

// Called once a file is whole, on the thread that made it and in the order the files were made. A
// failure takes the file back, as a failed write does.
using FileDone = std::function<Result<void>(const std::filesystem::path&)>;

// Where a run creates its outputs. A name that is taken, by this run or by anything else, gets
// " (2)", " (3)" ... before its extension; the test is the creation itself (O_EXCL, mkdir's
// EEXIST), never a look at the name first. Each creation is noted in a journal beside the
// checkpoint, so a resumed run can take back what the stopped run made after its last checkpoint,
// and a folder made once for a key (a mail folder) is found again instead of made twice.
class OutputSpace {
public:
    OutputSpace();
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
    // `check`, when given, looks at the entries the checkpoint covers (the first `keep` bytes)
    // before anything is taken back, and a text it returns refuses the journal with nothing
    // removed; a `keep` that is not the end of an entry is refused the same way.
    struct Entry {
        char kind = 0;  // 'f', 'F', 'h': a file; 'd', 'D': a folder (see the journal's format)
        std::string key;
        std::filesystem::path path;  // for 'h', the name the file gets once whole
    };
    using JournalCheck = std::function<std::string(const std::vector<Entry>& covered)>;
    // Without `keep`, `unfinished` says the journal is that of a run that ended before its first
    // checkpoint: of what that run made, what cannot hold a finished file (its folders, when they
    // are empty, and files under their hidden names) is taken back, so this run gets the names a
    // whole run gets instead of numbered ones beside them.
    Result<void> open_journal(const std::filesystem::path& journal, std::optional<std::uint64_t> keep, const std::filesystem::path& own,
                              const JournalCheck& check = {}, bool unfinished = false);
    static constexpr std::string_view kBusy = "Another conversion of this file into this format and folder is running";
    // Bytes of journal so far, for the checkpoint. The entries of files not yet handed to the
    // writing threads are in it before they are in the file: collect(true), which a checkpoint
    // waits for, writes them.
    std::uint64_t journal_size() const { return journal_size_; }
    // Closes the journal and removes it: the run is complete.
    void discard_journal();

    // Notes a file made beside the space (a mail store makes its own), so that what a run stopped
    // before its first checkpoint made is taken back all the same.
    Result<void> note_made(const std::filesystem::path& path) { return note('F', {}, path); }

    // A new folder at `wanted` (or a numbered name beside it). With a key that was used before,
    // the folder made then (made again when it has gone).
    Result<std::filesystem::path> make_dir(const std::filesystem::path& wanted, std::string_view key = {});
    // The same for a folder only files of write_file go in, inside a folder made by this run:
    // when writing behind, it is made by the first of them to be written.
    Result<std::filesystem::path> make_dir_later(const std::filesystem::path& wanted);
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
    // A new, empty file that gets the name `wanted` (or a numbered name beside it) only once it is
    // whole (close_whole, or write_created): until then it has no name (where the file system
    // allows it), else the hidden name ".<name>.part", which no output name has, and the name is
    // held for it; so a stopped run leaves no file under a final name that is not whole, and a
    // killed one nothing at all. The number is chosen here, in the order the files are made.
    Result<NewFile> create_hidden(const std::filesystem::path& wanted);
    // The same, but the file itself is made only when it is written (write_created), off the
    // caller's thread once writing behind: only its name is chosen and held here, in order. Such
    // a file has no descriptor yet; it goes to write_created or discard.
    Result<NewFile> reserve_hidden(const std::filesystem::path& wanted);
    // Gives a whole file of create_hidden its name, never replacing anything there, and closes it;
    // a file that cannot be placed is removed.
    Result<void> close_whole(NewFile& file);
    // Closes and removes a file made here that will not be whole, under whichever name it is.
    void discard(NewFile& file);
    // A file made before (by this run or a stopped one) opened for writing, never through a link.
    Result<NewFile> open_existing(const std::filesystem::path& path);
    // The folder at `path` and those above it, made where missing; fails on a link or a file.
    Result<void> make_dirs(const std::filesystem::path& path);
    // Removes the file (or empty folder) at `path`.
    void remove(const std::filesystem::path& path);
    // A new file with `data` in it, under its name once whole (create_hidden). A failed write
    // removes the file, so no half file is left.
    Result<std::filesystem::path> write_new_file(const std::filesystem::path& wanted, std::string_view data);
    // The same with the pieces one after the other, so a large file need not be joined first.
    Result<std::filesystem::path> write_new_file(const std::filesystem::path& wanted, std::span<const std::string_view> pieces);
    // A new file with the pieces one after the other; `done` is called once it is whole and has its
    // name. Written on the caller's thread, or, once write_behind has started threads, behind it:
    // its name is chosen, held and noted here, the file is made, written, named and closed on one
    // of those threads, and `done` is called by collect.
    Result<std::filesystem::path> write_file(const std::filesystem::path& wanted, std::vector<FilePiece> pieces, FileDone done = {});
    // The same for a file created or reserved before (create_hidden, reserve_hidden or create_file),
    // which it takes.
    Result<void> write_created(NewFile file, std::vector<FilePiece> pieces, FileDone done = {});
    // Threads that write the files of write_file from here on; 0 stops them once every file is
    // written (collect what they wrote first).
    void write_behind(unsigned threads);
    bool writing_behind() const { return behind_ != nullptr; }
    // Calls `done` of the files written since the last call, in the order they were made; with
    // `wait`, of every file made. A file that could not be written is removed and its failure
    // returned; no file after it is reported (take them back with take_back).
    Result<void> collect(bool wait);
    // Files made by write_file so far, and of those the ones collected as whole, in order.
    std::uint64_t files_made() const { return files_made_; }
    std::uint64_t files_done() const { return files_done_; }
    // `keep` is let go (on a writing thread) once every file made before it is written: what the
    // borrowed pieces of those files point into.
    void keep_until_written(std::shared_ptr<void> keep);
    // Removes everything the journal lists after its first `size` bytes, newest first, and forgets
    // it, as a resumed run takes back what came after its checkpoint; files being written are
    // waited for and dropped unreported.
    Result<void> take_back(std::uint64_t size);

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
    // A path as the descriptor of its folder and its own name. The descriptors of the folders
    // used last are kept: items go into one folder after another.
    struct Place {
        std::shared_ptr<FolderFd> folder;
        std::string name;
        int dir() const { return folder->get(); }
    };
    struct Behind;
    // The folders above `path` opened one by one below the output folder without following a
    // link, made where missing with `make`.
    Result<Place> locate(const std::filesystem::path& path, bool make) const;
    // A file whose write (write_whole) ended with `error` (0: whole and placed): reported by
    // `done`, or removed when any of it failed.
    Result<void> file_written(NewFile& file, int error, const FileDone& done);
    void forget_folders() const;
    void keep_folder(std::string path, std::shared_ptr<FolderFd> folder) const;
    Result<NewFile> make_hidden(const std::filesystem::path& wanted, bool later);
    // The hashes of the names made in a folder this run made, where the file system compares
    // names byte for byte: nothing else is in it, so a name whose hash is not there is free with
    // no look at the folder (one whose hash is, is looked for). Null for any other folder.
    using KnownNames = std::unordered_set<std::uint64_t>;
    KnownNames* known_names(const std::filesystem::path& folder);
    void name_made(const std::filesystem::path& path) const;
    Result<void> note(char kind, std::string_view key, const std::filesystem::path& path, bool wait = false);
    // Writes the entries that waited.
    Result<void> flush_notes();
    // Writes them, then lets the writing threads take the files made so far.
    Result<void> hand_over();
    // The journal's whole entries, each with the offset of its end.
    std::vector<std::pair<Entry, std::uint64_t>> read_journal() const;
    // Removes what `entries` (read_journal) list after `keep` bytes and remembers the keys before;
    // the bytes of whole entries within `keep`.
    std::uint64_t take_back_after(const std::vector<std::pair<Entry, std::uint64_t>>& entries, std::uint64_t keep);
    void take_back_unfinished(const std::vector<std::pair<Entry, std::uint64_t>>& entries);
    // How a creation is noted in the journal: as made in place, or as a hidden file for a name.
    // Later: a hidden file made on a writing thread, whose entry may wait to be written until
    // the writers are handed the file.
    enum class Made { InPlace, Hidden, Later };
    template <class Make>
    Result<std::filesystem::path> create_numbered(const std::filesystem::path& wanted, bool dir, std::string_view key,
                                                  std::string_view companion, Make make, Made made = Made::InPlace);
    int journal_fd_ = -1;
    int base_fd_ = -1;             // the output folder
    std::filesystem::path base_;  // its path, absolute
    std::filesystem::path journal_path_;
    std::uint64_t journal_size_ = 0;  // with the entries that wait
    std::string waiting_notes_;
    std::unordered_map<std::string, std::filesystem::path> keys_;
    std::unordered_set<std::uint64_t> own_dirs_;  // hashes of the folders this run made
    std::unordered_set<std::string> held_;        // names of hidden files not yet placed
    bool exact_names_ = false;                    // the output's file system compares names byte for byte
    mutable std::unordered_map<std::uint64_t, KnownNames> known_;  // by the folder's path_hash; see known_names
    // The folders located last, open: an item's file and its attachments' go to a few folders
    // at a time.
    struct OpenFolder {
        std::string path;
        std::shared_ptr<FolderFd> folder;
        std::uint64_t used = 0;
    };
    mutable OpenFolder open_folders_[4];
    // Folders of make_dir_later not made yet, by path.
    std::unordered_map<std::string, std::shared_ptr<FolderFd>> later_dirs_;
    mutable std::uint64_t folder_uses_ = 0;
    std::unique_ptr<Behind> behind_;
    std::uint64_t files_made_ = 0, files_done_ = 0;
    std::string failure_;  // of a file written behind, until taken back
    std::string journal_failure_;  // of the journal's entries of files handed over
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
