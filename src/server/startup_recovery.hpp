#pragma once
// What `initialize` does with a storage root once it owns it: read every
// session journal (strictly: a queue or an audit built from part of the
// truth could run a prompt twice), sweep unreferenced attachments, close
// the turns the previous process left open, rebuild the durable prompt queue
// and audit the tool work that was in flight.
//
// Each journal is read once, in parallel across sessions, and every later
// step works on those events; a closing event appended during recovery is
// read back into them, so the queue and the audit see it.

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "records/session_records.hpp"
#include "session/attachment_cleanup.hpp"
#include "session/queue_rebuild.hpp"
#include "session/queue_records.hpp"
#include "session/store.hpp"

namespace server {

// Every listed session's journal, strictly read, in list order; the first
// failure in list order otherwise.
session::StoreResult<std::vector<session::SessionJournal>> load_session_journals(
    const session::SessionStore& store, std::span<const records::SessionMetadata> sessions);

// The managed attachment files referred to by the given journals and by the
// journal of every other folder under "sessions" (a session whose metadata
// is damaged is still on disk, and its files stay). A journal that cannot be
// read leaves the picture incomplete: an error, and nothing may be removed.
session::StoreResult<session::ReferencedAttachments> gather_referenced_attachments(
    const session::SessionStore& store, std::span<const session::SessionJournal> journals);

// Closes each session's interrupted turn in list order, stopping at the
// first failure (the rest are not visited). A journal that gained a closing
// event is read again into `journals`. A session whose last turn end is
// already "turn_interrupted" while its metadata still says "active" (the
// closing event was written but the status change failed) has its status
// set to interrupted, with no new journal record.
session::StoreResult<void> recover_listed_sessions(session::SessionStore& store,
                                                   std::span<const records::SessionMetadata> sessions,
                                                   std::span<session::SessionJournal> journals);

// One audit answer: whether interrupted execution remains unresolved.
using ExecutionAuditFn = std::function<session::StoreResult<bool>()>;

// The boot-boundary step: the boot audit first; when it finds interrupted
// execution, the full audit decides. When the full audit clears it, an
// informational event records that the clean-up was verified while older
// outcomes stay unresolved. Errors end the step at once.
session::StoreResult<bool> report_boot_boundary_cleanup(const ExecutionAuditFn& audit_at_boot,
                                                        const ExecutionAuditFn& audit);

// Whether the audit of these journals leaves some turn unresolved.
bool audit_journals(std::span<const session::SessionJournal> journals);

}  // namespace server
