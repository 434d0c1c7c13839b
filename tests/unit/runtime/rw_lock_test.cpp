/*
 * Tests the async RwLock and AsyncMutex. A Holder task takes the lock, records its name in
 * `order`, then waits on a oneshot until the test drops the paired sender. That gives the test
 * step-by-step control over who holds the lock. Readers share, a writer waits for readers, and
 * waiters are served first-come. Readers queued together are admitted together, and the mutex
 * keeps increments from eight tasks on a thread pool from being lost.
 */
#include "runtime/rw_lock.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/oneshot.hpp"

namespace tessaline::runtime {
namespace {
namespace asio = boost::asio;
using ::testing::ElementsAre;

// A task that takes the lock, notes when it got it, and holds it until released.
struct Holder {
    // Written to `order` when the lock is obtained.
    std::string name;
    // Chooses between `lock.write()` and `lock.read()`.
    bool write;
    bool held = false;
    // Resetting this destroys the sender, which ends the holder's receive with nullopt and lets it
    // give the lock back.
    std::optional<OneshotSender<int>> release = {};
    std::optional<OneshotReceiver<int>> released = {};
};

// The guard lives until the end of its branch, so the lock is released before `held` turns false.
Task<void> hold_task(RwLock<int>& lock, Holder& holder, std::vector<std::string>& order) {
    if (holder.write) {
        auto guard = co_await lock.write();
        holder.held = true;
        order.push_back(holder.name);
        co_await holder.released->receive();
    } else {
        auto guard = co_await lock.read();
        holder.held = true;
        order.push_back(holder.name);
        co_await holder.released->receive();
    }
    holder.held = false;
}

// Polls once after spawning, so each holder has either taken the lock or queued as a waiter before
// the next `hold` call. Call order therefore equals request order.
void hold(asio::io_context& io, RwLock<int>& lock, Holder& holder, std::vector<std::string>& order) {
    auto [tx, rx] = make_oneshot<int>();
    holder.release.emplace(std::move(tx));
    holder.released.emplace(std::move(rx));
    asio::co_spawn(io, hold_task(lock, holder, order), asio::detached);
    io.poll();
}

// Two readers hold at once. The writer gets in only after the second of them releases.
TEST(RwLock, ReadersShareAndAWriterWaitsForThem) {
    asio::io_context io;
    RwLock<int> lock;
    std::vector<std::string> order;
    Holder r1{"r1", false}, r2{"r2", false}, w{"w", true};
    hold(io, lock, r1, order);
    hold(io, lock, r2, order);
    EXPECT_TRUE(r1.held && r2.held);
    hold(io, lock, w, order);
    EXPECT_FALSE(w.held);
    // Dropping the sender settles `released`, so the next poll resumes r1, which then destroys its
    // guard.
    r1.release.reset();
    io.poll();
    EXPECT_FALSE(w.held);
    r2.release.reset();
    io.poll();
    EXPECT_TRUE(w.held);
    w.release.reset();
    io.poll();
}

TEST(RwLock, WaitersAreServedInTheOrderTheyAsked) {
    asio::io_context io;
    RwLock<int> lock;
    std::vector<std::string> order;
    Holder r1{"r1", false}, w1{"w1", true}, r2{"r2", false}, r3{"r3", false}, w2{"w2", true};
    hold(io, lock, r1, order);
    hold(io, lock, w1, order);
    hold(io, lock, r2, order);  // a reader behind a waiting writer does not jump the queue
    hold(io, lock, r3, order);
    hold(io, lock, w2, order);
    EXPECT_THAT(order, ElementsAre("r1"));
    r1.release.reset();
    io.poll();
    EXPECT_THAT(order, ElementsAre("r1", "w1"));
    w1.release.reset();
    io.poll();
    EXPECT_THAT(order, ElementsAre("r1", "w1", "r2", "r3"));  // readers in a row go in together
    r2.release.reset();
    r3.release.reset();
    io.poll();
    EXPECT_THAT(order, ElementsAre("r1", "w1", "r2", "r3", "w2"));
    w2.release.reset();
    io.poll();
}

// Eight tasks run on a four-thread pool and each does 500 increments. The read and write are
// separate statements, so only exclusion keeps the final total at 8 * 500 = 4000.
TEST(AsyncMutex, ExcludesAcrossThreads) {
    asio::thread_pool pool(4);
    AsyncMutex<long> mutex;
    std::atomic<int> finished{0};
    auto worker = [](AsyncMutex<long>& mutex, std::atomic<int>& finished) -> Task<void> {
        for (int i = 0; i < 500; ++i) {
            auto guard = co_await mutex.lock();
            long seen = *guard;
            *guard = seen + 1;
        }
        ++finished;
    };
    for (int t = 0; t < 8; ++t) asio::co_spawn(pool, worker(mutex, finished), asio::detached);
    // `join` waits until all spawned work has finished.
    pool.join();
    EXPECT_EQ(finished.load(), 8);
    asio::io_context io;
    long total = 0;
    // The total is read under the mutex from a fresh io_context once the pool is gone.
    auto read = [](AsyncMutex<long>& mutex, long& total) -> Task<void> { total = *co_await mutex.lock(); };
    asio::co_spawn(io, read(mutex, total), asio::detached);
    io.run();
    EXPECT_EQ(total, 4000);
}

}  // namespace
}  // namespace tessaline::runtime
