#pragma once
// A journal line's kind, seen in its first bytes without parsing the line.
// The store writes every record's fields in one order with no spaces:
//
//   {"seq_num":12,"format_version":1,"event_kind":"turn_started",...
//
// so a reader that wants a few kinds can pass over the others unparsed. A
// line that does not begin exactly so (another writer's, or damaged in its
// first bytes) has no kind here and must be parsed to be judged. The texts
// before each value come from the record's declaration
// (records/session_event_layout.hpp); every skim of that layout is here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace session {

std::optional<std::string_view> written_event_kind(std::string_view line);

// The kind and turn id of a line that begins as the store writes a record:
//
//   {"seq_num":12,"format_version":1,"event_kind":"k","session_id":"s","turn_id":"t",...
//
// (`turn_id` absent when the record has none, and the timestamp next).
// Nothing when the line begins otherwise, or a text holds an escape or a
// control character: such a line must be parsed to be known. A header
// without a turn id does not prove the record has none: another writer may
// give it after the payload.
struct WrittenHeader {
    std::string_view kind;
    std::optional<std::string_view> turn_id;
};
std::optional<WrittenHeader> written_event_header(std::string_view line);

// Whether a line may name the text whose JSON string form (quotes and all)
// is `quoted`: it holds those bytes, or a backslash, with which an escape
// could spell the text, or a key, otherwise. A line of which this is false
// names the text nowhere, so a search for lines that name it never misses
// one another writer, or a hand, wrote with escapes. The store's writer
// escapes only what it must, so its lines are passed over unless a text
// in them needed an escape.
bool may_name(std::string_view line, std::string_view quoted);

// Every field before the payload of a line that begins as the store writes
// a record, each as json::parse<records::SessionEvent> would read it, and
// where the payload's value begins. Nothing when the line begins otherwise
// or a skim of it is not sure (json/skim.hpp): such a line must be parsed
// to be known. What follows the payload is not looked at.
struct WrittenHead {
    std::uint64_t seq_num = 0;
    std::uint32_t format_version = 0;
    std::string_view event_kind;
    std::string_view session_id;
    std::optional<std::string_view> turn_id;
    std::uint64_t timestamp = 0;
    std::size_t payload_offset = 0;
};
std::optional<WrittenHead> skim_written_head(std::string_view line);

// The timestamp of a line laid out as the store lays a record out, when a
// skim is sure the whole line parses (its other fields may hold any value);
// nothing when it is not. A listing reads the last line of every journal,
// most of them long turn ends, for this one number.
std::optional<std::uint64_t> skim_written_timestamp(std::string_view line);

}  // namespace session
