/*
 * Brings stored sessions back to a consistent state when the server starts. load_session_journals
 * reads the journals in parallel, and the later steps work on those events in memory. The
 * attachment sweep deletes nothing unless its set of references is complete.
 * recover_listed_sessions closes interrupted turns and refreshes the affected journals in place,
 * so a JournalAudits has to be built after it to see the closing events. Those audits then decide
 * which interrupted prompts are held back, and launches_still_running separates commands that are
 * over from those that may still run.
 */
#include "server/startup_recovery.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "session/audit.hpp"
#include "session/event_kinds.hpp"
#include "session/recovery.hpp"

namespace server {

using session::SessionJournal;
using session::SessionStoreError;
using session::StoreResult;

namespace {

// Reading journals is I/O and parsing, independent per session: a few
// threads keep a large root's start-up short.
constexpr unsigned kMaxReaders = 8;

unsigned reader_count(std::size_t jobs) {
    // hardware_concurrency may return 0 when the number is unknown; that counts as one.
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    // The smallest of the three wins: on 16 hardware threads, 3 jobs get 3 readers and 100 jobs
    // get 8. No jobs give 0, which for_each_index handles by running its loop once on the caller,
    // where it ends at once.
    return static_cast<unsigned>(std::min<std::size_t>({jobs, hardware, kMaxReaders}));
}

bool is_turn_end(std::string_view kind) {
    namespace turn = session::turn_event;
    return kind == turn::kCompleted || kind == turn::kFailed || kind == turn::kCancelled || kind == turn::kInterrupted;
}

// The kind of the last event that ended a turn, if any.
std::optional<std::string_view> last_turn_end(std::span<const records::SessionEvent> events) {
    // Walks backwards so the latest end is found first. The result is a view, not a copy, so it
    // should be used before the events are replaced.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (is_turn_end(it->event_kind)) return it->event_kind;
    }
    return std::nullopt;
}

// Runs work(i) for every i below `count` on a few threads; returns when all
// are done. `stop` lets the work end the walk early.
template <class Work>
void for_each_index(std::size_t count, Work work, const std::atomic<bool>* stop = nullptr) {
    // The shared counter hands each index to exactly one thread, so work may write to a slot of
    // its own without a lock.
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        // The stop flag is looked at before each item; items already under way run to their end.
        for (std::size_t i = next++; i < count && (stop == nullptr || !*stop); i = next++) work(i);
    };
    // Declared after the counter and the closure, so it is destroyed first: the jthread
    // destructors join the workers while what they refer to still exists. That is also the wait
    // for completion. An exception from work on one of these threads would terminate the process.
    std::vector<std::jthread> workers;
    const unsigned threads = reader_count(count);
    // Counts from 1 because the calling thread is a reader too: 8 readers are 7 workers and the
    // caller.
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(run);
    run();
}

}  // namespace

StoreResult<std::vector<SessionJournal>> load_session_journals(const session::SessionStore& store,
                                                               std::span<const records::SessionMetadata> sessions) {
    // Each slot starts as a successful empty list, so a skipped session looks like one without
    // events until the failure is found below.
    std::vector<StoreResult<std::vector<records::SessionEvent>>> loaded(sessions.size());
    // After a failure the rest is not needed; the first failure in list
    // order is found below among the slots that were read.
    std::atomic<bool> failed{false};
    for_each_index(
        sessions.size(),
        [&](std::size_t i) {
            loaded[i] = store.load_events_verified(sessions[i].session_id);
            if (!loaded[i]) failed = true;
        },
        &failed);
    std::vector<SessionJournal> journals;
    journals.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // Skipped slots cannot reach the caller. If session 4 fails before session 3 is read, slot
        // 3 is added as empty, then slot 4 returns its error and the partial list is dropped.
        if (!loaded[i]) return std::unexpected(std::move(loaded[i].error()));
        journals.push_back(SessionJournal{sessions[i].session_id, std::move(*loaded[i])});
    }
    return journals;
}

StoreResult<session::ReferencedAttachments> gather_referenced_attachments(const session::SessionStore& store,
                                                                          std::span<const SessionJournal> journals) {
    // One set per journal lets the threads collect without locking; they are merged on the calling
    // thread at the end.
    std::vector<session::ReferencedAttachments> per_journal(journals.size());
    for_each_index(journals.size(), [&](std::size_t i) {
        for (const records::SessionEvent& event : journals[i].events) {
            session::collect_attachment_file_references(event.payload, per_journal[i]);
        }
    });
    // The listed sessions' journals are in hand; the store's walk reads only
    // the folders the listing left out.
    std::set<std::string, std::less<>> read_already;
    for (const SessionJournal& journal : journals) read_already.insert(journal.session_id);
    auto referenced = session::gather_attachment_references(store, read_already);
    if (!referenced) return referenced;
    for (session::ReferencedAttachments& references : per_journal) referenced->merge(references);
    return referenced;
}

// torn_tails_before must be the store's count from before the journals were loaded, so that the
// difference covers that load and the gathering here. With 2 before and 3 now, one record was set
// aside and the sweep is skipped, since a file named only there would look unreferenced. Problems
// are logged and not returned, so they do not stop the start-up.
void sweep_unreferenced_attachments(const session::SessionStore& store, std::span<const SessionJournal> journals,
                                    std::uint64_t torn_tails_before) {
    auto referenced = gather_referenced_attachments(store, journals);
    // Read after the gathering, which reads the unlisted sessions' journals.
    const std::uint64_t torn = store.torn_tails_set_aside() - torn_tails_before;
    if (!referenced) {
        spdlog::warn("managed attachment cleanup skipped: {}", referenced.error().to_string());
        return;
    }
    if (torn > 0) {
        spdlog::warn("managed attachment cleanup skipped: {} journal(s) ended in an incomplete record that was set "
                     "aside at this start and may name attachments",
                     torn);
        return;
    }
    auto pruned = session::prune_orphaned_attachments(store.root(), *referenced, session::kManagedAttachmentMinimumAge);
    if (!pruned) spdlog::warn("managed attachment cleanup skipped: {}", pruned.error().to_string());
}

