#pragma once
// Small builders for tests that start from JSON text.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "records/session_records.hpp"

namespace test_support {

// The generic value of a fixture text; a text that does not read fails the
// test and gives null.
inline json::Value parse_json(std::string_view text) {
    auto value = json::parse_value(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : json::Value();
}

// A journal record as a writer would build it; the sequence number is left
// for the test (or the store) to set.
inline records::SessionEvent session_event(std::string_view kind, std::optional<std::string> turn,
                                           std::string_view payload = "{}", std::uint64_t timestamp = 0,
                                           std::string_view session_id = "s1") {
    return records::SessionEvent{.seq_num = 0,
                                 .format_version = 1,
                                 .event_kind = std::string(kind),
                                 .session_id = std::string(session_id),
                                 .turn_id = std::move(turn),
                                 .timestamp = timestamp,
                                 .payload = parse_json(payload)};
}

}  // namespace test_support
