#include "server/initialize.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <system_error>

#include "build_info/build_info.hpp"
#include "json/utf8.hpp"
#include "platform/free_memory.hpp"
#include "protocol/error_codes.hpp"
#include "qa_budget/qa_budget.hpp"
#include "server/output.hpp"
#include "server/server_state.hpp"
#include "server/storage_root/runtime_owner.hpp"
#include "server/storage_root/recovery_blocks.hpp"
#include "server/storage_root/startup_recovery.hpp"
#include "server/turn/unknown_tool_outcome_scan.hpp"

namespace server {

namespace fs = std::filesystem;
namespace code = protocol::error_code;

namespace {

constexpr std::string_view kOwnershipRefused = "Could not acquire exclusive runtime ownership for this session store: ";

MethodOutcome ownership_refused(std::string_view why) {
    return untraced_error(code::kInternalError, std::string(kOwnershipRefused) + std::string(why));
}

// Two spellings of one folder compare equal; a path that cannot be resolved
// is compared as written.
fs::path comparable(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : resolved;
}

bool work_in_flight(ServerState& state) {
    return state.active_turn->running() || state.queue->has_entries();
}

struct Recovered {
    std::vector<session::RebuiltPrompt> queue;
    // Commands of an earlier run that may still be running.
    std::vector<session::LaunchCheck> running;
    // Of the sessions updated last, how far each journal was read and found
    // sound; the most recent last.
    std::vector<std::pair<std::string, session::JournalMark>> sound;
};

// Steps after ownership: any failure leaves the new store installed and
// the queue, the blocked state and the QA budget as they were.
std::expected<Recovered, MethodError> recover(session::SessionStore& store, const session::SystemView& system,
                                              std::string_view default_workspace) {
    auto journal_refusal = [](const session::SessionStoreError& error) {
        return MethodError(
            protocol::ProtocolError{
                code::kIdempotencyJournalUnavailable,
                "Could not safely recover sessions because a journal is incomplete or corrupt: " + error.to_string(),
                json::Value(json::Object{{"kind", "idempotency_journal_unavailable"}})},
            false);
    };
    // The store is ours from here: what an earlier run left cut off at the
    // end of a journal is set aside before any journal is read.
    // What that pass read of each journal's end serves the listing's last
    // record times, while the journal stays as it was.
    session::JournalTails seen;
    auto torn_tails = store.set_aside_torn_tails(&seen);
    if (!torn_tails) return std::unexpected(journal_refusal(torn_tails.error()));
    auto sessions = store.list_sessions(seen);
    if (!sessions) return std::unexpected(journal_refusal(sessions.error()));
    auto read = read_journal_digests(store, *sessions);
    if (!read) return std::unexpected(journal_refusal(read.error()));
    std::vector<JournalDigest>& digests = read->sessions;

    sweep_unreferenced_attachments(store, digests, *torn_tails);

    if (auto recovered = recover_listed_sessions(store, *sessions, digests); !recovered) {
        return std::unexpected(MethodError(
            protocol::ProtocolError{code::kInternalError,
                                    "Could not persist interrupted session checkpoints before queue recovery: " +
                                        recovered.error().to_string(),
                                    std::nullopt},
            false));
    }

    Recovered out;
    out.queue = std::move(read->queue);
    const std::size_t sound = std::min(digests.size(), session::SoundJournals::kSessions);
    for (std::size_t i = sound; i-- > 0;) out.sound.emplace_back(digests[i].session_id, digests[i].sound);
    // The audit judges the past: which turns cannot be proven finished and
    // harmless, and so which interrupted prompts may not simply run again.
    // What blocks new work is only what may still be running now.
    const JournalAudits audits(store, digests);
    hold_prompts_interrupted_after_work(out.queue, audits);
    // Every launch without an end is checked, also in a history the audit
    // finds resolved (a kill between a command's end and its record).
    out.running = launches_still_running(store, digests, system, default_workspace);
    const ExecutionAuditFn history = [&]() -> session::StoreResult<bool> { return audits.unresolved(); };
    const ExecutionAuditFn still_running = [&]() -> session::StoreResult<bool> { return !out.running.empty(); };
    auto interrupted = report_boot_boundary_cleanup(history, still_running);
    if (!interrupted) {
        return std::unexpected(MethodError(
            protocol::ProtocolError{code::kInternalError,
                                    "Failed to inspect interrupted execution state: " + interrupted.error().to_string(),
                                    std::nullopt},
            false));
    }
    return out;
}

// Adds the rebuilt prompts that are not in the queue yet and recomputes the
// blocked state from this recovery alone.
void install_recovered_queue(ServerState& state, Recovered recovered) {
    std::optional<QueueBlockReason> reason;
    if (!recovered.running.empty()) {
        reason = interrupted_execution_reason(recovered.running);
    } else {
        const session::SessionStore& store = *state.session_store;
        reason = recovery_required_reason(recovered.queue, [&](std::string_view session_id, std::string_view turn_id) {
            return read_turn_events(store, session_id, turn_id, &read_by_unknown_outcome_scan);
        });
    }
    PromptQueue::Transition queue = state.queue->begin();
    for (session::RebuiltPrompt& prompt : recovered.queue) {
        if (queue_position(queue.entries(), prompt.record.queue_id)) continue;
        queue.enqueue(QueueEntry{std::move(prompt.record), std::nullopt, std::nullopt});
    }
    if (reason) {
        queue.block(std::move(*reason));
    } else {
        queue.unblock();
    }
}

json::Value benchmark_tool_policy(const ServerState& state) {
    if (!state.benchmark_mode) return json::Value(nullptr);
    json::Array tools;
    if (state.benchmark_allowlist) {
        // A std::set of std::string is already in byte order.
        for (const std::string& tool : *state.benchmark_allowlist) tools.emplace_back(tool);
    }
    return json::Value(json::Object{{"allowed_tools", std::move(tools)},
                                    {"enforced", state.benchmark_allowlist.has_value()}});
}

}  // namespace

MethodOutcome handle_initialize(ServerState& state, protocol::ProtocolRequest& /*request*/,
                                protocol::InitializeParams p) {
    // Takes effect even when a later step fails.
    if (p.workspace_root && !json::trim_unicode_space(*p.workspace_root).empty()) {
        state.workspace_root = p.workspace_root;
    } else {
        state.workspace_root.reset();
    }

