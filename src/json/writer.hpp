#pragma once
// The one JSON writer: compact (no white space at all) or pretty (two-space
// indentation, "key": value, no newline after the outermost value). Texts
// are assembled in memory and handed out whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace json {

enum class Layout : std::uint8_t { Compact, Pretty };

class Writer {
public:
    explicit Writer(Layout layout = Layout::Compact) : layout_(layout) { out_.reserve(128); }
    // Writes into `buffer`, emptied first, keeping its capacity: a caller
    // that writes texts of similar size again and again reuses one buffer.
    Writer(Layout layout, std::string buffer) : out_(std::move(buffer)), layout_(layout) { out_.clear(); }

    void null();
    void boolean(bool b);
    void u64(std::uint64_t n);
    void i64(std::int64_t n);
    // Non-finite values have no JSON form and are written as null.
    void f64(double d);
    void string(std::string_view s);
    void value(const Value& v);

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    // Text written verbatim as one value (it must be valid compact JSON).
    void raw(std::string_view json_text);
    // Ends a line of JSON lines: a line feed after a whole outermost value,
    // so the next value starts a line of its own in the same text.
    void line_feed();

    [[nodiscard]] Layout layout() const { return layout_; }
    [[nodiscard]] const std::string& text() const { return out_; }
    [[nodiscard]] std::string take() { return std::move(out_); }

private:
    struct Level {
        bool is_array;
        bool has_members;
    };
    void before_value();
    void newline_indent(std::size_t depth);

    std::string out_;
    Layout layout_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

std::string write_compact(const Value& v);
// The same text, written into `buffer` (emptied first, capacity kept).
std::string write_compact(const Value& v, std::string buffer);
std::string write_pretty(const Value& v);
// The length of write_compact(v), counted, not written.
std::size_t compact_size(const Value& v);
// A list of generic values as one compact array (digest inputs).
std::string write_compact(const Array& values);

}  // namespace json
