#pragma once
// Rebuilding the durable prompt queue from the session journals.
//
// The queue is never stored apart from the journals, so there is nothing to
// fall out of step with them: every rebuild replays the queue events and the
// turn boundaries of all sessions again and keeps nothing between calls.
// The replay itself is a pure function over the events; reading the
// journals is the caller's (or the store glue's) business.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/session_records.hpp"
#include "session/queue_records.hpp"
#include "session/store.hpp"

namespace session {

// One session's journal, in journal order. Turn events match queue entries
// by this session id, not by the id written in each event.
struct SessionJournal {
    std::string session_id;
    std::vector<records::SessionEvent> events;
};

// Where a rebuilt prompt stood when the journals end.
enum class PromptRecoveryState : std::uint8_t {
    Waiting,           // queued (its record's own flags as written)
    SteeringPending,   // handed to a running turn as steering, never applied
    StartUnconfirmed,  // claimed for a start that no turn_started confirmed
    TurnInterrupted,   // its turn started and never ended
};

struct RebuiltPrompt {
    QueuedPromptRecord record;
    PromptRecoveryState state = PromptRecoveryState::Waiting;
};

// The prompts still waiting for dispatch, in queue order: by `sequence`
// (ties in queue-id order), except where a session's reorder list, at its
// place in the journal, moved that session's waiting prompts within the
// places they held then (prompts it does not name follow the named ones);
// a prompt keeps such a place after others leave the queue. A claimed prompt that no
// turn has confirmed, and a prompt waiting as steering, come back with
// `recovery_blocked` set, so nothing dispatches them twice by accident. A
// `turn_started` for the prompt's turn confirms its claim whether it comes
// before or after the dispatcher's own `prompt_queue_started` record.
[[nodiscard]] std::vector<RebuiltPrompt> rebuild_prompt_queue_states(std::span<const SessionJournal> journals);

// The same rebuild fed one journal at a time, in the order the span above
// would hold them: a caller that reads journals one after another need not
// hold them all.
class PromptQueueReplay {
public:
    PromptQueueReplay();
    PromptQueueReplay(PromptQueueReplay&&) noexcept;
    PromptQueueReplay& operator=(PromptQueueReplay&&) noexcept;
    ~PromptQueueReplay();

    void replay(const SessionJournal& journal);
    // One record of the session's journal, in journal order; its journals
    // fed one after another as replay() is.
    void replay_event(const std::string& session_id, const records::SessionEvent& event);
    [[nodiscard]] std::vector<RebuiltPrompt> finish() &&;

private:
    class State;
    std::unique_ptr<State> state_;
};
// Whether the rebuild reads events of this kind at all, and whether it reads
// their payloads: one that keeps journals for a later rebuild may let every
// other event go, and the payloads of the turn records it keeps (it reads
// their kind and turn id only).
[[nodiscard]] bool read_by_queue_rebuild(std::string_view kind);
[[nodiscard]] bool payload_read_by_queue_rebuild(std::string_view kind);
// The same, records only.
[[nodiscard]] std::vector<QueuedPromptRecord> rebuild_prompt_queue(std::span<const SessionJournal> journals);

// The rebuild over every session of the store, each journal read with the
// strict reader: one journal that does not verify fails the whole rebuild,
// since a queue built from part of the truth could dispatch a prompt twice
// or lose one. No partial queue is ever returned. The journals are read one
// at a time, and of each only the records the rebuild reads are held: a
// store's history can be far larger than memory.
[[nodiscard]] StoreResult<std::vector<QueuedPromptRecord>> load_durable_prompt_queue(const SessionStore& store);
// The same, with the journal of `own_session_id` read by `read_own`, which
// is handed the strict reading the rebuild makes of it (StrictJournalReading):
// each record it keeps replays as soon as it is read. A caller that reads
// that journal anyway for its own needs reads it once, making this reading
// alongside its own (BothReadings).
using OwnJournalReader = std::function<StoreResult<void>(const StrictJournalReading& rebuild_reading)>;
[[nodiscard]] StoreResult<std::vector<QueuedPromptRecord>> load_durable_prompt_queue(
    const SessionStore& store, std::string_view own_session_id, const OwnJournalReader& read_own);

}  // namespace session
