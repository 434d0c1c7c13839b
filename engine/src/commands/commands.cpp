/*
 * Each one-shot command opens its input through open_source and answers with one JSON reply on
 * standard output, noted in the run log. Extract writes its reply while the items are read, and
 * extract-attachment streams its content as base64, so neither holds its whole output. Merge opens
 * every input before writing anything, then copies the items as MBOX messages into an atomic file
 * that is placed only when every input has gone through. Service answers JSON lines one at a time,
 * while a heartbeat thread shares the same output lock.
 */
#include "commands/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "run/item_pipeline.hpp"
#include "common/atomic_file.hpp"
#include "common/data_folder.hpp"
#include "common/json_parse.hpp"
#include "run/item_count.hpp"
#include "mime/message.hpp"
#include "run/output.hpp"
#include "run/problems.hpp"
#include "readers/source.hpp"
#include "model/records.hpp"
#include "run/run_log.hpp"
#include "text/text.hpp"
#include "writers/mbox_format.hpp"

namespace vanta {
namespace fs = std::filesystem;

void init_libraries() { init_mime(); }

namespace {

// The shared error path of explore, extract and extract-attachment: logged, replied, and exit code
// 1.
int fail_reply(const std::string& text) {
    run_log().line("failed: " + text);
    write_reply(error_reply(text));
    return 1;
}

}  // namespace

int run_explore(const std::string& file) {
    run_log().line("explore " + file);
    auto source = open_source(file);
    if (!source) return fail_reply(source.error());
    // The whole file is counted before the reply; a count that fails ends explore with that error
    // and no folder list.
    auto total = count_all(**source);
    if (!total) return fail_reply(total.error());
    Json reply{{"Success", true},
               {"FileType", (*source)->format_name()},
               {"Variant", (*source)->variant()},
               {"TotalItems", *total},
               {"Folders", folder_records((*source)->folders())}};
    run_log().line("explore found " + std::to_string(*total) + " items");
    write_reply(reply);
    return 0;
}

int run_extract(const std::string& file, const std::string& folder_id, ReplyItems reply_items) {
    run_log().line("extract " + file + " folder " + folder_id);
    auto source = open_source(file);
    if (!source) return fail_reply(source.error());
    const Folder* folder = find_folder((*source)->folders(), folder_id);
    if (folder == nullptr) return fail_reply("Folder not found: " + folder_id);

    ProgressChannel progress;
    progress.progress(0, 0, "Reading " + folder->display_name, true);
    // Supplies progress with its second figure: so_far() while reading, and total(done) at the
    // end.
    ItemCount count(**source, {folder});
    // Items are a few KiB each: a large buffer saves a write per item.
    static char buffer[1 << 20];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);

