#pragma once
// Items decoded and prepared on a few threads, committed in file order on the calling one, so
// the names, numbers, checkpoints, problems and progress lines of a run are those of a run on one
// thread. Only the commit touches the output; a run stopped at any point has committed a prefix
// of the items. Workers share no library object: GMime and cairo objects are their own, iconv
// converters and pango font maps are per thread, and libical is used on the calling thread alone
// (a calendar is read there, and the ICS writer writes there).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/prepared.hpp"
#include "readers/source.hpp"

namespace vanta {

// Threads for a run's work: as many as the process may run on (its CPU affinity, not the
// machine's cores), at most 8. VANTA_ENGINE_THREADS sets another number; 1 keeps everything on
// the calling thread.
unsigned work_threads();

struct ReadyItem {
    Item item;
    std::vector<std::string> problems;  // the item's own, reported just before its commit
    Prepared prepared;
};

struct ItemSteps {
    // On a worker once the item is decoded; sees only its own item. May be empty.
    std::function<void(ReadyItem&)> prepare;
    // On the calling thread, in file order; false stops the read.
    std::function<bool(ReadyItem&)> commit;
    // Takes each batch of items once they are committed (what the commits handed on may still
    // borrow from them), to let go of it off the calling thread. Without it a worker lets go of it.
    std::function<void(std::shared_ptr<void>)> retire;
};

class ItemPipeline {
public:
    // With one thread or fewer no worker is started and every step runs on the calling thread.
    explicit ItemPipeline(unsigned threads);
    ~ItemPipeline();
    ItemPipeline(const ItemPipeline&) = delete;
    ItemPipeline& operator=(const ItemPipeline&) = delete;

    // Reads one folder. The options' on_problem is called on the calling thread, each problem in
    // the place a run on one thread reports it.
    Result<void> read(Source& source, const Folder& folder, const ReadOptions& options, const ItemSteps& steps);

private:
    // A batch of items in file order: small items go to a worker a few at a time, so the hand-over
    // costs little beside a message's parse.
    struct Slot {
        std::vector<PendingItem> pending;
        std::vector<ReadyItem> ready;
        std::uint64_t bytes = 0;
        ReadOptions options;  // the read's, for decoding
        std::exception_ptr failure;
        bool done = false;
    };
    void work();
    void run(Slot& slot);
    // Items a batch takes, by what items cost so far.
    std::size_t batch_items() const;
    // Hands the batch being filled to the workers.
    void submit();
    // Adds an item read to the batch being filled, with the problems met before it, and hands the
    // batch on once it is full (`batch` items, sized when the batch begins).
    void add(PendingItem&& pending, std::vector<std::string>& problems, const ReadOptions& options, std::size_t& batch);
    // The reading on a thread of its own, the calling thread committing.
    Result<void> read_apart(Source& source, const Folder& folder, const ReadOptions& options, const ItemSteps& steps);
    // Waits for the oldest batch and commits its items; false once a commit said stop.
    bool commit_oldest(const ItemSteps& steps, const ReadOptions& options);
    // The oldest batch out of the window (under the lock), and its items committed.
    std::unique_ptr<Slot> take_front();
    // Whether a quarter of the window is free (under the lock).
    bool room_quarter(std::uint64_t max_bytes) const;
    bool commit_slot(std::unique_ptr<Slot> slot, const ItemSteps& steps, const ReadOptions& options);
    // Commits the oldest batches that are done, without waiting.
    bool commit_done(const ItemSteps& steps, const ReadOptions& options);
    void drop_window();
    // A batch whose items are committed: let go of off the calling thread, which frees what the
    // workers made of its items, though the bytes read go here, on the thread that read them.
    void retire(std::unique_ptr<Slot> slot, const ItemSteps& steps);

    const std::function<void(ReadyItem&)>* prepare_ = nullptr;
    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable work_ready_, item_done_;
    std::condition_variable room_;  // for a reader of its own: the window has room
    std::deque<std::unique_ptr<Slot>> window_;  // in file order; the front is committed next
    std::deque<Slot*> todo_;
    std::vector<std::unique_ptr<Slot>> spent_;  // committed, for the next worker to let go of
    bool reading_apart_ = false;
    bool reader_waits_ = false;  // under lock_
    std::vector<std::vector<PendingItem>> read_spent_;  // the bytes read of committed items, for the reader to let go of
    std::unique_ptr<Slot> filling_;  // the batch the reader adds to, not yet handed on
    std::size_t busy_ = 0;           // batches a worker is on
    std::uint64_t window_bytes_ = 0;
    std::size_t window_items_ = 0;
    bool quit_ = false;
    std::size_t max_items_ = 0;
    std::atomic<std::uint64_t> work_nanoseconds_{0}, work_items_{0};
};

}  // namespace vanta
