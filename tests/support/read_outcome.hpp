#pragma once
// A read's outcome as one string, so that a table row can expect either
// success or the exact error text, on either reading road.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"

namespace test_support {

inline constexpr std::string_view kOk = "ok";

template <class T>
std::string outcome(const std::expected<T, json::Error>& result) {
    return result ? std::string(kOk) : result.error().to_string();
}

// The text road: T is read straight from the text; errors end with the line
// and column.
template <class T>
std::string text_outcome(std::string_view text) {
    return outcome(json::parse<T>(text));
}

// The value road: the text becomes a generic value first (it must be valid
// JSON, and a repeated key keeps its last value), then T is read from that
// value, without positions.
template <class T>
std::expected<T, json::Error> read_via_value(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value) return std::unexpected(json::Error{"not JSON: " + value.error().to_string(), {}});
    return json::read<T>(std::move(*value));
}

template <class T>
std::string value_outcome(std::string_view text) {
    return outcome(read_via_value<T>(text));
}

}  // namespace test_support
