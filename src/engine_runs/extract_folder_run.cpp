#include "engine_runs/extract_folder_run.hpp"

#include "engine_runs/engine_start.hpp"
#include "engine_runs/output_parsing.hpp"
#include "engine_runs/progress_relay.hpp"
#include "engine_service/engine_locator.hpp"

namespace tessaline::engine_runs {

void ReplyWithoutItems::feed(std::string_view bytes) {
    for (char c : bytes) take(c);
}

void ReplyWithoutItems::take(char c) {
    const bool skipping = skip_depth_ > 0;
    if (!skipping) {
        if (kept_.size() < most_) kept_.push_back(c);
        else cut_ = true;
    }
    if (depth_ == 0) {
        // Text around the reply (log lines) is kept as it is; only the reply's own structure counts.
        if (c == '{') ++depth_, expect_key_ = true;
        return;
    }
    if (in_string_) {
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            in_string_ = false;
            if (collecting_key_) key_done_ = true;
            collecting_key_ = false;
        } else if (collecting_key_ && key_.size() <= kItemsKey.size()) {
            key_.push_back(c);
        }
        return;
    }
    switch (c) {
        case '"':
            in_string_ = true;
            after_items_key_ = false;
            collecting_key_ = depth_ == 1 && expect_key_ && !skipping;
            if (collecting_key_) key_.clear(), key_done_ = false;
            break;
        case ':':
            after_items_key_ = depth_ == 1 && key_done_ && key_ == kItemsKey && !skipping;
            expect_key_ = false;
            key_done_ = false;
            break;
        case ',':
            if (depth_ == 1) expect_key_ = true;
            after_items_key_ = false;
            break;
        case '[':
        case '{':
            // The list of items: every one of them already went to the page as an event.
            if (after_items_key_ && c == '[') skip_depth_ = depth_ + 1;
            after_items_key_ = false;
            ++depth_;
            if (c == '{') expect_key_ = true;
            break;
        case ']':
        case '}':
            if (depth_ > 0) --depth_;
            if (skip_depth_ > 0 && depth_ < skip_depth_) {
                skip_depth_ = 0;
                kept_.push_back(c);
            }
            expect_key_ = false;
            break;
        default:
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') after_items_key_ = false;
            break;
    }
}

runtime::Task<Result<commands::Reply>> run_extract_folder(std::string pst_file_path, std::string folder_id, framework::AppHandle* app) {
    auto engine = engine_service::resolve_engine_path();
    if (!engine) co_return fail(engine.error());
    auto id = new_operation_id("extract_");
    if (!id) co_return fail(id.error());

    RelayedRun run;
    run.engine = *engine;
    // Every item reaches the page as its own extract-item event: the reply need not list them too.
    run.args = {"extract", pst_file_path, folder_id, "--no-reply-items"};
    run.id = *id;
    run.announce = [&] {
        if (app == nullptr) return;
        (void)app->emit("extract-started", Json{{"extractionId", *id}, {"folderId", folder_id}, {"pstFilePath", pst_file_path}});
    };
    run.relay = [app, id = *id](platform::LineReader reader, std::shared_ptr<RelayWatch> watch) {
        return relay_extract_output(app, std::move(reader), id, kPageWait, std::move(watch));
    };
    // The folder reply goes out without items: each already reached the page once, as its own
    // extract-item event. An engine that lists them in its reply anyway has that copy dropped as it
    // streams in, so the folder is never held here.
    ReplyWithoutItems reply(platform::kMostCollected);
    run.output = [&reply](std::string_view bytes) { reply.feed(bytes); };
    auto collected = co_await run_relayed(std::move(run));
    if (!collected) co_return fail(collected.error());
    if (reply.cut()) co_return fail(output_too_large());
    co_return commands::Reply(engine_output_reply(collected->exit_code, reply.text(), ""));
}

runtime::Task<Result<commands::Reply>> pst_extract_folder(commands::Invocation invocation) {
    co_return co_await run_extract_folder(invocation.text("pstFilePath"), invocation.text("folderId"), invocation.app);
}

}  // namespace tessaline::engine_runs
