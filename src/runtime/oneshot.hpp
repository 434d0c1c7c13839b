#pragma once
// A channel for exactly one value. The receiver gets the value, or nothing when the sender was
// dropped without sending; the sender can tell whether anyone still listens.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/resume.hpp"
#include "runtime/task.hpp"

namespace tessaline::runtime {

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_alive = true;
    std::optional<Resume<void(std::optional<T>)>> waiter;
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        finish(std::nullopt);
        state_ = std::move(other.state_);
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { finish(std::nullopt); }

    // Hands the value over and uses the sender up; false when the receiver is gone (the value is
    // dropped).
    bool send(T value) {
        if (!state_) return false;
        return finish(std::optional<T>(std::move(value)));
    }

    // True once the receiver has been dropped.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    bool finish(std::optional<T> value) {
        if (!state_) return false;
        auto state = std::move(state_);
        std::optional<detail::Resume<void(std::optional<T>)>> waiter;
        bool delivered = false;
        {
            std::lock_guard lock(state->mutex);
            state->sender_done = true;
            if (state->receiver_alive) {
                delivered = value.has_value();
                if (state->waiter) {
                    waiter = std::move(state->waiter);
                    state->waiter.reset();
                } else {
                    state->value = std::move(value);
                }
            }
        }
        if (waiter) detail::resume(std::move(*waiter), std::move(value));
        return delivered;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { close(); }

    // The value, or nothing when the sender was dropped without one. Call once.
    Task<std::optional<T>> receive() {
        // The receiver owns the state while it waits.
        detail::OneshotState<T>* state = state_.get();
        auto parked = detail::suspend<void(std::optional<T>)>([state](detail::Resume<void(std::optional<T>)> handler) {
            std::unique_lock lock(state->mutex);
            if (state->value || state->sender_done) {
                std::optional<T> value = std::move(state->value);
                state->value.reset();
                lock.unlock();
                detail::resume(std::move(handler), std::move(value));
            } else {
                state->waiter.emplace(std::move(handler));
            }
        });
        co_return co_await std::move(parked);
    }

    // The value if it is there, without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        std::optional<T> value = std::move(state_->value);
        state_->value.reset();
        return value;
    }

    // True once the sender has sent or has been dropped.
    bool is_settled() const {
        std::lock_guard lock(state_->mutex);
        return state_->sender_done;
    }

private:
    void close() {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped = std::move(state_->value);
            state_->value.reset();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tessaline::runtime
