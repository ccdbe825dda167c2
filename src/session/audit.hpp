#pragma once
// The start-up audit of tool invocations: after a stop, can the journals
// prove that every turn they know of finished and left nothing behind (no
// command possibly still running, no file possibly half written, no prompt
// handed to a turn whose start was never confirmed)? The answer is one
// flag, true when some turn is unresolved; start-up then requires execution
// recovery before it admits new work.
//
// The verdict is a pure replay over journal events, so it can be checked on
// fixture journals; audit_tool_invocations only feeds it the store's
// sessions.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/session_records.hpp"
#include "session/kept_record.hpp"
#include "session/store.hpp"

namespace session {

class ExecutionAudit {
public:
    // Replays one session's journal in order. Turns are keyed by
    // `session_id` (the listed session being read), never by the events'
    // own session field, so a copied or damaged record cannot resolve a
    // turn of another session. Events without a turn id are ignored.
    void replay(std::string_view session_id, std::span<const records::SessionEvent> events);
    // The same for one record, given as it is read; records of one session
    // come in journal order.
    void apply_record(std::string_view session_id, const RecordHead& head, const json::Value& payload);
    void apply_record(std::string_view session_id, const RecordHead& head, const PayloadMembers& payload);
    // Forgets every turn and launch, keeping the room of its tables.
    void clear();

    // Whether the audit reads events of this kind (and their payloads); a
    // reader may leave every other event out of the replay. Every kind
    // apply() looks at must be listed here.
    [[nodiscard]] static bool reads(std::string_view kind);
    // Whether apply() reads a payload member of this key, at the top of
    // the payload, for any kind; a reader may leave every other member out.
    [[nodiscard]] static bool reads_member(std::string_view key);

    // True when some turn that an event gave a state is, after promotion,
    // not known to be finished and harmless. Turns seen only in tool or
    // telemetry events have no state and never count.
    [[nodiscard]] bool unresolved() const;

    // True when the journals prove that the turn could not have changed
    // anything: it declared tool tracking, nothing made its telemetry or
    // clean-up untrustworthy, every tool it started only reads or asks, or
    // is a file tool that ended refused ("not_started"), and it recorded no
    // intent to change anything. The intents come before a tool's first
    // change and its telemetry may come after, so they are read on their
    // own: a command launch counts unless it was held before its program
    // started and its session's journal never recorded it let go. Running
    // such a turn's prompt again repeats no side effect.
    [[nodiscard]] bool side_effect_free(std::string_view session_id, std::string_view turn_id) const;

private:
    enum class State : std::uint8_t { Running, Unknown, UnknownCleanup, Terminal };

    struct Turn {
        std::optional<State> state;
        bool tracked = false;
        // Once the cleanup or the telemetry of a turn cannot be trusted,
        // nothing later in the journal can vouch for it again.
        bool unverifiable = false;
        // An intent that a call may have acted on: a file tool about to
        // write, or a command launch that was not held before its start.
        bool may_have_acted = false;
        // Launches held before their program started: they ran only if a
        // record of their start exists.
        std::set<std::string> held_launches;
        // Its place among all turns, which its invocations name.
        std::uint32_t index = 0;
    };

    // What the records of one tool invocation id of one turn said, as bits
    // (each stands for the id being in a set of the turn).
    enum Mark : std::uint8_t {
        kStarted = 1,
        kFinished = 2,
        kSideEffectFree = 4,
        kRiskyFinish = 8,
        // A file tool that records an intent before its first write, and
        // one that finished "not_started".
        kFileTool = 16,
        kNotStarted = 32,
    };
    struct Invocation {
        std::uint32_t turn = 0;
        std::uint8_t marks = 0;
        std::size_t id_at = 0;  // in ids_
        std::size_t id_size = 0;
    };

    template <class Payload>
    void apply_one(std::string_view session_id, const RecordHead& head, const Payload& payload);
    template <class Payload>
    void apply(Turn& turn, std::string_view kind, const Payload& payload);
    Turn& turn_of(std::string_view session_id, std::string_view turn_id);
    // The marks of an invocation id of a turn, the id added when new.
    std::uint8_t& marks(const Turn& turn, std::string_view id);
    [[nodiscard]] std::string_view id_of(const Invocation& invocation) const {
        return std::string_view(ids_).substr(invocation.id_at, invocation.id_size);
    }
    [[nodiscard]] static bool promotable(const Turn& turn, std::uint8_t worst);

    std::map<std::string, std::map<std::string, Turn, std::less<>>, std::less<>> turns_;
    std::uint32_t turn_count_ = 0;
    // The turn the last record named: a journal's records come turn by turn.
    Turn* current_ = nullptr;
    std::string current_session_;
    std::string current_turn_;
    // Every invocation id met, end to end, and the table that finds each
    // by turn and id: thousands of ids, in a few allocations.
    std::string ids_;
    std::vector<Invocation> invocations_;
    std::vector<std::uint32_t> slots_;  // open addressing: an invocation's place + 1, or 0
    // Per session, the launches whose start was recorded, whichever turn (if
    // any) the record names.
    std::map<std::string, std::set<std::string>, std::less<>> started_launches_;
};

// Lists the store's sessions and replays each one's journal (lenient
// reader). A listing or loading failure of any session, a listed session
// without a journal included, is returned as it is: a partial answer could
// call an unresolved turn resolved.
StoreResult<bool> audit_tool_invocations(const SessionStore& store);

// The entry the boot-boundary step of initialisation calls; the same audit.
StoreResult<bool> audit_tool_invocations_at_boot(const SessionStore& store);

}  // namespace session
