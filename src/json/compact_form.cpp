#include "json/compact_form.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "json/format.hpp"
#include "json/lexical.hpp"
#include "json/string_stops.hpp"

namespace json {

namespace {

class CompactForm {
public:
    explicit CompactForm(std::string_view text) : start_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    bool value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': return take('"') && string_rest();
            case '{': return object(depth);
            case '[': return array(depth);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    [[nodiscard]] std::size_t consumed() const { return static_cast<std::size_t>(p_ - start_); }

private:
    bool at(char c) const { return p_ != end_ && *p_ == c; }
    // Consumes `c` when it is next.
    bool take(char c) {
        if (!at(c)) return false;
        ++p_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool string_rest() {
        bool escaped = false;
        return string_rest(escaped);
    }
    // The rest of a string whose opening quote was consumed; `escaped` says
    // whether it held an escape.
    bool string_rest(bool& escaped) {
        for (;;) {
            // Escapes the writer writes are passed within the scan's block;
            // any other stops it, and is judged below.
            p_ = string_stops::next_stop(p_, end_, string_stops::kWrittenSingleEscape, escaped);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (take('"')) return true;
            if (c == '\\') {
                if (!escape()) return false;
                escaped = true;
                continue;
            }
            // A raw control byte is a fault; the writer escapes each.
            if (c < 0x20) return false;
            // One whole UTF-8 character.
            const std::size_t length = lexical::scan_utf8_char(p_, end_).length;
            if (length == 0) return false;
            p_ += length;
        }
    }

    // An escape as the writer writes one, at its backslash: of a byte the
    // writer escapes, with the letter it writes for that byte.
    bool escape() {
        if (end_ - p_ < 2) return false;
        const auto byte = static_cast<unsigned char>(lexical::kEscapedByte[static_cast<unsigned char>(p_[1])]);
        if (byte != 0) {
            // `\/` among those refused: the writer leaves the slash as it is.
            if (!lexical::writes_escaped(byte) || lexical::kEscapeLetter[byte] != p_[1]) return false;
            p_ += 2;
            return true;
        }
        if (p_[1] != 'u') return false;
        const lexical::HexEscape e = lexical::scan_hex_escape(p_ + 2, end_);
        if (e.fault != lexical::Fault::none || e.code_point >= lexical::kEscapeLetter.size()) return false;
        const auto cp = static_cast<unsigned char>(e.code_point);
        const std::array<char, 4> digits = lexical::written_hex_escape(cp);
        if (!lexical::writes_escaped(cp) || lexical::kEscapeLetter[cp] != 'u' ||
            std::string_view(p_ + 2, 4) != std::string_view(digits.data(), digits.size())) {
            return false;
        }
        p_ += 6;
        return true;
    }

    // A number the writer writes as it stands: an integer that reads as
    // one (within the 64 bits it is held in), but not "-0", which reads as
    // 0; or a float whose bytes are the writer's own form of the value the
    // reader reads from them. A float out of the reader's range (which it
    // refuses, or reads as zero) is not sure.
    bool number() {
        const lexical::NumberLexeme n = lexical::scan_number(p_, end_);
        if (n.fault != lexical::Fault::none) return false;
        const char* const start = p_;
        p_ = n.stop;
        if (n.integer) return lexical::reads_as_integer(n) && !(n.negative && n.magnitude == 0);
        double value = 0;
        const auto read = std::from_chars(start, p_, value);
        if (read.ec != std::errc() || read.ptr != p_) return false;
        float_text_.clear();
        append_float(float_text_, value);
        return float_text_ == std::string_view(start, static_cast<std::size_t>(p_ - start));
    }

    bool array(int depth) {
        if (depth <= 0) return false;
        ++p_;
        if (take(']')) return true;
        for (;;) {
            if (!value(depth - 1)) return false;
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    // The writer writes members in the byte order of their keys, each once.
    // A key with an escape would be compared by what it reads as: left to
    // the reader.
    bool object(int depth) {
        if (depth <= 0) return false;
        ++p_;
        if (take('}')) return true;
        std::string_view previous;
        for (bool first = true;; first = false) {
            if (!take('"')) return false;
            const char* key = p_;
            bool escaped = false;
            if (!string_rest(escaped) || escaped) return false;
            const std::string_view name(key, static_cast<std::size_t>(p_ - 1 - key));
            if (!first && !(previous < name)) return false;
            previous = name;
            if (!take(':') || !value(depth - 1)) return false;
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

    const char* start_;
    const char* p_;
    const char* end_;
    std::string float_text_;  // the writer's form of the last float
};

}  // namespace

std::size_t compact_form_length(std::string_view text, int depth) {
    CompactForm form(text);
    return form.value(depth) ? form.consumed() : 0;
}

}  // namespace json
