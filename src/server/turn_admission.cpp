/*
 * Decides what becomes of a request to begin a turn: it is refused, answered as a repeat, written
 * to the durable prompt queue, or launched. The checks run in sequence and fill one AdmittedTurn,
 * which then moves whole into the queueing or the starting step. A client request takes the queue
 * transition lock before it looks at the running turn and the queue, and keeps it until it is
 * answered, so the choice and its effect are one step for others using that lock. Queue dispatch
 * arrives with the lock held and leaves the sequence before the search for duplicates.
 */
#include "server/turn_admission.hpp"

#include <mutex>
#include <utility>

#include "attachments/validation.hpp"
#include "json/json.hpp"
#include "protocol/error_codes.hpp"
#include "server/continuation.hpp"
#include "server/output.hpp"
#include "server/queue_view.hpp"
#include "server/request_defaults.hpp"
#include "server/submission_identity.hpp"
#include "server/submission_state.hpp"

namespace server {

namespace {

namespace code = protocol::error_code;

// Both bounds are inclusive: 8000 passes and 7999 is refused. The upper bound is also the budget
// used when neither the request nor the session's metadata gives one.
constexpr std::uint64_t kMinContextTokens = 8000;
constexpr std::uint64_t kMaxContextTokens = 128000;

// A control flag counts only when its member is the JSON value true.
bool flag_set(const json::Value& params, std::string_view key) {
    const json::Value* member = params.find(key);
    return member != nullptr && member->is_bool() && member->as_bool();
}

json::Object kind_data(std::string_view kind) { return json::Object{{"kind", kind}}; }

// The ids arrive as JSON values because the recovery gate calls this before they are settled and
// passes them as the request gave them, while the blocked-queue refusal passes the final ones.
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
    // This state gets its own error carrying the recorded failure. Any other unrecovered state is
    // answered as "initialize_required".
    if (state.recovery_status == RecoveryStatus::JournalsUnverified) {
        // The empty ids are placeholders; the request's own optional ids replace them in the next
        // two lines.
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

// Under the lock of current_session_id for the whole choice, so a session
// created here becomes current under the same hold.
std::expected<std::string, MethodError> choose_session(ServerState& state, const protocol::TurnStartParams& request) {
    // A session the client names is used as given and does not become the current one. Whether it
    // exists shows later, when its metadata is loaded.
    if (request.session_id) return *request.session_id;
    return state.current_session_id->with(
        [&](std::optional<std::string>& current) -> std::expected<std::string, MethodError> {
            if (current) return *current;
            // Without a store the id is made from the clock and is not recorded as current.
            if (!state.session_store) return "sess-" + std::to_string(unix_millis_now());
            auto created = state.session_store->create_session(request.user_message);
            if (!created) {
                return std::unexpected(MethodError(
                    protocol::ProtocolError{code::kInternalError,
                                            "Failed to create session: " + created.error().to_string(), std::nullopt},
                    false));
            }
            // Set only after the store has created the session. After a failure the current
            // session stays empty, and a later request tries again.
            current = created->session_id;
            return created->session_id;
        });
}

// The state on which the choice between queueing, refusing and starting rests. It is read once, so
// that the whole choice uses the same answers.
struct Snapshot {
    bool turn_active = false;
    bool queue_has_entries = false;
    bool queue_blocked = false;
};

Snapshot take_snapshot(ServerState& state) {
    // Each value is read under its own lock, one after another. What ties them together is the
    // queue transition lock, which the caller must hold.
    Snapshot snapshot;
    snapshot.turn_active = turn_running(state);
    snapshot.queue_has_entries = state.prompt_queue->with([](const std::vector<QueueEntry>& q) { return !q.empty(); });
    snapshot.queue_blocked = state.queue_blocked->with([](bool b) { return b; });
    return snapshot;
}

// The duplicate answer of an identity the server holds in memory: the
// running turn, or a queued entry. Identities only, not digests.
std::optional<json::Value> in_memory_duplicate(ServerState& state, std::string_view session_id,
                                               std::string_view turn_id) {
    // Turn id and session must both match; the same turn id in another session is not a repeat.
    const bool running = state.active_turn_id->with([&](const auto& id) { return id == turn_id; }) &&
                         state.active_session_id->with([&](const auto& id) { return id == session_id; });
    if (running) return duplicate_active_answer(session_id, turn_id);
    return state.prompt_queue->with([&](std::vector<QueueEntry>& queue) -> std::optional<json::Value> {
        if (const QueueEntry* entry = find_queue_entry_by_turn(queue, turn_id, session_id)) {
            return duplicate_queued_answer(entry->record.queue_id, session_id, turn_id);
        }
        return std::nullopt;
    });
}

// The trace carries ids only, not the prompt's text.
std::string queue_trace(std::string_view what, const protocol::ProtocolRequest& request, std::string_view turn_id,
                        std::string_view session_id, std::string_view queue_id) {
    return "[Queue] enqueue " + std::string(what) + " ipc_request_id=" + request.id +
           " client_turn_id=" + std::string(turn_id) + " session_id=" + std::string(session_id) +
           " queue_id=" + std::string(queue_id);
}

// Records the prompt durably in its session's journal, then appends it to
// the in-memory queue with the keys it was queued under, announces the new
// queue and answers "queued".
MethodOutcome enqueue(ServerState& state, const protocol::ProtocolRequest& request, AdmittedTurn turn,
                      const Snapshot& snapshot) {
    // A queued prompt needs a durable record, so without a store it is refused rather than kept in
    // memory alone.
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
    // The request is moved out of the turn here, so later lines use only the turn's own ids. Those
    // are written back into the record because the client may have omitted them; a session chosen
    // on its behalf is thereby fixed for the queued prompt.
    record.request = std::move(turn.request);
    record.request.turn_id = turn.turn_id;
    record.request.session_id = turn.session_id;
    // A root named by the client is kept. Otherwise the root in effect now is stored, so the
    // record does not depend on the server's root staying the same.
    if (!record.request.workspace_root) record.request.workspace_root = turn.workspace_root;
    record.provider_config = turn.settings.provider_config;
    record.metadata = session::queue_metadata_or_default(request.params, record.request.user_message);

    write_diagnostic_line(queue_trace("attempt", request, turn.turn_id, turn.session_id, record.queue_id));
    // The digest is stored beside the record, with its version, because a later submission of the
    // same identity is answered from the journal and its own digest.
    json::Value payload(json::Object{
        {"queue_id", record.queue_id},
        {"record", record.to_value()},
        {"submission_digest", json::to_value(turn.submission_digest)},
        {"submission_digest_version", kSubmissionDigestVersion},
    });
    // The journal comes before the in-memory queue, so no entry can sit in the queue without a
    // durable record. If the append fails nothing is queued, but the error data reports the
    // outcome as ambiguous, since a failed write may still have left something behind.
    auto appended = store->append_durable_event(turn.session_id, session::queue_event::kQueued, turn.turn_id,
                                                std::move(payload));
    if (!appended) {
        write_diagnostic_line(queue_trace("rejected", request, turn.turn_id, turn.session_id, record.queue_id) +
                              " persistence=failed");
        return untraced_error(code::kInternalError, "Failed to persist queued prompt: " + appended.error().to_string(),
                              persistence_ambiguous_data(turn.session_id, turn.turn_id));
    }
    // Copied now because the record is moved into the queue next, while the log line and the
    // answer still need the id.
    const std::string queue_id = record.queue_id;
    state.prompt_queue->with([&](std::vector<QueueEntry>& queue) {
        queue.push_back(QueueEntry{std::move(record), state.api_keys.moradel, state.api_keys.custom});
    });

    // Built after the entry was added, so the logged revision and the notification describe the
    // queue with this prompt in it.
    json::Value view = queue_steering_view(state, std::nullopt);
    const json::Value* revision = view.find("revision");
    // Points into the view and must be read before the view is moved into the notification.
    const std::string* revision_text = revision != nullptr ? revision->if_string() : nullptr;
    write_diagnostic_line(queue_trace("accepted", request, turn.turn_id, turn.session_id, queue_id) +
                          " revision=" + (revision_text != nullptr ? *revision_text : std::string("unknown")) +
                          " persistence=durable active_turn=" + (snapshot.turn_active ? "true" : "false"));
    (void)emit_notification("queue/updated", std::move(view));
    // The dispatcher is woken only if no turn was running at the snapshot; during a turn the new
    // entry could not be started anyway.
    if (!snapshot.turn_active && state.queue_wakeup) state.queue_wakeup->send(QueueWakeup{});
    // The prompt has been durable since the append, so the ignored result of the notification does
    // not change this answer.
    return new_queued_answer(queue_id, turn.session_id, turn.turn_id);
}

// The start, with the rule that only one turn is ever registered.
MethodOutcome start(ServerState& state, const protocol::ProtocolRequest& request, AdmittedTurn turn) {
    // Looks at the live state again instead of the snapshot. Queue dispatch comes here without
    // consulting the snapshot, so this is the only test for a running turn in this sequence that
    // can stop it.
    if (turn_running(state)) {
        json::Object data = kind_data("turn_already_active");
        data.set("session_id", json::Value(turn.session_id));
        data.set("turn_id", json::Value(turn.turn_id));
        return untraced_error(code::kInternalError, "Another turn is running; this turn was not started",
                              json::Value(std::move(data)));
    }
    return launch_admitted_turn(state, request, std::move(turn));
}

}  // namespace

// The client origin makes the admission take the transition lock itself and search for duplicates.
MethodOutcome handle_turn_start(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params) {
    return admit_turn_start(state, request, std::move(params), TurnStartOrigin::Client);
}

// A caller with origin QueueDispatch must already hold queue_transition_lock. A client caller must
// not hold it, because it is a plain mutex and is locked again here.
MethodOutcome admit_turn_start(ServerState& state, const protocol::ProtocolRequest& request, ParamsRead params,
                               TurnStartOrigin origin) {
    const bool dispatched = origin == TurnStartOrigin::QueueDispatch;
    // Asks for the queue even when the server is idle. It is read from the raw parameters, not
    // from the typed request.
    const bool queue_submission = flag_set(request.params, "_queue_submission");
    if (!params) return invalid_params(std::move(params.error()));
    AdmittedTurn turn;
    turn.origin = origin;
    // An alias into the turn: what is changed through it below is what gets digested, queued or
    // launched. It must not be read once the turn has been moved on.
    protocol::TurnStartParams& p = turn.request;
    p = std::get<protocol::TurnStartParams>(std::move(*params));

    // Outside benchmark mode a missing store does not stop a direct start; here it does.
    if (state.benchmark_mode && (!state.initialized || !state.session_store)) {
        return untraced_error(code::kInternalError, "Benchmark mode is not initialized with durable telemetry storage");
    }
    if (auto valid = attachments::validate_attachment_list(p.attachments); !valid) {
        json::Object data = kind_data("attachment_validation_failed");
        data.set("draft_preserved", true);
        return untraced_error(code::kInvalidParams, std::string(attachments::to_string(valid.error())),
                              json::Value(std::move(data)));
    }
    if (auto refused = recovery_gate(state, p)) return std::move(*refused);

    // Continuation, against the queue as it stands. The two flags are read
    // one at a time, never nested: a turn thread may take the same locks in
    // the other order, and the journal reads below must not stall it.
    const std::optional<std::string> lookup_session =
        p.session_id ? p.session_id : state.current_session_id->with([](const auto& id) { return id; });
    // These answers serve the continuation check only. They are read before the transition lock is
    // taken, so the snapshot below reads both again for the final choice.
    const bool blocked_now = state.queue_blocked->with([](bool b) { return b; });
    const bool queued_now = state.prompt_queue->with([](const std::vector<QueueEntry>& q) { return !q.empty(); });
    auto continuation =
        validate_turn_continuation(state.session_store.get(), lookup_session, p, blocked_now, queued_now);
    if (!continuation) {
        return untraced_error(code::kContinuationBlocked, std::move(continuation.error()),
                              json::Value(kind_data("continuation_blocked")));
    }
    turn.continuation = std::move(*continuation);

    auto resolved = resolve_turn_settings(p.turn_settings, state.provider_config, state.model_catalog, p.access_mode,
                                          p.plan_mode);
    if (!resolved) return untraced_error(code::kInvalidParams, std::move(resolved.error()));
    turn.settings = std::move(*resolved);
    // The resolved values replace what the client sent or left out, so the digest, a queued record
    // and the launch all work from the same settings.
    p.turn_settings = turn.settings.settings;
    p.access_mode = turn.settings.settings.approval_policy;
    p.plan_mode = turn.settings.settings.task_mode == records::TaskMode::Plan;

    if (p.max_context_tokens && (*p.max_context_tokens < kMinContextTokens || *p.max_context_tokens > kMaxContextTokens)) {
        return untraced_error(code::kInvalidParams, "Context budget must be between " +
                                                        std::to_string(kMinContextTokens) + " and " +
                                                        std::to_string(kMaxContextTokens) + " tokens");
    }

    // A default id is derived from the clock, so a retry would get a new one and could not be
    // recognised as the same submission. Queue submissions must therefore bring their own.
    if (!p.turn_id && queue_submission) {
        return untraced_error(code::kInvalidParams, "Durable Queue admission requires a stable turn_id",
                              json::Value(kind_data("missing_submission_identity")));
    }
    turn.turn_id = p.turn_id ? *p.turn_id : default_turn_id(state.wall_clock_ms());

    // Placed after the checks of the request itself, so that a refusal by one of them does not
    // leave a newly created session behind.
    auto session_id = choose_session(state, p);
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    turn.session_id = std::move(*session_id);

    // The dispatcher holds this lock around its internal request.
    std::unique_lock<std::mutex> transition;
    // Held to the end of the function, across the journal append or the launch. For queue dispatch
    // the lock object stays empty and releases nothing.
    if (!dispatched) transition = std::unique_lock(*state.queue_transition_lock);

    // Has to follow the lock; taken earlier, the queue could change between this reading and the
    // choice based on it.
    const Snapshot snapshot = take_snapshot(state);
    turn.workspace_root = effective_workspace_root(p.workspace_root, state.workspace_root).value_or(std::string());

    session::SessionStore* store = state.session_store.get();
    turn.max_context_tokens = p.max_context_tokens.value_or(kMaxContextTokens);
    if (store != nullptr) {
        // Unreadable metadata refuses the turn instead of falling back to the default, since the
        // session's own limit, which also enters the digest, would be unknown.
        auto metadata = store->load_metadata(turn.session_id);
        if (!metadata) {
            json::Object data = kind_data("idempotency_journal_unavailable");
            data.set("session_id", json::Value(turn.session_id));
            return untraced_error(code::kIdempotencyJournalUnavailable,
                                  "Could not safely verify the session context limit: " + metadata.error().to_string(),
                                  json::Value(std::move(data)));
        }
        // The request outranks the session, and the session outranks the default. With 32000 in
        // the metadata, a request without a value gets 32000 and a request for 16000 gets 16000.
        if (!p.max_context_tokens && metadata->max_context_tokens) turn.max_context_tokens = *metadata->max_context_tokens;
    }

    // A dispatched prompt was journaled under this identity when it was queued, so the search
    // below would find the prompt itself and answer it as a repeat.
    if (dispatched) return start(state, request, std::move(turn));

    // Computed while the request is still whole, and from the effective root and limit, not merely
    // from what the client wrote.
    const std::string digest =
        submission_digest(turn.session_id, p, turn.workspace_root, turn.max_context_tokens, turn.settings.provider_config);
    turn.submission_digest = digest;

    if (queue_submission && store == nullptr) {
        return untraced_error(code::kInternalError, "Durable Queue admission requires an initialized SessionStore",
                              store_unavailable_data());
    }

    if (store != nullptr) {
        auto found = find_submission_state(*store, turn.session_id, turn.turn_id);
        if (!found) {
            // Without a readable journal a new prompt cannot be told from a repeat, and going on
            // could run the same work twice. The queue is blocked as well, which also makes later
            // direct starts fail until the block is lifted.
            block_queue(state, json::Value(json::Object{{"kind", "idempotency_journal_unavailable"},
                                                              {"session_id", turn.session_id},
                                                              {"state", "unknown"}}));
            return untraced_error(code::kIdempotencyJournalUnavailable,
                                  "Could not safely verify this submission identity; no work was admitted: " +
                                      found.error(),
                                  journal_unavailable_data(turn.session_id, turn.turn_id));
        }
        // An identity found in the journal ends the admission here; nothing is queued or started
        // again. The new digest is passed along to be set against the recorded submission.
        if (*found) return answer_recorded_submission(**found, digest, turn.session_id, turn.turn_id);
    }
    // Covers identities that the journal lookup did not return, and is the only duplicate check
    // when there is no store.
    if (auto duplicate = in_memory_duplicate(state, turn.session_id, turn.turn_id)) return std::move(*duplicate);

    // Tested before the block, so a prompt sent during a running turn is queued even while the
    // queue is blocked. With no turn running and no queue flag, a blocked queue refuses, a queue
    // with two entries takes the prompt as its third, and an empty one lets it start.
    if (queue_submission || snapshot.turn_active) return enqueue(state, request, std::move(turn), snapshot);
    if (snapshot.queue_blocked) {
        // The stored reason may be absent although the queue is blocked; the refusal then carries
        // null.
        json::Value reason = state.queue_blocked_reason->with(
            [](const std::optional<json::Value>& stored) { return stored ? *stored : json::Value(nullptr); });
        return execution_recovery_refusal(std::move(reason), json::Value(turn.session_id), json::Value(turn.turn_id));
    }
    // Prompts already waiting go first, so this one joins the end instead of overtaking them. As
    // no turn is running, queueing it also wakes the dispatcher.
    if (snapshot.queue_has_entries) return enqueue(state, request, std::move(turn), snapshot);
    return start(state, request, std::move(turn));
}

}  // namespace server
