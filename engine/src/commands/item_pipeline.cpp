#include "commands/item_pipeline.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vanta {
namespace {

constexpr unsigned kMaxThreads = 8;
// Items and source bytes in flight per worker. A larger item than the bound still goes, alone:
// memory stays a few times the largest item, as on one thread.
constexpr std::size_t kItemsPerWorker = 8;
// Bounds scale with the worker count: 4 workers allow 32 items and 16 MiB in the window.
constexpr std::uint64_t kBytesPerWorker = 4u << 20;

}  // namespace

unsigned work_threads() {
    // The variable must parse in full as a positive integer, capped at kMaxThreads: "12" gives 8,
    // while "0" or "3x" fall through to the affinity count.
    if (const char* set = std::getenv("VANTA_ENGINE_THREADS"); set != nullptr && *set != '\0') {
        unsigned wanted = 0;
        auto [end, error] = std::from_chars(set, set + std::strlen(set), wanted);
        if (error == std::errc() && *end == '\0' && wanted > 0) return std::min(wanted, kMaxThreads);
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // If the affinity query fails, one thread is used, so reads run inline.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return std::clamp<unsigned>(static_cast<unsigned>(CPU_COUNT(&allowed)), 1, kMaxThreads);
}

ItemPipeline::ItemPipeline(unsigned threads) {
    // Leaving workers_ empty is what makes read take the inline path.
    if (threads <= 1) return;
    max_items_ = kItemsPerWorker * threads;
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ItemPipeline::~ItemPipeline() {
    {
        std::lock_guard guard(lock_);
        quit_ = true;
        todo_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ItemPipeline::run(Slot& slot) {
    try {
        slot.ready.item = slot.pending.decode(slot.decode_options);
        slot.pending.decode = nullptr;  // what it held (the item's bytes) goes now
        if (prepare_ != nullptr && *prepare_) (*prepare_)(slot.ready);
    } catch (...) {
        // The error is kept so commit_oldest can rethrow it on the caller's thread, in the item's
        // turn.
        slot.failure = std::current_exception();
    }
}

void ItemPipeline::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        work_ready_.wait(guard, [&] { return quit_ || !todo_.empty(); });
        // quit_ is checked before the queue, so queued items are abandoned once it is set.
        if (quit_) return;
        Slot* slot = todo_.front();
        todo_.pop_front();
        ++busy_;
        // The lock is released during decoding; the slot stays alive because window_ owns it and
        // drop_window waits for busy_ to reach zero.
        guard.unlock();
        run(*slot);
        guard.lock();
        slot->done = true;
        --busy_;
        item_done_.notify_all();
    }
}

bool ItemPipeline::commit_oldest(const ItemSteps& steps, const ReadOptions& options) {
    std::unique_ptr<Slot> slot;
    {
        std::unique_lock guard(lock_);
        // Callers ensure the window is not empty. Waiting on the front keeps commit order even
        // when later items finish first.
        item_done_.wait(guard, [&] { return window_.front()->done; });
        slot = std::move(window_.front());
        window_.pop_front();
        window_bytes_ -= slot->pending.size;
    }
    // A failed item throws before any of its problems are reported.
    if (slot->failure) std::rethrow_exception(slot->failure);
    if (options.on_problem) {
        for (const std::string& problem : slot->ready.problems) options.on_problem(problem);
    }
    return steps.commit(slot->ready);
}

bool ItemPipeline::commit_done(const ItemSteps& steps, const ReadOptions& options) {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            // Only the already-finished prefix is committed; this never blocks on a worker.
            if (window_.empty() || !window_.front()->done) return true;
        }
        if (!commit_oldest(steps, options)) return false;
    }
}

// Items not committed are dropped; a worker still on one is waited for, as it writes into it.
void ItemPipeline::drop_window() {
    std::unique_lock guard(lock_);
    todo_.clear();
    item_done_.wait(guard, [&] { return busy_ == 0; });
    window_.clear();
    window_bytes_ = 0;
}

Result<void> ItemPipeline::read(Source& source, const Folder& folder, const ReadOptions& options, const ItemSteps& steps) {
    if (workers_.empty()) {
        return source.read_items(folder, options, [&](Item&& item) {
            ReadyItem ready;
            ready.item = std::move(item);
            if (steps.prepare) steps.prepare(ready);
            return steps.commit(ready);
        });
    }

    // Workers read prepare_ through this pointer, so it is cleared before read returns.
    prepare_ = &steps.prepare;
    // Problems the reader meets belong to the item it hands on next.
    std::vector<std::string> read_problems;
    ReadOptions scan = options;
    scan.on_problem = [&](const std::string& text) { read_problems.push_back(text); };
    bool stopped = false;
    Result<void> read;
    try {
        read = source.read_pending(folder, scan, [&](PendingItem&& pending) {
            // Room first: the window holds a bounded number of items and bytes.
            for (;;) {
                std::size_t items;
                std::uint64_t bytes;
                {
                    std::lock_guard guard(lock_);
                    items = window_.size();
                    bytes = window_bytes_;
                }
                // An empty window always admits, so an oversized item goes alone. With 2 workers,
                // a window holding 6 MiB and a 3 MiB item exceeds 8 MiB, so the oldest is
                // committed first.
                if (items == 0 || (items < max_items_ && bytes + pending.size <= kBytesPerWorker * workers_.size())) break;
                // Returning false tells read_pending to stop; stopped also skips the final drain.
                if (!commit_oldest(steps, options)) return !(stopped = true);
            }
            auto slot = std::make_unique<Slot>();
            slot->ready.problems = std::move(read_problems);
            read_problems.clear();
            slot->decode_options = options;
            // The pointer stays valid because the slot lives on the heap and only its unique_ptr
            // moves into window_.
            slot->decode_options.on_problem = [problems = &slot->ready.problems](const std::string& text) { problems->push_back(text); };
            slot->pending = std::move(pending);
            {
                std::lock_guard guard(lock_);
                window_bytes_ += slot->pending.size;
                todo_.push_back(slot.get());
                window_.push_back(std::move(slot));
            }
            work_ready_.notify_one();
            if (!commit_done(steps, options)) return !(stopped = true);
            return true;
        });
        // After the reader ends, the rest of the window is committed in order.
        while (!stopped) {
            {
                std::lock_guard guard(lock_);
                if (window_.empty()) break;
            }
            if (!commit_oldest(steps, options)) stopped = true;
        }
    } catch (...) {
        // The window is dropped before rethrowing so no worker writes into a freed slot.
        drop_window();
        prepare_ = nullptr;
        throw;
    }
    drop_window();
    prepare_ = nullptr;
    if (options.on_problem) {
        // Problems met after the last item are reported here.
        for (const std::string& problem : read_problems) options.on_problem(problem);
    }
    return read;
}

}  // namespace vanta
