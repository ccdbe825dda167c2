#pragma once
// A reading error: one message and, when the text was read straight from
// JSON text, the line and column where the reader stood.

#include <cstddef>
#include <optional>
#include <string>

namespace json {

struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct Error {
    std::string message;
    std::optional<Position> position;

    // The message alone, or the message followed by " at line L column C".
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace json
