/*
 * Translates the QA budget requests into calls on the budget held in ServerState and turns its
 * refusals into protocol errors. The three handlers that change something share one shape: refuse
 * when there is no budget, apply the change, then answer with the status read afterwards. The
 * status request alone treats a missing budget as a normal answer.
 */
#include "server/configuration/qa_budget_methods.hpp"

#include "protocol/error_codes.hpp"
#include "qa_budget/qa_budget.hpp"
#include "server/server_state.hpp"

namespace server {

namespace {

constexpr std::string_view kNoBudget = "QA budget controls require initialized durable session storage";

MethodOutcome no_budget() { return method_error(protocol::error_code::kInternalError, std::string(kNoBudget)); }

// The message is the budget's own text; `kind` names the refused operation, so a client can tell
// the cases apart without parsing that text.
MethodOutcome rejected(const qa_budget::QaError& error, std::string_view kind) {
    return method_error(protocol::error_code::kInvalidParams, error.to_string(),
                        json::Value(json::Object{{"kind", kind}}));
}

// The status after a change, or `fallback` when it cannot be read.
json::Value status_or(qa_budget::QaBudget& budget, bool fallback_enabled) {
    // The change has already been made at this point, so an unreadable status must not make it
    // look failed. The answer shrinks to the "enabled" flag the caller passes in.
    auto status = budget.status();
    if (status) return std::move(*status);
    return json::Value(json::Object{{"enabled", fallback_enabled}});
}

}  // namespace

MethodOutcome handle_qa_budget_enable(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                      const protocol::QaBudgetEnableParams& p) {
    if (!state.qa_budget) return no_budget();
    // The parameters serve directly as the config, while the scope and the authorization flag are
    // handed over separately.
    const qa_budget::QaBudgetConfig& config = p;
    if (auto enabled = state.qa_budget->enable_scope(p.scope_id, config, p.operator_authorized); !enabled) {
        return rejected(enabled.error(), "qa_budget_activation_rejected");
    }
    return status_or(*state.qa_budget, true);
}

MethodOutcome handle_qa_budget_status(ServerState& state, protocol::ProtocolRequest& /*request*/) {
    // Lets a client ask before durable storage exists; "initialized": false sets this apart from a
    // budget that is merely switched off.
    if (!state.qa_budget) return json::Value(json::Object{{"enabled", false}, {"initialized", false}});
    auto status = state.qa_budget->status();
    // Here the status is the whole request, so there is no fallback and a failed read is an
    // internal error.
    if (!status) {
        return method_error(protocol::error_code::kInternalError, status.error().to_string(),
                            json::Value(json::Object{{"kind", "qa_budget_ledger_unavailable"}}));
    }
    return std::move(*status);
}

MethodOutcome handle_qa_budget_disable(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                       const protocol::QaBudgetAuthorizationParams& p) {
    if (!state.qa_budget) return no_budget();
    if (auto disabled = state.qa_budget->disable(p.operator_authorized); !disabled) {
        return rejected(disabled.error(), "qa_budget_disable_rejected");
    }
    return status_or(*state.qa_budget, false);
}

MethodOutcome handle_qa_budget_reset_unused(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                            const protocol::QaBudgetScopeParams& p) {
    if (!state.qa_budget) return no_budget();
    // Whether the scope counts as unused is decided by the budget, not here.
    if (auto reset = state.qa_budget->reset_unused_scope(p.scope_id, p.operator_authorized); !reset) {
        return rejected(reset.error(), "qa_budget_reset_rejected");
    }
    return status_or(*state.qa_budget, false);
}

}  // namespace server
