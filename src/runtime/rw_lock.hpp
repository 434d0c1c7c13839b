/*
 * RwLock holds a value together with a reader count, a writer flag and a first-in, first-out queue
 * of parked waiters, all under one std::mutex. read and write go through acquire. acquire takes
 * the lock at once only when nothing is queued and the lock is free for this kind of access;
 * otherwise it parks the task in the queue. The guards give access to the value and call release
 * when they are destroyed, and release passes the lock to the entries at the front of the queue.
 * AsyncMutex wraps an RwLock and only ever takes write guards.
 */
#pragma once
// Asynchronous locks that suspend the task instead of blocking a thread. Waiters are served in
// the order in which they asked: a reader that comes after a waiting writer waits behind it.
#include <deque>
#include <mutex>
#include <utility>

#include "runtime/detail/resume.hpp"
#include "runtime/task.hpp"

namespace tessaline::runtime {

template <class T>
class RwLock {
public:
    // Shared access to the value. A moved-from guard holds null and releases nothing when it is
    // destroyed.
    class ReadGuard {
    public:
        explicit ReadGuard(RwLock* lock) : lock_(lock) {}
        ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ReadGuard(const ReadGuard&) = delete;
        ReadGuard& operator=(const ReadGuard&) = delete;
        ReadGuard& operator=(ReadGuard&&) = delete;
        ~ReadGuard() {
            if (lock_) lock_->release(false);
        }
        const T& operator*() const { return lock_->value_; }
        const T* operator->() const { return &lock_->value_; }

    private:
        RwLock* lock_;
    };

    // Exclusive access. The dereference operators give a mutable value even through a const guard.
    class WriteGuard {
    public:
        explicit WriteGuard(RwLock* lock) : lock_(lock) {}
        WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        WriteGuard(const WriteGuard&) = delete;
        WriteGuard& operator=(const WriteGuard&) = delete;
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (lock_) lock_->release(true);
        }
        T& operator*() const { return lock_->value_; }
        T* operator->() const { return &lock_->value_; }

    private:
        RwLock* lock_;
    };

    RwLock() = default;
    explicit RwLock(T value) : value_(std::move(value)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    Task<ReadGuard> read() {
        co_await acquire(false);
        // The guard is built only after acquire completes, so readers_ already counts this reader;
        // the guard's destructor is the one place that takes the count back.
        co_return ReadGuard(this);
    }

    Task<WriteGuard> write() {
        co_await acquire(true);
        co_return WriteGuard(this);
    }

private:
    struct Waiter {
        bool write;
        detail::Resume<void()> resume;
    };

    Task<void> acquire(bool write) {
        {
            std::lock_guard lock(mutex_);
            // The lock is taken at once only when the queue is empty, so a newcomer never
            // overtakes parked tasks. For example, with two readers holding the lock and a writer
            // queued, a new reader is parked behind the writer even though the readers would let
            // it in.
            if (queue_.empty() && !writer_ && (!write || readers_ == 0)) {
                write ? void(writer_ = true) : void(++readers_);
                co_return;
            }
        }
        auto parked = detail::suspend<void()>([this, write](detail::Resume<void()> handler) {
            std::deque<detail::Resume<void()>> granted;
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(Waiter{write, std::move(handler)});
                // The holder may have let go between the check and the parking.
                grant_locked(granted);
            }
            // The granted tasks are resumed outside the mutex; this may include the task's own
            // handler, which is posted like any other.
            for (auto& next : granted) detail::resume(std::move(next));
        });
        co_await std::move(parked);
    }

    void release(bool write) {
        std::deque<detail::Resume<void()>> granted;
        {
            std::lock_guard lock(mutex_);
            // The release comes first, so that grant_locked sees the freed lock.
            write ? void(writer_ = false) : void(--readers_);
            grant_locked(granted);
        }
        for (auto& next : granted) detail::resume(std::move(next));
    }

    // Grants from the front of the queue: a run of readers is let in together, and a writer is let
    // in only when no readers remain. For example, a writer releases with R, R, W, R queued: both
    // readers are granted, W stops the loop because readers_ is 2, and the last R waits behind W.
    void grant_locked(std::deque<detail::Resume<void()>>& granted) {
        // Once a writer has been granted, writer_ ends the loop, so nothing after it is let in.
        while (!queue_.empty() && !writer_) {
            Waiter& front = queue_.front();
            if (front.write) {
                if (readers_ != 0) return;
                writer_ = true;
            } else {
                ++readers_;
            }
            granted.push_back(std::move(front.resume));
            queue_.pop_front();
        }
    }

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
    // Value-initialized, so the default constructor needs T to be default-constructible.
    T value_{};
};

// An asynchronous mutex: a reader-writer lock taken only for writing.
template <class T>
class AsyncMutex {
public:
    using Guard = typename RwLock<T>::WriteGuard;
    AsyncMutex() = default;
    explicit AsyncMutex(T value) : lock_(std::move(value)) {}
    // Each lock takes the write side, so holders exclude each other and are served in request
    // order.
    Task<Guard> lock() { return lock_.write(); }

private:
    RwLock<T> lock_;
};

}  // namespace tessaline::runtime
