#pragma once
// The next byte a walker over a string must look at, passing over the
// escapes of one character it may take as they stand without leaving the
// vector block they are in. Text from tools is full of escaped line breaks
// and quotes (one every few dozen bytes); stopping at each would cost a
// return to the walker and a new block for every one.
//
//   bool escaped = false;
//   p = json::string_stops::next_stop(p, end, json::string_stops::kAnySingleEscape, escaped);
//   // *p is a quote, a control or non-ASCII byte, or a backslash the
//   // caller must judge itself; `end` when none.

#include <array>

#include "json/lexical.hpp"

namespace json::string_stops {

// Which escapes of one character a scan passes, by the byte after the
// backslash. Any other escape (and one whose second byte is past the block)
// stops the scan at its backslash.
using Passable = std::array<bool, 256>;

// Every escape of one character the reader takes.
inline constexpr Passable kAnySingleEscape = [] {
    Passable passable{};
    for (unsigned after = 0; after < passable.size(); ++after) {
        passable[after] = lexical::is_single_escape(static_cast<char>(after));
    }
    return passable;
}();

// Only those the writer writes: of a byte it escapes, with the letter it
// writes for that byte (so not `\/`, the slash being written as it stands).
inline constexpr Passable kWrittenSingleEscape = [] {
    Passable passable{};
    for (unsigned after = 0; after < passable.size(); ++after) {
        const auto byte = static_cast<unsigned char>(lexical::kEscapedByte[after]);
        passable[after] = byte != 0 && lexical::writes_escaped(byte) && static_cast<unsigned char>(lexical::kEscapeLetter[byte]) == after;
    }
    return passable;
}();

// The first byte at or after `p` that is a quote, a control or non-ASCII
// byte, or a backslash that does not start an escape `passable` allows
// within the same block; `end` when there is none before it. `escaped` is
// set when an escape was passed.
const char* next_stop(const char* p, const char* end, const Passable& passable, bool& escaped);

}  // namespace json::string_stops
