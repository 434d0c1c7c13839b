#include "run/item_pipeline.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vanta {
namespace {

constexpr unsigned kMaxThreads = 8;
// Items and source bytes in flight per worker. The window is wide because the oldest item holds
// every commit: a worker descheduled on a busy machine, or one long message, must not idle the
// rest. A larger item than the bound still goes, alone: memory stays a few times the largest
// item, as on one thread.
constexpr std::size_t kItemsPerWorker = 64;
constexpr std::uint64_t kBytesPerWorker = 8u << 20;
// A batch closes at this many items or bytes, or once its items take a worker about kBatchWork by
// what items have cost so far: headers read for a copy cost microseconds and go many at a time,
// a document drawn costs milliseconds and goes alone. Each batch handed over wakes a worker and,
// once done, the committing thread: a folder's records (tens of microseconds each) go a score at
// a time, which saved a tenth of the CPU time of a run on every core against batches of 300 us.
constexpr std::size_t kBatchItems = 32;
constexpr std::uint64_t kBatchBytes = 256u << 10;
constexpr std::uint64_t kFreedAheadFrom = 1u << 20;
constexpr std::chrono::nanoseconds kBatchWork = std::chrono::microseconds(1500);
// Workers from which the reading has a thread of its own.
constexpr std::size_t kReaderApartFrom = 3;

}  // namespace

unsigned work_threads() {
    if (const char* set = std::getenv("VANTA_ENGINE_THREADS"); set != nullptr && *set != '\0') {
        unsigned wanted = 0;
        auto [end, error] = std::from_chars(set, set + std::strlen(set), wanted);
        if (error == std::errc() && *end == '\0' && wanted > 0) return std::min(wanted, kMaxThreads);
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return std::clamp<unsigned>(static_cast<unsigned>(CPU_COUNT(&allowed)), 1, kMaxThreads);
}

ItemPipeline::ItemPipeline(unsigned threads) {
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
    const auto start = std::chrono::steady_clock::now();
    try {
        for (std::size_t i = 0; i < slot.pending.size(); ++i) {
            ReadyItem& ready = slot.ready[i];
            ReadOptions options = slot.options;
            options.on_problem = [&ready](const std::string& text) { ready.problems.push_back(text); };
            ready.item = slot.pending[i].decode(options);
            // What the decoding held (the item's bytes) goes with the batch, on the reader's
            // thread that made it: a free on another thread takes the lock of the reader's malloc
            // arena. A large item's goes now, so it is never held beside what was made of it.
            if (slot.pending[i].size > kFreedAheadFrom) slot.pending[i].decode = nullptr;
            if (prepare_ != nullptr && *prepare_) (*prepare_)(ready);
        }
    } catch (...) {
        slot.failure = std::current_exception();
    }
    work_nanoseconds_ += static_cast<std::uint64_t>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count());
    work_items_ += slot.pending.size();
}

std::size_t ItemPipeline::batch_items() const {
    std::uint64_t items = work_items_.load(), nanoseconds = work_nanoseconds_.load();
    if (items == 0 || nanoseconds == 0) return 1;
    std::uint64_t each = std::max<std::uint64_t>(1, nanoseconds / items);
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(kBatchWork.count() / each, 1, kBatchItems));
}

void ItemPipeline::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        work_ready_.wait(guard, [&] { return quit_ || !todo_.empty(); });
        if (quit_) return;
        Slot* slot = todo_.front();
        todo_.pop_front();
        ++busy_;
        std::vector<std::unique_ptr<Slot>> spent;
        spent.swap(spent_);
        guard.unlock();
        run(*slot);
        spent.clear();
        guard.lock();
        slot->done = true;
        --busy_;
        item_done_.notify_all();
    }
}

void ItemPipeline::submit() {
    if (!filling_) return;
    {
        std::lock_guard guard(lock_);
        todo_.push_back(filling_.get());
        window_.push_back(std::move(filling_));
    }
    work_ready_.notify_one();
}

