#pragma once
// The streaming reader of JSON text. Records are read straight from the text
// (no intermediate generic value), so the first fault in document order is
// the one reported, with its line and column. The reader keeps only a byte
// offset; line and column are computed once, when an error is made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/lexical.hpp"
#include "json/value.hpp"

namespace json {

struct Number {
    Kind kind = Kind::U64;  // U64, I64 (negative only) or F64
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

class TextReader {
public:
    static constexpr int kEof = -1;
    static constexpr int kDepthBudget = lexical::kDepthBudget;

    explicit TextReader(std::string_view text) : text_(text) {}

    // Skips white space; returns the next byte (not consumed) or kEof.
    int peek_nonws();
    [[nodiscard]] std::size_t offset() const { return pos_; }
    void bump() { ++pos_; }
    // Moves ahead to `offset` over text a skim has found sound, so that the
    // reader takes over in the middle of a text (json::Skimmer).
    void skip_to(std::size_t offset) { pos_ = offset; }
    // The text from the reader on, for a skim to take over.
    [[nodiscard]] std::string_view rest() const { return text_.substr(pos_); }
    // How many more containers may be entered, plus one
    // (lexical::containers_left).
    [[nodiscard]] int depth_budget() const { return depth_budget_; }

    // --- errors: the first one is kept; each returns false for chaining ---
    // At a count of consumed bytes (the last consumed byte is the position).
    bool fail_at(std::string message, std::size_t consumed);
    // At the next byte (it is the offending character).
    bool fail_next(std::string message) { return fail_at(std::move(message), pos_ + 1); }
    // At the end of the text.
    bool fail_eof(std::string message) { return fail_at(std::move(message), text_.size()); }
    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] Error take_error();
    [[nodiscard]] Position position_of(std::size_t consumed) const;

    // --- scalars, each called with the reader at the value's first byte ---
    bool parse_string(std::string& out);
    // A key or a name: the view points into the text when the string has no
    // escapes, else into a scratch buffer valid until the next call.
    bool parse_key(std::string_view& out);
    bool parse_number(Number& out);
    // Checks the rest of null, true or false (the first byte already matched).
    bool parse_ident(std::string_view word);
    bool parse_null() { return parse_ident("null"); }

    // --- generic values ---
    bool parse_value(Value& out);
    // Objects keep document order and repeated keys, for untagged choices.
    bool parse_buffered(Value& out);
    // Skips the value at the reader when json::Skimmer is sure of it (and
    // of no object key `watched_key` within it), as skip_value() would;
    // otherwise leaves the reader where it was and returns false.
    bool skim_value(std::string_view watched_key = {});
    // Tries skim_value() first: the verdict and the error are those of the
    // strict skip.
    bool skip_value();

    // Refuses the value standing at the reader with "invalid type: {found},
    // expected {expecting}"; the found value is read first (so a malformed
    // scalar reports its own syntax error), containers are not entered.
    bool invalid_type(std::string_view expecting);
    static std::string describe_number(const Number& n);

    // --- containers ---
    // At '[' or '{': takes one nesting level and consumes the bracket.
    bool enter();
    void leave() { ++depth_budget_; }
    // Array protocol: `first` is true before the first element. On success
    // `has` says whether an element starts at the reader; when false, the
    // closing bracket was consumed and the level given back.
    bool seq_next(bool& has, bool first);
    // After the last wanted element: the closing bracket, or "trailing
    // characters" / "trailing comma".
    bool seq_end();
    // Object protocol: `has` false means the closing brace was consumed.
    // A key leaves the reader just after its closing quote: key_end() is the
    // consumed count there, for errors about the key; then call colon().
    bool map_next(bool& has, bool first, std::string_view& key);
    [[nodiscard]] std::size_t key_end() const { return key_end_; }
    bool colon();

    // After the top-level value: only white space may follow.
    bool finish();

private:
    template <bool kBuild, bool kBuffered>
    bool parse_any(Value* out);
    bool parse_string_impl(std::string* out, std::string_view* view);
    bool validate_utf8(std::size_t& i);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_budget_ = kDepthBudget;
    bool failed_ = false;
    std::string message_;
    std::size_t error_consumed_ = 0;
    std::size_t key_end_ = 0;
    std::string scratch_;
};

}  // namespace json
