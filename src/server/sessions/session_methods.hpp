#pragma once
// The six session methods: list, open, create, rename, delete and the
// per-session context budget, over the session store that `initialize`
// opened. They keep `current_session_id` (the session a turn uses when it
// names none) up to date, and refuse to delete a session that the running
// turn or the prompt queue still needs.

#include <cstdint>

#include <optional>

#include "protocol/session_params.hpp"
#include "server/method_outcome.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

// A session's context budget, when it has one, lies within these bounds.
inline constexpr std::uint64_t kMinContextBudgetTokens = 8000;
inline constexpr std::uint64_t kMaxContextBudgetTokens = 128000;

MethodOutcome handle_session_list(ServerState& state, protocol::ProtocolRequest& request);
StreamedOutcome handle_session_open(ServerState& state, protocol::ProtocolRequest& request,
                                    const protocol::SessionOpenParams& params);
MethodOutcome handle_session_create(ServerState& state, protocol::ProtocolRequest& request,
                                    const protocol::SessionCreateParams& params);
MethodOutcome handle_session_rename(ServerState& state, protocol::ProtocolRequest& request,
                                    const protocol::SessionRenameParams& params);
MethodOutcome handle_session_delete(ServerState& state, protocol::ProtocolRequest& request,
                                    const protocol::SessionDeleteParams& params);
MethodOutcome handle_session_context_budget(ServerState& state, protocol::ProtocolRequest& request,
                                            const protocol::SessionContextBudgetParams& params);

// The answer of every store-backed method before `initialize`.
MethodOutcome store_not_initialized();

// That answer while no store is open: it wins over bad parameters.
std::optional<MethodOutcome> session_store_missing(const ServerState& state);

}  // namespace server
