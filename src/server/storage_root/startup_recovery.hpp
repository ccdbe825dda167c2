#pragma once
// What `initialize` does with a storage root once it owns it: read every
// session journal (strictly: a queue or an audit built from part of the
// truth could run a prompt twice), sweep unreferenced attachments, close
// the turns the previous process left open, rebuild the durable prompt queue
// and audit the tool work that was in flight.
//
// Each journal is read once, in parallel across sessions, into its digest
// (journal_digests.hpp), and the prompt queue is rebuilt as they are read:
// every later step works on the digests, and no step holds all the
// journals' events at once. A journal that gains a closing event during
// recovery is read again into its digest, so the audit sees it (the queue
// reads no such event).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/session_records.hpp"
#include "server/storage_root/journal_digests.hpp"
#include "session/attachment_cleanup.hpp"
#include "session/audit.hpp"
#include "session/launch_audit.hpp"
#include "session/queue_rebuild.hpp"
#include "session/queue_records.hpp"
#include "session/store.hpp"

namespace server {

// The managed attachment files referred to by the digested journals and by
// the journal of every other folder under "sessions" (a session whose metadata
// is damaged is still on disk, and its files stay). A journal that cannot be
// read leaves the picture incomplete: an error, and nothing may be removed.
session::StoreResult<session::ReferencedAttachments> gather_referenced_attachments(
    const session::SessionStore& store, std::span<const JournalDigest> digests);

// The start-up sweep of managed attachments: gathers what the journals refer
// to and removes the old files nothing names. It does not run when
// `torn_tails` journals ended in a torn tail at this start
// (SessionStore::set_aside_torn_tails): the record that was cut off may have
// been the only one naming a file. A skipped or failed sweep only leaves
// files behind; it is logged and never stops the start.
void sweep_unreferenced_attachments(const session::SessionStore& store, std::span<const JournalDigest> digests,
                                    std::uint64_t torn_tails);

// Closes each session's interrupted turn in list order, stopping at the
// first failure (the rest are not visited). A journal that gained a closing
// event is read again into its digest. A session whose last turn end is
// already "turn_interrupted" while its metadata still says "active" (the
// closing event was written but the status change failed) has its status
// set to interrupted, with no new journal record.
session::StoreResult<void> recover_listed_sessions(session::SessionStore& store,
                                                   std::span<const records::SessionMetadata> sessions,
                                                   std::span<JournalDigest> digests);

// One yes-or-no answer of a start-up check.
using ExecutionAuditFn = std::function<session::StoreResult<bool>()>;

// The boot-boundary step: `history` first (does the tool-invocation audit
// leave some turn unresolved?); when it does, `still_running` decides (may
// a process started by an earlier run still be running?). When nothing can
// still run, an informational event records that the clean-up was verified
// while older outcomes stay unresolved, and the answer is no. Errors end
// the step at once.
session::StoreResult<bool> report_boot_boundary_cleanup(const ExecutionAuditFn& history,
                                                        const ExecutionAuditFn& still_running);

// The tool-invocation audit of every listed journal, each session replayed
// apart. The digests hold each session's verdict; a question about one turn
// replays that session's journal again, once (only a prompt whose turn was
// interrupted asks, so few journals are read twice).
class JournalAudits {
public:
    JournalAudits(const session::SessionStore& store, std::span<const JournalDigest> digests);

    // Whether some turn is unresolved.
    [[nodiscard]] bool unresolved() const;
    // Whether the turn is proven to have had no side effect. A journal that
    // cannot be read again proves nothing.
    [[nodiscard]] bool side_effect_free(std::string_view session_id, std::string_view turn_id) const;

private:
    const session::SessionStore& store_;
    bool unresolved_ = false;
    std::set<std::string, std::less<>> listed_;
    // The sessions replayed so far; nothing for a journal that failed.
    mutable std::map<std::string, std::optional<session::ExecutionAudit>, std::less<>> replayed_;
};

// A prompt whose turn was interrupted may run again only when that turn is
// proven to have had no side effect; any other is held for the user.
void hold_prompts_interrupted_after_work(std::span<session::RebuiltPrompt> queue, const JournalAudits& audits);

// The launches without an end, each checked against the system: the ones
// proven over get a resolution record (so later starts need not check them
// again; a failed write is only logged), the others are returned.
// `default_workspace` is the workspace root `initialize` named, if any
// (session::check_launch).
std::vector<session::LaunchCheck> launches_still_running(session::SessionStore& store,
                                                         std::span<const JournalDigest> digests,
                                                         const session::SystemView& system,
                                                         std::string_view default_workspace);

}  // namespace server
