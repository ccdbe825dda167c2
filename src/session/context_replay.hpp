#pragma once
// The replay of a journal's context records into a model context, as a
// restore (recovery.hpp) makes it: user messages of admitted turns,
// assistant responses, tool exchanges and accepted steering, each
// compaction checkpoint replacing what came before it.
//
// What a record is worth can depend on records later in the journal (a
// turn's start withdrawn afterwards, a steering that failed to be
// delivered), so a replay is either given those records before its first
// one, or made as the journal is first read with those decisions left
// open until settle() (a replay along the reading ahead, ReplayAlong).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/context_records.hpp"
#include "records/session_records.hpp"
#include "platform/text_arena.hpp"
#include "session/event_scan.hpp"
#include "session/store.hpp"
#include "session/turn_admissions.hpp"

namespace session {

// The records the replay reads: the context they build, in journal order.
[[nodiscard]] bool builds_context(std::string_view kind);

class ContextReplay {
public:
    // `ahead`: the journal's records, or at least those the reading ahead
    // of a restore keeps, which decide what a record met later is worth.
    // `admissions`: of the same records; it must outlive the replay.
    ContextReplay(std::span<const records::SessionEvent> ahead, const TurnAdmissions& admissions);
    // A replay that knows nothing ahead: the user messages and steering it
    // meets take their place in the blocks, and settle() decides at the end
    // which stand. It replays no checkpoint.
    ContextReplay() = default;

    // What applying this checkpoint record would put in place of
    // everything before it: its saved blocks, read once here for the
    // replay to take; `legacy` when it holds a summary instead; nothing
    // when it replaces nothing.
    struct Replacement {
        std::optional<std::vector<records::ContextBlock>> blocks;
        bool legacy = false;
    };
    static std::optional<Replacement> replacement(const records::SessionEvent& e);

    // Applies a checkpoint record whose replacement() gave `replacing`.
    void apply_replacing(records::SessionEvent& e, Replacement replacing, std::vector<records::ContextBlock>& blocks);

    // Stands as the replay of every record before a checkpoint that
    // replaces all of them would: of those, only the steering acceptances
    // still count (`ahead_lines` holds the line of each record of `ahead`).
    void skip_to(std::span<const records::SessionEvent> ahead, std::span<const std::size_t> ahead_lines,
                 std::size_t checkpoint_line);

    // Applies the next record of the journal, taking what it keeps from
    // the record's payload; with `written`, the results its line holds in
    // the writer's form, which the payload holds as null, shared from the
    // view of the journal `line` was read from where it reaches them
    // (JournalLine::share).
    void apply(records::SessionEvent&& e, std::vector<records::ContextBlock>& blocks,
               std::vector<std::uint64_t>& malformed, const WrittenResults* written = nullptr,
               const JournalLine* line = nullptr);

    // Of a replay that knew nothing ahead, once the whole journal is read
    // (`ahead` and `admissions` as for the first constructor): takes out of
    // `blocks`, which it built, the user messages of turns not admitted,
    // and puts each steering in the place of its first acceptance, as a
    // replay that knew them from the start would have.
    void settle(std::span<const records::SessionEvent> ahead, const TurnAdmissions& admissions,
                std::vector<records::ContextBlock>& blocks);

private:
    void hold_as_text(std::vector<records::SingleToolObservation>& observations,
                      const WrittenResults* written = nullptr, const JournalLine* line = nullptr);
    void hold_as_text(std::vector<records::ContextBlock>& blocks);
    void collect_steering(std::span<const records::SessionEvent> events);
    bool note_replayed(const std::string& steer_id);
    std::optional<records::ContextBlock> steering_block(const std::string& steer_id);
    [[nodiscard]] std::optional<std::string> steering_text(const std::string& steer_id) const;
    void apply_checkpoint(records::SessionEvent& e, std::vector<records::ContextBlock>& blocks,
                          std::vector<std::uint64_t>& malformed);
    void take_saved_blocks(std::vector<records::ContextBlock> saved, std::vector<records::ContextBlock>& blocks);

    enum class SteerState : std::uint8_t { Pending, Applied, DeliveryFailed };

    const TurnAdmissions* admissions_ = nullptr;  // nothing: nothing known ahead yet
    std::map<std::string, std::string, std::less<>> instructions_;
    std::map<std::string, SteerState, std::less<>> states_;
    std::vector<std::string> replayed_;  // steer ids in order of first acceptance
    // Of a replay that knew nothing ahead: the blocks whose fate the rest
    // of the journal decides, in order, each with its turn or steer id.
    struct Undecided {
        std::size_t block = 0;
        bool steering = false;
        std::string id;
    };
    std::vector<Undecided> undecided_;
    platform::TextArena arena_;
    std::string written_;  // room for one result's compact text
};

// A replay of a journal's context made in the same pass as the reading
// ahead of its restore (read_ahead_for_recovery), from the first line: a
// journal without checkpoints is then read once where the restore would
// read it again whole. The first checkpoint line gives it up, and so does a
// context line that is not UTF-8 (the restore's own replay then fails at it
// as it would have): the restore then replays from its last checkpoint as
// it would without it.
struct ReplayAlong {
    ContextReplay replay;
    std::vector<records::ContextBlock> blocks;
    WrittenResults written;
    // Of the damaged lines only this replay reads, in order, not written
    // yet: the restore writes them where its own replay would have.
    std::vector<std::string> warnings;
    bool given_up = false;

    // Applies the record read from `line`.
    void apply(records::SessionEvent&& e, const JournalLine& line);
    void give_up();

private:
    void make_room(const JournalLine& line);
};

}  // namespace session
