/*
 * Writes turn and clean-up records as compact text or generic values; the Schema field lists in
 * the header decide which members appear.
 */
#include "protocol/turn_params.hpp"

namespace protocol {

std::string AttachmentReference::serialize() const { return json::write_compact(*this); }

// Elements go through the same Schema as AttachmentReference::serialize, and an empty list gives
// [].
std::string serialize_attachments(std::span<const AttachmentReference> attachments) {
    json::Writer w(json::Layout::Compact);
    w.begin_array();
    for (const AttachmentReference& a : attachments) json::write(w, a);
    w.end_array();
    return w.take();
}

// `use_current_settings` is written even when false.
std::string TurnContinuation::serialize() const { return json::write_compact(*this); }

json::Value TurnContinuation::to_value() const { return json::to_value(*this); }

std::string TurnSettings::serialize() const { return json::write_compact(*this); }

json::Value TurnSettings::to_value() const { return json::to_value(*this); }

json::Value TurnStartParams::to_value() const { return json::to_value(*this); }

json::Value ToolCallStatePayload::to_value() const { return json::to_value(*this); }

// `turn_id` appears at both levels, each taken from its own field.
json::Value ProcessCleanupData::to_value() const { return json::to_value(*this); }

}  // namespace protocol
