#pragma once
// Which turns of a journal were admitted: what a context replay asks of a
// turn's user message before it takes the message in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "records/session_records.hpp"

namespace session {

// Which turns' starts stand: a `turn_started` that no later
// `turn_start_rejected` of the same turn withdrew (by sequence number). A
// user message of any other turn was refused before it ran and never
// reached the model. Records are folded in as they are read, so a restore
// that goes on from a kept reading folds only the records read since: a
// drained queue restores the same growing session before every turn.
class TurnAdmissions {
public:
    void add(const records::SessionEvent& event);
    [[nodiscard]] bool admitted(std::string_view turn_id) const;

private:
    struct Seen {
        std::optional<std::uint64_t> last_start;
        std::optional<std::uint64_t> last_reject;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, Seen, Hash, std::equal_to<>> seen_;
};

}  // namespace session
