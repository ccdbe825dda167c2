/*
 * Builds the JSON view of the prompt queue and sends it as a notification. Every form of the whole
 * view ends in queue_steering_view_pieces, which reads a single transition: the text form joins
 * its pieces, the generic form parses that text, and the notification hands the pieces to the
 * output unjoined. Queued rows come already written from the queue, and their status is added
 * here. The overloads that take a PromptQueue open a transition that lives until the call they
 * forward to has returned.
 */
#include "server/queue/queue_view.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <limits>

#include "json/json.hpp"
#include "json/writer.hpp"
#include "server/output.hpp"
#include "server/turn/active_turn.hpp"

namespace server {

namespace {

std::atomic<std::uint64_t> queue_counter{1};

}  // namespace

// Relaxed order is enough: the atomic addition alone makes each number distinct, and no other data
// is published through it.
std::uint64_t take_queue_counter() { return queue_counter.fetch_add(1, std::memory_order_relaxed); }

// At 1,700,000,000,000 ms with n = 7 the id is "queue-1700000000000-7" and the sequence
// 1,700,000,000,000,000,007, so later milliseconds sort higher while n stays below 1,000,000.
QueueIdentity queue_identity(std::uint64_t unix_ms, std::uint64_t n) {
    std::uint64_t scaled = 0;
    std::uint64_t sequence = 0;
    // The addition runs only if the product fits. From 18,446,744,073,710 ms on it does not, and
    // without the assignment below the sequence would stay 0 and sort first.
    if (__builtin_mul_overflow(unix_ms, std::uint64_t{1'000'000}, &scaled) ||
        __builtin_add_overflow(scaled, n, &sequence)) {
        sequence = std::numeric_limits<std::uint64_t>::max();
    }
    return QueueIdentity{"queue-" + std::to_string(unix_ms) + "-" + std::to_string(n), sequence};
}

namespace {

// The first match wins: a blocked queue marks every row blocked whatever its own state, and a
// failed dispatch hides a wait for configuration.
std::string_view row_status(const session::QueuedPromptRecord& record, bool queue_blocked,
                            bool awaiting_configuration) {
    if (queue_blocked || record.recovery_blocked) return "blocked";
    if (record.dispatch_failed) return "dispatch_failed";
    if (awaiting_configuration) return "awaiting_configuration";
    return "queued";
}

std::string_view steer_status(const PendingQueueSteer& steer) {
    return steer.applied ? "steering_applied_pending_cleanup" : "steering_pending";
}

// With both flags true the answer is "active_turn", so this member alone does not tell that the
// queue is blocked.
std::string_view recovery_state(bool turn_active, bool blocked) {
    if (turn_active) return "active_turn";
    return blocked ? "blocked" : "ready";
}

// The writer's own compact text always reads back.
json::Value read_back(std::string_view text) {
    auto value = json::parse_value(text);
    return value ? std::move(*value) : json::Value();
}

}  // namespace

// The generic forms are read back from the written text, so the two can
// never disagree; only `queue/list`, whose answer travels as a value, and
// tests need them.
json::Value queued_prompt_view(const QueueEntry& entry, bool queue_blocked, bool awaiting_configuration) {
    std::string row;
    append_row(row, write_entry(entry), row_status(entry.record, queue_blocked, awaiting_configuration));
    return read_back(row);
}

json::Value queue_steering_view(PromptQueue& queue, const ActiveTurn& active_turn,
                                const std::optional<protocol::ApiKey>& gateway_key,
                                const std::optional<std::string>& session) {
    return queue_steering_view(queue.begin(), active_turn, gateway_key, session);
}

json::Value queue_steering_view(const PromptQueue::Transition& queue, const ActiveTurn& active_turn,
                                const std::optional<protocol::ApiKey>& gateway_key,
                                const std::optional<std::string>& session) {
    return read_back(queue_steering_view_text(queue, active_turn, gateway_key, session).json);
}

QueueViewText queue_steering_view_text(PromptQueue& queue, const ActiveTurn& active_turn,
                                       const std::optional<protocol::ApiKey>& gateway_key,
                                       const std::optional<std::string>& session) {
    return queue_steering_view_text(queue.begin(), active_turn, gateway_key, session);
}

QueueViewText queue_steering_view_text(const PromptQueue::Transition& queue, const ActiveTurn& active_turn,
                                       const std::optional<protocol::ApiKey>& gateway_key,
                                       const std::optional<std::string>& session) {
    QueueViewPieces pieces = queue_steering_view_pieces(queue, active_turn, gateway_key, session);
    // The revision can be moved out first because tail already holds its text. The rows only point
    // into the queue and are copied here, so the result may outlive the transition.
    QueueViewText out{{}, std::move(pieces.revision)};
    out.json.reserve(pieces.head.size() + pieces.rows.size() + pieces.tail.size());
    out.json += pieces.head;
    out.json += pieces.rows;
    out.json += pieces.tail;
    return out;
}

QueueViewPieces queue_steering_view_pieces(const PromptQueue::Transition& queue, const ActiveTurn& active_turn,
                                           const std::optional<protocol::ApiKey>& gateway_key,
                                           const std::optional<std::string>& session) {
    const std::optional<std::string_view> filter =
        session ? std::optional<std::string_view>(*session) : std::nullopt;
    const bool blocked = queue.blocked();
    const bool turn_active = active_turn.running();
    QueueViewPieces out{{}, {}, {}, queue.revision(filter)};
    const QueueEntries& entries = queue.entries();
    const WrittenEntries& written = queue.written();

    // The rows were written when their entries entered the queue: the view
    // joins them around the members of the moment, in key order, compact.
    // Those of the whole queue are kept joined between views.
    const auto status = [&](std::size_t i) {
        return row_status(entries[i].record, blocked, awaits_configuration(entries[i], gateway_key));
    };
    if (!filter) {
        // These flags are the status inputs that lie outside an entry. Either can change while the
        // entries stay the same, and the text of the kept rows depends on them.
        const RowStatuses statuses{.queue_blocked = blocked, .server_has_gateway_key = holds_key(gateway_key)};
        out.rows = queue.joined_rows(statuses, [&](std::string& row, std::size_t i) {
            append_row(row, written[i], status(i));
        });
    }
    out.head = R"({"blocked_reason":)";
    out.head += json::write_compact(queue.blocked_reason());
    out.head += R"(,"prompts":[)";

    std::string& text = out.tail;
    if (filter) {
        std::size_t size = 128;
        // An estimate only: it counts the rows of every session, with 40 bytes each for status and
        // comma, so that appending seldom has to grow the text.
        for (const WrittenEntry& row : written) size += row.row_head.size() + row.row_tail.size() + 40;
        text.reserve(size);
    }
    // With two kept rows and one steer, tail has to begin with a comma. With an empty queue or a
    // filter, rows is empty and the first row added gets none.
    bool first = out.rows.empty();
    auto row = [&](const WrittenEntry& entry, std::string_view status) {
        if (!first) text += ',';
        first = false;
        append_row(text, entry, status);
    };
    if (filter) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (in_session(entries[i], filter)) row(written[i], status(i));
        }
    }
    for (const auto& [id, steer] : queue.steers()) {
        if (in_session(steer.entry, filter)) row(write_entry(steer.entry), steer_status(steer));
    }
    text += R"(],"recovery_state":")";
    text += recovery_state(turn_active, blocked);
    text += R"(","revision":")";
    text += out.revision;
    text += R"(","safe_to_dispatch":)";
    // The conditional binds more loosely than &&, so both flags must be clear for "true", which is
    // exactly the case in which recovery_state says "ready".
    text += !blocked && !turn_active ? "true" : "false";
    text += '}';
    return out;
}

std::expected<void, platform::IoError> emit_queue_updated(ProtocolOutput& out, const PromptQueue::Transition& queue,
                                                          const ActiveTurn& active_turn,
                                                          const std::optional<protocol::ApiKey>& gateway_key) {
    // The array only points into view and the queue's kept rows, so view must stay alive, and the
    // transition open, until the output call returns.
    const QueueViewPieces view = queue_steering_view_pieces(queue, active_turn, gateway_key, std::nullopt);
    const std::array<std::string_view, 3> data{view.head, view.rows, view.tail};
    return emit_written_notification(out, "queue/updated", data);
}

std::expected<void, platform::IoError> emit_queue_updated(const PromptQueue::Transition& queue,
                                                          const ActiveTurn& active_turn,
                                                          const std::optional<protocol::ApiKey>& gateway_key) {
    return emit_queue_updated(ProtocolOutput::standard(), queue, active_turn, gateway_key);
}

// The set sorts and drops repeats, so {"b", "a", "b"} gives "a", "b".
std::set<std::string, std::less<>> collect_string_set(std::span<const std::string> texts) {
    return {texts.begin(), texts.end()};
}

}  // namespace server
