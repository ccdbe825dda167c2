/*
 * Builds JSON text by appending to one string, with a stack of open containers deciding where
 * commas and indentation go. Scalars and container openings first pass through before_value, which
 * writes the separator an array element needs; in an object, key writes it instead and sets a flag
 * so that the value following adds none. Calls must therefore nest properly: a key before each
 * object member's value, and an end call for each begin. The value method walks a whole tree
 * through these same calls, while compact_size computes the compact length without building the
 * full text.
 */
#include "json/writer.hpp"

#include <cmath>

#include "json/format.hpp"

namespace json {

void Writer::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

// At the outermost level nothing is written, so consecutive outermost values are separated only by
// what the caller adds.
void Writer::before_value() {
    // The flag is cleared here, before a container opens, so the first element of an array that is
    // itself a member's value is not mistaken for that value.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty() || !levels_.back().is_array) return;
    Level& level = levels_.back();
    if (level.has_members) out_ += ',';
    level.has_members = true;
    // The depth counts the open containers, so an element of an outermost array is indented by 2
    // spaces.
    if (layout_ == Layout::Pretty) newline_indent(levels_.size());
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}

void Writer::u64(std::uint64_t n) {
    before_value();
    append_u64(out_, n);
}

void Writer::i64(std::int64_t n) {
    before_value();
    append_i64(out_, n);
}

void Writer::f64(double d) {
    before_value();
    if (std::isfinite(d)) {
        append_float(out_, d);
    } else {
        out_ += "null";
    }
}

void Writer::string(std::string_view s) {
    before_value();
    append_quoted(out_, s);
}

void Writer::raw(std::string_view json_text) {
    before_value();
    out_ += json_text;
}

void Writer::line_feed() { out_ += '\n'; }

void Writer::begin_object() {
    before_value();
    out_ += '{';
    levels_.push_back({false, false});
}

// Needs an open object, since it reads the top level unconditionally.
void Writer::key(std::string_view k) {
    Level& level = levels_.back();
    after_key_ = true;
    // Most keys are short names: the comma, the quoted name and the colon
    // in one append.
    if (layout_ == Layout::Compact && append_plain_quoted(out_, k, level.has_members ? ',' : '\0', ':')) {
        level.has_members = true;
        return;
    }
    if (level.has_members) out_ += ',';
    level.has_members = true;
    if (layout_ == Layout::Pretty) newline_indent(levels_.size());
    append_quoted(out_, k);
    if (layout_ == Layout::Pretty) {
        out_.append(": ", 2);
    } else {
        out_.push_back(':');
    }
}

void Writer::end_object() {
    const bool had = levels_.back().has_members;
    // Popped before indenting, so the closing brace lines up with the line that opened the object;
    // an empty one stays {}.
    levels_.pop_back();
    if (had && layout_ == Layout::Pretty) newline_indent(levels_.size());
    out_ += '}';
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    levels_.push_back({true, false});
}

void Writer::end_array() {
    const bool had = levels_.back().has_members;
    levels_.pop_back();
    if (had && layout_ == Layout::Pretty) newline_indent(levels_.size());
    out_ += ']';
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: null(); return;
        case Kind::Bool: boolean(v.as_bool()); return;
        case Kind::U64: u64(v.as_u64()); return;
        case Kind::I64: i64(v.as_i64()); return;
        case Kind::F64: f64(v.as_f64()); return;
        case Kind::String: string(v.as_string()); return;
        case Kind::Array:
            begin_array();
            for (const Value& e : v.as_array()) value(e);
            end_array();
            return;
        case Kind::Object:
            begin_object();
            for (const auto& [k, e] : v.as_object()) {
                key(k);
                value(e);
            }
            end_object();
            return;
    }
}

std::string write_compact(const Value& v) {
    Writer w(Layout::Compact);
    w.value(v);
    return w.take();
}

std::string write_compact(const Value& v, std::string buffer) {
    Writer w(Layout::Compact, std::move(buffer));
    w.value(v);
    return w.take();
}

std::string write_pretty(const Value& v) {
    Writer w(Layout::Pretty);
    w.value(v);
    return w.take();
}

std::size_t compact_size(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return 4;
        case Kind::Bool: return v.as_bool() ? 4 : 5;
        case Kind::String: return quoted_size(v.as_string());
        case Kind::Array: {
            const Array& items = v.as_array();
            // Three items take two brackets and two commas, 3 + 1 = 4; an empty array has no comma
            // to count, hence the separate 2.
            std::size_t size = items.empty() ? 2 : items.size() + 1;  // brackets and commas
            for (const Value& item : items) size += compact_size(item);
            return size;
        }
        case Kind::Object: {
            const Object& members = v.as_object();
            std::size_t size = members.empty() ? 2 : members.size() + 1;  // braces and commas
            // The 1 is the colon.
            for (const auto& [key, member] : members) size += quoted_size(key) + 1 + compact_size(member);
            return size;
        }
        case Kind::U64:
        case Kind::I64:
        case Kind::F64: break;
    }
    // A number is short: written, then counted.
    std::string number;
    if (v.kind() == Kind::U64) {
        append_u64(number, v.as_u64());
    } else if (v.kind() == Kind::I64) {
        append_i64(number, v.as_i64());
    } else {
        // Going through the writer counts a non-finite value as the null it is written as.
        Writer w(Layout::Compact, std::move(number));
        w.f64(v.as_f64());
        return w.text().size();
    }
    return number.size();
}

// Writes the brackets itself, because wrapping the list in a Value would copy it.
std::string write_compact(const Array& values) {
    Writer w(Layout::Compact);
    w.begin_array();
    for (const Value& v : values) w.value(v);
    w.end_array();
    return w.take();
}

}  // namespace json
