#pragma once
// The reply slots of a running turn's questions to the user, keyed by
// (turn id, call id): a waiting request parks a one-shot sender, the
// front end's answer takes it out by the same key. One lock over the
// slots; dropping a sender ends its wait unanswered.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/oneshot.hpp"

namespace server {

// (turn id, call id): the key of a waiting approval or question.
using CallKey = std::pair<std::string, std::string>;

template <class T>
class ReplySlots {
public:
    // Parks a new slot under `key` and hands back its receiving end. An
    // earlier slot under the same key is replaced: its wait ends as if
    // nobody could answer it.
    platform::OneShotReceiver<T> park(CallKey key) {
        auto [sender, receiver] = platform::make_oneshot<T>();
        std::lock_guard lock(mutex_);
        slots_.insert_or_assign(std::move(key), std::move(sender));
        return std::move(receiver);
    }

    // Takes the slot out, if one is parked under `key`.
    std::optional<platform::OneShotSender<T>> take(const CallKey& key) {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(key);
        if (it == slots_.end()) return std::nullopt;
        std::optional<platform::OneShotSender<T>> out(std::move(it->second));
        slots_.erase(it);
        return out;
    }

    // Ends every wait of the turn unanswered.
    void drop_turn(std::string_view turn_id) {
        std::lock_guard lock(mutex_);
        std::erase_if(slots_, [&](const auto& slot) { return slot.first.first == turn_id; });
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return slots_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<CallKey, platform::OneShotSender<T>> slots_;
};

}  // namespace server
