#include "agent/events.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>

namespace agent {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<AgentEvent>> kEventNames = {
    "SkillSelected",
    "SkillActivated",
    "SkillActivationFailed",
    "SkillUsed",
    "TurnStarted",
    "AssistantDelta",
    "AssistantReasoningDelta",
    "ToolStarted",
    "ToolOutput",
    "ToolCompleted",
    "ToolExchangeCompleted",
    "ContextCompactionSucceeded",
    "ContextCompactionRejected",
    "ContextCompactionHeadroomShortfall",
    "ContextHardBudgetOverflow",
    "ApprovalRequested",
    "UsageUpdated",
    "ModelInvocationStarted",
    "ModelInvocationUsage",
    "ModelInvocationFinished",
    "ToolInvocationStarted",
    "ToolInvocationFinished",
    "ProcessCleanup",
    "SteerApplied",
    "UserInputRequested",
    "TurnCompleted",
    "TurnFailed",
    "TurnCancelled",
};

}  // namespace

bool is_terminal(const AgentEvent& event) {
    return std::holds_alternative<event::TurnCompleted>(event) || std::holds_alternative<event::TurnFailed>(event) ||
           std::holds_alternative<event::TurnCancelled>(event);
}

std::string_view event_name(const AgentEvent& event) { return kEventNames.at(event.index()); }

// The channel proper. Not platform::Channel: a failed send must hand its
// event back, and the stream reports how many events it holds.
struct detail::AgentEventQueue {
    std::mutex mutex;
    // Not condition_variable_any, though the relay's wait also ends on a
    // stop request: that one notifies under a mutex of its own, which the
    // woken relay must then wait for, at every event. A stop callback wakes
    // the wait instead.
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<AgentEvent> items;
    bool sender_alive = true;
    bool stream_alive = true;
};

AgentEventSender& AgentEventSender::operator=(AgentEventSender&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

AgentEventSender::~AgentEventSender() { release(); }

void AgentEventSender::release() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->sender_alive = false;
    }
    shared_->not_empty.notify_all();
    shared_.reset();
}

std::expected<void, AgentEvent> send_agent_event(AgentEventSender& sender, AgentEvent event) {
    auto* shared = sender.shared_.get();
    if (shared == nullptr) return std::unexpected(std::move(event));
    {
        std::unique_lock lock(shared->mutex);
        // A dropped stream frees the loop from waiting on a full buffer.
        shared->not_full.wait(lock,
                              [&] { return !shared->stream_alive || shared->items.size() < kAgentEventCapacity; });
        if (!shared->stream_alive) return std::unexpected(std::move(event));
        shared->items.push_back(std::move(event));
    }
    shared->not_empty.notify_one();
    return {};
}

void await_events_taken(AgentEventSender& sender, const std::stop_token& stop) {
    auto* shared = sender.shared_.get();
    if (shared == nullptr) return;
    const std::stop_callback wake(stop, [shared] {
        { const std::lock_guard lock(shared->mutex); }
        shared->not_full.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    shared->not_full.wait(lock,
                          [&] { return !shared->stream_alive || shared->items.empty() || stop.stop_requested(); });
}

AgentEventStream& AgentEventStream::operator=(AgentEventStream&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

AgentEventStream::~AgentEventStream() { release(); }

void AgentEventStream::release() {
    if (!shared_) return;
    std::deque<AgentEvent> dropped;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stream_alive = false;
        dropped.swap(shared_->items);
    }
    shared_->not_full.notify_all();
    shared_.reset();
}

namespace {

// Called with the lock held once the wait is over: the next event, or
// nothing when the sender is gone and the buffer empty.
std::optional<AgentEvent> take_next(detail::AgentEventQueue& shared, std::unique_lock<std::mutex>& lock) {
    if (shared.items.empty()) return std::nullopt;
    AgentEvent event = std::move(shared.items.front());
    shared.items.pop_front();
    const bool drained = shared.items.empty();
    lock.unlock();
    // A sender waits for one free slot; one that waits for the stream to
    // have taken everything must hear of the last take too.
    if (drained) {
        shared.not_full.notify_all();
    } else {
        shared.not_full.notify_one();
    }
    return event;
}

}  // namespace

std::optional<AgentEvent> AgentEventStream::next() {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    shared_->not_empty.wait(lock, [&] { return !shared_->sender_alive || !shared_->items.empty(); });
    return take_next(*shared_, lock);
}

std::expected<std::optional<AgentEvent>, StreamWaitStopped> AgentEventStream::next(std::stop_token stop) {
    if (!shared_) return std::nullopt;
    detail::AgentEventQueue& shared = *shared_;
    // Registered before the lock is taken, as a stop already requested runs
    // it at once. Taking the lock orders the wake-up after the wait's last
    // look at the stop request, so it cannot be missed.
    const std::stop_callback wake(stop, [&shared] {
        { const std::lock_guard lock(shared.mutex); }
        shared.not_empty.notify_all();
    });
    const auto ready = [&shared] { return !shared.sender_alive || !shared.items.empty(); };
    std::unique_lock lock(shared.mutex);
    shared.not_empty.wait(lock, [&] { return ready() || stop.stop_requested(); });
    if (!ready()) return std::unexpected(StreamWaitStopped{});
    return take_next(shared, lock);
}

SizeHint AgentEventStream::size_hint() const {
    if (!shared_) return {.lower = 0, .upper = 0};
    std::lock_guard lock(shared_->mutex);
    const std::size_t held = shared_->items.size();
    return {.lower = held, .upper = shared_->sender_alive ? std::nullopt : std::optional(held)};
}

AgentEventChannel AgentEventChannel::create() {
    auto shared = std::make_shared<detail::AgentEventQueue>();
    return AgentEventChannel{.sender = AgentEventSender(shared), .stream = AgentEventStream(shared)};
}

}  // namespace agent
