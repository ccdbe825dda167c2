#pragma once
// The QA budget methods: an operator enables a budget scope, disables QA
// mode, removes a scope that was never used, and reads the budget's status.
// The rules live with the budget; these methods read the parameters, call
// it and shape its answers. Bad parameters are answered before a missing
// budget.
//
// "operator_authorized" is the front end's word: the agent has no way to
// check who asked, it only refuses a request that does not claim it.

#include "protocol/qa_budget_params.hpp"
#include "server/method_outcome.hpp"
#include "server/server_state_fwd.hpp"

namespace server {

MethodOutcome handle_qa_budget_enable(ServerState& state, protocol::ProtocolRequest& request,
                                      const protocol::QaBudgetEnableParams& params);
MethodOutcome handle_qa_budget_status(ServerState& state, protocol::ProtocolRequest& request);
MethodOutcome handle_qa_budget_disable(ServerState& state, protocol::ProtocolRequest& request,
                                       const protocol::QaBudgetAuthorizationParams& params);
MethodOutcome handle_qa_budget_reset_unused(ServerState& state, protocol::ProtocolRequest& request,
                                            const protocol::QaBudgetScopeParams& params);

}  // namespace server
