#pragma once
// A channel for exactly one value. The receiver learns whether the value
// came, or whether the sender was dropped without sending (the request it
// answered was replaced or abandoned), and its wait also ends on a stop
// request, so a waiting turn is never stuck behind a reply that cannot come.

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

enum class OneShotError { Closed, Stopped };

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { release(); }

    // Delivers the value; false when the receiver is gone (the value is
    // dropped). A sender sends once: it is spent afterwards.
    bool send(T value) {
        if (!state_) return false;
        bool delivered = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_gone) {
                state_->value = std::move(value);
                delivered = true;
            }
            state_->sender_gone = true;
        }
        state_->ready.notify_all();
        state_.reset();
        return delivered;
    }

private:
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // Waits for the value. Closed when the sender went without sending;
    // Stopped when the stop token fired first (a value already there wins).
    std::expected<T, OneShotError> receive(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, stop, [&] { return state_->value.has_value() || state_->sender_gone; });
        if (state_->value) {
            T value = std::move(*state_->value);
            state_->value.reset();
            return value;
        }
        if (state_->sender_gone) return std::unexpected(OneShotError::Closed);
        return std::unexpected(OneShotError::Stopped);
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace platform
