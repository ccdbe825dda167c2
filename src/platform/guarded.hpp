#pragma once
// A value behind its own mutex. Shared parts of the server state are held as
// std::shared_ptr<Guarded<T>>, so a turn thread can keep a handle to exactly
// the part it needs and every access is a short, visible critical section.

#include <mutex>
#include <utility>

namespace platform {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs fn(value) with the lock held and returns what fn returns.
    template <class Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace platform
