/*
 * Reads journal lines by matching the record layout's literal texts from the first byte on, and
 * gives up with nothing at the first mismatch. One path strips prefixes off a by-value view to
 * reach the kind alone; the other walks a skimmer through the fields, either up to the payload or
 * to the line's end. Returned texts are views into the caller's line, so they live only as long as
 * its bytes.
 */
#include "session/line_kind.hpp"

#include <string.h>

#include <cstddef>
#include <cstring>
#include <limits>

#include "json/lexical.hpp"
#include "json/skim.hpp"
#include "records/session_event_layout.hpp"

namespace session {

namespace {

using EventLayout = records::SessionEventLayout;

// Consumes `text` from the front of `line`.
bool take(std::string_view& line, std::string_view text) {
    if (!line.starts_with(text)) return false;
    line.remove_prefix(text.size());
    return true;
}

// Consumes a number as the writer writes an unsigned one: a lone zero or
// digits without a leading zero.
bool take_unsigned(std::string_view& line) {
    const json::lexical::NumberLexeme n = json::lexical::scan_number(line.data(), line.data() + line.size());
    if (n.fault != json::lexical::Fault::none || n.negative || !n.integer) return false;
    line.remove_prefix(static_cast<std::size_t>(n.stop - line.data()));
    return true;
}

// Consumes a text's characters and its closing quote, giving the text as
// the reader would read it: plain characters only. An escape or a control
// character could read otherwise, so such a text is left to the reader.
std::optional<std::string_view> take_plain_text(std::string_view& line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Unsigned, because where char is signed the bytes of non-ASCII text would be negative and
        // pass for control characters below 0x20.
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '"') {
            const std::string_view text = line.substr(0, i);
            line.remove_prefix(i + 1);
            return text;
        }
        if (c == '\\' || c < 0x20) return std::nullopt;
    }
    // The line ended before the closing quote, so a cut-off kind is never given as a whole one.
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> written_event_kind(std::string_view line) {
    if (!take(line, EventLayout::seq_num) || !take_unsigned(line) || !take(line, EventLayout::format_version) ||
        !take_unsigned(line) || !take(line, EventLayout::event_kind) || !take(line, "\"")) {
        return std::nullopt;
    }
    return take_plain_text(line);
}

std::optional<WrittenHeader> written_event_header(std::string_view line) {
    // Needs everything up to the payload's key, so a line cut right after its kind gives nothing
    // here, though written_event_kind() still names it.
    const std::optional<WrittenHead> head = skim_written_head(line);
    if (!head) return std::nullopt;
    return WrittenHeader{head->event_kind, head->turn_id};
}

bool may_name(std::string_view line, std::string_view quoted) {
    return ::memmem(line.data(), line.size(), quoted.data(), quoted.size()) != nullptr ||
           std::memchr(line.data(), '\\', line.size()) != nullptr;
}

std::optional<WrittenHead> skim_written_head(std::string_view line) {
    json::Skimmer s(line);
    WrittenHead head;
    std::uint64_t format_version = 0;
    // The version is read as 64 bits and bounded before the cast below, which would otherwise turn
    // 4294967297 into 1.
    if (!(s.literal(EventLayout::seq_num) && s.u64(head.seq_num) && s.literal(EventLayout::format_version) &&
          s.u64(format_version) && format_version <= std::numeric_limits<std::uint32_t>::max() &&
          s.literal(EventLayout::event_kind) && s.plain_string(head.event_kind) &&
          s.literal(EventLayout::session_id) && s.plain_string(head.session_id))) {
        return std::nullopt;
    }
    head.format_version = static_cast<std::uint32_t>(format_version);
    // Without a turn id, the timestamp is tried from this same position.
    if (s.literal(EventLayout::turn_id)) {
        std::string_view turn_id;
        if (!s.plain_string(turn_id)) return std::nullopt;
        head.turn_id = turn_id;
    }
    if (!(s.literal(EventLayout::timestamp) && s.u64(head.timestamp) && s.literal(EventLayout::payload))) {
        return std::nullopt;
    }
    // With 80 of 200 bytes left, the payload begins at offset 120.
    head.payload_offset = line.size() - s.left();
    return head;
}

std::optional<std::uint64_t> skim_written_timestamp(std::string_view line) {
    json::Skimmer s(line);
    if (!(s.literal(EventLayout::seq_num) && s.value() && s.literal(EventLayout::format_version) && s.value() &&
          s.literal(EventLayout::event_kind) && s.value() && s.literal(EventLayout::session_id) && s.value())) {
        return std::nullopt;
    }
    if (s.literal(EventLayout::turn_id) && !s.value()) return std::nullopt;
    std::uint64_t timestamp = 0;
    // The closing brace must end the line, so a record cut inside its payload yields no timestamp.
    if (!(s.literal(EventLayout::timestamp) && s.u64(timestamp) && s.literal(EventLayout::payload) && s.value() &&
          s.literal("}") && s.end())) {
        return std::nullopt;
    }
    return timestamp;
}

}  // namespace session
