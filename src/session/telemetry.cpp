#include "session/telemetry.hpp"

#include <utility>

namespace session {

json::Value SkillEventRecord::serialize() const { return json::to_value(*this); }

json::Value SizeEstimate::serialize() const { return json::to_value(*this); }

json::Value RequestSizeEstimates::serialize() const { return json::to_value(*this); }

json::Value PrecedingToolCall::serialize() const { return json::to_value(*this); }

json::Value ModelInvocationStarted::serialize() const { return json::to_value(*this); }

json::Value ModelInvocationUsage::serialize() const {
    ModelInvocationUsage out = *this;
    out.available = usage.prompt_tokens || usage.completion_tokens || usage.cached_prompt_tokens ||
                    usage.reasoning_tokens || usage.total_tokens;
    return json::to_value(out);
}

json::Value GeneratedContentEstimates::serialize() const { return json::to_value(*this); }

json::Value ModelInvocationFinished::serialize() const { return json::to_value(*this); }

json::Value ToolInvocationStarted::serialize() const { return json::to_value(*this); }

json::Value ToolInvocationFinished::serialize() const { return json::to_value(*this); }

json::Value ContextSizeEstimate::serialize() const { return json::to_value(*this); }

json::Value skill_event_payload(const SkillEventRecord& record) {
    json::Object payload;
    payload.set("skill", record.serialize());
    return json::Value(std::move(payload));
}

json::Value telemetry_gap_payload() { return json::Value(json::Object{}); }

}  // namespace session
