/*
 * Turns each session request into calls on the session store and the store's results into JSON.
 * Handlers with parameters start in opening, which yields the store and the typed parameters or a
 * finished error outcome; listing needs the store alone. Store failures become internal errors
 * whose prefix names the step that failed. Opening and creating make their session the current one
 * once the store has succeeded, and deleting clears that choice if it named the deleted session.
 */
#include "server/session_methods.hpp"

#include "protocol/error_codes.hpp"

namespace server {

namespace code = protocol::error_code;

namespace {

// The two texts are joined as they are, so the prefix has to bring its own separator, as "Failed
// to list sessions: " does.
MethodOutcome store_failure(std::string_view what, const session::SessionStoreError& error) {
    return method_error(code::kInternalError, std::string(what) + error.to_string());
}

// The common opening: a missing store wins over bad parameters.
template <class P>
std::expected<std::pair<session::SessionStore*, P*>, MethodOutcome> opening(ServerState& state, ParamsRead& params) {
    if (!state.session_store) return std::unexpected(store_not_initialized());
    if (!params) return std::unexpected(invalid_params(std::move(params.error())));
    // Both pointers are borrowed: the state keeps owning the store, and the parameters stay inside
    // the caller's ParamsRead, which has to outlive their use. P must be the type that was parsed
    // for the method, or std::get fails.
    return std::pair{state.session_store.get(), &std::get<P>(*params)};
}

void set_current_session(ServerState& state, std::string session_id) {
    state.current_session_id->with([&](std::optional<std::string>& current) { current = std::move(session_id); });
}

json::Value events_value(const std::vector<records::SessionEvent>& events) {
    json::Array out;
    out.reserve(events.size());
    for (const records::SessionEvent& event : events) out.push_back(event.to_value());
    return json::Value(std::move(out));
}

}  // namespace

MethodOutcome store_not_initialized() {
    return method_error(code::kInternalError, "SessionStore is not initialized");
}

MethodOutcome handle_session_list(ServerState& state, protocol::ProtocolRequest& /*request*/, ParamsRead /*params*/) {
    if (!state.session_store) return store_not_initialized();
    // A request that carries no reading time is listed as of now.
    auto sessions = state.session_store->list_sessions(state.request_read_at.value_or(std::chrono::steady_clock::now()));
    if (!sessions) return store_failure("Failed to list sessions: ", sessions.error());
    json::Array out;
    out.reserve(sessions->size());
    for (const records::SessionMetadata& metadata : *sessions) out.push_back(metadata.to_value());
    return json::Value(std::move(out));
}

MethodOutcome handle_session_open(ServerState& state, protocol::ProtocolRequest& /*request*/, ParamsRead params) {
    auto opened = opening<protocol::SessionOpenParams>(state, params);
    if (!opened) return std::move(opened.error());
    auto [store, p] = *opened;
    // Both loads run before either outcome is looked at; the metadata's
    // failure is the one reported when both fail.
    auto metadata = store->load_metadata(p->session_id);
    auto events = store->load_events(p->session_id);
    if (!metadata) return store_failure("Failed to open session: ", metadata.error());
    if (!events) return store_failure("Failed to open session: ", events.error());
    // Reached only when both loads succeeded, so a failed open leaves the previous current session
    // in place.
    set_current_session(state, p->session_id);
    return json::Value(json::Object{{"events", events_value(events->events)}, {"metadata", metadata->to_value()}});
}

MethodOutcome handle_session_create(ServerState& state, protocol::ProtocolRequest& /*request*/, ParamsRead params) {
    auto opened = opening<protocol::SessionCreateParams>(state, params);
    if (!opened) return std::move(opened.error());
    auto [store, p] = *opened;
    std::optional<std::string_view> first_message;
    // An absent message stays nullopt, which keeps it distinct from an empty one. The view borrows
    // the string held by the parameters, which live until the handler returns.
    if (p->initial_user_msg) first_message = *p->initial_user_msg;
    auto created = store->create_session(first_message);
    if (!created) return store_failure("Failed to create session: ", created.error());
    // The id is copied rather than moved because the whole metadata is still serialised for the
    // answer below.
    set_current_session(state, created->session_id);
    return created->to_value();
}

MethodOutcome handle_session_rename(ServerState& state, protocol::ProtocolRequest& /*request*/, ParamsRead params) {
    auto opened = opening<protocol::SessionRenameParams>(state, params);
    if (!opened) return std::move(opened.error());
    auto [store, p] = *opened;
    auto renamed = store->rename_session(p->session_id, p->new_title);
    if (!renamed) return store_failure("Failed to rename session: ", renamed.error());
    return renamed->to_value();
}

MethodOutcome handle_session_delete(ServerState& state, protocol::ProtocolRequest& /*request*/, ParamsRead params) {
    auto opened = opening<protocol::SessionDeleteParams>(state, params);
    if (!opened) return std::move(opened.error());
    auto [store, p] = *opened;
    const std::string& id = p->session_id;
    // An empty optional never equals a string, so this is false when no session is active.
    const bool running = state.active_session_id->with([&](const std::optional<std::string>& a) { return a == id; });
    const bool queued = state.prompt_queue->with([&](const std::vector<QueueEntry>& q) { return queue_has_session(q, id); });
    // Either condition alone refuses the request, and the refusal comes before the store is
    // touched.
    if (running || queued) {
        return untraced_error(code::kInvalidParams, "Cannot delete a session with an active turn or queued prompts");
    }
    if (auto deleted = store->delete_session(id); !deleted) {
        return store_failure("Failed to delete session: ", deleted.error());
    }
    // Runs only after the store has deleted the session, so a failed deletion keeps the choice.
    // Deleting "b" while "a" is current leaves "a" selected.
    state.current_session_id->with([&](std::optional<std::string>& current) {
        if (current == id) current.reset();
    });
    return json::Value(json::Object{{"status", "deleted"}});
}

MethodOutcome handle_session_context_budget(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                            ParamsRead params) {
    auto opened = opening<protocol::SessionContextBudgetParams>(state, params);
    if (!opened) return std::move(opened.error());
    auto [store, p] = *opened;
    // Both bounds are inclusive: 8000 and 128000 pass, while 7999 and 128001 are refused. A
    // missing value skips the check and is not an error.
    if (p->max_context_tokens &&
        (*p->max_context_tokens < kMinContextBudgetTokens || *p->max_context_tokens > kMaxContextBudgetTokens)) {
        return invalid_params("Context budget must be between " + std::to_string(kMinContextBudgetTokens) + " and " +
                              std::to_string(kMaxContextBudgetTokens) + " tokens, or null for the default");
    }
    // Stays empty when the request gives no number, and the store then receives nullopt, the "null
    // for the default" of the message above.
    std::optional<std::uint64_t> budget;
    if (p->max_context_tokens) budget = *p->max_context_tokens;
    auto updated = store->set_max_context_tokens(p->session_id, budget);
    if (!updated) return store_failure("Failed to update session context budget: ", updated.error());
    return updated->to_value();
}

}  // namespace server
