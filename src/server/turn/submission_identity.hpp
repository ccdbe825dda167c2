#pragma once
// The identity of a submitted turn is (session id, turn id). A front end may
// send the same "turn/start" again after it lost the answer, or reuse a turn
// id by mistake; the two are told apart by the submission digest, a SHA-256
// over a canonical form of everything that decides what the turn will do
// (the execution intent). The digest is recorded with the first queueing or
// start of the turn, and every later submission of that identity is
// compared against it.
//
// Also here: the idempotency members of the answers of "turn/start", so
// that every answer spells them the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "protocol/turn_params.hpp"
#include "records/provider_config.hpp"
#include "server/method_outcome.hpp"

namespace server {

inline constexpr std::uint64_t kSubmissionDigestVersion = 1;

// What the journal says about an earlier submission of one turn id.
struct SubmissionState {
    std::string status;
    std::optional<std::string> submission_digest;  // absent when recorded without one
    std::optional<std::string> queue_id;           // absent when never queued

    friend bool operator==(const SubmissionState&, const SubmissionState&) = default;
};

// The execution intent as compact JSON text: a 16-element array of the
// session, the message, attachments and workspace, the modes, the context
// limit, the settings, the continuation and the provider entry that will
// run the turn. Selected skills and the session's history are not part of
// it. Writing cannot fail: every member is a record with a fixed writer.
std::string execution_intent(std::string_view session_id, const protocol::TurnStartParams& request,
                             std::string_view workspace_root, std::uint64_t max_context_tokens,
                             const records::NonSecretConfig& provider_config);

// "v1:" and the SHA-256 of the execution intent (67 characters).
std::string submission_digest(std::string_view session_id, const protocol::TurnStartParams& request,
                              std::string_view workspace_root, std::uint64_t max_context_tokens,
                              const records::NonSecretConfig& provider_config);

// The answer status and idempotency outcome for a recorded status.
struct DuplicateClass {
    std::string status;
    std::string_view outcome;
};
DuplicateClass classify_duplicate_submission(std::string_view recorded_status);

// The answer to a submission whose identity the journal already holds: the
// duplicate answer when the digests agree byte for byte, else -32012 (a
// record without a digest can never be verified, and is refused too).
MethodOutcome answer_recorded_submission(const SubmissionState& recorded, std::string_view digest,
                                         std::string_view session_id, std::string_view turn_id);

// The duplicate answers found in memory: the running turn, a queued entry.
json::Value duplicate_active_answer(std::string_view session_id, std::string_view turn_id);
json::Value duplicate_queued_answer(std::string_view queue_id, std::string_view session_id,
                                    std::string_view turn_id);

// The answer to a prompt newly and durably queued.
json::Value new_queued_answer(std::string_view queue_id, std::string_view session_id, std::string_view turn_id);

// Refusal data: durable queue admission without a store; the journal could
// not tell whether the work was accepted; and a durable write that failed
// after it may have taken effect.
json::Value store_unavailable_data();
json::Value journal_unavailable_data(std::string_view session_id, std::string_view turn_id);
json::Value persistence_ambiguous_data(std::string_view session_id, std::string_view turn_id);

}  // namespace server
