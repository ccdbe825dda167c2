/*
 * Turns the telemetry records into JSON, either as a built value or straight into a writer, by
 * handing them to generic codecs driven by the header's schemas. Usage records take a detour
 * through a corrected copy first, on both paths. The functions at the end build event payloads,
 * one of them around a serialized record.
 */
#include "session/telemetry.hpp"

#include <utility>

namespace session {

json::Value SkillEventRecord::serialize() const { return json::to_value(*this); }

json::Value SizeEstimate::serialize() const { return json::to_value(*this); }

json::Value RequestSizeEstimates::serialize() const { return json::to_value(*this); }

json::Value PrecedingToolCall::serialize() const { return json::to_value(*this); }

json::Value ModelInvocationStarted::serialize() const { return json::to_value(*this); }

// Key order, not schema order: "attempt_id" comes out before "task_id", which the schema lists
// first.
void ModelInvocationStarted::write(json::Writer& w) const { json::write_in_key_order(w, *this); }

namespace {

// Usage is available when the counts say so, whatever the member says.
ModelInvocationUsage as_written(const ModelInvocationUsage& record) {
    // Works on a copy, so the caller's record keeps the flag it was given.
    ModelInvocationUsage out = record;
    const records::DetailedUsage& usage = record.usage;
    // One count is enough: total_tokens alone gives true, while a record with none gives false
    // even if its member was true.
    out.available = usage.prompt_tokens || usage.completion_tokens || usage.cached_prompt_tokens ||
                    usage.reasoning_tokens || usage.total_tokens;
    return out;
}

}  // namespace

json::Value ModelInvocationUsage::serialize() const { return json::to_value(as_written(*this)); }

// Needs the same correction as serialize(), or the two outputs could disagree on "available".
void ModelInvocationUsage::write(json::Writer& w) const { json::write_in_key_order(w, as_written(*this)); }

json::Value GeneratedContentEstimates::serialize() const { return json::to_value(*this); }

json::Value ModelInvocationFinished::serialize() const { return json::to_value(*this); }

void ModelInvocationFinished::write(json::Writer& w) const { json::write_in_key_order(w, *this); }

json::Value ToolInvocationStarted::serialize() const { return json::to_value(*this); }

void ToolInvocationStarted::write(json::Writer& w) const { json::write_in_key_order(w, *this); }

json::Value ToolInvocationFinished::serialize() const { return json::to_value(*this); }

void ToolInvocationFinished::write(json::Writer& w) const { json::write_in_key_order(w, *this); }

json::Value ContextSizeEstimate::serialize() const { return json::to_value(*this); }

// Absent optional members, such as scope, have no key inside the nested object.
json::Value skill_event_payload(const SkillEventRecord& record) {
    json::Object payload;
    payload.set("skill", record.serialize());
    return json::Value(std::move(payload));
}

json::Value telemetry_gap_payload() { return json::Value(json::Object{}); }

}  // namespace session
