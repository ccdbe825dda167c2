#pragma once
// Helpers shared by the JSON tests: a read's outcome as one string, so a
// table row can expect either success or the exact error text, on either
// reading road.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"

namespace json_test {

inline constexpr std::string_view kOk = "ok";

template <class T>
std::string outcome(const std::expected<T, json::Error>& result) {
    return result ? std::string(kOk) : result.error().to_string();
}

// The text road: the value is read straight from the text, errors carry
// the line and column.
template <class T>
std::string text_outcome(std::string_view text) {
    return outcome(json::parse<T>(text));
}

// The value road: the text becomes a generic value first (it must be valid
// JSON), and T is then read from that value, without positions.
template <class T>
std::string value_outcome(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value) return "not JSON: " + value.error().to_string();
    return outcome(json::read<T>(std::move(*value)));
}

}  // namespace json_test