StoreResult<void> recover_listed_sessions(session::SessionStore& store,
                                          std::span<const records::SessionMetadata> sessions,
                                          std::span<SessionJournal> journals) {
    // Sessions and journals are paired by position, so both must be in the same list order, as
    // load_session_journals returns them.
    for (std::size_t i = 0; i < sessions.size() && i < journals.size(); ++i) {
        const records::SessionMetadata& metadata = sessions[i];
        SessionJournal& journal = journals[i];
        if (session::find_interrupted_turn(journal.events)) {
            auto marked = session::mark_interrupted_turn(store, metadata.session_id);
            if (!marked) return std::unexpected(std::move(marked.error()));
            // Nothing was marked, so the events in memory are kept as they are.
            if (!*marked) continue;
            auto reread = store.load_events_verified(metadata.session_id);
            if (!reread) return std::unexpected(std::move(reread.error()));
            journal.events = std::move(*reread);
            continue;
        }
        // A journal with no turn end gives an empty optional, which equals no kind, so its status
        // is left alone. The same holds when a completed turn follows an interrupted one, as only
        // the latest end counts.
        if (metadata.status == records::SessionStatus::Active &&
            last_turn_end(journal.events) == session::turn_event::kInterrupted) {
            auto set = store.set_status(metadata.session_id, records::SessionStatus::Interrupted);
            if (!set) return std::unexpected(std::move(set.error()));
        }
    }
    return {};
}

// The second audit is called only when the first answers true. First false gives false with no log
// line; true then true gives true; true then false logs the line below and gives false.
StoreResult<bool> report_boot_boundary_cleanup(const ExecutionAuditFn& history, const ExecutionAuditFn& still_running) {
    auto unresolved = history();
    if (!unresolved) return unresolved;
    if (!*unresolved) return false;
    auto running = still_running();
    if (!running) return running;
    if (*running) return true;
    spdlog::info(
        "OS boot boundary verified interrupted execution cleanup; historical outcomes and claimed queue items "
        "remain unresolved");
    return false;
}

// Slot i of the audits belongs to journal i, so the parallel replays never share an audit. The
// index by session is filled afterwards on the calling thread, because inserting into one map from
// several threads would need a lock.
JournalAudits::JournalAudits(std::span<const SessionJournal> journals) : audits_(journals.size()) {
    // The audit keys every turn by its session, so sessions can be audited
    // apart.
    for_each_index(journals.size(), [&](std::size_t i) { audits_[i].replay(journals[i].session_id, journals[i].events); });
    for (std::size_t i = 0; i < journals.size(); ++i) by_session_.emplace(journals[i].session_id, i);
}

bool JournalAudits::unresolved() const {
    return std::any_of(audits_.begin(), audits_.end(), [](const session::ExecutionAudit& a) { return a.unresolved(); });
}

// An unknown session answers false, the cautious side: hold_prompts_interrupted_after_work then
// blocks the prompt.
bool JournalAudits::side_effect_free(std::string_view session_id, std::string_view turn_id) const {
    auto it = by_session_.find(session_id);
    return it != by_session_.end() && audits_[it->second].side_effect_free(session_id, turn_id);
}

void hold_prompts_interrupted_after_work(std::span<session::RebuiltPrompt> queue, const JournalAudits& audits) {
    for (session::RebuiltPrompt& prompt : queue) {
        if (prompt.state != session::PromptRecoveryState::TurnInterrupted) continue;
        const std::optional<std::string>& turn_id = prompt.record.request.turn_id;
        // Only a turn shown to be free of side effects lets its prompt through; one without a turn
        // id cannot be looked up and is held.
        if (turn_id && audits.side_effect_free(prompt.record.session_id, *turn_id)) continue;
        // The flag is only ever set here, so a prompt that was already blocked stays blocked.
        prompt.record.recovery_blocked = true;
    }
}

// Returns the launches not known to be over and records an end for the others. The journals passed
// in are not updated with those new events.
std::vector<session::LaunchCheck> launches_still_running(session::SessionStore& store,
                                                         std::span<const SessionJournal> journals,
                                                         const session::SystemView& system) {
    std::vector<session::LaunchCheck> running;
    for (session::UnendedLaunch& launch : session::unended_launches(journals)) {
        // The launch is moved into the check, so from here on it must be read through
        // check.launch.
        session::LaunchCheck check = session::check_launch(std::move(launch), system);
        if (!session::launch_is_over(check.verdict)) {
            running.push_back(std::move(check));
            continue;
        }
        const session::UnendedLaunch& over = check.launch;
        auto recorded = store.append_routine_event(
            over.session_id, session::launch_event::kResolved, over.turn_id,
            json::Object{{"launch_id", over.launch_id}, {"reason", session::resolution_reason(check.verdict)}});
        // A failed write is only logged, and the launch still stays out of the result because its
        // verdict says it is over.
        if (!recorded) {
            spdlog::warn("could not record that an interrupted command is over session_id={} launch_id={} error={}",
                         over.session_id, over.launch_id, recorded.error().to_string());
        }
    }
    return running;
}

}  // namespace server
