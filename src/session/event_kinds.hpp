#pragma once
// Every kind of record a session journal holds, spelt once, in the list
// below: the writers append their records under these constants, and every
// reader of journals (recovery, queue rebuild, audit, report, the digests
// of start-up) picks lines by them. A kind only read, from journals older
// agents wrote, is listed too.

#include <array>
#include <cstddef>
#include <string_view>

// One entry a kind: the namespace of its constant, the constant, the text.
// Comments inside the list are /* */ ones: a // comment would swallow the
// line continuation.
#define VEZ_SESSION_EVENT_KINDS(X)                                                                   \
    /* A turn's lifecycle: its start (or the refusal of a start after its */                         \
    /* settings were recorded), its one end, and the clean-up report of  */                          \
    /* its commands.                                                      */                         \
    X(session::turn_event, kStarted, "turn_started")                                                 \
    X(session::turn_event, kStartRejected, "turn_start_rejected")                                    \
    X(session::turn_event, kCompleted, "turn_completed")                                             \
    X(session::turn_event, kFailed, "turn_failed")                                                   \
    X(session::turn_event, kCancelled, "turn_cancelled")                                             \
    X(session::turn_event, kInterrupted, "turn_interrupted")                                         \
    X(session::turn_event, kCommandCleanup, "command_cleanup")                                       \
    /* The conversation a restore replays: the user's message, the model's */                        \
    /* answers (`assistant_message` only in older journals, never written */                         \
    /* now), its reasoning, and each step's tool calls with their results. */                        \
    X(session::conversation_event, kUserMessage, "user_message")                                     \
    X(session::conversation_event, kAssistantResponse, "assistant_response")                         \
    X(session::conversation_event, kAssistantMessage, "assistant_message")                           \
    X(session::conversation_event, kAssistantReasoning, "assistant_reasoning")                       \
    X(session::conversation_event, kToolExchange, "tool_exchange")                                   \
    /* Context compaction: the checkpoint that replaces the context before */                        \
    /* it, and the diagnostics of a compaction that did not help.          */                        \
    X(session::context_event, kCompacted, "context_compacted")                                       \
    X(session::context_event, kCompactionRejected, "context_compaction_rejected")                    \
    X(session::context_event, kCompactionHeadroomShortfall, "context_compaction_headroom_shortfall") \
    X(session::context_event, kHardBudgetExceeded, "context_hard_budget_exceeded")                   \
    /* A steering instruction accepted for a running turn, taken in by it, */                        \
    /* or not delivered to it; each payload names its "steer_id".          */                        \
    X(session::steer_event, kAccepted, "steer_accepted")                                             \
    X(session::steer_event, kApplied, "steer_applied")                                               \
    X(session::steer_event, kDeliveryFailed, "steer_delivery_failed")                                \
    /* The durable prompt queue (session/queue_records.hpp).               */                        \
    X(session::queue_event, kQueued, "prompt_queued")                                                \
    X(session::queue_event, kEdited, "prompt_queue_edited")                                          \
    X(session::queue_event, kSteerPending, "prompt_queue_steer_pending")                             \
    X(session::queue_event, kDispatchFailed, "prompt_queue_dispatch_failed")                         \
    X(session::queue_event, kRetryRequested, "prompt_queue_retry_requested")                         \
    X(session::queue_event, kClaimed, "prompt_queue_claimed")                                        \
    X(session::queue_event, kDispatchUnknown, "prompt_queue_dispatch_unknown")                       \
    X(session::queue_event, kStarted, "prompt_queue_started")                                        \
    X(session::queue_event, kRemoved, "prompt_queue_removed")                                        \
    X(session::queue_event, kTerminal, "prompt_queue_terminal")                                      \
    X(session::queue_event, kReordered, "prompt_queue_reordered")                                    \
    /* Around each supervised command: the intent before its process      */                         \
    /* exists ("gated": true, the process is held until its identity is   */                         \
    /* written), the process's identity before it runs anything, and its  */                         \
    /* end once its whole group was verified gone. A start-up that finds  */                         \
    /* a launch without an end, and proves nothing of it can still run,   */                         \
    /* closes it with `kResolved` and a `reason`: "other_boot", "gone",   */                         \
    /* "never_started" or "no_process_at_work".                           */                         \
    X(session::launch_event, kIntended, "process_launch_intended")                                   \
    X(session::launch_event, kLaunched, "process_launched")                                          \
    X(session::launch_event, kEnded, "process_launch_ended")                                         \
    X(session::launch_event, kResolved, "process_launch_resolved")                                   \
    /* Written before a call of a tool that may change the workspace      */                         \
    /* begins its work, when the tool leaves no launch intent of its own: */                         \
    /* payload {"tool_call_id", "tool_name"}. Its telemetry may come only */                         \
    /* after the change, so a turn cut off in between still shows that it */                         \
    /* may have acted.                                                    */                         \
    X(session::mutation_event, kIntended, "mutating_tool_intended")                                  \
    /* The telemetry of model and tool calls and of skills                */                         \
    /* (session/telemetry.hpp), and the marker a lost record leaves.      */                         \
    X(session, kModelInvocationStarted, "model_invocation_started")                                  \
    X(session, kModelInvocationUsage, "model_invocation_usage")                                      \
    X(session, kModelInvocationFinished, "model_invocation_finished")                                \
    X(session, kToolInvocationStarted, "tool_invocation_started")                                    \
    X(session, kToolInvocationFinished, "tool_invocation_finished")                                  \
    X(session, kTelemetryPersistenceGap, "telemetry_persistence_gap")                                \
    X(session, kSkillSelected, "skill_selected")                                                     \
    X(session, kSkillActivated, "skill_activated")                                                   \
    X(session, kSkillActivationFailed, "skill_activation_failed")                                    \
    X(session, kSkillUsed, "skill_used")                                                             \
    /* A question the model asked the user, and the user's answer.        */                         \
    X(session::user_input_event, kQuestion, "user_question")                                         \
    X(session::user_input_event, kAnswer, "user_answer")                                             \
    /* Attachments of a turn that could not be prepared.                  */                         \
    X(session::attachment_event, kProcessingFailed, "attachment_processing_failed")

