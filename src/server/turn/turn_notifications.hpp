#pragma once
// The notification line of every event a running turn reports. Every event
// has exactly one; several share "usage/updated" and are told apart by its
// "telemetry" member. Data objects are generic values, so their keys are
// written in byte order at every depth.

#include <optional>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "json/value.hpp"
#include "protocol/turn_params.hpp"

namespace server {

// What "turn/started" tells the front end beyond the turn id.
struct TurnStartDetails {
    json::Value turn_settings;
    std::optional<json::Value> continuation;
    std::vector<protocol::AttachmentReference> attachments;
    std::vector<json::Value> attachment_processing;  // one record per processed attachment
};

struct TurnNotification {
    std::string method;
    json::Value data;
    // When not empty, the data's compact text in place of `data`: the events
    // that carry a tool's whole result write it straight from the records,
    // without a copy of the result as a generic value first.
    std::string written = {};
    // For a telemetry record's notification, where the record's own compact
    // text lies in `written`: the journal takes the same bytes from there.
    std::size_t record_at = 0;
    std::size_t record_size = 0;

    [[nodiscard]] std::string_view record_text() const {
        return std::string_view(written).substr(record_at, record_size);
    }
};

// `turn_id` is the relay's turn; events that carry a turn id of their own
// (TurnStarted, ApprovalRequested, UserInputRequested) use theirs.
[[nodiscard]] TurnNotification turn_notification(const agent::AgentEvent& event, const std::string& turn_id,
                                                 const TurnStartDetails& start);

}  // namespace server
