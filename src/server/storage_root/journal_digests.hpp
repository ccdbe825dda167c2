#pragma once
// What start-up recovery keeps of each session's journal. A heavily used
// storage root holds far more journal than the agent should hold in memory:
// each journal is read once, strictly, line by line; every line is checked
// and scanned for the attachment files it names, and each of the few
// records some start-up step reads is handed to those steps as its line is
// read, with only the payload members they look at. Only the prompt
// queue's records are kept until the journal ends; the queue is replayed
// from the journals in list order as they come in. Memory then follows the
// journals being read at one time, not the sum of all of them.
//
//   auto read = read_journal_digests(store, sessions);   // in list order
//   for (const JournalDigest& d : read->sessions) d.open_turn ...
//   read->queue ...                                       // the rebuilt prompt queue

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
    // Whether the tool-invocation audit of this session alone leaves some
    // turn unresolved.
    bool audit_unresolved = false;
    // Its launches without an end, in journal order.
    std::vector<session::UnendedLaunch> unended_launches;
    // Its last line: every line up to it was read and found sound.
    session::JournalMark sound;
};

// The digest of one session's journal, read with the strict reader. The
// events the prompt queue rebuild reads go to `queue_events` when given, in
// journal order.
session::StoreResult<JournalDigest> read_journal_digest(const session::SessionStore& store,
                                                        std::string_view session_id,
                                                        session::SessionJournal* queue_events = nullptr);

// The tool-invocation audit of one session's journal, read again with the
// strict reader. Start-up keeps only each session's verdict; the few
// questions about single turns read their journal anew.
session::StoreResult<session::ExecutionAudit> read_journal_audit(const session::SessionStore& store,
                                                                 std::string_view session_id);

// The events of one turn whose kinds `kinds` accepts, in journal order,
// read again with the strict reader; lines of other kinds are not parsed,
// and records of other turns are let go.
session::StoreResult<std::vector<records::SessionEvent>> read_turn_events(const session::SessionStore& store,
                                                                          std::string_view session_id,
                                                                          std::string_view turn_id,
                                                                          session::KindTest kinds);

struct JournalDigests {
    std::vector<JournalDigest> sessions;  // in list order
    // The prompt queue rebuilt from every listed journal, in list order.
    std::vector<session::RebuiltPrompt> queue;
};

// Every listed session's digest and the prompt queue, a few journals read
// at a time; the first failure in list order otherwise.
session::StoreResult<JournalDigests> read_journal_digests(const session::SessionStore& store,
                                                          std::span<const records::SessionMetadata> sessions);

}  // namespace server
