#include "json/compact_form.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "json/format.hpp"
#include "json/utf8.hpp"
#include "json/word_scan.hpp"

namespace json {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

class CompactForm {
public:
    explicit CompactForm(std::string_view text) : start_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    bool value(int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': {
                ++p_;
                bool escaped = false;
                return string_rest(escaped);
            }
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

    // The rest of a string whose opening quote was consumed.
    bool string_rest(bool& escaped) {
        for (;;) {
            p_ = word_scan::next_string_stop(p_, end_);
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
            const std::size_t length = utf8_lead(c).length;
            if (length < 2 || static_cast<std::size_t>(end_ - p_) < length ||
                check_utf8(std::string_view(p_, length)).valid_up_to != length) {
                return false;
            }
            p_ += length;
        }
    }

    // An escape as the writer writes one, at its backslash.
    bool escape() {
        if (end_ - p_ < 2) return false;
        switch (p_[1]) {
            case '"': case '\\': case 'b': case 't': case 'n': case 'f': case 'r':
                p_ += 2;
                return true;
            case 'u': break;
            default: return false;  // `\/` among them: the writer leaves the slash as it is
        }
        // \u00XX, lower-case, for a control byte without a letter of its own.
        if (end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0' || (p_[4] != '0' && p_[4] != '1')) return false;
        const char low = p_[5];
        int low_value = 0;
        if (is_digit(low)) {
            low_value = low - '0';
        } else if (low >= 'a' && low <= 'f') {
            low_value = low - 'a' + 10;
        } else {
            return false;
        }
        const int byte = (p_[4] - '0') * 16 + low_value;
        if (byte == '\b' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r') return false;
        p_ += 6;
        return true;
    }

    // A number the writer writes as it stands: an integer (no fraction or
    // exponent) in its shortest form within the 64 bits it is held in (no
    // leading zero, no "-0", which reads as 0), or a float whose bytes are
    // the writer's own form of the value the reader reads from them.
    bool number() {
        const char* start = p_;
        const bool negative = take('-');
        const char* digits = p_;
        while (p_ != end_ && is_digit(*p_)) ++p_;
        const auto count = static_cast<std::size_t>(p_ - digits);
        if (count == 0 || (*digits == '0' && count > 1)) return false;
        if (at('.') || at('e') || at('E')) return float_rest(start);
        if (negative && *digits == '0') return false;
        std::uint64_t magnitude = 0;
        for (const char* d = digits; d != p_; ++d) {
            const auto digit = static_cast<std::uint64_t>(*d - '0');
            if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
                __builtin_add_overflow(magnitude, digit, &magnitude)) {
                return false;
            }
        }
        return !negative || magnitude <= (std::uint64_t{1} << 63);
    }

    // The fraction and exponent of a float whose integer part, from
    // `start`, was consumed. The reader reads such a number with
    // from_chars; one out of its range (which the reader refuses, or reads
    // as zero) is not sure.
    bool float_rest(const char* start) {
        if (take('.') && !digits()) return false;
        if (take('e') || take('E')) {
            if (!take('+')) (void)take('-');
            if (!digits()) return false;
        }
        double value = 0;
        const auto read = std::from_chars(start, p_, value);
        if (read.ec != std::errc() || read.ptr != p_) return false;
        float_text_.clear();
        append_float(float_text_, value);
        return float_text_ == std::string_view(start, static_cast<std::size_t>(p_ - start));
    }

    // One digit or more.
    bool digits() {
        if (p_ == end_ || !is_digit(*p_)) return false;
        while (p_ != end_ && is_digit(*p_)) ++p_;
        return true;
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
