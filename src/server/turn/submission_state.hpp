#pragma once
// What became of an earlier submission of one turn id, read from the
// session's journal alone, so the answer is the same before and after a
// restart: the queue and turn events that concern the turn are replayed
// into its latest durable status, its digest and its queue id.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/session_records.hpp"
#include "server/turn/submission_identity.hpp"
#include "session/recovery.hpp"
#include "session/store.hpp"

namespace server {

// None when no event concerns the turn; an error text when the journal
// holds two different digests or queue ids for it.
std::expected<std::optional<SubmissionState>, std::string> replay_submission_state(
    std::span<const records::SessionEvent> events, std::string_view session_id, std::string_view turn_id);

// The same over the session's journal, read strictly: a journal with a
// damaged line cannot prove that a submission is new. The store's error
// text is the error.
std::expected<std::optional<SubmissionState>, std::string> find_submission_state(const session::SessionStore& store,
                                                                                  std::string_view session_id,
                                                                                  std::string_view turn_id);
// The same for a turn about to start, in one reading of the journal with
// the context recovery's reading ahead, which is left in `ahead` for the
// start to use.
std::expected<std::optional<SubmissionState>, std::string> find_submission_state(const session::SessionStore& store,
                                                                                  std::string_view session_id,
                                                                                  std::string_view turn_id,
                                                                                  session::RecoveryReading& ahead);

}  // namespace server
