#pragma once
// A wait on the user raced against the turn's cancellation. The handlers
// promise to end their waits on a stop request, but a turn must not hang on
// a handler that forgets: the work runs on a thread of its own and the turn
// waits for whichever comes first, the answer or the cancellation. A
// cancelled wait leaves the thread to finish on its own; it owns everything
// it touches.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace agent {

// The work's answer, or absent when the cancellation came first (or both
// were ready together: a cancelled turn acts on nothing the user said).
template <class T>
std::optional<T> wait_unless_cancelled(std::function<T(std::stop_token)> work, std::stop_token cancellation) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::optional<T> answer;
    };
    if (cancellation.stop_requested()) return std::nullopt;
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work), cancellation]() mutable {
        T answer = work(cancellation);
        {
            const std::lock_guard lock(shared->mutex);
            shared->answer = std::move(answer);
        }
        shared->ready.notify_all();
    }).detach();

    std::unique_lock lock(shared->mutex);
    shared->ready.wait(lock, cancellation, [&] { return shared->answer.has_value(); });
    if (cancellation.stop_requested()) return std::nullopt;
    return std::move(shared->answer);
}

}  // namespace agent
