#pragma once
// What every queue operation shares beyond the durable record: the identity
// a newly queued prompt gets, the queue revision that guards concurrent
// edits, and the two views the front end sees (one row per prompt, and the
// whole queue, sent with "queue/updated" and answering "queue/list").

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "platform/clock.hpp"
#include "platform/io_error.hpp"
#include "protocol/provider_params.hpp"
#include "server/queue/prompt_queue.hpp"

namespace server {

class ActiveTurn;
class ProtocolOutput;

// The process-wide queue counter: each call takes the current value (the
// first is 1) and advances it. New queue ids and retried turn ids use it.
std::uint64_t take_queue_counter();

// "queue-{ms}-{n}" and ms × 1,000,000 + n (saturating at the largest
// 64-bit value), for a clock reading `unix_ms` and counter value `n`.
struct QueueIdentity {
    std::string queue_id;
    std::uint64_t sequence = 0;
};
QueueIdentity queue_identity(std::uint64_t unix_ms, std::uint64_t n);

using platform::unix_millis_now;

// One row of the queue view.
json::Value queued_prompt_view(const QueueEntry& entry, bool queue_blocked, bool awaiting_configuration);

// The whole queue view: the queued rows of `session` (all sessions without
// a filter) in queue order, then the pending queued steers; the revision of
// the same filter; and whether the server may dispatch, for the whole
// server. The first form is one hold of the queue's lock; the second is
// for a transition that holds it already. `gateway_key`: the server's key
// of the gateway, which a prompt without its own waits for.
json::Value queue_steering_view(PromptQueue& queue, const ActiveTurn& active_turn,
                                const std::optional<protocol::ApiKey>& gateway_key,
                                const std::optional<std::string>& session);
json::Value queue_steering_view(const PromptQueue::Transition& queue, const ActiveTurn& active_turn,
                                const std::optional<protocol::ApiKey>& gateway_key,
                                const std::optional<std::string>& session);

// The same view written straight to its compact text, byte for byte the
// text of the generic form, with its revision beside it. Every change of a
// long queue is announced with the whole view, so building a generic value
// of it each time would cost more than the change itself.
struct QueueViewText {
    std::string json;
    std::string revision;
};
QueueViewText queue_steering_view_text(PromptQueue& queue, const ActiveTurn& active_turn,
                                       const std::optional<protocol::ApiKey>& gateway_key,
                                       const std::optional<std::string>& session);
QueueViewText queue_steering_view_text(const PromptQueue::Transition& queue, const ActiveTurn& active_turn,
                                       const std::optional<protocol::ApiKey>& gateway_key,
                                       const std::optional<std::string>& session);

// The same view in pieces, for a transition that writes it while it holds
// the queue: `rows` is the text of the whole queue's rows the queue keeps
// between views (empty with a filter, whose rows are in `tail`), good until
// the transition ends. A long queue's view goes out without being copied
// whole into a text of its own.
struct QueueViewPieces {
    std::string head;
    std::string_view rows;
    std::string tail;
    std::string revision;
};
QueueViewPieces queue_steering_view_pieces(const PromptQueue::Transition& queue, const ActiveTurn& active_turn,
                                           const std::optional<protocol::ApiKey>& gateway_key,
                                           const std::optional<std::string>& session);

// "queue/updated" with the whole queue's view, written from its pieces
// while the transition holds the queue.
std::expected<void, platform::IoError> emit_queue_updated(ProtocolOutput& out, const PromptQueue::Transition& queue,
                                                          const ActiveTurn& active_turn,
                                                          const std::optional<protocol::ApiKey>& gateway_key);
std::expected<void, platform::IoError> emit_queue_updated(const PromptQueue::Transition& queue,
                                                          const ActiveTurn& active_turn,
                                                          const std::optional<protocol::ApiKey>& gateway_key);

// Each text once.
std::set<std::string, std::less<>> collect_string_set(std::span<const std::string> texts);

}  // namespace server
