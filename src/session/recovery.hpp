#pragma once
// Conversation recovery: closing the turn a stopped process left open, and
// rebuilding a session's model context from its journal.
//
// A session's context is never stored apart from its journal; every turn and
// every compaction starts from the context rebuilt here. The logic is pure
// functions over the journal's events; the store glue at the bottom reads
// the journal and appends the closing event durably.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/context_records.hpp"
#include "records/session_records.hpp"
#include "session/store.hpp"
#include "session/turn_admissions.hpp"

namespace session {

struct ReplayAlong;

inline constexpr std::string_view kInterruptedReason = "Process exited before turn completion";

// The turn a journal leaves open: the last `turn_started` (with a turn id)
// that no later end event of the same turn closes. Only the last start is
// examined; an older turn that never ended is history, not something to
// close now.
[[nodiscard]] std::optional<std::string> find_interrupted_turn(std::span<const records::SessionEvent> events);
// Whether find_interrupted_turn looks at events of this kind; it reads
// their sequence number, kind and turn id, never their payload.
[[nodiscard]] bool read_by_interrupted_turn_search(std::string_view kind);

// The event that closes an interrupted turn. Once it is in the journal the
// turn counts as closed, which is what makes a second recovery add nothing.
struct ClosingEvent {
    std::string event_kind;  // "turn_interrupted"
    std::string turn_id;
    json::Value payload;     // {"reason": "Process exited before turn completion"}
};
[[nodiscard]] ClosingEvent interrupted_turn_event(std::string turn_id);

// A rebuilt context, and the sequence numbers of the compaction checkpoints
// that were ignored because their blocks did not read. The replay itself has
// no side effects; recover_session_context logs one warning per ignored
// checkpoint.
struct RecoveredContext {
    records::AgentContext context;
    std::vector<std::uint64_t> malformed_checkpoints;
};

// Replays the journal into the model context: the fixed system prompt, the
// given project instructions, then user messages of admitted turns, assistant
// responses, tool exchanges and accepted steering, with each compaction
// checkpoint replacing what came before it. Attachments of earlier turns
// never come back.
[[nodiscard]] RecoveredContext rebuild_context(std::span<const records::SessionEvent> events,
                                               std::optional<records::ProjectInstructions> project_instructions);

// ---------------------------------------------------------------- store glue

// Closes the session's interrupted turn, if it has one: appends the
// "turn_interrupted" event durably and only then sets the session's status to
// interrupted. True when this call closed a turn; false when none was open,
// so a second call (the next start, or the next rebuild) writes nothing. If
// the status cannot be set the event stays, the error is returned, and the
// next call finds the turn already closed.
[[nodiscard]] StoreResult<bool> mark_interrupted_turn(SessionStore& store, std::string_view session_id);

// What recover_session_context reads of the whole journal ahead of its
// replay: the records of turn starts and ends and of steering, each with its
// line, and the place of every checkpoint line. Made by
// read_ahead_for_recovery before the turn that needs it is decided on, it
// holds the reading's warnings and failure until a recovery uses it.
struct RecoveryReading {
    std::vector<records::SessionEvent> events;
    TurnAdmissions admissions;  // of `events`
    std::vector<std::size_t> lines;
    std::vector<LinePlace> checkpoints;
    std::vector<std::string> warnings;          // not written yet
    std::optional<SessionStoreError> failure;   // the lenient reading's own
    LinePlace end;                               // the last line read
    // Lines that build context after the last checkpoint line: room the
    // replay makes for its blocks at once, not by doubling.
    std::size_t context_lines_after_checkpoint = 0;
    // The replay made along this reading, which a restore with it takes
    // instead of reading the journal again (ReplayAlong in
    // context_replay.hpp); nothing, or given up: the restore replays in a
    // reading of its own.
    std::shared_ptr<ReplayAlong> along;
};

// The reading ahead of a recovery, in the same pass over the journal as the
// strict reading `alongside` (BothReadings): a turn about to start checks its
// submission and reads ahead for its context in one reading, with the
// replay of its context along it until a checkpoint line (ReplayAlong).
// Fails with the strict reading's failure only. Nothing is written but the
// warning of a torn tail, which the strict reading gives as it would alone.
[[nodiscard]] StoreResult<RecoveryReading> read_ahead_for_recovery(const SessionStore& store,
                                                                   std::string_view session_id,
                                                                   const StrictJournalReading& alongside);

// What the last context restores of a few sessions read of their
// journals, so that the next restore of one reads only the lines appended
// since: a drained queue restores the same growing session before every
// turn. Per session: the reading ahead, and the replay's blocks with the
// place it read to, each with the mark of its reading (JournalMark).
// What it holds is what the readings held anyway, and only for journals
// whose readings met no damaged line: a restore then writes exactly the
// warnings a whole reading would. A replay whose blocks grew past
// kContextBytes of journal text is not kept, as the session's conversation
// would then be held twice. A replay kept may hold texts shared from a view
// of its journal (JournalLine::share), which keeps the file alive: its
// owner takes a deleted session's entry out. Not thread-safe: its owner serialises restores.
class RecoveryCache {
public:
    static constexpr std::size_t kSessions = 4;
    static constexpr std::size_t kContextBytes = std::size_t{2} << 20;
    // The reading ahead holds about 150 bytes a record, two or three a turn.
    static constexpr std::size_t kAheadRecords = 20'000;

    struct Replay {
        std::vector<records::ContextBlock> blocks;
        std::vector<std::uint64_t> malformed_checkpoints;
        JournalMark mark;                  // where the replay's reading stopped
        std::set<std::string, std::less<>> user_turns;  // turn ids of the user messages it met
        std::size_t ahead_records = 0;     // of the reading ahead it was made with
        std::size_t context_bytes = 0;     // of the lines it applied
    };
    struct Entry {
        RecoveryReading ahead;
        JournalMark ahead_mark;
        std::optional<Replay> replay;
        std::uint64_t used = 0;
    };

    // The session's entry, taken out (empty when none).
    Entry take(std::string_view session_id);
    void keep(std::string_view session_id, Entry entry);

private:
    std::map<std::string, Entry, std::less<>> entries_;
    std::uint64_t uses_ = 0;
};

// The session's context rebuilt from its journal (lenient reader), after its
// interrupted turn, if any, has been closed; the closing event is part of the
// replayed journal. Every new turn and every compaction starts from this.
// What came before the last checkpoint that replaces it all is not read:
// the ignored checkpoints are those after it, each logged as a warning
// with the session id. With `ahead` (read_ahead_for_recovery of the same
// journal), its warnings are written and its failure returned, and only
// lines appended since it was made are read ahead anew. The restore lets
// go of its records as soon as the replay has learnt what it needs from
// them, leaving it empty: a later restore with it reads the whole journal.
[[nodiscard]] StoreResult<RecoveredContext> recover_session_context(
    SessionStore& store, std::string_view session_id,
    std::optional<records::ProjectInstructions> project_instructions, RecoveryReading* ahead = nullptr);
// The same without `ahead`, going on from what `cache` holds of the session
// and leaving there what this restore read.
[[nodiscard]] StoreResult<RecoveredContext> recover_session_context(
    SessionStore& store, std::string_view session_id,
    std::optional<records::ProjectInstructions> project_instructions, RecoveryCache& cache);

}  // namespace session