#define VEZ_SESSION_EVENT_KIND_CONSTANT(scope, constant, text) \
    namespace scope {                                          \
    inline constexpr std::string_view constant = text;         \
    }
VEZ_SESSION_EVENT_KINDS(VEZ_SESSION_EVENT_KIND_CONSTANT)
#undef VEZ_SESSION_EVENT_KIND_CONSTANT

namespace session {

#define VEZ_SESSION_EVENT_KIND_TEXT(scope, constant, text) std::string_view(text),
// Every kind, in the list's order.
inline constexpr std::array kEventKinds{VEZ_SESSION_EVENT_KINDS(VEZ_SESSION_EVENT_KIND_TEXT)};
#undef VEZ_SESSION_EVENT_KIND_TEXT

namespace event_kinds_detail {

constexpr bool all_distinct() {
    for (std::size_t i = 0; i < kEventKinds.size(); ++i) {
        for (std::size_t j = i + 1; j < kEventKinds.size(); ++j) {
            if (kEventKinds[i] == kEventKinds[j]) return false;
        }
    }
    return true;
}

// Written between quotes as it stands: the line-kind scan (line_kind.hpp)
// sees a kind in a line's first bytes only when it holds no escape.
constexpr bool all_plain() {
    for (const std::string_view kind : kEventKinds) {
        if (kind.empty()) return false;
        for (const char c : kind) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') return false;
        }
    }
    return true;
}

}  // namespace event_kinds_detail

static_assert(event_kinds_detail::all_distinct(), "two journal event kinds share a text");
static_assert(event_kinds_detail::all_plain(), "a journal event kind the writer would escape");

}  // namespace session

// ---------------------------------------------------------------- kind filters
// Sets of kinds several readers share, each named after what it tells.

namespace session::turn_event {

// The kinds that end a started turn.
inline bool is_end(std::string_view kind) {
    return kind == kCompleted || kind == kFailed || kind == kCancelled || kind == kInterrupted;
}

}  // namespace session::turn_event

namespace session::steer_event {

inline bool is_steering(std::string_view kind) {
    return kind == kAccepted || kind == kApplied || kind == kDeliveryFailed;
}

}  // namespace session::steer_event

// Families that readers take by their kinds' common first bytes, so that a
// record of the family that a newer agent wrote under a kind not listed
// here is still taken as one of them.
namespace session {

inline constexpr std::string_view kPromptQueueKindPrefix = "prompt_queue";
inline constexpr std::string_view kModelInvocationKindPrefix = "model_invocation_";
inline constexpr std::string_view kToolInvocationKindPrefix = "tool_invocation_";

inline bool is_prompt_queue_kind(std::string_view kind) { return kind.starts_with(kPromptQueueKindPrefix); }
inline bool is_model_invocation_kind(std::string_view kind) { return kind.starts_with(kModelInvocationKindPrefix); }
inline bool is_tool_invocation_kind(std::string_view kind) { return kind.starts_with(kToolInvocationKindPrefix); }

namespace event_kinds_detail {

// Whether the listed kinds that begin with `prefix` are `members`, no more
// and no fewer.
template <std::size_t N>
constexpr bool family_is(std::string_view prefix, const std::array<std::string_view, N>& members) {
    std::size_t listed = 0;
    for (const std::string_view kind : kEventKinds) listed += kind.starts_with(prefix) ? 1 : 0;
    for (const std::string_view member : members) {
        if (!member.starts_with(prefix)) return false;
    }
    return listed == N;
}

}  // namespace event_kinds_detail

static_assert(event_kinds_detail::family_is<11>(kPromptQueueKindPrefix,
                                                {queue_event::kQueued, queue_event::kEdited, queue_event::kSteerPending,
                                                 queue_event::kDispatchFailed, queue_event::kRetryRequested,
                                                 queue_event::kClaimed, queue_event::kDispatchUnknown,
                                                 queue_event::kStarted, queue_event::kRemoved, queue_event::kTerminal,
                                                 queue_event::kReordered}),
              "the queue's records are the kinds of its family");
static_assert(event_kinds_detail::family_is<3>(kModelInvocationKindPrefix,
                                               {kModelInvocationStarted, kModelInvocationUsage,
                                                kModelInvocationFinished}),
              "a model call's telemetry is the kinds of its family");
static_assert(event_kinds_detail::family_is<2>(kToolInvocationKindPrefix,
                                               {kToolInvocationStarted, kToolInvocationFinished}),
              "a tool call's telemetry is the kinds of its family");

}  // namespace session
