/*
 * Answers two requests against the running turn. A cancellation goes straight to the active turn,
 * and what that says is mapped to a reply. A steer is checked first, then looked up in the journal
 * by its id, then recorded as accepted, and after that handed to the turn; a failed hand-over is
 * recorded too. The journal is what lets a repeated steer request be answered from its record
 * instead of being delivered twice.
 */
#include "server/turn/steer_and_cancel.hpp"

#include "json/utf8.hpp"
#include "platform/log.hpp"
#include "platform/try.hpp"
#include "protocol/error_codes.hpp"
#include "protocol/session_params.hpp"
#include "server/output.hpp"
#include "server/server_state.hpp"
#include "session/event_kinds.hpp"
#include "session/event_scan.hpp"

namespace server {

namespace code = protocol::error_code;

namespace {

// An absent text becomes JSON null, so the key stays in the reply.
json::Value nullable(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value refusal_data(std::string_view reason, std::string_view status) {
    return json::Value(json::Object{{"reason", std::string(reason)}, {"status", std::string(status)}});
}

// `status` is "rejected" unless the caller says otherwise; "blocked" marks the case where the
// queue was stopped as well.
MethodOutcome steer_refusal(std::int32_t error_code, std::string message, std::string_view reason,
                            std::string_view status = "rejected") {
    return method_error(error_code, std::move(message), refusal_data(reason, status));
}

// Folds one event into `found`, so events must come in journal order: accepted followed by applied
// ends as "applied". A further acceptance of the same id replaces the content and sets the state
// back to "pending".
void note_steering_event(const records::SessionEvent& event, std::string_view steer_id,
                         std::optional<PriorSteeringState>& found) {
    const std::string* id = event.payload.find_string("steer_id");
    if (!id || *id != steer_id) return;
    if (event.event_kind == session::steer_event::kAccepted) {
        const std::string* instruction = event.payload.find_string("instruction");
        const std::string* queue_id = event.payload.find_string("queue_id");
        found = PriorSteeringState{
            .turn_id = event.turn_id.value_or(""),
            .instruction = instruction ? *instruction : std::string(),
            .state = "pending",
            .queue_id = queue_id ? std::optional<std::string>(*queue_id) : std::nullopt,
        };
    } else if (event.event_kind == session::steer_event::kApplied) {
        // An outcome without an acceptance before it is ignored, as there is no turn or
        // instruction to attach it to.
        if (found) found->state = "applied";
    } else if (event.event_kind == session::steer_event::kDeliveryFailed) {
        if (found) found->state = "delivery_failed";
    }
}

// Looks through one journal, read leniently, keeping nothing but what it
// finds: the session running a long turn has a journal far larger than its
// steering records.
session::StoreResult<void> scan_steering_events(const session::SessionStore& store, std::string_view session_id,
                                                std::string_view steer_id, std::optional<PriorSteeringState>& found) {
    session::LenientReading query;
    query.reading.lines.kinds = &session::steer_event::is_steering;
    // The callback writes to the caller's `found`, so a scan builds on what an earlier scan left
    // there.
    query.reading.read = session::read_records(
        &session::steer_event::is_steering, &session::steer_event::is_steering,
        [&](const records::SessionEvent& event, const session::JournalLine&) {
            note_steering_event(event, steer_id, found);
        });
    VEZ_TRY(store.read_journal_lenient(session_id, query));
    return {};
}

}  // namespace

MethodOutcome handle_turn_cancel(ServerState& state, protocol::ProtocolRequest& request) {
    const std::optional<std::string> given = protocol::cancel_target_turn_id(request.params);
    // The announcement is made under the active turn's lock, so two
    // cancellations cannot both believe they were the first.
    const ActiveTurn::Cancellation cancelled = state.active_turn->cancel(given, [](const std::string& turn_id) {
        platform::log::info("turn cancellation requested diagnostic=turn_cancellation_requested turn_id={}", turn_id);
        (void)emit_notification("turn/cancellation_requested",
                                json::Value(json::Object{{"status", "cancellation_requested"}, {"turn_id", turn_id}}));
    });
    // Cancelling while nothing runs is a normal result that echoes the requested id or null.
    // Naming a turn other than the active one is an error, and its data tells which turn is
    // active.
    switch (cancelled.answer) {
        case ActiveTurn::CancelAnswer::NoActiveTurn:
            return json::Value(json::Object{{"status", "no_active_turn"}, {"turn_id", nullable(given)}});
        case ActiveTurn::CancelAnswer::NotActive:
            return method_error(code::kInvalidParams, "Cancellation target is not the active turn",
                                json::Value(json::Object{{"active_turn_id", cancelled.active_turn_id}}));
        case ActiveTurn::CancelAnswer::Requested:
            break;
    }
    // Confirms the request, not the end of the turn, which may still be running when this reply
    // leaves.
    return json::Value(json::Object{{"status", "cancellation_requested"}, {"turn_id", cancelled.active_turn_id}});
}

std::expected<std::optional<PriorSteeringState>, session::SessionStoreError> find_prior_steering_state(
    const session::SessionStore& store, const std::optional<std::string>& session_id, std::string_view steer_id) {
    std::optional<PriorSteeringState> found;
    if (session_id) {
        VEZ_TRY(scan_steering_events(store, *session_id, steer_id, found));
        return found;
    }
    const auto sessions = VEZ_TRY(store.list_sessions());
    for (const records::SessionMetadata& metadata : sessions) {
        // `found` is carried from session to session, so if two of them accepted the same id, the
        // later one in the list decides. A journal that cannot be read ends the search with its
        // error, even if an earlier one had a match.
        VEZ_TRY(scan_steering_events(store, metadata.session_id, steer_id, found));
    }
    return found;
}

MethodOutcome handle_turn_steer(ServerState& state, protocol::ProtocolRequest& request,
                                const protocol::TurnSteerParams& p) {
    // One snapshot serves the checks below. The turn can end or change after it, which is why the
    // hand-over further down names the turn id again and has its own answers for that.
    const std::optional<TurnIdentity> active = state.active_turn->current();
    const std::optional<std::string> active_turn = active ? std::optional(active->turn_id) : std::nullopt;
    const std::optional<std::string> active_session = active ? std::optional(active->session_id) : std::nullopt;

    // Trimming is for this test alone; the instruction is compared, recorded and delivered with
    // its spaces.
    if (json::trim_unicode_space(p.instruction).empty()) {
        return steer_refusal(code::kInvalidParams, "Steering instruction must not be empty", "empty_instruction");
    }
    if (!active_turn || *active_turn != p.turn_id) {
        return steer_refusal(code::kInvalidParams,
                             "Steering was rejected because the requested turn is not eligible and active",
                             "no_eligible_active_turn");
    }
    // The copied pointer keeps the store alive until this call returns.
    const std::shared_ptr<session::SessionStore> store = state.session_store;
    if (!store || !active_session) {
        return steer_refusal(code::kInternalError,
                             "Steering was rejected because durable session storage is unavailable",
                             "session_store_unavailable");
    }

    // The request id doubles as the steer id, so a front end that resends a request under the same
    // id asks about the same steer.
    const std::string& steer_id = request.id;
    auto prior = find_prior_steering_state(*store, active_session, steer_id);
    // If the journal cannot be read, the id cannot be shown to be new, so the request ends before
    // anything is recorded or delivered.
    if (!prior) {
        return method_error(code::kInternalError, "Could not verify steering request state: " + prior.error().to_string(),
                            json::Value(json::Object{{"reason", "persistence_read_failed"}}));
    }
    if (*prior) {
        const PriorSteeringState& recorded = **prior;
        // The comparison is exact: "stop" recorded and "stop " sent again under the same id is a
        // conflict, not a repeat.
        if (recorded.turn_id != p.turn_id || recorded.instruction != p.instruction) {
            return steer_refusal(code::kInvalidParams, "Steering request ID was already used for different content",
                                 "request_id_conflict");
        }
        // A failed delivery is final for its id. Trying the instruction again takes a new request
        // id.
        if (recorded.state == "delivery_failed") {
            return steer_refusal(code::kInternalError,
                                 "This steering request was previously rejected because channel delivery failed",
                                 "channel_delivery_failed");
        }
        // A repeat gets the recorded state, "pending" or "applied", with nothing appended and
        // nothing handed to the turn.
        return json::Value(json::Object{{"application", recorded.state},
                                        {"duplicate", true},
                                        {"status", "accepted"},
                                        {"steer_id", steer_id},
                                        {"turn_id", recorded.turn_id}});
    }

    // Must come before the hand-over. `note_steering_event` drops an outcome that has no
    // acceptance before it, and a turn acting on an unrecorded steer would leave a repeat of the
    // request looking new.
    auto accepted = store->append_durable_event(
        *active_session, session::steer_event::kAccepted, p.turn_id,
        json::Value(json::Object{{"instruction", p.instruction}, {"origin", "direct"}, {"steer_id", steer_id}}));
    // The turn has not been given the instruction yet, so there is nothing to take back.
    if (!accepted) {
        return steer_refusal(code::kInternalError,
                             "Steering was not accepted because its session event could not be persisted: " +
                                 accepted.error().to_string(),
                             "persistence_failed");
    }

    // Records a delivery failure; when even that cannot be recorded the
    // steer's fate is unproven, and the queue stops until someone looks.
    auto delivery_failed = [&](std::string_view reason, std::string rejected_message,
                               std::string_view blocked_prefix) -> MethodOutcome {
        // With this event in the journal, a repeat of the request is refused above; without it,
        // the repeat would be answered as accepted and "pending".
        auto recorded = store->append_durable_event(
            *active_session, session::steer_event::kDeliveryFailed, p.turn_id,
            json::Value(json::Object{{"reason", std::string(reason)}, {"steer_id", steer_id}}));
        if (!recorded) {
            // The "blocked" refusal tells the user; an earlier block's
            // reason stays.
            state.queue->block_keeping_reason();
            return steer_refusal(code::kInternalError, std::string(blocked_prefix) + recorded.error().to_string(),
                                 "persistence_failed", "blocked");
        }
        return steer_refusal(code::kInternalError, std::move(rejected_message), reason);
    };
    switch (state.active_turn->steer(p.turn_id, [&] { return SteeringMessage{steer_id, p.instruction}; })) {
        // These answers share one journal reason, while a closed channel has its own. A later
        // repeat reports "channel_delivery_failed" for both, because the state read back from the
        // journal does not keep the reason.
        case ActiveTurn::Steering::NoChannel:
        case ActiveTurn::Steering::OtherTurn:
        case ActiveTurn::Steering::Declined:
            return delivery_failed("channel_unavailable",
                                   "Steering was rejected because the active turn has no delivery channel",
                                   "Steering channel was unavailable and its failure state could not be persisted: ");
        case ActiveTurn::Steering::Closed:
            return delivery_failed("channel_delivery_failed",
                                   "Steering was rejected because the active turn stopped accepting instructions",
                                   "Steering delivery failed and its failure state could not be persisted: ");
        case ActiveTurn::Steering::Delivered:
            break;
    }
    // "pending" means handed over but not yet applied. Unlike the answer to a repeat, this one has
    // no "duplicate" member.
    return json::Value(
        json::Object{{"application", "pending"}, {"status", "accepted"}, {"steer_id", steer_id}, {"turn_id", p.turn_id}});
}

}  // namespace server
