#pragma once
// Ordinary journal lines for tests, written by the journal record's own
// serializer: when the writer's layout changes, these lines change with it,
// so a reader's shortcut for the writer's layout is tried on what the
// writer really writes. A test of a line no writer of ours writes (escapes,
// keys out of order, damage) spells its text out instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "records/session_records.hpp"

namespace test_support {

struct JournalLine {
    std::uint64_t seq_num = 1;
    std::string_view event_kind = "k";
    std::string_view session_id = "s";
    std::optional<std::string_view> turn_id = std::nullopt;  // left out of the line when absent
    std::uint64_t timestamp = 5;
    // Compact JSON text, written as the payload's value as it stands.
    std::string_view payload = "null";
    std::uint32_t format_version = 1;
};

inline std::string journal_line(const JournalLine& line) {
    records::SessionEvent head;
    head.seq_num = line.seq_num;
    head.format_version = line.format_version;
    head.event_kind = std::string(line.event_kind);
    head.session_id = std::string(line.session_id);
    if (line.turn_id) head.turn_id = std::string(*line.turn_id);
    head.timestamp = line.timestamp;
    return head.serialize({}, [&](json::Writer& w) { w.raw(line.payload); });
}

}  // namespace test_support
