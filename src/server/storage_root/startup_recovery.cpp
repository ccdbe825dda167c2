/*
 * Carries a storage root from "journals read" to "ready to decide about the queue", working mostly
 * on one digest per session. Recovery updates digests in place when it closes a turn, so
 * JournalAudits, which copies verdicts from them when constructed, must be built afterwards. The
 * audit then decides which interrupted prompts are held, and the launch check reports what may
 * still run. Failures in the sweep or in writing a resolution are logged, while failures in
 * closing turns or in the boot-boundary checks go back to the caller.
 */
#include "server/storage_root/startup_recovery.hpp"

#include <algorithm>
#include <set>

#include "platform/log.hpp"
#include "platform/try.hpp"
#include "session/audit.hpp"
#include "session/event_kinds.hpp"
#include "session/recovery.hpp"

namespace server {

using session::SessionStoreError;
using session::StoreResult;

StoreResult<session::ReferencedAttachments> gather_referenced_attachments(const session::SessionStore& store,
                                                                          std::span<const JournalDigest> digests) {
    // The listed sessions' references are in hand; the store's walk reads
    // only the folders the listing left out.
    std::set<std::string, std::less<>> read_already;
    // These ids tell the store's walk which journals to skip; their references are merged in from
    // the digests below.
    for (const JournalDigest& digest : digests) read_already.insert(digest.session_id);
    auto referenced = session::gather_attachment_references(store, read_already);
    // The error leaves before the merge, so a partial set cannot be mistaken for the full list of
    // files to keep.
    if (!referenced) return referenced;
    for (const JournalDigest& digest : digests) {
        referenced->insert(digest.references.begin(), digest.references.end());
    }
    return referenced;
}

void sweep_unreferenced_attachments(const session::SessionStore& store, std::span<const JournalDigest> digests,
                                    std::uint64_t torn) {
    auto referenced = gather_referenced_attachments(store, digests);
    if (!referenced) {
        platform::log::warn("managed attachment cleanup skipped: {}", referenced.error().to_string());
        return;
    }
    if (torn > 0) {
        platform::log::warn(
            "managed attachment cleanup skipped: {} journal(s) ended in an incomplete record that was set "
            "aside at this start and may name attachments",
            torn);
        return;
    }
    // Reached only with a complete reference set and no torn journal. The minimum age is a further
    // condition, so being unreferenced is not enough for removal.
    auto pruned = session::prune_orphaned_attachments(store.root(), *referenced, session::kManagedAttachmentMinimumAge);
    if (!pruned) platform::log::warn("managed attachment cleanup skipped: {}", pruned.error().to_string());
}

StoreResult<void> recover_listed_sessions(session::SessionStore& store,
                                          std::span<const records::SessionMetadata> sessions,
                                          std::span<JournalDigest> digests) {
    // Sessions and digests are paired by index, so both lists must be in the same order. With
    // unequal lengths the extra entries are left alone.
    for (std::size_t i = 0; i < sessions.size() && i < digests.size(); ++i) {
        const records::SessionMetadata& metadata = sessions[i];
        JournalDigest& digest = digests[i];
        if (digest.open_turn) {
            // False means no closing event was added, so the digest still matches the journal and
            // is not read again.
            if (!VEZ_TRY(session::mark_interrupted_turn(store, metadata.session_id))) continue;
            digest = VEZ_TRY(read_journal_digest(store, metadata.session_id));
            continue;
        }
        // Both conditions are needed: an active session whose last turn ended in another way is
        // left as it is. Sessions with an open turn never get here, because that branch always
        // continues.
        if (metadata.status == records::SessionStatus::Active &&
            digest.last_turn_end == session::turn_event::kInterrupted) {
            VEZ_TRY(store.set_status(metadata.session_id, records::SessionStatus::Interrupted));
        }
    }
    return {};
}

// Only a true answer from both checks gives true. With history true and still_running false the
// step logs and returns false; with history false the second check is not called at all.
StoreResult<bool> report_boot_boundary_cleanup(const ExecutionAuditFn& history, const ExecutionAuditFn& still_running) {
    auto unresolved = history();
    if (!unresolved) return unresolved;
    if (!*unresolved) return false;
    auto running = still_running();
    if (!running) return running;
    if (*running) return true;
    platform::log::info(
        "OS boot boundary verified interrupted execution cleanup; historical outcomes and claimed queue items "
        "remain unresolved");
    return false;
}

// Keeps a reference to the store, which must outlive this object, but copies ids and verdicts, so
// the digests need not. One unresolved digest makes the overall answer true.
JournalAudits::JournalAudits(const session::SessionStore& store, std::span<const JournalDigest> digests)
    : store_(store) {
    for (const JournalDigest& digest : digests) {
        listed_.insert(digest.session_id);
        unresolved_ = unresolved_ || digest.audit_unresolved;
    }
}

bool JournalAudits::unresolved() const { return unresolved_; }

bool JournalAudits::side_effect_free(std::string_view session_id, std::string_view turn_id) const {
    // An unlisted session proves nothing and is answered without reading its journal.
    if (!listed_.contains(session_id)) return false;
    auto it = replayed_.find(session_id);
    if (it == replayed_.end()) {
        auto audit = read_journal_audit(store_, session_id);
        if (!audit) {
            platform::log::warn("could not read a journal again to audit an interrupted turn session_id={} error={}",
                                session_id, audit.error().to_string());
        }
        // A failed read is cached as an empty entry, so it is warned about once and not retried;
        // each later question about that session gets false. The cache is filled from a const
        // method without a lock, so calls must not overlap.
        it = replayed_.emplace(std::string(session_id), audit ? std::optional(std::move(*audit)) : std::nullopt).first;
    }
    return it->second && it->second->side_effect_free(session_id, turn_id);
}

void hold_prompts_interrupted_after_work(std::span<session::RebuiltPrompt> queue, const JournalAudits& audits) {
    for (session::RebuiltPrompt& prompt : queue) {
        if (prompt.state != session::PromptRecoveryState::TurnInterrupted) continue;
        const std::optional<std::string>& turn_id = prompt.record.request.turn_id;
        // A missing turn id cannot be proven harmless, so such a prompt is held as well. The flag
        // is only ever raised here; one already set stays set.
        if (turn_id && audits.side_effect_free(prompt.record.session_id, *turn_id)) continue;
        prompt.record.recovery_blocked = true;
    }
}

std::vector<session::LaunchCheck> launches_still_running(session::SessionStore& store,
                                                         std::span<const JournalDigest> digests,
                                                         const session::SystemView& system,
                                                         std::string_view default_workspace) {
    std::vector<session::UnendedLaunch> unended;
    // Copied because the digests are read-only here and each launch is moved into its check below.
    for (const JournalDigest& digest : digests) {
        unended.insert(unended.end(), digest.unended_launches.begin(), digest.unended_launches.end());
    }
    std::vector<session::LaunchCheck> running;
    for (session::UnendedLaunch& launch : unended) {
        session::LaunchCheck check = session::check_launch(std::move(launch), system, default_workspace);
        // Anything short of proven over is kept and gets no record, so its journal still shows it
        // as unended.
        if (!session::launch_is_over(check.verdict)) {
            running.push_back(std::move(check));
            continue;
        }
        // The launch was moved into the check, so its fields are read from there and no longer
        // from the loop variable.
        const session::UnendedLaunch& over = check.launch;
        auto recorded = store.append_routine_event(
            over.session_id, session::launch_event::kResolved, over.turn_id,
            json::Object{{"launch_id", over.launch_id}, {"reason", session::resolution_reason(check.verdict)}});
        // The launch is over whether or not this write succeeds, so it stays out of the returned
        // list.
        if (!recorded) {
            platform::log::warn(
                "could not record that an interrupted command is over session_id={} launch_id={} error={}",
                over.session_id, over.launch_id, recorded.error().to_string());
        }
    }
    return running;
}

}  // namespace server
