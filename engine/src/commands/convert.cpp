// convert: one input file into one output format, item by item, with pause, checkpoint and resume.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <unordered_set>

#include "run/checkpoint.hpp"
#include "run/item_pipeline.hpp"
#include "commands/commands.hpp"
#include "common/data_folder.hpp"
#include "common/json_parse.hpp"
#include "run/date_range.hpp"
#include "run/item_count.hpp"
#include "writers/names.hpp"
#include "run/options.hpp"
#include "run/output.hpp"
#include "run/pause.hpp"
#include "run/problems.hpp"
#include "readers/source.hpp"
#include "run/run_log.hpp"
#include "text/text.hpp"
#include "writers/output_file.hpp"
#include "writers/writer.hpp"

namespace vanta {
namespace fs = std::filesystem;

namespace {

constexpr auto kCheckpointEvery = std::chrono::seconds(1);

struct Selected {
    const Folder* folder;
    std::vector<std::string> path;  // display names below the top folder
};

void collect(const std::vector<Folder>& folders, std::vector<std::string> path, bool top, std::vector<Selected>& out) {
    for (const Folder& folder : folders) {
        std::vector<std::string> own = path;
        if (!top) own.push_back(folder.display_name);
        out.push_back({&folder, own});
        collect(folder.sub_folders, own, false, out);
    }
}

bool in_date_range(const Item& item, const ConvertOptions& options, const std::function<void(const std::string&)>& on_kept) {
    return !options.date_filter || in_day_range(item, options.start_date, options.end_date, on_kept);
}

// The hash of the pieces one after the other, as of their concatenation: a message's bytes are
// not copied for it.
std::uint64_t identity_hash(const Item& item) {
    std::uint64_t hash = 1469598103934665603ULL;
    auto add = [&hash](std::string_view piece) {
        for (unsigned char c : piece) hash = (hash ^ c) * 1099511628211ULL;
    };
    if (item.calendar) {
        for (std::string_view piece : {std::string_view("C"), std::string_view(item.calendar->uid), std::string_view("/"),
                                       std::string_view(item.calendar->recurrence_id), std::string_view("/")})
            add(piece);
        if (item.calendar->uid.empty()) add(item.calendar->component);
    } else if (!item.message_id.empty()) {
        add("M");
        add(item.message_id);
    } else {
        // No Message-ID: the content decides.
        for (std::string_view piece : {std::string_view("R"), std::string_view(item.raw), std::string_view(item.subject), std::string_view(item.from)})
            add(piece);
    }
    return hash;
}

struct Run {
    Run(const ConvertRequest& r, ConvertOptions o, std::unique_ptr<Source> s, std::unique_ptr<Writer> w, fs::path cp)
        : request(r), options(std::move(o)), source(std::move(s)), writer(std::move(w)), checkpoint_file(std::move(cp)) {}

    const ConvertRequest& request;
    ConvertOptions options;
    std::unique_ptr<Source> source;
    std::unique_ptr<Writer> writer;
    Checkpoint checkpoint;
    fs::path checkpoint_file;
    fs::path legacy_checkpoint;  // taken up from an older version's name; goes once a new one is saved
    std::shared_ptr<OutputSpace> space = std::make_shared<OutputSpace>();
    ProblemList problems;    // every problem and note, as the reply lists them
    std::string first_loss;  // the first problem that cost an item or an output, if any
    std::size_t losses = 0;
    ReplyList converted;
    long long total = 0;
    std::size_t skipped_filter = 0;
    std::size_t skipped_duplicate = 0;
    std::size_t attachments_saved = 0;
    std::unordered_set<std::uint64_t> seen;
    ProgressChannel progress;
    std::chrono::steady_clock::time_point last_checkpoint = std::chrono::steady_clock::now();
    std::optional<ItemCount> count;  // of every folder; none for a run of one item
    unsigned threads = work_threads();

    long long total_so_far() const { return count ? count->so_far() : total; }
    // The output as made, numbered or not; the name wanted while nothing is made yet.
    std::string output_path() const {
        fs::path made = writer->output_path();
        return made.empty() ? checkpoint.output_root : made.string();
    }

    // Something of the input did not reach the output (an item left out, a file not saved).
    void problem(const std::string& text) {
        if (losses++ == 0) first_loss = text;
        problems.add(text);
    }
    // A defect of the input read around: every item is still written.
    void note(const std::string& text) { problems.add(text); }

