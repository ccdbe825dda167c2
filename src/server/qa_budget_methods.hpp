#pragma once
// The QA budget methods: an operator enables a budget scope, disables QA
// mode, removes a scope that was never used, and reads the budget's status.
// The rules live with the budget; these methods read the parameters, call
// it and shape its answers. Bad parameters are answered before a missing
// budget.
//
// "operator_authorized" is the front end's word: the agent has no way to
// check who asked, it only refuses a request that does not claim it.

#include "server/dispatcher.hpp"

namespace server {

MethodOutcome handle_qa_budget_enable(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);
MethodOutcome handle_qa_budget_status(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);
MethodOutcome handle_qa_budget_disable(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);
MethodOutcome handle_qa_budget_reset_unused(ServerState& state, protocol::ProtocolRequest& request, ParamsRead params);

}  // namespace server
