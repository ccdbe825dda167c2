#pragma once
// Text forms shared by the writer and the error messages: the shortest
// round-trip float, JSON string escaping, and the descriptions of found
// values used in "invalid type" messages.

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Value;

// Shortest round-trip digits; plain notation when the decimal exponent lies
// in [-5, 15] (whole numbers get ".0"), else d.ddde±x. Callers handle
// non-finite values (they have no JSON form).
void append_float(std::string& out, double value);
std::string format_float(double value);

void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

// Appends the string as a quoted JSON string with the writer's escaping.
void append_quoted(std::string& out, std::string_view text);
// When `text` is at most 16 bytes and needs no escape: appends `before`,
// `text` quoted, then `after` (a NUL for either appends nothing there) and
// returns true. Otherwise appends nothing and returns false.
bool append_plain_quoted(std::string& out, std::string_view text, char before, char after);
// The length of what append_quoted appends for `text`, counted, not written.
std::size_t quoted_size(std::string_view text);
// The length of what append_quoted appends for the quoted form of `text`
// (a string inside JSON text that is itself written as a string), counted,
// not written: quoted_size(quoted form) without making the quoted form.
std::size_t twice_quoted_size(std::string_view text);

// Descriptions of what was found, as "invalid type" messages show them.
std::string describe_string(std::string_view text);  // string "..."
std::string describe_float(double value);             // floating point `...`
std::string describe_u64(std::uint64_t value);        // integer `...`
std::string describe_i64(std::int64_t value);
std::string describe_bool(bool value);                // boolean `...`
std::string describe(const Value& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Range>
std::string backtick_list(const Range& names) {
    std::string out;
    std::size_t n = 0;
    for (const auto& name : names) {
        (void)name;
        ++n;
    }
    if (n >= 3) out += "one of ";
    std::size_t i = 0;
    for (const auto& name : names) {
        if (i > 0) out += (n == 2) ? " or " : ", ";
        out += '`';
        out += std::string_view(name);
        out += '`';
        ++i;
    }
    return out;
}

}  // namespace json
