#pragma once
// What became of an earlier submission of one turn id, read from the
// session's journal alone, so the answer is the same before and after a
// restart: the queue and turn events that concern the turn are replayed
// into its latest durable status, its digest and its queue id.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/session_records.hpp"
#include "server/turn/submission_identity.hpp"
#include "session/recovery.hpp"
#include "session/store.hpp"

namespace server {

// None when no event concerns the turn; an error text when the journal
// holds two different digests or queue ids for it.
std::expected<std::optional<SubmissionState>, std::string> replay_submission_state(
    std::span<const records::SessionEvent> events, std::string_view session_id, std::string_view turn_id);

// The same over the session's journal, read strictly: a journal with a
// damaged line cannot prove that a submission is new. The store's error
// text is the error.
std::expected<std::optional<SubmissionState>, std::string> find_submission_state(const session::SessionStore& store,
                                                                                  std::string_view session_id,
                                                                                  std::string_view turn_id);
// The same for a turn about to start, in one reading of the journal with
// the context recovery's reading ahead, which is left in `ahead` for the
// start to use.
std::expected<std::optional<SubmissionState>, std::string> find_submission_state(const session::SessionStore& store,
                                                                                  std::string_view session_id,
                                                                                  std::string_view turn_id,
                                                                                  session::RecoveryReading& ahead);

// The same answers, from what earlier checks of each session read: an
// enqueue behind a long queue would otherwise read the whole journal, which
// grows with every prompt queued and every turn run, to find one turn.
// Per session it keeps the state every turn id named by the journal's
// submission records replays to, and where that reading stopped
// (session::JournalMark); each check reads only the lines appended since.
// A journal that is no longer the file that was read, or that changed other
// than by growing, is read whole again; one with a line the strict reading
// refuses is never indexed (which turn ids such a line names is not known),
// and each of its checks reads the journal as find_submission_state does.
// Used by the main loop only, under the queue's transition like the
// reading it replaces.
class SubmissionIndexes {
public:
    std::expected<std::optional<SubmissionState>, std::string> find(const session::SessionStore& store,
                                                                     std::string_view session_id,
                                                                     std::string_view turn_id);

    // At most this many sessions are indexed; the one used longest ago
    // makes room.
    static constexpr std::size_t kSessions = 4;
    // A session naming more turn ids than this is read whole at each check
    // instead: the index holds about 250 bytes a turn, so all of them at
    // most about 10 MB.
    static constexpr std::size_t kTurnsPerSession = 10'000;

    struct Turn {
        std::optional<SubmissionState> state;
        std::optional<std::string> conflict;  // the replay's error, which stands once met
    };
    struct Index {
        session::JournalMark mark;
        std::map<std::string, Turn, std::less<>> turns;
        std::uint64_t used = 0;
        bool refused = false;  // a line failed the strict checks, or the turns outgrew the bound
    };

private:
    std::map<std::string, Index, std::less<>> sessions_;
    std::uint64_t uses_ = 0;
};

}  // namespace server
