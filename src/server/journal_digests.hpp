#pragma once
// What start-up recovery keeps of each session's journal. A heavily used
// storage root holds far more journal than the agent should hold in memory:
// each journal is read once, strictly, every start-up step takes what it
// needs from the events while they are in hand, and the events are let go
// before the reader takes the next journal. Memory then follows the largest
// journals being read at one time, not the sum of all of them.
//
//   auto digests = read_journal_digests(store, sessions);   // in list order
//   for (const JournalDigest& d : *digests) d.open_turn ...

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/session_records.hpp"
#include "session/attachment_cleanup.hpp"
#include "session/audit.hpp"
#include "session/launch_audit.hpp"
#include "session/queue_rebuild.hpp"
#include "session/store.hpp"

namespace server {

struct JournalDigest {
    std::string session_id;
    // The managed attachment files its events name.
    session::ReferencedAttachments references;
    // The turn it leaves open (session::find_interrupted_turn).
    std::optional<std::string> open_turn;
    // The kind of the last event that ended a turn, interrupted ones included.
    std::optional<std::string> last_turn_end;
    // The tool-invocation audit of this session alone.
    session::ExecutionAudit audit;
    // Its launches without an end, in journal order.
    std::vector<session::UnendedLaunch> unended_launches;
    // The events the prompt queue rebuild reads, in journal order.
    session::SessionJournal queue_events;
};

// The digest of one session's journal, read with the strict reader.
session::StoreResult<JournalDigest> read_journal_digest(const session::SessionStore& store,
                                                        std::string_view session_id);

// Every listed session's digest, in list order, a few journals read at a
// time; the first failure in list order otherwise.
session::StoreResult<std::vector<JournalDigest>> read_journal_digests(
    const session::SessionStore& store, std::span<const records::SessionMetadata> sessions);

}  // namespace server
