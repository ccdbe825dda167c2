#pragma once
// The one queue between threads. A channel is bounded (send waits while it is
// full) or unbounded; receivers wait for an item, optionally with a deadline.
// Closing wakes every waiter: senders fail from then on, receivers still get
// the items already queued and then learn that the channel is closed.

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

enum class ReceiveError : std::uint8_t { Closed, Timeout };

template <class T>
class Channel {
public:
    // Unbounded.
    Channel() = default;
    // Bounded: at most `capacity` items wait (a capacity of 0 is taken as 1).
    explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues the value, waiting for room on a full bounded channel. False
    // (the value dropped) once the channel is closed.
    bool send(T value) {
        {
            std::unique_lock lock(mutex_);
            if (capacity_ != 0) {
                not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
            }
            if (closed_) return false;
            items_.push_back(std::move(value));
        }
        not_empty_.notify_one();
        return true;
    }

    // Waits for the next item; Closed once the channel is closed and empty.
    std::expected<T, ReceiveError> receive() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        return take(lock);
    }

    // As receive(), but gives up with Timeout at the deadline.
    template <class Clock, class Duration>
    std::expected<T, ReceiveError> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return closed_ || !items_.empty(); };
        // A deadline already past makes this a look: a wait would still
        // enter the kernel only to time out.
        if (!ready() && (Clock::now() >= deadline || !not_empty_.wait_until(lock, deadline, ready))) {
            return std::unexpected(ReceiveError::Timeout);
        }
        return take(lock);
    }

    template <class Rep, class Period>
    std::expected<T, ReceiveError> receive_for(std::chrono::duration<Rep, Period> timeout) {
        return receive_until(std::chrono::steady_clock::now() + timeout);
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        not_empty_.notify_all();
        not_full_.notify_all();
    }

    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    // Called with the lock held and the wait satisfied.
    std::expected<T, ReceiveError> take(std::unique_lock<std::mutex>& lock) {
        if (items_.empty()) return std::unexpected(ReceiveError::Closed);
        T value = std::move(items_.front());
        items_.pop_front();
        const bool bounded = capacity_ != 0;
        lock.unlock();
        if (bounded) not_full_.notify_one();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> items_;
    std::size_t capacity_ = 0;  // 0: unbounded
    bool closed_ = false;
};

// A sending end that can be copied and handed to other threads. It sends U
// into a channel of any T that U converts to, so several kinds of message
// can share one receiving queue without their senders knowing its type.
template <class U>
class Sender {
public:
    template <class T>
        requires std::constructible_from<T, U&&>
    explicit Sender(std::shared_ptr<Channel<T>> channel)
        : send_([channel = std::move(channel)](U&& value) { return channel->send(T(std::move(value))); }) {}

    // False when the receiving side has closed the channel.
    bool send(U value) const { return send_(std::move(value)); }

private:
    std::function<bool(U&&)> send_;
};

}  // namespace platform
