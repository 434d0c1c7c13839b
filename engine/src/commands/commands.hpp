#pragma once
// The engine's one-shot commands. Each writes its reply to standard output and returns the exit
// code: 0 on success (a partial result included), 1 when the work failed, 2 for a bad command line.
#include <string>
#include <utility>
#include <vector>

namespace vanta {

int run_explore(const std::string& file);
// Every item goes to standard error as an ITEM: line as it is read. Listed also puts it in the
// reply's "Messages" list; LeftOut leaves that list empty, for a caller that takes the lines (the
// host), which would only read and drop a second copy of every item.
enum class ReplyItems { Listed, LeftOut };
int run_extract(const std::string& file, const std::string& folder_id, ReplyItems reply_items = ReplyItems::Listed);
int run_extract_attachment(const std::string& file, const std::string& item_id, const std::string& index_text);

struct ConvertRequest {
    std::string file;
    std::string format;
    std::string output_directory;
    std::string message_id;  // "all" or one item id
    std::string pause_file;
    std::vector<std::pair<std::string, std::string>> flags;  // ("--include-attachments", "true")
};
int run_convert(const ConvertRequest& request);

// Several inputs into one MBOX file. A bad input fails the whole merge with a text on standard
// error and leaves no output file.
int run_merge(const std::string& output, const std::vector<std::string>& inputs);

// --service: JSON lines on standard input until exit or end of input.
int run_service();

// --json: the request text itself, or "-" to read it from standard input.
int run_json(const std::string& argument);

// Parses argv and runs the command.
int run_cli(int argc, char** argv);

// Process-wide set-up of the libraries (GMime); idempotent.
void init_libraries();

}  // namespace vanta
