#pragma once
// What a running turn reports. The turn loop describes every observable step
// as an AgentEvent and sends it over the turn's own bounded channel; the
// per-turn relay turns the events into notifications and journal records.
// The loop knows nothing of notifications or the journal, the relay nothing
// of models and tools beyond what the events carry.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "platform/channel.hpp"
#include "protocol/turn_params.hpp"
#include "records/context_records.hpp"
#include "records/session_records.hpp"
#include "session/telemetry.hpp"

namespace agent {

// The compaction statistics exactly as the context engine produces them;
// carried unchanged, as TurnMetrics carries them.
using CompactionStats = json::Value;

// The clean-up report of a supervised process; anything but Verified means
// a process started by a tool call may still be running.
using ToolCallStatePayload = protocol::ToolCallStatePayload;

namespace event {

struct SkillSelected {
    session::SkillEventRecord skill;
    friend bool operator==(const SkillSelected&, const SkillSelected&) = default;
};
struct SkillActivated {
    session::SkillEventRecord skill;
    friend bool operator==(const SkillActivated&, const SkillActivated&) = default;
};
struct SkillActivationFailed {
    session::SkillEventRecord skill;
    friend bool operator==(const SkillActivationFailed&, const SkillActivationFailed&) = default;
};
struct SkillUsed {
    session::SkillEventRecord skill;
    friend bool operator==(const SkillUsed&, const SkillUsed&) = default;
};
struct TurnStarted {
    std::string turn_id;
    friend bool operator==(const TurnStarted&, const TurnStarted&) = default;
};
// One piece of the assistant's visible answer.
struct AssistantDelta {
    std::string text;
    friend bool operator==(const AssistantDelta&, const AssistantDelta&) = default;
};
// One piece of the model's reasoning.
struct AssistantReasoningDelta {
    std::string text;
    friend bool operator==(const AssistantReasoningDelta&, const AssistantReasoningDelta&) = default;
};
struct ToolStarted {
    std::string call_id;
    std::string tool_name;
    json::Value arguments;
    friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
};
// A call's result content, sent before its ToolCompleted.
struct ToolOutput {
    std::string call_id;
    std::string tool_name;
    records::ToolContent content;  // shared with the result the exchange holds
    friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};
struct ToolCompleted {
    std::string call_id;
    std::string tool_name;
    std::string status;  // the call's outcome word: "succeeded", "failed", "denied", ...
    bool success = false;
    friend bool operator==(const ToolCompleted&, const ToolCompleted&) = default;
};
struct ToolExchangeCompleted {
    std::vector<records::AssistantToolCall> assistant_tool_calls;
    std::vector<records::SingleToolObservation> observations;
    friend bool operator==(const ToolExchangeCompleted&, const ToolExchangeCompleted&) = default;
};
struct ContextCompactionSucceeded {
    CompactionStats stats;
    std::vector<records::ContextBlock> context_blocks;  // the compacted context
    friend bool operator==(const ContextCompactionSucceeded&, const ContextCompactionSucceeded&) = default;
};
struct ContextCompactionRejected {
    CompactionStats stats;
    friend bool operator==(const ContextCompactionRejected&, const ContextCompactionRejected&) = default;
};
struct ContextCompactionHeadroomShortfall {
    CompactionStats stats;
    friend bool operator==(const ContextCompactionHeadroomShortfall&,
                           const ContextCompactionHeadroomShortfall&) = default;
};
struct ContextHardBudgetOverflow {
    CompactionStats stats;
    std::string error;
    friend bool operator==(const ContextHardBudgetOverflow&, const ContextHardBudgetOverflow&) = default;
};
struct ApprovalRequested {
    std::string turn_id;
    std::string call_id;
    std::string tool_name;
    json::Value arguments;
    friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
};
struct UsageUpdated {
    records::DetailedUsage usage;
    friend bool operator==(const UsageUpdated&, const UsageUpdated&) = default;
};
struct ModelInvocationStarted {
    session::ModelInvocationStarted record;
    friend bool operator==(const ModelInvocationStarted&, const ModelInvocationStarted&) = default;
};
struct ModelInvocationUsage {
    session::ModelInvocationUsage record;
    friend bool operator==(const ModelInvocationUsage&, const ModelInvocationUsage&) = default;
};
struct ModelInvocationFinished {
    session::ModelInvocationFinished record;
    friend bool operator==(const ModelInvocationFinished&, const ModelInvocationFinished&) = default;
};
struct ToolInvocationStarted {
    session::ToolInvocationStarted record;
    friend bool operator==(const ToolInvocationStarted&, const ToolInvocationStarted&) = default;
};
struct ToolInvocationFinished {
    session::ToolInvocationFinished record;
    friend bool operator==(const ToolInvocationFinished&, const ToolInvocationFinished&) = default;
};
struct ProcessCleanup {
    ToolCallStatePayload report;
    friend bool operator==(const ProcessCleanup&, const ProcessCleanup&) = default;
};
// An instruction that has been put into the conversation.
struct SteerApplied {
    std::string steer_id;
    std::string instruction;
    friend bool operator==(const SteerApplied&, const SteerApplied&) = default;
};
struct UserInputRequested {
    std::string turn_id;
    std::string call_id;
    std::string question;
    std::vector<std::string> options;
    friend bool operator==(const UserInputRequested&, const UserInputRequested&) = default;
};
struct TurnCompleted {
    records::TurnMetrics metrics;
    std::string final_response;
    friend bool operator==(const TurnCompleted&, const TurnCompleted&) = default;
};
// An absent partial response differs from an empty one: the first means the
// model wrote nothing visible at all.
struct TurnFailed {
    std::string error;
    std::optional<std::string> partial_response;
    friend bool operator==(const TurnFailed&, const TurnFailed&) = default;
};
struct TurnCancelled {
    std::optional<std::string> partial_response;
    friend bool operator==(const TurnCancelled&, const TurnCancelled&) = default;
};

}  // namespace event

// The order is fixed: the relay and the journal rely on it.
using AgentEvent = std::variant<
    event::SkillSelected, event::SkillActivated, event::SkillActivationFailed, event::SkillUsed,
    event::TurnStarted, event::AssistantDelta, event::AssistantReasoningDelta, event::ToolStarted,
    event::ToolOutput, event::ToolCompleted, event::ToolExchangeCompleted,
    event::ContextCompactionSucceeded, event::ContextCompactionRejected,
    event::ContextCompactionHeadroomShortfall, event::ContextHardBudgetOverflow,
    event::ApprovalRequested, event::UsageUpdated, event::ModelInvocationStarted,
    event::ModelInvocationUsage, event::ModelInvocationFinished, event::ToolInvocationStarted,
    event::ToolInvocationFinished, event::ProcessCleanup, event::SteerApplied,
    event::UserInputRequested, event::TurnCompleted, event::TurnFailed, event::TurnCancelled>;

static_assert(std::variant_size_v<AgentEvent> == 28);

// TurnCompleted, TurnFailed and TurnCancelled: exactly one of them ends every
// turn the loop finishes, as its last event.
bool is_terminal(const AgentEvent& event);

// The variant's own name ("TurnStarted", ...), for logs.
std::string_view event_name(const AgentEvent& event);

// At most this many events wait between the loop and the relay; a full
// channel makes the loop wait, so a slow front end slows the turn down.
inline constexpr std::size_t kAgentEventCapacity = 100;

class AgentEventStream;

// What a stop-aware wait on the stream gives when it was stopped.
struct StreamWaitStopped {};

namespace detail {
struct AgentEventQueue;
}

// The turn's only sending end. Moved into the turn task; releasing it (the
// task ended) lets the stream end once the relay has drained the buffer.
class AgentEventSender {
public:
    AgentEventSender(AgentEventSender&&) noexcept = default;
    AgentEventSender& operator=(AgentEventSender&&) noexcept;
    AgentEventSender(const AgentEventSender&) = delete;
    AgentEventSender& operator=(const AgentEventSender&) = delete;
    ~AgentEventSender();

private:
    friend struct AgentEventChannel;
    friend std::expected<void, AgentEvent> send_agent_event(AgentEventSender& sender, AgentEvent event);
    friend void await_events_taken(AgentEventSender& sender, const std::stop_token& stop);
    explicit AgentEventSender(std::shared_ptr<detail::AgentEventQueue> shared) : shared_(std::move(shared)) {}
    void release();
    std::shared_ptr<detail::AgentEventQueue> shared_;
};

// Waits for a free slot, then queues the event. When the relay has dropped
// its stream the event comes back as the error; callers discard it and carry
// on with the turn.
std::expected<void, AgentEvent> send_agent_event(AgentEventSender& sender, AgentEvent event);

// Waits until the stream has taken every event sent so far, the stream is
// dropped or `stop` is requested. The turn calls it before building a
// step's request: the relay shares the turn's processor and runs when the
// turn waits, and would otherwise turn the last step's events (tool outputs
// included) into records and notifications while the request, the largest
// thing a step holds, is alive as well.
void await_events_taken(AgentEventSender& sender, const std::stop_token& stop);

// How many events a stream still holds: `lower` are waiting now; `upper` is
// known only once no sender is left, since until then more may come.
struct SizeHint {
    std::size_t lower = 0;
    std::optional<std::size_t> upper;
    friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

// The relay's receiving end. Dropping it makes every later send hand its
// event back at once.
class AgentEventStream {
public:
    AgentEventStream(AgentEventStream&&) noexcept = default;
    AgentEventStream& operator=(AgentEventStream&&) noexcept;
    AgentEventStream(const AgentEventStream&) = delete;
    AgentEventStream& operator=(const AgentEventStream&) = delete;
    ~AgentEventStream();

    // The next event in send order; waits while the channel is empty. Absent
    // once the sender is gone and every buffered event has been taken.
    std::optional<AgentEvent> next();

    // As next(), but gives up, taking nothing, when `stop` is requested while
    // the channel is empty; a waiting event is still handed out first.
    std::expected<std::optional<AgentEvent>, StreamWaitStopped> next(std::stop_token stop);

    [[nodiscard]] SizeHint size_hint() const;

private:
    friend struct AgentEventChannel;
    explicit AgentEventStream(std::shared_ptr<detail::AgentEventQueue> shared) : shared_(std::move(shared)) {}
    void release();
    std::shared_ptr<detail::AgentEventQueue> shared_;
};

// A new turn channel of kAgentEventCapacity slots: one sender, one stream.
struct AgentEventChannel {
    AgentEventSender sender;
    AgentEventStream stream;

    static AgentEventChannel create();
};

}  // namespace agent
