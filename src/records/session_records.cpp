/*
 * Renders the journal, metadata and turn statistics records by handing each to the JSON layer,
 * which follows the record's declared fields.
 */
#include "records/session_records.hpp"

namespace records {

std::string SessionEvent::serialize() const { return json::write_compact(*this); }

std::string SessionEvent::serialize(std::string buffer) const {
    // Passing an earlier result back in as `buffer` lets one allocation serve many lines.
    json::Writer w(json::Layout::Compact, std::move(buffer));
    json::write(w, *this);
    return w.take();
}

std::string SessionEvent::serialize(std::string buffer,
                                    const std::function<void(json::Writer&)>& write_payload) const {
    json::Writer w(json::Layout::Compact, std::move(buffer));
    // The payload's key marks the one field the callback fills.
    json::write_record_with(w, *this, json::key_of<&SessionEvent::payload>, write_payload);
    return w.take();
}

json::Value SessionEvent::to_value() const { return json::to_value(*this); }

std::string SessionMetadata::serialize_pretty() const { return json::write_pretty(*this); }

json::Value SessionMetadata::to_value() const { return json::to_value(*this); }

json::Value TurnMetrics::to_value() const { return json::to_value(*this); }

}  // namespace records