    // The reply is written while the items are read, so no list of them is ever held.
    // Success is known only at the end: a read error stops the folder short, and the reply must not
    // call that a success.
    std::string head = "{\"FolderId\":" + dump(folder_id) + ",\"Messages\":[";
    // The head goes out before any item, so the Messages list is opened here and closed by the
    // tail whatever the read ends with.
    std::fwrite(head.data(), 1, head.size(), stdout);
    ProblemList problems;
    long long done = 0;
    ReadOptions options;
    options.on_problem = [&](const std::string& text) { problems.add(text); };
    // A record shows the start of a body; this keeps far more of it than the record needs (a
    // preview of an HTML body is read from its text), whatever its charset.
    options.body_limit = kRecordSourceLimit;
    ItemSteps steps;
    // prepare builds each item's record text once. commit reads it as parts.front(), so both steps
    // rely on that single part.
    steps.prepare = [](ReadyItem& ready) { ready.prepared.parts.push_back(item_record_text(ready.item)); };
    steps.commit = [&](ReadyItem& ready) {
        const std::string& text = ready.prepared.parts.front();
        if (reply_items == ReplyItems::Listed) {
            // A comma goes before every item but the first; done counts committed items, so it is
            // 0 only for the first.
            if (done > 0) std::fputc(',', stdout);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
        // The item reaches the progress channel whether or not it is listed, which is what lets
        // LeftOut drop the reply's copy.
        progress.item_text(text);
        ++done;
        progress.progress(done, count.so_far(), "Reading " + folder->display_name);
        return true;
    };
    ItemPipeline pipeline(work_threads());
    auto read = pipeline.read(**source, *folder, options, steps);
    // The final total is never below done, so a count that came out short never shows more items
    // read than counted.
    progress.progress(done, std::max(done, count.total(done)), "Done", true);
    std::string tail = "],\"TotalMessages\":" + std::to_string(done) + ",\"Errors\":" + dump(problems.json());
    // A read error keeps the items already written, adds Error and sets Success to false. With 100
    // items written before the failure, TotalMessages is still 100.
    if (!read) tail += ",\"Error\":" + dump(read.error());
    tail += std::string(",\"Success\":") + (read ? "true" : "false") + "}\n";
    std::fwrite(tail.data(), 1, tail.size(), stdout);
    std::fflush(stdout);
    run_log().line("extract read " + std::to_string(done) + " items");
    return read ? 0 : 1;
}

int run_extract_attachment(const std::string& file, const std::string& item_id, const std::string& index_text) {
    run_log().line("extract-attachment " + file + " item " + item_id + " index " + index_text);
    long long index = -1;
    // The end check refuses trailing text, so "2x" fails. "-1" parses and is then refused by the
    // range check below.
    auto [end, error] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
    if (error != std::errc() || end != index_text.data() + index_text.size()) return fail_reply("Invalid attachment index: " + index_text);
    auto source = open_source(file);
    if (!source) return fail_reply(source.error());
    ReadOptions options;
    options.bodies = false;
    options.attachment_content = true;
    auto item = (*source)->read_item(item_id, options);
    if (!item) return fail_reply(item.error());
    if (index < 0 || static_cast<std::size_t>(index) >= item->attachments.size()) {
        return fail_reply("The item has no attachment " + index_text + " (it has " + std::to_string(item->attachments.size()) + ")");
    }
    const Attachment& attachment = item->attachments[static_cast<std::size_t>(index)];
    Json reply{{"Success", true},
               {"FileName", attachment.file_name},
               {"MediaType", attachment.media_type},
               {"Size", attachment.content.size()},
               {"Content", ""}};
    if (!attachment.uri.empty()) reply["Uri"] = attachment.uri;
    // The content goes out in base64 piece by piece: the reply never holds it whole. Base64 needs
    // no JSON escape, and a key is the only quoted text followed by a colon.
    std::string text = dump(reply);
    const std::string member = "\"Content\":\"";
    // The reply is dumped with an empty Content and cut just after that value's opening quote. The
    // base64 goes in between, and the rest of the dump follows it.
    const std::size_t split = text.find(member) + member.size();
    std::fwrite(text.data(), 1, split, stdout);
    // 3 << 16 is 196608 bytes, a multiple of three, so no piece but the last pads and the pieces
    // join into one valid base64 string.
    constexpr std::size_t kPiece = 3 << 16;  // whole groups of three: no padding inside
    const std::string_view content = attachment.content;
    for (std::size_t at = 0; at < content.size(); at += kPiece) {
        std::string encoded = base64_encode(content.substr(at, kPiece));
        std::fwrite(encoded.data(), 1, encoded.size(), stdout);
    }
    std::fwrite(text.data() + split, 1, text.size() - split, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

namespace {

// A merge failure goes to standard error: the host turns it into the failure the page shows.
int merge_failure(const std::string& text) {
    run_log().line("merge failed: " + text);
    std::cerr << "Merge failed: " << text << std::endl;
    return 1;
}

}  // namespace

int run_merge(const std::string& output, const std::vector<std::string>& inputs) {
    run_log().line("merge into " + output + " from " + std::to_string(inputs.size()) + " files");
    if (inputs.empty()) return merge_failure("no input files were given");
    if (output.empty()) return merge_failure("no output file was given");
    fs::path target(output);
    std::error_code ec;
    // symlink_status also sees a dangling link, so even a broken link at the target refuses the
    // merge.
    if (fs::exists(fs::symlink_status(target, ec))) return merge_failure("the output file already exists: " + output);

    // Every input is opened before anything is written, so a bad one leaves no output at all.
    std::vector<std::unique_ptr<Source>> sources;
    for (const std::string& input : inputs) {
        if (fs::path(input) == target) return merge_failure(input + ": the output cannot be one of the inputs");
        auto source = open_source(input);
        if (!source) return merge_failure(input + ": " + source.error());
        sources.push_back(std::move(*source));
    }

    // Written beside the target and placed only where nothing is, so a file that appears there
    // meanwhile is never replaced.
    auto file = tessaline::AtomicFile::create(target);
    if (!file) return merge_failure(file.error());

    ProblemList problems;
    long long merged = 0;
    std::string failure;
    std::string chunk;
    // Stops between inputs once failure is set; the inner break stops between folders, and the
    // callback's false stops within a folder.
    for (std::size_t i = 0; i < sources.size() && failure.empty(); ++i) {
        Source& source = *sources[i];
        ReadOptions options;
        options.raw = true;
        options.attachment_content = true;
        options.on_problem = [&](const std::string& text) { problems.add(inputs[i] + ": " + text); };
        for (const Folder* folder : flatten_folders(source.folders())) {
            auto read = source.read_items(*folder, options, [&](Item&& item) {
                chunk.clear();
                // Messages keep their raw bytes behind an mbox From line; every other item kind is
                // rebuilt through calendar_message under synthetic_from_line.
                if (item.kind == ItemKind::Message) {
                    append_mbox_message(chunk, mbox_from_line(item), item.raw);
                } else {
                    append_mbox_message(chunk, synthetic_from_line(item), calendar_message(item, true));
                }
                // chunk is reused for every item, so only one item's text is held at a time.
                if (auto written = file->write(chunk); !written) {
                    failure = written.error();
                    return false;
                }
                ++merged;
                return true;
            });
            if (!read) failure = inputs[i] + ": " + read.error();
            if (!failure.empty()) break;
        }
    }
    if (failure.empty()) {
        // With Keep, the file is placed only where nothing is yet, so a file that appears at the
        // target meanwhile survives and the merge fails.
        if (auto placed = file->commit(tessaline::AtomicFile::Existing::Keep); !placed) failure = placed.error();
    }
    if (!failure.empty()) return merge_failure(failure);
    Json reply{{"Success", true},
               {"OutputFile", output},
               {"TotalMerged", merged},
               {"InputFiles", inputs.size()},
               {"Message", "Merged " + std::to_string(merged) + " items from " + std::to_string(inputs.size()) + " files"},
               {"Errors", problems.json()}};
    run_log().line("merged " + std::to_string(merged) + " items");
    write_reply(reply);
    return 0;
}

// Opens its own log because dispatch reaches --service before any log is opened.
int run_service() {
    run_log().open(tessaline::platform::logs_dir(), "--service");
    // Guards stdout: the heartbeat thread and the request loop both write whole lines through say.
    std::mutex out;
    auto say = [&](const Json& line) {
        std::lock_guard lock(out);
        std::string text = dump(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    {
        std::lock_guard lock(out);
        std::printf("vantaEngine service ready (pid %d)\n", static_cast<int>(getpid()));
        std::fflush(stdout);
    }

    // A heartbeat of our own, so the host sees us alive between its pings.
    std::mutex wake;
    std::condition_variable stop_signal;
    bool stopping = false;
    std::thread heartbeat([&] {
        std::unique_lock lock(wake);
        while (!stop_signal.wait_for(lock, std::chrono::seconds(10), [&] { return stopping; })) say(Json{{"Status", "OK"}});
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        // Text that is not valid JSON becomes a discarded value, which is not an object, so it
        // gets the invalid-request reply.
        Json request = tessaline::parse_json_or_discarded(line);
        std::string id;
        if (request.is_object() && request.contains("id") && request["id"].is_string()) id = request["id"].get<std::string>();
        if (!request.is_object() || !request.contains("command") || !request["command"].is_string()) {
            say(Json{{"id", id}, {"success", false}, {"data", nullptr}, {"error", "Invalid request: expected a JSON object with a command"}});
            continue;
        }
        std::string command = request["command"].get<std::string>();
        if (command == "ping") {
            say(Json{{"id", id}, {"success", true}, {"data", Json{{"Status", "OK"}}}});
        } else if (command == "exit") {
            say(Json{{"id", id}, {"success", true}, {"data", "Service stopping"}});
            // exit replies and then leaves the loop; end of input also ends it, with no reply.
            break;
        } else {
            say(Json{{"id", id}, {"success", false}, {"data", nullptr}, {"error", "Unknown command: " + command}});
        }
    }
    {
        // stopping is set under the wake mutex so the heartbeat cannot miss the notify between
        // checking it and waiting.
        std::lock_guard lock(wake);
        stopping = true;
    }
    stop_signal.notify_all();
    // Joined before returning, since the thread holds references to these locals.
    heartbeat.join();
    run_log().line("service ended");
    return 0;
}

}  // namespace vanta
