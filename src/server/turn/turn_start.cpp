#include "server/turn/turn_start.hpp"

#include <utility>

#include "attachments/validation.hpp"
#include "json/json.hpp"
#include "platform/try.hpp"
#include "protocol/error_codes.hpp"
#include "server/server_state.hpp"
#include "server/turn/continuation.hpp"
#include "server/output.hpp"
#include "server/queue/queue_view.hpp"
#include "server/request_defaults_and_checks.hpp"
#include "server/turn/submission_identity.hpp"
#include "server/turn/submission_state.hpp"

namespace server {

namespace {

namespace code = protocol::error_code;

constexpr std::uint64_t kMinContextTokens = 8000;
constexpr std::uint64_t kMaxContextTokens = 128000;

json::Object kind_data(std::string_view kind) { return json::Object{{"kind", kind}}; }

MethodOutcome execution_recovery_refusal(json::Value blocked_reason, json::Value session_id, json::Value turn_id) {
    return untraced_error(code::kExecutionRecoveryRequired,
                          "Execution recovery is required. The prompt was not started or added to the queue; your "
                          "draft can be edited and sent after recovery.",
                          json::Value(json::Object{
                              {"accepted", false},
                              {"blocked_reason", std::move(blocked_reason)},
                              {"duplicate", false},
                              {"kind", "execution_recovery_required"},
                              {"session_id", std::move(session_id)},
                              {"turn_id", std::move(turn_id)},
                          }));
}

// Refused until `initialize` has recovered the current storage root.
std::optional<MethodOutcome> recovery_gate(const ServerState& state, const protocol::TurnStartParams& request) {
    if (state.recovery_status == RecoveryStatus::Recovered) return std::nullopt;
    if (state.recovery_status == RecoveryStatus::JournalsUnverified) {
        json::Value data = journal_unavailable_data("", "");
        data.as_object().set("session_id", json::to_value(request.session_id));
        data.as_object().set("turn_id", json::to_value(request.turn_id));
        return untraced_error(code::kIdempotencyJournalUnavailable,
                              "Could not safely verify the session journals; no work was admitted: " +
                                  state.recovery_failure,
                              std::move(data));
    }
    return execution_recovery_refusal(
        json::Value(json::Object{{"kind", "initialize_required"}, {"state", "not_recovered"}}),
        json::to_value(request.session_id), json::to_value(request.turn_id));
}

// A session created here becomes the current one.
std::expected<std::string, MethodError> choose_session(ServerState& state, const protocol::TurnStartParams& request) {
    if (request.session_id) return *request.session_id;
    std::optional<std::string>& current = state.current_session_id;
    if (current) return *current;
    if (!state.session_store) return "sess-" + std::to_string(unix_millis_now());
    auto created = state.session_store->create_session(request.user_message);
    if (!created) {
        return std::unexpected(MethodError(
            protocol::ProtocolError{code::kInternalError, "Failed to create session: " + created.error().to_string(),
                                    std::nullopt},
            false));
    }
    current = created->session_id;
    return created->session_id;
}

struct Snapshot {
    bool turn_active = false;
    bool queue_has_entries = false;
    bool queue_blocked = false;
};

Snapshot take_snapshot(const ServerState& state, const PromptQueue::Transition& queue) {
    Snapshot snapshot;
    snapshot.turn_active = turn_running(state);
    snapshot.queue_has_entries = !queue.entries().empty();
    snapshot.queue_blocked = queue.blocked();
    return snapshot;
}

// The duplicate answer of an identity the server holds in memory: the
// running turn, or a queued entry. Identities only, not digests.
std::optional<json::Value> in_memory_duplicate(const ServerState& state, const PromptQueue::Transition& queue,
                                               std::string_view session_id, std::string_view turn_id) {
    const std::optional<TurnIdentity> active = state.active_turn->current();
    if (active && active->turn_id == turn_id && active->session_id == session_id) {
        return duplicate_active_answer(session_id, turn_id);
    }
    if (const QueueEntry* entry = find_queue_entry_by_turn(queue.entries(), turn_id, session_id)) {
        return duplicate_queued_answer(entry->record.queue_id, session_id, turn_id);
    }
    return std::nullopt;
}

std::string queue_trace(std::string_view what, const protocol::ProtocolRequest& request, std::string_view turn_id,
                        std::string_view session_id, std::string_view queue_id) {
    return "[Queue] enqueue " + std::string(what) + " ipc_request_id=" + request.id +
           " client_turn_id=" + std::string(turn_id) + " session_id=" + std::string(session_id) +
           " queue_id=" + std::string(queue_id);
}

// Records the prompt durably in its session's journal, then appends it to
// the in-memory queue with the keys it was queued under, announces the new
// queue and answers "queued".
MethodOutcome enqueue(ServerState& state, PromptQueue::Transition& queue, const protocol::ProtocolRequest& request,
                      AdmittedTurn turn, const Snapshot& snapshot) {
    session::SessionStore* store = state.session_store.get();
    if (store == nullptr) {
        return untraced_error(code::kInternalError, "Persistent prompt queue requires an initialized SessionStore");
    }
    if (!store->load_metadata(turn.session_id)) {
        return untraced_error(code::kInvalidParams, "Queued prompt session does not exist");
    }

    const QueueIdentity identity = queue_identity(unix_millis_now(), take_queue_counter());
    session::QueuedPromptRecord record;
    record.queue_id = identity.queue_id;
    record.sequence = identity.sequence;
    record.session_id = turn.session_id;
    record.request = std::move(turn.request);
    record.request.turn_id = turn.turn_id;
    record.request.session_id = turn.session_id;
    if (!record.request.workspace_root) record.request.workspace_root = turn.workspace_root;
    record.provider_config = turn.settings.provider_config;
    record.metadata = session::queue_metadata_or_default(request.params, record.request.user_message);

    write_diagnostic_line(queue_trace("attempt", request, turn.turn_id, turn.session_id, record.queue_id));
    json::Value payload(json::Object{
        {"queue_id", record.queue_id},
        {"record", record.to_value()},
        {"submission_digest", json::to_value(turn.submission_digest)},
        {"submission_digest_version", kSubmissionDigestVersion},
    });
    auto appended = store->append_durable_event(turn.session_id, session::queue_event::kQueued, turn.turn_id,
                                                std::move(payload));
    if (!appended) {
        write_diagnostic_line(queue_trace("rejected", request, turn.turn_id, turn.session_id, record.queue_id) +
                              " persistence=failed");
        return untraced_error(code::kInternalError, "Failed to persist queued prompt: " + appended.error().to_string(),
                              persistence_ambiguous_data(turn.session_id, turn.turn_id));
    }
    const std::string queue_id = record.queue_id;
    queue.enqueue(QueueEntry{std::move(record), state.api_keys.moradel, state.api_keys.custom});

    write_diagnostic_line(queue_trace("accepted", request, turn.turn_id, turn.session_id, queue_id) +
                          " revision=" + queue.revision(std::nullopt) +
                          " persistence=durable active_turn=" + (snapshot.turn_active ? "true" : "false"));
    (void)emit_queue_updated(queue, *state.active_turn, state.api_keys.moradel);
    // A turn that ends meanwhile decides its own wake-up after this
    // transition, so it sees this prompt.
    if (!snapshot.turn_active) (void)queue.wake();
    return new_queued_answer(queue_id, turn.session_id, turn.turn_id);
}

// The start, with the rule that only one turn is ever registered.
MethodOutcome start(ServerState& state, PromptQueue::Transition& queue, const protocol::ProtocolRequest& request,
                    AdmittedTurn turn) {
    if (turn_running(state)) {
        json::Object data = kind_data("turn_already_active");
        data.set("session_id", json::Value(turn.session_id));
        data.set("turn_id", json::Value(turn.turn_id));
        return untraced_error(code::kInternalError, "Another turn is running; this turn was not started",
                              json::Value(std::move(data)));
    }
    return launch_admitted_turn(state, queue, request, std::move(turn));
}

// Steps that need no decision about the queue. Each refusal leaves nothing
// behind but a session that a request naming none may have created.

std::optional<MethodOutcome> refuse_unready(const ServerState& state, const protocol::TurnStartParams& p) {
    if (state.benchmark_mode && (!state.initialized || !state.session_store)) {
        return untraced_error(code::kInternalError, "Benchmark mode is not initialized with durable telemetry storage");
    }
    if (auto valid = attachments::validate_attachment_list(p.attachments); !valid) {
        json::Object data = kind_data("attachment_validation_failed");
        data.set("draft_preserved", true);
        return untraced_error(code::kInvalidParams, std::string(attachments::to_string(valid.error())),
                              json::Value(std::move(data)));
    }
    return recovery_gate(state, p);
}

// A continuation is checked against a look at the queue taken in a hold of
// its own, and its journal reads (every session's queue records, then this
// session's history) run outside the queue's lock, so a relay ending a turn
// meanwhile is not kept waiting by them. A look gone stale by the decision
// does no harm: the decision takes its own snapshot, and a queue that has
// become blocked or non-empty sends the request to the queue or refuses it;
// a queued continuation is checked again when the dispatcher starts it.
// The dispatcher's own admission runs this within its transition.
std::optional<MethodOutcome> check_continuation(ServerState& state, AdmittedTurn& turn,
                                                PromptQueue::Transition* held) {
    protocol::TurnStartParams& p = turn.request;
    const std::optional<std::string> lookup_session = p.session_id ? p.session_id : state.current_session_id;
    bool blocked_now = false;
    bool queued_now = false;
    auto look = [&](const PromptQueue::Transition& queue) {
        blocked_now = queue.blocked();
        queued_now = !queue.entries().empty();
    };
    if (held != nullptr) {
        look(*held);
    } else {
        look(state.queue->begin());
    }
    auto continuation =
        validate_turn_continuation(state.session_store.get(), lookup_session, p, blocked_now, queued_now);
    if (!continuation) {
        return untraced_error(code::kContinuationBlocked, std::move(continuation.error()),
                              json::Value(kind_data("continuation_blocked")));
    }
    turn.continuation = std::move(*continuation);
    return std::nullopt;
}

// The resolved settings, and the modes and context budget they imply.
std::optional<MethodOutcome> settle_settings(const ServerState& state, AdmittedTurn& turn) {
    protocol::TurnStartParams& p = turn.request;
    auto resolved = resolve_turn_settings(p.turn_settings, state.provider_config, state.model_catalog, p.access_mode,
                                          p.plan_mode);
    if (!resolved) return untraced_error(code::kInvalidParams, std::move(resolved.error()));
    turn.settings = std::move(*resolved);
    p.turn_settings = turn.settings.settings;
    p.access_mode = turn.settings.settings.approval_policy;
    p.plan_mode = turn.settings.settings.task_mode == records::TaskMode::Plan;

    if (p.max_context_tokens && (*p.max_context_tokens < kMinContextTokens || *p.max_context_tokens > kMaxContextTokens)) {
        return untraced_error(code::kInvalidParams, "Context budget must be between " +
                                                        std::to_string(kMinContextTokens) + " and " +
                                                        std::to_string(kMaxContextTokens) + " tokens");
    }
    return std::nullopt;
}

// The turn id (a durable queue submission must bring its own), the session
// and the workspace root.
std::optional<MethodOutcome> fix_identity(ServerState& state, AdmittedTurn& turn, bool queue_submission) {
    const protocol::TurnStartParams& p = turn.request;
    if (!p.turn_id && queue_submission) {
        return untraced_error(code::kInvalidParams, "Durable Queue admission requires a stable turn_id",
                              json::Value(kind_data("missing_submission_identity")));
    }
    turn.turn_id = p.turn_id ? *p.turn_id : default_turn_id(state.wall_clock_ms());
    turn.session_id = VEZ_TRY(choose_session(state, p));
    turn.workspace_root = effective_workspace_root(p.workspace_root, state.workspace_root).value_or(std::string());
    return std::nullopt;
}

// The session's saved context limit, unless the request sets one. Read
// before the queue's lock: only a start on this thread ever changes it.
std::optional<MethodOutcome> read_context_limit(const ServerState& state, AdmittedTurn& turn) {
    turn.max_context_tokens = turn.request.max_context_tokens.value_or(kMaxContextTokens);
    if (!state.session_store) return std::nullopt;
    auto metadata = state.session_store->load_metadata(turn.session_id);
    if (!metadata) {
        json::Object data = kind_data("idempotency_journal_unavailable");
        data.set("session_id", json::Value(turn.session_id));
        return untraced_error(code::kIdempotencyJournalUnavailable,
                              "Could not safely verify the session context limit: " + metadata.error().to_string(),
                              json::Value(std::move(data)));
    }
    if (!turn.request.max_context_tokens && metadata->max_context_tokens) {
        turn.max_context_tokens = *metadata->max_context_tokens;
    }
    return std::nullopt;
}

// Everything settled before the decision, in this order.
std::optional<MethodOutcome> check_request(ServerState& state, AdmittedTurn& turn, PromptQueue::Transition* held,
                                           bool queue_submission) {
    if (auto refused = refuse_unready(state, turn.request)) return refused;
    if (auto refused = check_continuation(state, turn, held)) return refused;
    if (auto refused = settle_settings(state, turn)) return refused;
    if (auto refused = fix_identity(state, turn, queue_submission)) return refused;
    return read_context_limit(state, turn);
}

// The answer for a turn id this session already submitted: from the
// journal, then from what the server holds in memory. A journal that cannot
// be read leaves it unknown whether the work was already accepted, so
// execution pauses until recovery.
// A turn that will start if its id is new has the journal read once for
// the check and for its context.
std::optional<MethodOutcome> answer_known_submission(ServerState& state, PromptQueue::Transition& queue,
                                                     AdmittedTurn& turn, const std::string& digest, bool starting) {
    if (session::SessionStore* store = state.session_store.get()) {
        if (starting) turn.recovery_reading = std::make_shared<session::RecoveryReading>();
        auto found = starting ? find_submission_state(*store, turn.session_id, turn.turn_id, *turn.recovery_reading)
                              : state.submission_indexes.find(*store, turn.session_id, turn.turn_id);
        if (!found) {
            QueueBlockReason reason("idempotency_journal_unavailable", "unknown");
            reason.session_id = turn.session_id;
            queue.block(std::move(reason));
            return untraced_error(code::kIdempotencyJournalUnavailable,
                                  "Could not safely verify this submission identity; no work was admitted: " +
                                      found.error(),
                                  journal_unavailable_data(turn.session_id, turn.turn_id));
        }
        if (*found) return answer_recorded_submission(**found, digest, turn.session_id, turn.turn_id);
    }
    return in_memory_duplicate(state, queue, turn.session_id, turn.turn_id);
}

// The decision, in one queue transition (the dispatcher's own, or one taken
// for it), from the snapshot at its start to its last write. The lock is
// held across journal work on purpose, and a relay that wants the queue
// meanwhile waits for it:
// - the lookup of an earlier submission must see each transition's appends
//   whole (a relay puts an unapplied steer back with two appends under this
//   lock), and its failure blocks the queue within the same hold;
// - "prompt_queued" records a choice to queue made from the snapshot (a
//   turn runs, or the queue holds work): a turn ending between the two
//   would decide its wake-up without the new prompt, which would then wait
//   for the next one;
// - the start's "user_message" and "turn_started" are written in the hold
//   because the start is a step of the same transition (a rejection it
//   cannot record blocks the queue in it); no relay has anything to change
//   meanwhile, as the snapshot found no turn registered and only this
//   thread registers one.
// The wait is one request's storage work; the main loop does nothing else
// meanwhile.
MethodOutcome decide_under_queue(ServerState& state, PromptQueue::Transition& queue,
                                 const protocol::ProtocolRequest& request, AdmittedTurn turn, bool queue_submission) {
    const Snapshot snapshot = take_snapshot(state, queue);
    // A dispatched prompt's identity was checked when it was queued.
    if (turn.origin == TurnStartOrigin::QueueDispatch) return start(state, queue, request, std::move(turn));

    const std::string digest = submission_digest(turn.session_id, turn.request, turn.workspace_root,
                                                 turn.max_context_tokens, turn.settings.provider_config);
    turn.submission_digest = digest;
    if (queue_submission && !state.session_store) {
        return untraced_error(code::kInternalError, "Durable Queue admission requires an initialized SessionStore",
                              store_unavailable_data());
    }
    const bool starting = !queue_submission && !snapshot.turn_active && !snapshot.queue_blocked &&
                          !snapshot.queue_has_entries;
    if (auto known = answer_known_submission(state, queue, turn, digest, starting)) return std::move(*known);

    if (queue_submission || snapshot.turn_active) return enqueue(state, queue, request, std::move(turn), snapshot);
    if (snapshot.queue_blocked) {
        return execution_recovery_refusal(queue.blocked_reason(), json::Value(turn.session_id),
                                          json::Value(turn.turn_id));
    }
    if (snapshot.queue_has_entries) return enqueue(state, queue, request, std::move(turn), snapshot);
    return start(state, queue, request, std::move(turn));
}

// Admission for either origin: `held` is the dispatcher's own transition,
// absent for a front end's request.
MethodOutcome admit(ServerState& state, const protocol::ProtocolRequest& request, protocol::TurnStartParams params,
                    PromptQueue::Transition* held) {
    const bool queue_submission = request.params.member_is_true("_queue_submission");
    AdmittedTurn turn;
    turn.origin = held != nullptr ? TurnStartOrigin::QueueDispatch : TurnStartOrigin::Client;
    turn.request = std::move(params);
    if (auto refused = check_request(state, turn, held, queue_submission)) return std::move(*refused);
    if (held != nullptr) return decide_under_queue(state, *held, request, std::move(turn), queue_submission);
    PromptQueue::Transition queue = state.queue->begin();
    return decide_under_queue(state, queue, request, std::move(turn), queue_submission);
}

}  // namespace

MethodOutcome handle_turn_start(ServerState& state, protocol::ProtocolRequest& request, protocol::TurnStartParams params) {
    return admit(state, request, std::move(params), nullptr);
}

MethodOutcome admit_queued_turn(ServerState& state, const protocol::ProtocolRequest& request,
                                protocol::TurnStartParams params, PromptQueue::Transition& queue) {
    return admit(state, request, std::move(params), &queue);
}

}  // namespace server
