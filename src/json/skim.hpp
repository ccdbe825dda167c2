#pragma once
// A quick pass over JSON text that builds nothing and is never wrong when
// it says yes. Each step returns true only for text TextReader reads
// without a fault (and, for numbers and strings, reads as the same value);
// anything it is not sure of, from a fault to a mere escape where a plain
// string was asked for, makes it return false, and the caller then reads
// the text with TextReader, which judges it and words the fault. Strings
// are skipped sixteen bytes at a time: the skimmer looks closer only at
// quotes, backslashes, control bytes and non-ASCII bytes.
//
//   json::Skimmer s(line);
//   std::uint64_t seq = 0;
//   std::string_view kind;
//   bool sure = s.literal(R"({"seq_num":)") && s.u64(seq) && s.literal(R"(,"kind":)") &&
//               s.plain_string(kind) && s.literal(R"(,"payload":)") && s.value() && s.literal("}") && s.end();

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/lexical.hpp"

namespace json {

// Whether the `n` bytes at `a` and at `b` are the same. Keys and kinds, a
// dozen bytes or so, are compared eight bytes at a time, the last eight
// overlapping the ones before: two or three compares where memcmp would be
// a call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n < 8) {
        for (std::size_t k = 0; k < n; ++k) {
            if (a[k] != b[k]) return false;
        }
        return true;
    }
    const auto load8 = [](const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    for (std::size_t k = 0; k + 8 < n; k += 8) {
        if (load8(a + k) != load8(b + k)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
}

class Skimmer {
public:
    explicit Skimmer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Exactly these bytes; nothing is consumed when they are not there.
    [[gnu::always_inline]] bool literal(std::string_view bytes) {
        const std::size_t n = bytes.size();
        if (static_cast<std::size_t>(end_ - p_) < n || !same_bytes(p_, bytes.data(), n)) return false;
        p_ += n;
        return true;
    }
    // Whether the next byte is `c` (nothing is consumed).
    [[nodiscard]] bool at(char c) const { return p_ != end_ && *p_ == c; }
    // A string without escapes; `out` views its contents in the text.
    bool plain_string(std::string_view& out);
    // A non-negative integer that fits 64 bits, written as TextReader reads
    // one as such (no sign, fraction or exponent).
    bool u64(std::uint64_t& out);
    // Any value, containers nested at most `depth` deep. An object key equal
    // to `watched_key`, or one with an escape (which might spell it), counts
    // as unsure: a caller that must see every such member reads the text
    // strictly.
    bool value(std::string_view watched_key = {}, int depth = kMaxDepth);
    // Only white space is left.
    bool end();
    // How many bytes are left after the cursor.
    [[nodiscard]] std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

    // Well inside TextReader's budget, whatever depth the value starts at.
    static constexpr int kMaxDepth = 64;

private:
    [[gnu::always_inline]] void skip_whitespace() { p_ = lexical::skip_space(p_, end_); }
    // The rest of a string whose opening quote was consumed; `escaped` says
    // whether it held an escape.
    bool string_rest(bool& escaped);
    // A string, at its opening quote.
    [[gnu::always_inline]] bool string() {
        ++p_;
        bool escaped = false;
        return string_rest(escaped);
    }
    bool escape();
    // A value inside a container.
    bool member(std::string_view watched_key, int depth);
    bool number();
    bool word(std::string_view rest);

    const char* p_;
    const char* end_;
};

}  // namespace json
