/*
 * Compacts one session's stored context in a single inline pass. The handler sets up the model
 * provider, restores the context from the store, runs the hybrid compaction over it and judges the
 * outcome. An outcome worth keeping is appended to the session as a durable event before the
 * answer is returned; otherwise nothing is appended and the answer gives a reason. Provider setup
 * comes before the store is read, so a provider that cannot be built ends the request first.
 */
#include "server/sessions/session_compaction.hpp"

#include <optional>
#include <string>
#include <utility>

#include "context/deterministic_compaction.hpp"
#include "context/hybrid_compaction.hpp"
#include "protocol/error_codes.hpp"
#include "qa_budget/budgeted_provider.hpp"
#include "server/server_state.hpp"
#include "server/sessions/session_methods.hpp"
#include "server/turn/turn_settings.hpp"
#include "session/event_kinds.hpp"
#include "session/recovery.hpp"
#include "tools/registry.hpp"

namespace server {

namespace {

namespace code = protocol::error_code;

// Used when the session's metadata sets no budget; the same figure as the largest budget a session
// may ask for.
constexpr std::uint64_t kDefaultContextTokens = 128'000;

json::Value estimate_value(const context::ContextSizeEstimate& estimate) {
    return json::Object{{"estimated_tokens", estimate.estimated_tokens},
                        {"serialized_bytes", estimate.serialized_bytes}};
}

json::Value blocks_value(const std::vector<records::ContextBlock>& blocks) {
    json::Array out;
    out.reserve(blocks.size());
    for (const records::ContextBlock& block : blocks) out.push_back(json::to_value(block));
    return json::Value(std::move(out));
}

// The two enumerations list the same efforts in the same order.
records::ReasoningSelection selection_of(records::NormalizedReasoning reasoning) {
    // Only the number crosses over, so adding or reordering an effort in one enumeration needs the
    // same change in the other.
    return static_cast<records::ReasoningSelection>(static_cast<std::uint8_t>(reasoning));
}

}  // namespace

MethodOutcome handle_session_compact(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                     const protocol::SessionCompactParams& p) {
    const std::string& session_id = p.session_id;

    // The checkpoint is built from one reading of the session and appended later. Events that a
    // turn added in between would be absent from it.
    if (turn_running(state)) return invalid_params("Wait for the active turn to finish before compacting this chat");

    auto built = init_turn_provider(state.provider_config, state.api_keys);
    if (!built) return untraced_error(code::kInternalError, std::move(built.error()));
    // Summary requests spend like any other model request.
    const std::shared_ptr<providers::ModelProvider> provider =
        qa_budget::wrap_with_qa_budget(std::move(*built), state.qa_budget);

    // The registry is a temporary; the shared pointer keeps its definitions alive until the
    // compaction has used them.
    const std::shared_ptr<const tools::ToolDefinitions> tools = tools::ToolRegistry::with_builtin_tools().definitions();
    // Any provider other than the gateway takes both its model and its effort from the custom
    // settings.
    const bool gateway = state.provider_config.active_provider == records::ProviderKind::MoradelGateway;
    const std::string& model = gateway ? state.provider_config.moradel.model : state.provider_config.custom.model;
    const records::NormalizedReasoning reasoning =
        gateway ? state.provider_config.moradel.reasoning_effort : state.provider_config.custom.reasoning_effort;

    // Needs an opened store: the pointer is dereferenced directly.
    session::SessionStore& store = *state.session_store;
    auto metadata = store.load_metadata(session_id);
    if (!metadata) {
        return method_error(code::kInternalError, "Could not read session metadata: " + metadata.error().to_string());
    }
    auto recovered = session::recover_session_context(store, session_id, std::nullopt);
    if (!recovered) {
        return method_error(code::kInternalError, "Could not restore session context: " + recovered.error().to_string());
    }
    // Refers into recovered, which has to stay alive through the compaction.
    const records::AgentContext& restored = recovered->context;

    // Only the token limit varies by session: a stored budget of 8000 replaces the 128000, while
    // the byte limits and the tool output threshold stay the same.
    const context::ContextBudget budget{
        .max_estimated_tokens = metadata->max_context_tokens.value_or(kDefaultContextTokens),
        .max_serialized_bytes = 524'288,
        .max_project_instructions_bytes = 65'536,
        .tool_output_compaction_threshold = 4'096,
    };
    // No cancellation: the request runs inline and nothing can cancel it.
    const context::SummaryRequestContext summary_request{.provider = *provider,
                                                         .model_id = model,
                                                         .reasoning = selection_of(reasoning),
                                                         .session_id = session_id,
                                                         .cancel = {},
                                                         .time_limit = context::kSummaryTimeLimit};
    auto compacted = context::run_hybrid_compaction(restored, budget, context::kSummaryRequestLimit, /*manual=*/true,
                                                    summary_request, *tools);
    if (!compacted) return method_error(code::kInternalError, compacted.error().to_string());

    const context::ContextSizeEstimate before = compacted->before;
    const context::ContextSizeEstimate after = compacted->after;
    const context::CompactionStats& stats = compacted->stats;
    // One measure going down is enough: from 1000 to 900 tokens counts as smaller even if the
    // bytes grow.
    const bool smaller =
        after.estimated_tokens < before.estimated_tokens || after.serialized_bytes < before.serialized_bytes;
    // An accepted model summary is kept without a size comparison here. Without one, some blocks
    // must have been compacted and the result must be smaller: three compacted blocks with both
    // sizes unchanged are not kept.
    const bool keep = stats.model_summary_accepted || (stats.blocks_compacted > 0 && smaller);

    json::Object result{{"after", estimate_value(after)},
                        {"before", estimate_value(before)},
                        {"compacted", keep},
                        {"stats", json::to_value(stats)}};
    // Keeping nothing is still a successful answer, with "compacted" false and both estimates
    // included.
    if (!keep) {
        result.set("reason", stats.model_summary_rejected
                                 ? "The model summary did not safely reduce the context. The previous context and "
                                   "checkpoint were preserved."
                                 : "No eligible context blocks were found");
        return json::Value(std::move(result));
    }

    // The event holds the compacted blocks and their source, which the answer to the client leaves
    // out.
    json::Object payload{{"after", estimate_value(after)},
                         {"before", estimate_value(before)},
                         {"context_blocks", blocks_value(compacted->blocks)},
                         {"source", std::string(context::kHybridCompactorSource)},
                         {"stats", json::to_value(stats)}};
    // Success is reported only after this append. If it fails, the result prepared above is
    // dropped and the client gets an error instead.
    auto appended = store.append_durable_event(session_id, session::context_event::kCompacted, std::nullopt,
                                               json::Value(std::move(payload)));
    if (!appended) {
        return method_error(code::kInternalError, "Could not persist compacted context: " + appended.error().to_string());
    }
    return json::Value(std::move(result));
}

}  // namespace server
