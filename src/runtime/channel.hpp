#pragma once
// An unbounded first-in, first-out channel with any number of senders and one receiver. Sending
// never waits; the receiver sees the end once every sender is gone and the queue is drained.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/resume.hpp"
#include "runtime/task.hpp"

namespace tessaline::runtime {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::optional<Resume<void(std::optional<T>)>> waiter;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value; when the receiver is gone, the value comes back.
    std::optional<T> send(T value) {
        std::optional<detail::Resume<void(std::optional<T>)>> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return std::optional<T>(std::move(value));
            if (!state_->waiter) {
                state_->items.push_back(std::move(value));
                return std::nullopt;
            }
            waiter = std::move(state_->waiter);
            state_->waiter.reset();
        }
        detail::resume(std::move(*waiter), std::optional<T>(std::move(value)));
        return std::nullopt;
    }

    // True once the receiver has been dropped.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    void release() {
        if (!state_) return;
        std::optional<detail::Resume<void(std::optional<T>)>> waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0 && state_->waiter) {
                waiter = std::move(state_->waiter);
                state_->waiter.reset();
            }
        }
        if (waiter) detail::resume(std::move(*waiter), std::optional<T>());
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The next value, waiting for one; nothing once every sender is gone and the queue is empty.
    // One receive at a time.
    Task<std::optional<T>> receive() {
        {
            std::lock_guard lock(state_->mutex);
            if (auto value = pop_locked()) co_return value;
            if (state_->senders == 0) co_return std::nullopt;
        }
        // The receiver owns the state while it waits; a plain pointer keeps the awaited operation
        // trivially destructible (the compiler's coroutine temporaries are not to be trusted).
        detail::ChannelState<T>* state = state_.get();
        auto parked = detail::suspend<void(std::optional<T>)>([state](detail::Resume<void(std::optional<T>)> handler) {
            std::unique_lock lock(state->mutex);
            // A value or the end may have come between the check and the parking.
            if (!state->items.empty()) {
                std::optional<T> value(std::move(state->items.front()));
                state->items.pop_front();
                lock.unlock();
                detail::resume(std::move(handler), std::move(value));
            } else if (state->senders == 0) {
                lock.unlock();
                detail::resume(std::move(handler), std::optional<T>());
            } else {
                state->waiter.emplace(std::move(handler));
            }
        });
        co_return co_await std::move(parked);
    }

    // A value already queued, without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // True when every sender is gone (values may still be queued).
    bool senders_gone() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

private:
    std::optional<T> pop_locked() {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> value(std::move(state_->items.front()));
        state_->items.pop_front();
        return value;
    }

    // Later sends get their value back; queued values are dropped outside the lock.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tessaline::runtime