    // The date filter left nothing: a result, not a failure, and no output is left behind.
    bool nothing_in_range(const std::string& fatal) const {
        return fatal.empty() && losses == 0 && options.date_filter && checkpoint.total_written == 0 && skipped_filter > 0;
    }

    Checkpoint folder_start;  // the checkpoint as it stood when the current folder began
    const std::vector<Selected>* folders = nullptr;
    // Items that are on disk for sure: what a stopped run reports, not what is still in a buffer.
    std::size_t durable = 0;

    // What a failed write takes the run back to: the counts as they stood before the item.
    struct Tally {
        long long processed = 0;
        std::size_t total_written = 0, folder_written = 0;
        std::uint64_t cursor = 0;
        std::size_t skipped_filter = 0, skipped_duplicate = 0, attachments_saved = 0;
        std::size_t problems = 0, losses = 0;
    };
    Tally tally() const {
        return {checkpoint.processed, checkpoint.total_written, checkpoint.folder_written, checkpoint.cursor, skipped_filter,
                skipped_duplicate,    attachments_saved,        problems.count(),        losses};
    }
    // An item whose files are still being written behind the commit (the space's files up to
    // `files`), with the journal's size and the counts before it.
    struct Behind {
        std::uint64_t files;
        std::uint64_t journal;
        Tally before;
    };
    std::deque<Behind> behind;
    std::string write_failure;  // of a file written behind: the run stops as at a failed write

    // Takes in the files written behind since the last look (all of them with `wait`). A file
    // that failed takes the run back to the state of a run on one thread whose write of that
    // file failed: the files of its item and of those after it are taken back, the counts and
    // problems are those before it, and write_failure says what failed.
    void settle(bool wait) {
        if (!space->writing_behind()) return;
        auto collected = space->collect(wait);
        if (!collected) {
            const std::uint64_t failed = space->files_done();
            auto at = std::find_if(behind.begin(), behind.end(), [&](const Behind& b) { return b.files > failed; });
            if (at != behind.end()) {
                const Tally& t = at->before;
                checkpoint.processed = t.processed;  // not gone through: a resume reads it again, as on one thread
                checkpoint.total_written = t.total_written;
                checkpoint.folder_written = t.folder_written;
                checkpoint.cursor = t.cursor;
                skipped_filter = t.skipped_filter;
                skipped_duplicate = t.skipped_duplicate;
                attachments_saved = t.attachments_saved;
                problems.cut_to(t.problems);
                losses = t.losses;
                if (auto taken = space->take_back(at->journal); !taken) note(taken.error());
            } else {
                (void)space->take_back(space->journal_size());
            }
            behind.clear();
            write_failure = collected.error();
        }
        while (!behind.empty() && behind.front().files <= space->files_done()) behind.pop_front();
        if (writer->items_whole_when_written()) durable = behind.empty() ? checkpoint.total_written : behind.front().before.total_written;
    }

    // What the checkpoint's cursor is in, as it is now.
    void describe(Checkpoint& c) const {
        c.source.reset();
        if (folders != nullptr && c.folder_index < folders->size())
            c.source = describe_source((*folders)[c.folder_index].folder->location, c.cursor);
    }

    Result<void> save() {
        // A checkpoint names no item whose files are not whole.
        settle(true);
        auto state = writer->checkpoint_state();
        if (!state) return tessaline::fail(state.error());
        checkpoint.writer_state = *state;
        checkpoint.created_size = space->journal_size();
        last_checkpoint = std::chrono::steady_clock::now();
        Result<void> saved;
        if (writer->can_resume_mid_folder()) {
            describe(checkpoint);
            saved = save_checkpoint(checkpoint_file, checkpoint);
        } else {
            // Taken up at the folder's start, the files made since then are taken back.
            Checkpoint at_start = folder_start;
            at_start.writer_state = *state;
            at_start.total_placed = std::min(checkpoint.total_placed, at_start.total_written);
            describe(at_start);
            saved = save_checkpoint(checkpoint_file, at_start);
        }
        if (saved) durable = std::max(durable, writer->can_resume_mid_folder() ? checkpoint.total_written : folder_start.total_written);
        if (saved && !legacy_checkpoint.empty()) {
            remove_checkpoint(legacy_checkpoint);
            legacy_checkpoint.clear();
        }
        return saved;
    }

