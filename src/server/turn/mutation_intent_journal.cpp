/*
 * Turns the go-ahead for a tool call into one durable journal event under the turn, holding the
 * call id and the tool name, and reports back whether that event was appended.
 */
#include "server/turn/mutation_intent_journal.hpp"

#include <utility>

#include "session/event_kinds.hpp"

namespace server {

JournaledMutationIntents::JournaledMutationIntents(std::shared_ptr<session::SessionStore> store,
                                                   std::string session_id, std::string turn_id)
    : store_(std::move(store)), session_id_(std::move(session_id)), turn_id_(std::move(turn_id)) {}

std::expected<void, std::string> JournaledMutationIntents::intend(std::string_view call_id,
                                                                  std::string_view tool_name) {
    auto appended = store_->append_durable_event(session_id_, session::mutation_event::kIntended, turn_id_,
                                                 json::Object{{"tool_call_id", call_id}, {"tool_name", tool_name}});
    // The store's error leaves as plain text. On this path no intent is confirmed.
    if (!appended) return std::unexpected(appended.error().to_string());
    return {};
}

}  // namespace server
