#pragma once
// What a turn's relay leaves in the journal for each kind of event, said
// once per event. The relay reads it twice: to decide whether the routine
// records that wait (StagedRecords) may go on waiting past the event, and
// to pick the code that journals the event. An event that stages records
// is journaled by a staging function with no store in reach; one that
// appends, by an appending function that runs once what waits is in the
// journal (steering, whose records go before its notification, checks its
// declaration where it appends them). An event with no declaration does
// not compile.

#include <cstdint>
#include <type_traits>
#include <variant>

#include "agent/events.hpp"

namespace server {

enum class EventJournaling : std::uint8_t {
    // Leaves no record.
    Nothing,
    // Its text waits in the relay and is journaled as one record before
    // the next event of another kind, after the records that wait.
    Gathered,
    // Leaves only routine records, staged with the records that wait.
    Staged,
    // Appends records of its own, durable ones among them: the records
    // that wait are appended first, so the journal keeps the events' order.
    Appended,
    // Asks the front end something the turn then waits on. It leaves no
    // record, but the records that wait are appended before it is handled:
    // the turn journals a user-input question on its own thread as soon as
    // it has sent it, and this way the records of the events before the
    // question are ahead of it whenever the relay keeps up.
    Question,
};

namespace detail {
template <class Event>
consteval EventJournaling undeclared_event_journaling() {
    static_assert(sizeof(Event) == 0, "say what the relay journals for this event");
    return EventJournaling::Nothing;
}
}  // namespace detail

template <class Event>
inline constexpr EventJournaling journaling_of = detail::undeclared_event_journaling<Event>();

template <> inline constexpr EventJournaling journaling_of<agent::event::TurnStarted> = EventJournaling::Nothing;
template <> inline constexpr EventJournaling journaling_of<agent::event::AssistantDelta> = EventJournaling::Nothing;
template <> inline constexpr EventJournaling journaling_of<agent::event::ToolStarted> = EventJournaling::Nothing;
template <> inline constexpr EventJournaling journaling_of<agent::event::ToolOutput> = EventJournaling::Nothing;
template <> inline constexpr EventJournaling journaling_of<agent::event::ToolCompleted> = EventJournaling::Nothing;
template <> inline constexpr EventJournaling journaling_of<agent::event::UsageUpdated> = EventJournaling::Nothing;

template <>
inline constexpr EventJournaling journaling_of<agent::event::AssistantReasoningDelta> = EventJournaling::Gathered;

// Telemetry, and the step's tool exchange.
template <>
inline constexpr EventJournaling journaling_of<agent::event::ModelInvocationStarted> = EventJournaling::Staged;
template <> inline constexpr EventJournaling journaling_of<agent::event::ModelInvocationUsage> = EventJournaling::Staged;
template <>
inline constexpr EventJournaling journaling_of<agent::event::ModelInvocationFinished> = EventJournaling::Staged;
template <> inline constexpr EventJournaling journaling_of<agent::event::ToolInvocationStarted> = EventJournaling::Staged;
template <>
inline constexpr EventJournaling journaling_of<agent::event::ToolInvocationFinished> = EventJournaling::Staged;
template <> inline constexpr EventJournaling journaling_of<agent::event::ToolExchangeCompleted> = EventJournaling::Staged;

template <> inline constexpr EventJournaling journaling_of<agent::event::SkillSelected> = EventJournaling::Appended;
template <> inline constexpr EventJournaling journaling_of<agent::event::SkillActivated> = EventJournaling::Appended;
template <>
inline constexpr EventJournaling journaling_of<agent::event::SkillActivationFailed> = EventJournaling::Appended;
template <> inline constexpr EventJournaling journaling_of<agent::event::SkillUsed> = EventJournaling::Appended;
template <>
inline constexpr EventJournaling journaling_of<agent::event::ContextCompactionSucceeded> = EventJournaling::Appended;
template <>
inline constexpr EventJournaling journaling_of<agent::event::ContextCompactionRejected> = EventJournaling::Appended;
template <>
inline constexpr EventJournaling journaling_of<agent::event::ContextCompactionHeadroomShortfall> =
    EventJournaling::Appended;
template <>
inline constexpr EventJournaling journaling_of<agent::event::ContextHardBudgetOverflow> = EventJournaling::Appended;
template <> inline constexpr EventJournaling journaling_of<agent::event::ProcessCleanup> = EventJournaling::Appended;
// Appended before its notification, with the queue's record of it.
template <> inline constexpr EventJournaling journaling_of<agent::event::SteerApplied> = EventJournaling::Appended;
// The turn's boundary.
template <> inline constexpr EventJournaling journaling_of<agent::event::TurnCompleted> = EventJournaling::Appended;
template <> inline constexpr EventJournaling journaling_of<agent::event::TurnFailed> = EventJournaling::Appended;
template <> inline constexpr EventJournaling journaling_of<agent::event::TurnCancelled> = EventJournaling::Appended;

template <> inline constexpr EventJournaling journaling_of<agent::event::ApprovalRequested> = EventJournaling::Question;
template <> inline constexpr EventJournaling journaling_of<agent::event::UserInputRequested> = EventJournaling::Question;

namespace detail {
template <class Variant>
inline constexpr bool journaling_declared_for_each = false;
template <class... Event>
inline constexpr bool journaling_declared_for_each<std::variant<Event...>> =
    ((journaling_of<Event> <= EventJournaling::Question) && ...);
}  // namespace detail

static_assert(detail::journaling_declared_for_each<agent::AgentEvent>);

// Whether the records that wait may go on waiting past an event of this kind:
// nothing the relay appends for it has to come after them.
[[nodiscard]] constexpr bool staged_records_may_wait(EventJournaling journaling) {
    return journaling == EventJournaling::Nothing || journaling == EventJournaling::Gathered ||
           journaling == EventJournaling::Staged;
}

[[nodiscard]] inline EventJournaling journaling_of_event(const agent::AgentEvent& event) {
    return std::visit([](const auto& e) { return journaling_of<std::decay_t<decltype(e)>>; }, event);
}

}  // namespace server
