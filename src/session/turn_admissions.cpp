/*
 * Folds start and rejection events into the highest sequence number seen per turn, and answers
 * from those two numbers whether a turn's start stands.
 */
#include "session/turn_admissions.hpp"

#include <algorithm>

#include "session/event_kinds.hpp"

namespace session {

void TurnAdmissions::add(const records::SessionEvent& e) {
    if (!e.turn_id) return;
    std::optional<std::uint64_t> Seen::*last = nullptr;
    if (e.event_kind == turn_event::kStarted) {
        last = &Seen::last_start;
    } else if (e.event_kind == turn_event::kStartRejected) {
        last = &Seen::last_reject;
    } else {
        return;
    }
    auto found = seen_.find(*e.turn_id);
    if (found == seen_.end()) found = seen_.emplace(*e.turn_id, Seen{}).first;
    std::optional<std::uint64_t>& at = found->second.*last;
    // Keeping the maximum makes reading order irrelevant and repeats harmless: with 7 held, an
    // event numbered 5 leaves 7.
    at = std::max(at.value_or(e.seq_num), e.seq_num);
}

bool TurnAdmissions::admitted(std::string_view turn_id) const {
    const auto found = seen_.find(turn_id);
    if (found == seen_.end()) return false;
    const Seen& turn = found->second;
    return turn.last_start && (!turn.last_reject || *turn.last_reject <= *turn.last_start);
}

}  // namespace session
