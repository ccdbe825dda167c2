/*
 * Gives a turn submission an identity and builds the answers that depend on it. The session, the
 * request, the workspace and the provider setup are written into one JSON array, whose hash
 * becomes the digest. When a recorded submission is met again, its digest is compared with the new
 * one: a missing or different digest is an error, an equal one is answered as a duplicate by its
 * recorded status. The other answers cover new, queued and active submissions and journal
 * failures, and share one set of idempotency members.
 */
#include "server/turn/submission_identity.hpp"

#include "json/json.hpp"
#include "protocol/error_codes.hpp"
#include "providers/model_provider.hpp"
#include "tools/text_file.hpp"

namespace server {

namespace {

namespace code = protocol::error_code;

// The provider entry the turn runs with, with the base URL it calls.
struct ActiveEntry {
    // The model is a view into the config passed to `active_entry`, so that config must outlive
    // the entry.
    std::string_view model;
    records::NormalizedReasoning reasoning = records::NormalizedReasoning::Auto;
    std::string_view base_url;
    // Points at the config's own optional. Both returns of `active_entry` set it, so
    // `execution_intent` dereferences it without a null check.
    const std::optional<records::ModelCapabilityMetadata>* capabilities = nullptr;
};

ActiveEntry active_entry(const records::NonSecretConfig& config) {
    if (config.active_provider == records::ProviderKind::CustomOpenAiCompatible) {
        return {config.custom.model, config.custom.reasoning_effort, config.custom.base_url,
                &config.custom.capabilities};
    }
    // Taken for any provider other than the custom one. The base URL comes from the gateway
    // function, not from the config, so a different gateway gives a different digest.
    return {config.moradel.model, config.moradel.reasoning_effort, providers::gateway_base_url(),
            &config.moradel.capabilities};
}

// The members every idempotency answer carries, besides its own.
json::Object idempotency_members(json::Value accepted, bool duplicate, std::string_view outcome,
                                 std::string_view state) {
    // `accepted` is a JSON value and not a bool because the ambiguous answer passes null.
    return json::Object{
        {"accepted", std::move(accepted)},
        {"duplicate", duplicate},
        {"idempotency_digest_version", kSubmissionDigestVersion},
        {"idempotency_outcome", outcome},
        {"idempotency_state", state},
    };
}

json::Object identified(json::Object members, std::string_view session_id, std::string_view turn_id) {
    members.set("session_id", json::Value(session_id));
    members.set("turn_id", json::Value(turn_id));
    return members;
}

}  // namespace

std::string execution_intent(std::string_view session_id, const protocol::TurnStartParams& request,
                             std::string_view workspace_root, std::uint64_t max_context_tokens,
                             const records::NonSecretConfig& provider_config) {
    const ActiveEntry entry = active_entry(provider_config);
    json::Writer w(json::Layout::Compact);
    // Members are told apart by position alone, so an absent one is written as null instead of
    // being skipped. Moving, adding or dropping a member changes the digest of an unchanged
    // request, and submissions already recorded would then be answered as collisions.
    w.begin_array();
    w.string("moradel.execution-intent");
    w.u64(1);
    w.string(session_id);
    w.string(request.user_message);
    w.begin_array();
    // Already JSON, so it goes in raw; `string` would quote it as text.
    w.raw(protocol::serialize_attachments(request.attachments));
    w.string(workspace_root);
    w.end_array();
    // Enums go in by name, so renumbering them leaves the digest as it is.
    w.string(json::enum_name(request.access_mode));
    w.boolean(request.compact_context);
    w.boolean(request.plan_mode);
    w.u64(max_context_tokens);
    if (request.turn_settings) {
        w.raw(request.turn_settings->serialize());
    } else {
        w.null();
    }
    if (request.continuation) {
        w.raw(request.continuation->serialize());
    } else {
        w.null();
    }
    w.string(json::enum_name(provider_config.active_provider));
    w.string(entry.model);
    w.string(json::enum_name(entry.reasoning));
    // Part of the identity: the same model name called at another address is a different
    // submission.
    w.string(entry.base_url);
    // The first star follows the pointer, the second use opens the optional.
    if (*entry.capabilities) {
        w.raw((*entry.capabilities)->serialize());
    } else {
        w.null();
    }
    w.end_array();
    return w.take();
}

std::string submission_digest(std::string_view session_id, const protocol::TurnStartParams& request,
                              std::string_view workspace_root, std::uint64_t max_context_tokens,
                              const records::NonSecretConfig& provider_config) {
    // The prefix belongs to the compared text, so a digest recorded under another prefix does not
    // match even if the hash is the same.
    return "v1:" + tools::sha256_hex(
                       execution_intent(session_id, request, workspace_root, max_context_tokens, provider_config));
}

DuplicateClass classify_duplicate_submission(std::string_view recorded_status) {
    if (recorded_status == "queued" || recorded_status == "claimed") return {"queued", "duplicate_queued"};
    if (recorded_status == "active") return {"started", "duplicate_active"};
    // A finished submission keeps its recorded status in the answer, so the front end can tell
    // "failed" from "completed".
    for (std::string_view terminal : {"failed", "removed", "steered", "completed", "cancelled", "rejected_before_start"}) {
        if (recorded_status == terminal) return {std::string(recorded_status), "duplicate_terminal"};
    }
    // A status not listed above is reported as unknown instead of being taken for running or
    // finished.
    return {"unknown", "outcome_unknown"};
}

MethodOutcome answer_recorded_submission(const SubmissionState& recorded, std::string_view digest,
                                         std::string_view session_id, std::string_view turn_id) {
    // Without a recorded digest nobody can tell whether the payload is the same, so the id counts
    // as taken and `duplicate` stays false.
    if (!recorded.submission_digest) {
        json::Object data = identified(idempotency_members(false, false, "identity_unverifiable", "unknown"),
                                       session_id, turn_id);
        data.set("existing_state", json::Value(recorded.status));
        data.set("kind", json::Value("legacy_identity_occupied"));
        return untraced_error(code::kIdempotencyCollision,
                              "This submission identity is already recorded without a verifiable payload digest; "
                              "use a new turn_id",
                              json::Value(std::move(data)));
    }
    // Here `duplicate` is true although nothing is accepted: the id is a repeat, its content is
    // not.
    if (*recorded.submission_digest != digest) {
        json::Object data = identified(
            idempotency_members(false, true, "identity_collision", "identity_collision"), session_id, turn_id);
        data.set("existing_state", json::Value(recorded.status));
        data.set("kind", json::Value("idempotency_collision"));
        return untraced_error(code::kIdempotencyCollision,
                              "This submission identity is already bound to a different execution payload",
                              json::Value(std::move(data)));
    }
    // The answer carries both the simplified and the recorded status: "claimed" gives status
    // "queued", outcome "duplicate_queued" and idempotency state "claimed".
    const DuplicateClass duplicate = classify_duplicate_submission(recorded.status);
    json::Object result =
        identified(idempotency_members(true, true, duplicate.outcome, recorded.status), session_id, turn_id);
    // Null when no queue id was recorded, so the key is present either way.
    result.set("queue_id", recorded.queue_id ? json::Value(*recorded.queue_id) : json::Value(nullptr));
    result.set("status", json::Value(duplicate.status));
    return json::Value(std::move(result));
}

// Needs no recorded state, and leaves out the queue id that `answer_recorded_submission` includes.
json::Value duplicate_active_answer(std::string_view session_id, std::string_view turn_id) {
    json::Object result = identified(idempotency_members(true, true, "duplicate_active", "active"), session_id, turn_id);
    result.set("status", json::Value("started"));
    return json::Value(std::move(result));
}

json::Value duplicate_queued_answer(std::string_view queue_id, std::string_view session_id,
                                    std::string_view turn_id) {
    json::Object result = identified(idempotency_members(true, true, "duplicate_queued", "queued"), session_id, turn_id);
    result.set("queue_id", json::Value(queue_id));
    result.set("status", json::Value("queued"));
    return json::Value(std::move(result));
}

// Differs from `duplicate_queued_answer` in `duplicate` being false and the outcome being
// "new_acceptance".
json::Value new_queued_answer(std::string_view queue_id, std::string_view session_id, std::string_view turn_id) {
    json::Object result = identified(idempotency_members(true, false, "new_acceptance", "queued"), session_id, turn_id);
    result.set("queue_id", json::Value(queue_id));
    result.set("status", json::Value("queued"));
    return json::Value(std::move(result));
}

// Names neither session nor turn, unlike the journal failure below.
json::Value store_unavailable_data() {
    json::Object data = idempotency_members(false, false, "journal_unavailable_or_corrupt", "not_admitted");
    data.set("kind", json::Value("idempotency_store_unavailable"));
    return json::Value(std::move(data));
}

json::Value journal_unavailable_data(std::string_view session_id, std::string_view turn_id) {
    json::Object data = identified(
        idempotency_members(false, false, "journal_unavailable_or_corrupt", "journal_unavailable"), session_id, turn_id);
    data.set("kind", json::Value("idempotency_journal_unavailable"));
    return json::Value(std::move(data));
}

json::Value persistence_ambiguous_data(std::string_view session_id, std::string_view turn_id) {
    // `accepted` is null because neither yes nor no is known. A front end must not read this as a
    // refusal, as the submission may have been accepted.
    json::Object data = identified(idempotency_members(json::Value(nullptr), false, "persistence_ambiguous", "unknown"),
                                   session_id, turn_id);
    data.set("admission_state", json::Value("unknown"));
    data.set("kind", json::Value("idempotency_persistence_ambiguous"));
    data.set("may_have_been_accepted", json::Value(true));
    return json::Value(std::move(data));
}

}  // namespace server
