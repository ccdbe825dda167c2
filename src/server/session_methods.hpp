#pragma once
// The six session methods: list, open, create, rename, delete and the
// per-session context budget, over the session store that `initialize`
// opened. They keep `current_session_id` (the session a turn uses when it
// names none) up to date, and refuse to delete a session that the running
// turn or the prompt queue still needs.

#include <cstdint>

#include "server/dispatcher.hpp"

namespace server {

// A session's context budget, when it has one, lies within these bounds.
inline constexpr std::uint64_t kMinContextBudgetTokens = 8000;
inline constexpr std::uint64_t kMaxContextBudgetTokens = 128000;

MethodOutcome handle_session_list(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);
MethodOutcome handle_session_open(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);
MethodOutcome handle_session_create(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);
MethodOutcome handle_session_rename(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);
MethodOutcome handle_session_delete(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);
MethodOutcome handle_session_context_budget(ServerState& state, protocol::ProtocolRequest& request,
                                            ParamsRead params);

// The answer of every store-backed method before `initialize`.
MethodOutcome store_not_initialized();

}  // namespace server
