#pragma once
// pst_extract_folder: lists one folder's items through one engine run, with extract-started,
// progress and item events.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "framework/app.hpp"
#include "runtime/task.hpp"
#include "commands/arguments.hpp"
#include "commands/reply.hpp"

namespace tessaline::engine_runs {

// The engine's extract reply as it streams in, with the items of its top-level "Messages" list
// left out ("Messages":[]), byte for byte otherwise; strings and escapes are followed, so no
// bracket inside a text ends the list early. What is kept stops at `most` bytes (`cut` then).
class ReplyWithoutItems {
public:
    explicit ReplyWithoutItems(std::size_t most = SIZE_MAX) : most_(most) {}
    void feed(std::string_view bytes);
    const std::string& text() const { return kept_; }
    bool cut() const { return cut_; }

private:
    static constexpr std::string_view kItemsKey = "Messages";
    void take(char c);

    std::size_t most_;
    bool cut_ = false;
    std::string kept_;
    std::string key_;
    int depth_ = 0;
    int skip_depth_ = 0;  // while above 0: inside the items, nothing kept
    bool in_string_ = false;
    bool escaped_ = false;
    bool expect_key_ = false;
    bool collecting_key_ = false;
    bool key_done_ = false;
    bool after_items_key_ = false;
};

runtime::Task<Result<commands::Reply>> run_extract_folder(std::string pst_file_path, std::string folder_id, framework::AppHandle* app);

runtime::Task<Result<commands::Reply>> pst_extract_folder(commands::Invocation invocation);

}  // namespace tessaline::engine_runs
