#pragma once
// A value behind its own mutex, for an owned type whose state takes one lock:
// the type keeps a Guarded<T> member and each of its verbs reaches the value
// through with(), so every access is a short, visible critical section and
// no caller can touch the value without the lock. The server state has no
// lock over the whole: each part a turn thread shares is an owned type with
// one lock of its own, and this is one way such a type holds it.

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
