#pragma once
// Continuing an earlier turn of the same session that stopped before it
// finished (failed, timed out, reached its step limit, was cancelled, or was
// interrupted when the process ended). From the durable journal alone it
// decides whether continuing is safe, and rewrites the request so that a
// new turn starts from the earlier turn's durable state: no turn resumes in
// the middle of a step, and nothing is presumed complete that the journal
// does not prove.

#include <expected>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "protocol/turn_params.hpp"
#include "session/store.hpp"

namespace server {

// The objective of every continued turn.
inline constexpr std::string_view kContinuationObjective =
    "Continue the unfinished work from the previous turn. Review that turn's objective, completed work, relevant "
    "findings, and the current workspace state before acting. Continue only work that remains; preserve completed "
    "changes and do not blindly repeat completed tool side effects. If an operation's outcome is uncertain, inspect "
    "its effects or ask before repeating it. This is a new turn, not an exact execution-point resume.";

// Nothing when the request continues nothing (nothing is read); the
// continuation record (the effective continuation with its checkpoint) when
// continuing is safe; otherwise the refusal message. On acceptance the
// request's message becomes the continuation objective, its settings the
// source turn's (unless it asks for its own), and an empty skill list the
// source turn's. `store` is null when no storage root is open.
std::expected<std::optional<json::Value>, std::string> validate_turn_continuation(
    const session::SessionStore* store, const std::optional<std::string>& session_id,
    protocol::TurnStartParams& request, bool queue_blocked, bool queue_has_entries);

}  // namespace server
