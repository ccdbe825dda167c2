/*
 * Builds one queued prompt record whose identity (queue id, sequence, session, turn) the caller
 * may choose while the other members get fixed text, so tests can vary one part and compare the
 * rest.
 */
#pragma once
// A queued prompt record with every member set, for the queue tests.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "session/queue_records.hpp"

namespace session_test {

inline session::QueuedPromptRecord sample_record(std::string queue_id = "queue-1", std::uint64_t sequence = 1,
                                                std::string session_id = "sess-a",
                                                std::optional<std::string> turn_id = "turn-1") {
    session::QueuedPromptRecord r;
    r.queue_id = std::move(queue_id);
    r.sequence = sequence;
    r.session_id = std::move(session_id);
    r.request.turn_id = std::move(turn_id);
    // Taken from the record because the parameter has been moved from by now; both session ids
    // therefore agree.
    r.request.session_id = r.session_id;
    r.request.user_message = "fix the build";
    r.provider_config.custom.base_url = "http://127.0.0.1:8080/v1";
    r.provider_config.custom.model = "local";
    r.metadata.display_message = "fix the build";
    r.metadata.editable_prefix = "fix";
    r.metadata.attachment_labels = {"log.txt"};
    return r;
}

}  // namespace session_test
