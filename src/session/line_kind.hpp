#pragma once
// A journal line's kind, seen in its first bytes without parsing the line.
// The store writes every record's fields in one order with no spaces:
//
//   {"seq_num":12,"format_version":1,"event_kind":"turn_started",...
//
// so a reader that wants a few kinds can pass over the others unparsed. A
// line that does not begin exactly so (another writer's, or damaged in its
// first bytes) has no kind here and must be parsed to be judged.

#include <optional>
#include <string_view>

namespace session {

std::optional<std::string_view> written_event_kind(std::string_view line);

}  // namespace session
