/*
 * Turns the collected results of an answer into one exchange block and announces it. The
 * observations are sorted and converted, the context receives them with the original arguments,
 * and the event receives a copy of the calls with some arguments hidden.
 */
#include "agent/tool_exchange.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "context/context_model.hpp"

namespace agent {

namespace {

// Gives no hash when the content has no tree, the key is missing or its value is not a string.
std::optional<std::string> content_hash_of(const records::ToolContent& content) {
    const json::Value* tree = content.tree();
    const json::Value* hash = tree != nullptr ? tree->find("content_hash") : nullptr;
    if (hash == nullptr || !hash->is_string()) return std::nullopt;
    return hash->as_string();
}

}  // namespace

std::vector<records::SingleToolObservation> assemble_tool_exchange(ToolExchangeInput input,
                                                                   records::AgentContext& context,
                                                                   AgentEventSender& events) {
    // Results come in the order the calls were settled: positions 1, 0, 2 become 0, 1, 2 here.
    std::stable_sort(input.observations.begin(), input.observations.end(),
                     [](const PendingObservation& a, const PendingObservation& b) { return a.position < b.position; });

    std::vector<records::SingleToolObservation> observations;
    observations.reserve(input.observations.size());
    for (auto& pending : input.observations) {
        // Read before the content is moved into the observation below.
        auto hash = content_hash_of(pending.content);
        observations.push_back(records::SingleToolObservation{
            .call_id = std::move(pending.call_id),
            .tool_name = std::move(pending.tool_name),
            .content = std::move(pending.content),
            .is_error = !pending.succeeded,
            .content_hash = std::move(hash),
        });
    }

    context::push_tool_exchange(context, input.calls, observations);
    for (auto& text : input.pending_context_texts) context::push_user_message(context, std::move(text));

    // Redaction works on a copy, so the context keeps the arguments as sent.
    std::vector<records::AssistantToolCall> shown = input.calls;
    for (auto& call : shown) {
        if (input.redacted_call_ids.contains(call.id)) call.arguments = "{}";
    }
    (void)send_agent_event(events, event::ToolExchangeCompleted{std::move(shown), observations});
    return observations;
}

}  // namespace agent