void ItemPipeline::add(PendingItem&& pending, std::vector<std::string>& problems, const ReadOptions& options, std::size_t& batch) {
    if (!filling_) {
        filling_ = std::make_unique<Slot>();
        filling_->options = options;
        batch = batch_items();
    }
    filling_->ready.emplace_back().problems = std::move(problems);
    problems.clear();
    filling_->bytes += pending.size;
    filling_->pending.push_back(std::move(pending));
    if (filling_->pending.size() >= batch || filling_->bytes >= kBatchBytes) submit();
}

bool ItemPipeline::commit_oldest(const ItemSteps& steps, const ReadOptions& options) {
    submit();  // the oldest item may be in it
    std::unique_ptr<Slot> slot;
    {
        std::unique_lock guard(lock_);
        item_done_.wait(guard, [&] { return window_.front()->done; });
        slot = take_front();
    }
    return commit_slot(std::move(slot), steps, options);
}

bool ItemPipeline::room_quarter(std::uint64_t max_bytes) const {
    return window_items_ == 0 || (window_items_ <= max_items_ - max_items_ / 4 && window_bytes_ <= max_bytes - max_bytes / 4);
}

std::unique_ptr<ItemPipeline::Slot> ItemPipeline::take_front() {
    std::unique_ptr<Slot> slot = std::move(window_.front());
    window_.pop_front();
    window_bytes_ -= slot->bytes;
    window_items_ -= slot->pending.size();
    return slot;
}

bool ItemPipeline::commit_slot(std::unique_ptr<Slot> slot, const ItemSteps& steps, const ReadOptions& options) {
    if (slot->failure) std::rethrow_exception(slot->failure);
    // Retired however the commits end: a file being written may borrow from its items.
    struct Retire {
        ItemPipeline& pipeline;
        std::unique_ptr<Slot>& slot;
        const ItemSteps& steps;
        ~Retire() { pipeline.retire(std::move(slot), steps); }
    } retire{*this, slot, steps};
    for (ReadyItem& ready : slot->ready) {
        if (options.on_problem) {
            for (const std::string& problem : ready.problems) options.on_problem(problem);
        }
        if (!steps.commit(ready)) return false;
    }
    return true;
}

void ItemPipeline::retire(std::unique_ptr<Slot> slot, const ItemSteps& steps) {
    if (reading_apart_) {
        std::lock_guard guard(lock_);
        read_spent_.push_back(std::move(slot->pending));
    }
    slot->pending.clear();
    if (steps.retire) {
        steps.retire(std::shared_ptr<Slot>(std::move(slot)));
        return;
    }
    std::lock_guard guard(lock_);
    spent_.push_back(std::move(slot));
}

bool ItemPipeline::commit_done(const ItemSteps& steps, const ReadOptions& options) {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (window_.empty() || !window_.front()->done) return true;
        }
        if (!commit_oldest(steps, options)) return false;
    }
}

// Items not committed are dropped; a worker still on a batch is waited for, as it writes into it.
void ItemPipeline::drop_window() {
    std::unique_lock guard(lock_);
    todo_.clear();
    item_done_.wait(guard, [&] { return busy_ == 0; });
    window_.clear();
    spent_.clear();
    read_spent_.clear();
    filling_.reset();
    window_bytes_ = 0;
    window_items_ = 0;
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

    prepare_ = &steps.prepare;
    // A mailbox is scanned on a thread of its own once there are cores for it: the committing
    // thread is what limits a run that writes a file per item. A calendar is read with libical,
    // which stays on the calling thread.
    if (source.kind() == SourceKind::Mailbox && workers_.size() >= kReaderApartFrom) return read_apart(source, folder, options, steps);
    // Problems the reader meets belong to the item it hands on next.
    std::vector<std::string> read_problems;
    ReadOptions scan = options;
    scan.on_problem = [&](const std::string& text) { read_problems.push_back(text); };
    const std::uint64_t max_bytes = kBytesPerWorker * workers_.size();
    std::size_t batch = 1;
    bool stopped = false;
    Result<void> read;
    try {
        read = source.read_pending(folder, scan, [&](PendingItem&& pending) {
            // Room first: the window holds a bounded number of items and bytes.
            while (window_items_ > 0 && (window_items_ >= max_items_ || window_bytes_ + pending.size > max_bytes)) {
                if (!commit_oldest(steps, options)) return !(stopped = true);
            }
            window_bytes_ += pending.size;
            ++window_items_;
            add(std::move(pending), read_problems, options, batch);
            if (!commit_done(steps, options)) return !(stopped = true);
            return true;
        });
        while (!stopped && window_items_ > 0) {
            if (!commit_oldest(steps, options)) stopped = true;
        }
    } catch (...) {
        drop_window();
        prepare_ = nullptr;
        throw;
    }
    drop_window();
    prepare_ = nullptr;
    if (options.on_problem) {
        for (const std::string& problem : read_problems) options.on_problem(problem);
    }
    return read;
}

