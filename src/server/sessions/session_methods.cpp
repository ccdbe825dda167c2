#include "server/sessions/session_methods.hpp"

#include "json/writer.hpp"
#include "platform/log.hpp"
#include "protocol/error_codes.hpp"
#include "server/output.hpp"
#include "server/server_state.hpp"
#include "session/event_list.hpp"

namespace server {

namespace code = protocol::error_code;

namespace {

// A store's failure as the method's -32603, for a body that answers itself
// (StreamedOutcome) as for one whose answer the dispatcher writes.
std::unexpected<MethodError> store_failure(std::string_view what, const session::SessionStoreError& error) {
    return std::unexpected(method_error(code::kInternalError, std::string(what) + error.to_string()).error());
}

void set_current_session(ServerState& state, std::string session_id) {
    state.current_session_id = std::move(session_id);
}

}  // namespace

std::optional<MethodOutcome> session_store_missing(const ServerState& state) {
    if (state.session_store) return std::nullopt;
    return store_not_initialized();
}

MethodOutcome store_not_initialized() {
    return method_error(code::kInternalError, "SessionStore is not initialized");
}

MethodOutcome handle_session_list(ServerState& state, protocol::ProtocolRequest& /*request*/) {
    if (!state.session_store) return store_not_initialized();
    auto sessions = state.session_store->list_sessions(state.request_read_at.value_or(std::chrono::steady_clock::now()));
    if (!sessions) return store_failure("Failed to list sessions: ", sessions.error());
    json::Array out;
    out.reserve(sessions->size());
    for (const records::SessionMetadata& metadata : *sessions) out.push_back(metadata.to_value());
    return json::Value(std::move(out));
}

StreamedOutcome handle_session_open(ServerState& state, protocol::ProtocolRequest& request,
                                    const protocol::SessionOpenParams& p) {
    session::SessionStore* store = state.session_store.get();
    // Everything that can fail is known before the answer's first byte: the
    // metadata, then whether the journal reads. The metadata's failure is
    // the one reported when both fail.
    auto metadata = store->load_metadata(p.session_id);
    session::JournalMark sound = state.sound_journals.take(p.session_id);
    auto journal_end = session::check_event_list(*store, p.session_id, &sound);
    if (journal_end) state.sound_journals.keep(p.session_id, sound);
    if (!metadata || !journal_end) {
        // Read for its warnings, as a failed open always wrote them, and
        // written nowhere.
        auto listed = session::write_event_list(*store, p.session_id, session::kJournalEnd,
                                                [](std::string_view) {});
        if (!metadata) return store_failure("Failed to open session: ", metadata.error());
        return store_failure("Failed to open session: ", listed ? journal_end.error() : listed.error());
    }
    set_current_session(state, p.session_id);

    // The answer is written while the journal is read: held whole, a long
    // session's events took ten times the journal's size in memory.
    const std::string metadata_text = json::write_compact(metadata->to_value());
    const protocol::WrittenResponseFrame frame = protocol::written_response_frame(request.id);
    ProtocolOutput& out = state.output != nullptr ? *state.output : ProtocolOutput::standard();
    std::optional<session::SessionStoreError> failure;
    auto written = out.write_line_in_pieces([&](const ProtocolOutput::PieceWriter& put) {
        put(frame.before);
        put(R"({"events":)");
        if (auto listed = session::write_event_list(*store, p.session_id, *journal_end, put); !listed) {
            failure = std::move(listed.error());
        }
        put(R"(,"metadata":)");
        put(metadata_text);
        put("}");
        put(frame.after);
    });
    // Past the first byte nothing can be taken back: a journal changed
    // under the reading leaves a shorter list, and a front end that stopped
    // reading fails the main loop's next write.
    if (failure) {
        platform::log::warn("session {} was opened with its events cut short: {}", p.session_id, failure->to_string());
    }
    if (!written) {
        platform::log::warn("the answer opening session {} was not written whole: {}", p.session_id,
                            written.error().to_string());
    }
    return AnswerWritten{};
}

MethodOutcome handle_session_create(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                    const protocol::SessionCreateParams& p) {
    session::SessionStore* store = state.session_store.get();
    std::optional<std::string_view> first_message;
    if (p.initial_user_msg) first_message = *p.initial_user_msg;
    auto created = store->create_session(first_message);
    if (!created) return store_failure("Failed to create session: ", created.error());
    set_current_session(state, created->session_id);
    return created->to_value();
}

MethodOutcome handle_session_rename(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                    const protocol::SessionRenameParams& p) {
    session::SessionStore* store = state.session_store.get();
    auto renamed = store->rename_session(p.session_id, p.new_title);
    if (!renamed) return store_failure("Failed to rename session: ", renamed.error());
    return renamed->to_value();
}

MethodOutcome handle_session_delete(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                    const protocol::SessionDeleteParams& p) {
    session::SessionStore* store = state.session_store.get();
    const std::string& id = p.session_id;
    const std::optional<TurnIdentity> active = state.active_turn->current();
    const bool running = active && active->session_id == id;
    const bool queued = queue_has_session(state.queue->begin().entries(), id);
    if (running || queued) {
        return untraced_error(code::kInvalidParams, "Cannot delete a session with an active turn or queued prompts");
    }
    if (auto deleted = store->delete_session(id); !deleted) {
        return store_failure("Failed to delete session: ", deleted.error());
    }
    {
        // What a restore kept of the session may hold a view of its journal,
        // which would keep the deleted file's disk space taken.
        auto transition = state.queue->begin();
        (void)state.context_restores.take(id);
    }
    if (state.current_session_id == id) state.current_session_id.reset();
    return json::Value(json::Object{{"status", "deleted"}});
}

MethodOutcome handle_session_context_budget(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                            const protocol::SessionContextBudgetParams& p) {
    session::SessionStore* store = state.session_store.get();
    if (p.max_context_tokens &&
        (*p.max_context_tokens < kMinContextBudgetTokens || *p.max_context_tokens > kMaxContextBudgetTokens)) {
        return invalid_params("Context budget must be between " + std::to_string(kMinContextBudgetTokens) + " and " +
                              std::to_string(kMaxContextBudgetTokens) + " tokens, or null for the default");
    }
    std::optional<std::uint64_t> budget;
    if (p.max_context_tokens) budget = *p.max_context_tokens;
    auto updated = store->set_max_context_tokens(p.session_id, budget);
    if (!updated) return store_failure("Failed to update session context budget: ", updated.error());
    return updated->to_value();
}

}  // namespace server