    // "<input> attachments/<folders>/<item>/<file>", each made when the first file needs it.
    void save_attachments(const Item& item, const Selected& where, std::size_t index) {
        if (item.attachments.empty()) return;
        auto root = space->make_dir(checkpoint.attachments_root, "attachments");
        if (!root) return problem(root.error());
        checkpoint.attachments_root = root->string();
        auto folder = space->folder_dir(*root, where.folder->id, where.path, "A");
        if (!folder) return problem(folder.error());
        auto dir = space->make_dir(*folder / expand_template(options.filename_template, item, index));
        if (!dir) return problem(dir.error());
        for (const Attachment& attachment : item.attachments) {
            if (attachment.content.empty() && attachment.size > 0) continue;
            auto saved = space->write_new_file(*dir / safe_component(attachment.file_name, "attachment"), attachment.content);
            if (!saved) {
                problem("Cannot save the attachment: " + saved.error());
                continue;
            }
            ++attachments_saved;
        }
    }
};

// Whether anything is at `path` (a link counts as itself).
bool something_at(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::lstat(path.c_str(), &info) == 0;
}

Json finish_reply(Run& run, const std::string& fatal, bool total_known) {
    bool ok = fatal.empty();
    // A stopped run counts what is on disk under its own name: a file still being written under a
    // hidden name holds items a resume keeps, but none the user has.
    std::size_t written = ok                                      ? run.checkpoint.total_written
                          : run.writer->items_whole_when_written() ? run.durable
                                                                   : std::min(run.durable, run.checkpoint.total_placed);
    const bool problems = run.losses > 0;
    std::string output = run.output_path();
    if (!ok && !something_at(output)) output.clear();  // no name of a file that is not there
    Json reply{{"Success", ok && !problems},
               {"PartialSuccess", (!ok || problems) && written > 0},
               {"TotalConverted", written},
               {"TotalItems", run.total},
               {"SkippedByFilter", run.skipped_filter},
               {"SkippedDuplicates", run.skipped_duplicate},
               {"OutputPath", output},
               {"Format", run.checkpoint.format},
               {"Errors", run.problems.json()}};
    if (run.options.save_attachments_separately) {
        reply["AttachmentsPath"] = run.checkpoint.attachments_root;
        reply["AttachmentsSaved"] = run.attachments_saved;
    }
    // A file that could not be read to its end has a total no one knows.
    std::string what = std::to_string(written) + " of " + (total_known ? "" : "at least ") + std::to_string(run.total) + " items";
    if (!ok) {
        reply["Error"] = fatal;
        reply["Message"] = "Stopped after " + what + ": " + fatal;
    } else if (run.nothing_in_range(fatal)) {
        reply["NothingInRange"] = true;
        // Taken back: there is nothing to open.
        reply["OutputPath"] = "";
        if (reply.contains("AttachmentsPath")) reply["AttachmentsPath"] = "";
        reply["Message"] = run.source->kind() == SourceKind::Calendar ? "No events in the chosen dates" : "No messages in the chosen dates";
    } else if (written == 0 && run.total > 0 && !problems) {
        reply["Message"] = "No item matched the filters; nothing was written";
    } else {
        reply["Message"] = "Converted " + what + " to " + run.checkpoint.format;
    }
    if (ok && written == 0 && problems) {
        reply["Error"] = run.first_loss;
        reply["Success"] = false;
    }
    return reply;
}

// One failure before the run begins: logged, replied, and the exit code returned.
int refuse(const std::string& text, int exit_code = 1) {
    run_log().line("failed: " + text);
    write_reply(error_reply(text));
    return exit_code;
}

// The folders the run goes through, in order: all of them, or those of the folder filter.
Result<std::vector<Selected>> select_folders(Run& run) {
    std::vector<Selected> folders;
    collect(run.source->folders(), {}, true, folders);
    if (run.options.folder_filter && !run.options.folder_name.empty()) {
        std::string wanted = lower_ascii(run.options.folder_name);
        std::erase_if(folders, [&](const Selected& s) { return lower_ascii(s.folder->display_name) != wanted; });
        if (folders.empty()) return tessaline::fail("No folder is named " + run.options.folder_name);
    }
    return folders;
}

// What the reader must decode for this writer and these options, and no more.
ReadOptions read_options_for(Run& run) {
    ReadOptions read;
    read.header_text = run.writer->wants_header_text();
    read.body_limit = run.writer->body_limit();
    // Their duplicate check has always told messages without a Message-ID apart by their bytes.
    read.raw = run.writer->wants_raw() || (read.header_text && run.options.remove_duplicates);
    read.attachment_content = run.writer->wants_attachment_content() || run.options.save_attachments_separately;
    if (run.source->kind() == SourceKind::Mailbox && run.writer->message_bytes_suffice() && !run.options.save_attachments_separately) {
        read.bodies = false;
        read.attachment_content = false;
        // A mailbox copy moves bytes: without a filter that looks at them, headers go unread.
        read.headers = run.writer->uses_headers() || run.options.date_filter || run.options.remove_duplicates;
    }
    read.on_problem = [&run](const std::string& text) { run.problem(text); };
    read.on_note = [&run](const std::string& text) { run.note(text); };
    return read;
}

// A run of one item: that item, read at once, and its folder alone.
Result<Item> take_single_item(Run& run, const ReadOptions& read, std::vector<Selected>& folders) {
    auto item = run.source->read_item(run.request.message_id, read);
    if (!item) return tessaline::fail(item.error());
    std::erase_if(folders, [&](const Selected& s) { return s.folder->id != item->folder_id; });
    if (folders.empty()) return tessaline::fail("Message not found: " + run.request.message_id);
    run.total = 1;
    return std::move(*item);
}

// Why the checkpoint `c` cannot be taken up for `folders`, or "" when it can: every field is
// looked at against what it names.
std::string check_checkpoint(const Checkpoint& c, const std::vector<Selected>& folders, const fs::path& checkpoint_file) {
    if (c.folder_index > folders.size())
        return "it names folder " + std::to_string(c.folder_index + 1) + " of a file that has " + std::to_string(folders.size());
    if (c.folder_written > c.total_written || c.processed < 0 || static_cast<std::uint64_t>(c.processed) < c.total_written ||
        (c.cursor == 0 && c.folder_written > 0))
        return "its counts do not agree with each other";
    std::error_code ec;
    const fs::path out = fs::absolute(c.output_directory, ec);
    if (!is_below(c.output_root, out) || (!c.attachments_root.empty() && !is_below(c.attachments_root, out)))
        return "it names an output outside the output folder";
    if (c.folder_index == folders.size()) return {};
    const fs::path file = folders[c.folder_index].folder->location;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return file.string() + " cannot be looked at: " + std::strerror(errno);
    if (c.cursor > static_cast<std::uint64_t>(info.st_size))
        return file.string() + " is shorter than the point the conversion had reached";
    if (!c.source) {
        // Of the version before, which kept nothing of the file: it must be older than the checkpoint.
        struct stat saved {};
        if (::stat(checkpoint_file.c_str(), &saved) == 0 &&
            (info.st_mtim.tv_sec > saved.st_mtim.tv_sec || (info.st_mtim.tv_sec == saved.st_mtim.tv_sec && info.st_mtim.tv_nsec > saved.st_mtim.tv_nsec)))
            return file.string() + " changed after the conversion stopped";
        return {};
    }
    if (c.source->file != file.string()) return "the folders of the file are not those the conversion went through";
    auto now = describe_source(file, c.cursor);
    if (!now) return file.string() + " cannot be looked at";
    if (now->size != c.source->size || now->mtime_ns != c.source->mtime_ns || now->digest != c.source->digest) {
        return file.string() + " changed after the conversion stopped (" +
               (now->size != c.source->size ? "it had " + std::to_string(c.source->size) + " bytes, now " + std::to_string(now->size)
                                            : std::string(now->digest != c.source->digest ? "its content differs" : "it was written since")) +
               ")";
    }
    return {};
}

// Why the checkpoint's counts cannot be those of this input (`count` of the run's folders), or "".
std::string check_against_count(const Checkpoint& c, std::size_t folders, ItemCount& count) {
    const long long items = count.total(-1);
    if (!count.known()) return {};  // the run itself will say what cannot be read
    const std::string counted = "it counts " + std::to_string(c.processed) + " items gone through, and the file has " + std::to_string(items);
    if (c.processed > items) return counted;
    if (c.folder_index == folders && c.processed != items) return counted + " (it says every folder was done)";
    return {};
}

// Why the journal's entries that the checkpoint covers (`covered`) do not describe the output
// it counts, or "": looked at before anything is taken back.
std::string check_against_output(const Run& run, const std::vector<OutputSpace::Entry>& covered) {
    const Checkpoint& c = run.checkpoint;
    if (c.total_placed > c.total_written) return "its counts do not agree with each other";
    std::unordered_set<std::string> noted;
    std::size_t files = 0;
    for (const OutputSpace::Entry& entry : covered) {
        noted.insert(entry.path.native());
        if (entry.kind != 'f' && entry.kind != 'F' && entry.kind != 'h') continue;
        if (entry.path.filename().native().starts_with('.')) continue;  // hidden until it is whole
        struct stat info {};
        if (::lstat(entry.path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++files;
    }
    // Each item written is a file of its own: the journal and the output hold at least as many.
    if (run.writer->items_whole_when_written() && files < c.total_written)
        return "it counts " + std::to_string(c.total_written) + " items written, and " + std::to_string(files) +
               " files the conversion made are in the output";
    // The file the stopped run was writing into is its own, and still holds what it counts.
    const Json state = tessaline::parse_json_or_discarded(c.writer_state);
    if (!state.is_object()) return c.writer_state.empty() ? std::string() : "its writer's state is not readable";
    static constexpr std::pair<const char*, const char*> kNamed[] = {{"file", "size"}, {"index", "index_size"}, {"part", ""}};
    for (const auto& [key, size_key] : kNamed) {
        const std::string named = bytes_at(state, key);
        if (named.empty()) continue;
        // (A mail store makes its own file, outside the journal.)
        if (std::string_view(key) != "part" && !noted.count(named)) return "it names " + named + ", which the conversion did not make";
        struct stat info {};
        if (::lstat(named.c_str(), &info) != 0) return named + " is gone";
        if (*size_key && state.contains(size_key) && (!state[size_key].is_number_unsigned() ||
                                                     state[size_key].get<std::uint64_t>() > static_cast<std::uint64_t>(info.st_size)))
            return named + " is shorter than the checkpoint says";
    }
    return {};
}

// Takes up the checkpoint of the last run of this file, format and folder when it matches, else
// starts a new one; true when resuming. A checkpoint that does not hold for the file as it is now
// is refused: resuming from it would skip or repeat items.
Result<bool> take_up_checkpoint(Run& run, const std::vector<Selected>& folders) {
    const ConvertRequest& request = run.request;
    std::string input = tessaline::platform::checkpoint_input_key(request.file);
    std::string format(request.format);
    std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::toupper(c); });
    if (run.options.resume) {
        fs::path from;
        std::string damaged;
        auto saved =
            find_checkpoint(run.checkpoint_file, request.file, {input, format, request.output_directory, request.message_id}, from, &damaged);
        const std::string again = "; convert the file again without resuming";
        if (!damaged.empty()) return tessaline::fail("The checkpoint of the stopped conversion cannot be used: " + damaged + again);
        if (from != run.checkpoint_file) run.legacy_checkpoint = from;
        if (saved && saved->input == input && saved->format == format && saved->output_directory == request.output_directory &&
            saved->message_id == request.message_id) {
            std::string why = check_checkpoint(*saved, folders, from);
            if (why.empty() && run.count) why = check_against_count(*saved, folders.size(), *run.count);
            if (!why.empty()) {
                run_log().line("checkpoint refused: " + why);
                return tessaline::fail("The conversion cannot resume: " + why + again);
            }
            run.checkpoint = *saved;
            run.durable = saved->total_written;
            run_log().line("resuming after " + std::to_string(saved->total_written) + " items");
            return true;
        }
        run_log().line("no matching checkpoint; starting from the beginning");
    }
    run.checkpoint = Checkpoint{};
    run.checkpoint.input = input;
    run.checkpoint.format = format;
    run.checkpoint.output_directory = request.output_directory;
    run.checkpoint.message_id = request.message_id;
    fs::path out_dir(request.output_directory);
    std::string stem = safe_component(fs::path(request.file).stem().string(), "export");
    run.checkpoint.output_root = (out_dir / stem).string();
    if (run.options.save_attachments_separately) run.checkpoint.attachments_root = (out_dir / (stem + " attachments")).string();
    return false;
}

// The journal, the output folder and the writer, ready for the first folder.
Result<void> begin_output(Run& run, bool resuming) {
    const ConvertRequest& request = run.request;
    if (resuming && !run.legacy_checkpoint.empty()) {
        // The journal of a checkpoint kept under an older name goes on under the run's own.
        std::error_code ec;
        fs::rename(created_journal_path(run.legacy_checkpoint), created_journal_path(run.checkpoint_file), ec);
    }
    // A resumed run first takes back what the stopped one made after its checkpoint.
    std::error_code ec;
    fs::create_directories(request.output_directory, ec);
    if (!fs::is_directory(request.output_directory, ec))
        return tessaline::fail("Cannot create the output folder " + request.output_directory);
    fs::path own = fs::absolute(request.output_directory, ec);
    OutputSpace::JournalCheck check;
    if (resuming) {
        check = [&run](const std::vector<OutputSpace::Entry>& covered) {
            std::string why = check_against_output(run, covered);
            if (!why.empty()) {
                run_log().line("checkpoint refused: " + why);
                why = "The conversion cannot resume: " + why + "; convert the file again without resuming";
            }
            return why;
        };
    }
    // A journal without a checkpoint is that of a run stopped before its first checkpoint. Asked
    // to go on with it, this run takes back all it made, as after a checkpoint at its start;
    // else what it left that holds nothing finished goes. Either way this run writes where a
    // whole run writes.
    const bool unfinished = !resuming && !fs::exists(run.checkpoint_file, ec);
    std::optional<std::uint64_t> keep = resuming ? run.checkpoint.created_size : std::nullopt;
    if (unfinished && run.options.resume) keep = 0;
    if (auto opened = run.space->open_journal(created_journal_path(run.checkpoint_file), keep, own, check, unfinished); !opened) {
        return opened;
    }

    WriteContext context;
    context.output_root = run.checkpoint.output_root;
    context.source_stem = fs::path(request.file).stem().string();
    context.source_kind = run.source->kind();
    context.options = &run.options;
    if (resuming) context.resume_state = run.checkpoint.writer_state;
    context.on_file = [&run](const fs::path& file) {
        run.converted.push_back(file.string());
        // A writer of one file for many items gives it its name once every item before is in it.
        if (!run.writer->items_whole_when_written()) run.checkpoint.total_placed = run.checkpoint.total_written;
    };
    context.space = run.space;
    context.pause_file = run.request.pause_file;
    if (auto begun = run.writer->begin(context); !begun) return begun;
    // A checkpoint from the start: a run stopped before its first item still resumes into the same
    // output instead of beginning a second one beside it.
    run.folder_start = run.checkpoint;
    run.folder_start.created_size = run.space->journal_size();
    if (!resuming) {
        if (auto saved = run.save(); !saved) run.problem(saved.error());
    }
    return {};
}

// Converts the folders from the checkpoint's on; the text of what stopped the run, or "".
std::string convert_folders(Run& run, const std::vector<Selected>& folders, std::optional<Item>& only, const ReadOptions& read) {
    PauseWatch pause(run.request.pause_file);
    std::string fatal;
    ItemPipeline pipeline(only ? 1 : run.threads);
    // With workers, the committing thread names each file (its name and the journal's entry stay
    // in file order) and threads of their own make, write and place it: the file-system calls of
    // thousands of small files a second would otherwise hold every commit. Four of them keep up
    // with eight workers; more only wait on each other in the folder.
    if (!only && run.threads > 1) run.space->write_behind(run.threads >= 6 ? 4 : run.threads > 2 ? 2 : 1);
    // An item filtered out is prepared all the same: the filters are looked at in order.
    auto steps_with = [&run](const std::function<bool(ReadyItem&)>& commit) {
        ItemSteps steps;
        steps.prepare = [&run](ReadyItem& ready) { ready.prepared = run.writer->prepare(ready.item); };
        steps.commit = commit;
        // The files being written borrow from the items: they go once those files are whole.
        if (run.space->writing_behind()) steps.retire = [&run](std::shared_ptr<void> batch) { run.space->keep_until_written(std::move(batch)); };
        return steps;
    };
    auto on_pause = [&] {
        if (auto saved = run.save(); !saved) run.problem(saved.error());
        run.progress.progress(run.checkpoint.processed, run.total_so_far(), "Paused", true);
        run_log().line("paused");
    };

    for (std::size_t f = run.checkpoint.folder_index; f < folders.size() && fatal.empty(); ++f) {
        const Selected& where = folders[f];
        run.folder_start = run.checkpoint;
        run.folder_start.created_size = run.space->journal_size();
        if (!run.writer->can_resume_mid_folder() && run.checkpoint.cursor > 0) {
            // Should not happen (such checkpoints always point at a folder start), but be safe.
            run.checkpoint.cursor = 0;
            run.checkpoint.folder_written = 0;
            run.folder_start = run.checkpoint;
            run.folder_start.created_size = run.space->journal_size();
        }
        if (auto begun = run.writer->begin_folder(*where.folder, where.path); !begun) {
            fatal = begun.error();
            break;
        }
        const bool behind = run.space->writing_behind();
        auto handle = [&](ReadyItem& ready) -> bool {
            Item& item = ready.item;
            pause.hold(on_pause);
            if (!run.write_failure.empty()) {
                fatal = run.write_failure;
                return false;
            }
            Run::Tally before;
            std::uint64_t journal = 0, files = 0;
            if (behind) {
                before = run.tally();
                journal = run.space->journal_size();
                files = run.space->files_made();
            }
            ++run.checkpoint.processed;
            std::string label = "Converting " + where.folder->display_name;
            bool keep = in_date_range(item, run.options, [&run](const std::string& why) { run.note(why); });
            if (!keep) ++run.skipped_filter;
            if (keep && run.options.remove_duplicates && !run.seen.insert(identity_hash(item)).second) {
                keep = false;
                ++run.skipped_duplicate;
            }
            if (keep) {
                if (auto written = run.writer->write_prepared(item, run.checkpoint.folder_written, std::move(ready.prepared)); !written) {
                    // Not gone through: the checkpoint's cursor is before it, and a resume reads it again.
                    --run.checkpoint.processed;
                    // A file before it that failed behind stops the run there instead.
                    run.settle(true);
                    fatal = run.write_failure.empty() ? written.error() : run.write_failure;
                    return false;
                }
                if (run.options.save_attachments_separately) run.save_attachments(item, where, run.checkpoint.folder_written + 1);
                ++run.checkpoint.folder_written;
                ++run.checkpoint.total_written;
                if (!behind && run.writer->items_whole_when_written()) run.durable = run.checkpoint.total_written;
            }
            run.checkpoint.cursor = item.resume_cursor;
            if (behind) {
                if (run.space->files_made() != files) run.behind.push_back({run.space->files_made(), journal, before});
                run.settle(false);
            }
            if (run.write_failure.empty()) {
                run.progress.progress(run.checkpoint.processed, run.total_so_far(), label);
                if (std::chrono::steady_clock::now() - run.last_checkpoint >= kCheckpointEvery) {
                    if (auto saved = run.save(); !saved) run.problem(saved.error());
                }
            }
            if (!run.write_failure.empty()) {
                fatal = run.write_failure;
                return false;
            }
            return true;
        };
        Result<void> read_result;
        if (only) {
            ReadyItem ready;
            ready.item = std::move(*only);
            ready.prepared = run.writer->prepare(ready.item);
            handle(ready);
        } else {
            ReadOptions options = read;
            options.start_cursor = run.checkpoint.folder_index == f ? run.checkpoint.cursor : 0;
            read_result = pipeline.read(*run.source, *where.folder, options, steps_with(handle));
        }
        // The folder's files are whole before it ends.
        run.settle(true);
        if (fatal.empty() && !run.write_failure.empty()) fatal = run.write_failure;
        if (!read_result && fatal.empty()) fatal = read_result.error();
        if (!fatal.empty()) break;
        if (auto ended = run.writer->end_folder(); !ended) {
            fatal = ended.error();
            break;
        }
        // Not counted as on disk yet: a writer of one file for the run puts it there only at the
        // checkpoint; a run stopped later says what the checkpoint it leaves names.
        run.checkpoint.folder_index = f + 1;
        run.checkpoint.cursor = 0;
        run.checkpoint.folder_written = 0;
    }
    run.settle(true);
    if (fatal.empty() && !run.write_failure.empty()) fatal = run.write_failure;
    run.space->write_behind(0);
    if (fatal.empty()) {
        // The checkpoint names the unfinished files that finish gives their names, so no run
        // could go on from it once they have them: a run stopped from here on is taken back whole
        // by its resume. One that fails here saves a checkpoint anew.
        remove_checkpoint(run.checkpoint_file);
        if (auto finished = run.writer->finish(); !finished) fatal = finished.error();
    }
    return fatal;
}

// A finished run leaves no checkpoint; a stopped one leaves one to resume from. Writes the reply
// and returns the exit code.
int finish_run(Run& run, std::string fatal) {
    bool total_known = true;
    if (run.count) {
        run.total = run.count->total(run.checkpoint.processed);
        total_known = run.count->known();
    }
    // Done only when every item of the input was gone through: written, filtered out or a
    // duplicate (a checkpoint that counted items it never went through ends here too). Items the
    // reader left out are problems of their own, and the run is no success for them already.
    if (fatal.empty() && total_known && run.losses == 0 && run.checkpoint.processed < run.total) {
        fatal = "The conversion went through " + std::to_string(run.checkpoint.processed) + " of the file's " + std::to_string(run.total) +
                " items; convert the file again without resuming";
    }
    const bool nothing = run.nothing_in_range(fatal);
    if (nothing) {
        // Taken back as a resumed run takes back what came after its checkpoint: all of it.
        std::error_code ec;
        fs::path own = fs::absolute(run.request.output_directory, ec);
        if (auto opened = run.space->open_journal(created_journal_path(run.checkpoint_file), 0, own); !opened) run.note(opened.error());
    }
    if (fatal.empty()) {
        remove_checkpoint(run.checkpoint_file);
        if (!run.legacy_checkpoint.empty()) remove_checkpoint(run.legacy_checkpoint);
        run.space->discard_journal();
    } else if (auto saved = run.save(); !saved) {
        run.problem(saved.error());
    }
    run.progress.progress(run.checkpoint.processed, std::max(run.total, run.checkpoint.processed), fatal.empty() ? "Done" : "Stopped", true);
    Json reply = finish_reply(run, fatal, total_known);
    run_log().line("convert wrote " + std::to_string(run.checkpoint.total_written) + " of " + std::to_string(run.total) + " items" +
                   (fatal.empty() ? "" : "; stopped: " + fatal));
    const ReplyList none;
    write_reply(std::move(reply), "ConvertedFiles", nothing ? none : run.converted);
    return fatal.empty() && !(run.checkpoint.total_written == 0 && run.losses > 0) ? 0 : 1;
}

}  // namespace

int run_convert(const ConvertRequest& request) {
    run_log().line("convert " + request.file + " to " + request.format + " in " + request.output_directory + " item " + request.message_id);
    auto parsed = parse_convert_options(request.flags);
    if (!parsed) return refuse(parsed.error(), 2);
    for (const std::string& flag : parsed->unknown) run_log().line("option not known here, ignored: " + flag);
    auto writer = make_writer(request.format);
    if (!writer) return refuse(writer.error());
    if (request.output_directory.empty()) return refuse("No output folder given");
    auto source = open_source(request.file);
    if (!source) return refuse(source.error());

    Run run(request, *parsed, std::move(*source), std::move(*writer),
            tessaline::platform::checkpoint_file(request.file, request.format, request.output_directory, request.message_id));
    run.writer->use_options(run.options);
    run.progress.progress(0, 0, "Preparing", true);
    auto folders = select_folders(run);
    if (!folders) return refuse(folders.error());
    const ReadOptions read = read_options_for(run);
    // A mailbox copy decodes nothing and draws nothing: workers would only hand its bytes around.
    if (!read.headers && !read.bodies && !read.attachment_content) run.threads = 1;
    std::optional<Item> only;
    if (request.message_id != "all") {
        auto item = take_single_item(run, read, *folders);
        if (!item) return refuse(item.error());
        only = std::move(*item);
    } else {
        std::vector<const Folder*> counted;
        for (const Selected& s : *folders) counted.push_back(s.folder);
        run.count.emplace(*run.source, std::move(counted));
    }
    run.folders = &*folders;
    auto resuming = take_up_checkpoint(run, *folders);
    if (!resuming) return refuse(resuming.error());
    if (auto begun = begin_output(run, *resuming); !begun) return refuse(begun.error());
    return finish_run(run, convert_folders(run, *folders, only, read));
}

}  // namespace vanta