    std::shared_ptr<session::SessionStore> store;
    if (state.benchmark_mode) {
        if (!state.session_store) {
            return untraced_error(code::kInternalError, "Benchmark mode requires a validated durable session store");
        }
        auto lock = acquire_runtime_owner_lock(state.session_store->root());
        if (!lock) return ownership_refused(lock.error().to_string());
        state.runtime_owner_lock = std::move(*lock);
        store = state.session_store;
    } else {
        auto root = resolve_storage_root(p.storage_root);
        if (!root) return ownership_refused(root.error());
        // Moving ownership under running work would leave that work writing
        // into a root that another process may take next.
        if (state.session_store && comparable(*root) != comparable(state.session_store->root()) &&
            work_in_flight(state)) {
            return untraced_error(code::kInvalidParams,
                                  "Cannot move runtime ownership to another storage root while a turn is running or "
                                  "prompts are queued");
        }
        auto owned = open_session_store_under_lock(acquire_runtime_owner_lock(*root), *root);
        if (!owned) return ownership_refused(owned.error());
        // The previous lock is released only now, with the new one held.
        state.runtime_owner_lock = std::move(owned->lock);
        state.session_store = owned->store;
        store = std::move(owned->store);
    }

    // From here the store may be another one: until its recovery completes,
    // no turn is admitted over it.
    state.recovery_status = RecoveryStatus::NotRecovered;
    auto recovered = recover(*store, state.system_view ? state.system_view() : session::SystemView::current(),
                             state.workspace_root.value_or(std::string()));
    // Reading the journals freed far more than it keeps; the idle agent
    // should not stay as large as its start-up.
    platform::release_free_memory();
    if (!recovered) {
        const protocol::ProtocolError& refusal = recovered.error().error;
        if (refusal.code == code::kIdempotencyJournalUnavailable) {
            state.recovery_status = RecoveryStatus::JournalsUnverified;
            state.recovery_failure = refusal.message;
        }
        return std::unexpected(std::move(recovered.error()));
    }
    state.sound_journals.clear();
    for (const auto& [session_id, mark] : recovered->sound) state.sound_journals.keep(session_id, mark);
    install_recovered_queue(state, std::move(*recovered));

    const fs::path qa_folder = p.qa_budget_storage_root ? fs::path(*p.qa_budget_storage_root) : store->root();
    // The old handle goes first: while it holds an active scope's owner
    // lock, a new handle on the same folder would find the scope owned
    // elsewhere and stay unavailable for the rest of the process.
    state.qa_budget.reset();
    state.qa_budget = qa_budget::QaBudget::open(qa_folder);

    state.recovery_status = RecoveryStatus::Recovered;
    state.initialized = true;
    write_diagnostic_line("[vedidur-eriza-vadir] Initialized by client: " + p.client_name + " v" + p.client_version);

    return json::Value(json::Object{
        {"agent_build", json::to_value(build_info::current_build_info())},
        {"agent_name", kAgentName},
        {"agent_version", build_info::kAgentVersion},
        {"benchmark_tool_policy", benchmark_tool_policy(state)},
        {"protocol_version", protocol::kProtocolVersion},
        {"status", "initialized"},
    });
}

}  // namespace server