Result<void> ItemPipeline::read_apart(Source& source, const Folder& folder, const ReadOptions& options, const ItemSteps& steps) {
    // The reader's own until it ends: problems it meets belong to the item it hands on next.
    std::vector<std::string> read_problems;
    ReadOptions scan = options;
    scan.on_problem = [&](const std::string& text) { read_problems.push_back(text); };
    const std::uint64_t max_bytes = kBytesPerWorker * workers_.size();
    Result<void> read;
    std::exception_ptr read_failure;
    bool reading = true, stop = false;  // under lock_
    reading_apart_ = true;
    std::thread reader([&] {
        std::size_t batch = 1;
        try {
            read = source.read_pending(folder, scan, [&](PendingItem&& pending) {
                std::vector<std::vector<PendingItem>> spent;
                {
                    // Room first: the window holds a bounded number of items and bytes.
                    std::unique_lock guard(lock_);
                    auto full = [&] { return window_items_ > 0 && (window_items_ >= max_items_ || window_bytes_ + pending.size > max_bytes); };
                    if (full()) {
                        if (filling_) {
                            guard.unlock();
                            submit();  // the committer waits for what is in it
                            guard.lock();
                        }
                        // Woken once a quarter of the window is free, not for each batch: each
                        // wake-up may take the committing thread's core for a while.
                        reader_waits_ = true;
                        room_.wait(guard, [&] { return stop || (!full() && room_quarter(max_bytes)); });
                        reader_waits_ = false;
                    }
                    if (stop) return false;
                    window_bytes_ += pending.size;
                    ++window_items_;
                    spent.swap(read_spent_);
                }
                spent.clear();  // the bytes read before, let go on the thread that read them
                add(std::move(pending), read_problems, options, batch);
                return true;
            });
        } catch (...) {
            read_failure = std::current_exception();
        }
        submit();
        {
            std::lock_guard guard(lock_);
            reading = false;
        }
        item_done_.notify_all();
    });
    auto end_reader = [&] {
        {
            std::lock_guard guard(lock_);
            stop = true;
        }
        room_.notify_all();
        reader.join();
        drop_window();
        reading_apart_ = false;
        prepare_ = nullptr;
    };
    try {
        for (;;) {
            std::unique_ptr<Slot> slot;
            bool wake = false;
            {
                std::unique_lock guard(lock_);
                item_done_.wait(guard, [&] { return (!window_.empty() && window_.front()->done) || (!reading && window_.empty()); });
                if (window_.empty()) break;
                slot = take_front();
                wake = reader_waits_ && room_quarter(max_bytes);
            }
            if (wake) room_.notify_one();
            if (!commit_slot(std::move(slot), steps, options)) break;
        }
    } catch (...) {
        end_reader();
        throw;
    }
    end_reader();
    if (read_failure) std::rethrow_exception(read_failure);
    if (options.on_problem) {
        for (const std::string& problem : read_problems) options.on_problem(problem);
    }
    return read;
}

}  // namespace vanta
