/*
 * Reads JSON text by recursive descent over a byte offset, either building values or only passing
 * over them. Containers follow a protocol: enter() takes a nesting level, seq_next() or map_next()
 * runs before each element and gives the level back at the closing bracket, and colon() comes
 * between a key and its value. A failing step returns false after storing a message and a count of
 * consumed bytes, which take_error() turns into a line and column. skip_value() lets the skimmer
 * try first and falls back on the strict parse, which finds the error if there is one.
 */
#include "json/text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "json/format.hpp"
#include "json/lexical.hpp"
#include "json/skim.hpp"
#include "json/utf8.hpp"
#include "json/word_scan.hpp"

namespace json {

namespace {

const char kEofString[] = "EOF while parsing a string";
const char kEofValue[] = "EOF while parsing a value";
const char kEofList[] = "EOF while parsing a list";
const char kEofObject[] = "EOF while parsing an object";

// The closing quote of a string whose first escape starts at `escape`
// (`escape` when there is none): an upper bound of what the string
// unescapes to, since no escape is shorter than what it stands for.
const char* escaped_string_end(const char* escape, const char* end) {
    // The search starts after the first backslash. In `\"b"` the first quote found has a run of
    // one backslash before it, so it is escaped and the search goes on; the second follows `b`,
    // has a run of zero, and is returned.
    for (const char* p = escape + 1; p < end;) {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (quote == nullptr) break;
        // Backslash runs start at an escape, so an odd run escapes the quote.
        const char* run = quote;
        while (run > escape && run[-1] == '\\') --run;
        if ((quote - run) % 2 == 0) return quote;
        p = quote + 1;
    }
    // Without a closing quote the caller reserves only the length of the text before the escape,
    // not the whole rest of the document.
    return escape;
}

}  // namespace

// The skipped space is consumed for good, so a fail_next() right after a peek points at the byte
// returned. That byte is widened as unsigned: a signed 0xFF would equal kEof.
int TextReader::peek_nonws() {
    const char* d = text_.data();
    const char* end = d + text_.size();
    const char* p = lexical::skip_space(d + pos_, end);
    pos_ = static_cast<std::size_t>(p - d);
    return p == end ? kEof : static_cast<unsigned char>(*p);
}

bool TextReader::fail_at(std::string message, std::size_t consumed) {
    if (!failed_) {
        failed_ = true;
        message_ = std::move(message);
        // fail_next() passes pos_ + 1, which is one too many when the reader stands at the end of
        // the text; the cap keeps position_of() inside it.
        error_consumed_ = consumed > text_.size() ? text_.size() : consumed;
    }
    return false;
}

Position TextReader::position_of(std::size_t consumed) const {
    Position p{1, 0};
    const char* d = text_.data();
    const char* end = d + consumed;
    const char* line_start = d;
    for (const char* q = d; (q = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(end - q)))) != nullptr;) {
        ++p.line;
        ++q;
        line_start = q;
    }
    p.column = static_cast<std::size_t>(end - line_start);
    return p;
}

// To be called once: the message is moved out, while failed_ stays set, so later failures are not
// recorded either.
Error TextReader::take_error() { return Error{std::move(message_), position_of(error_consumed_)}; }

// On success `i` moves past the whole sequence. A sequence cut off by the end of the text counts
// as an unfinished string; for a wrong byte, pos_ is first set to that byte so that the error
// lands on it rather than on the lead.
bool TextReader::validate_utf8(std::size_t& i) {
    const lexical::Utf8Char c = lexical::scan_utf8_char(text_.data() + i, text_.data() + text_.size());
    if (c.length == 0) {
        if (c.ended) return fail_eof(kEofString);
        pos_ = i + c.fault;
        return fail_next("invalid unicode code point");
    }
    i += c.length;
    return true;
}

// Starts with pos_ on the opening quote. Until an escape turns up nothing is copied, and the
// result is a slice of the text. The first escape switches to a buffer (`out`, or scratch_ for a
// view), and from then on `run` marks where the uncopied text begins. For `"ab\ncd"`, `ab` is
// copied at the backslash, then the line break is added, and `cd` follows at the closing quote.
bool TextReader::parse_string_impl(std::string* out, std::string_view* view) {
    const char* d = text_.data();
    const std::size_t n = text_.size();
    const std::size_t start = pos_ + 1;
    std::size_t i = start;
    std::size_t run = start;
    std::string* buf = nullptr;
    for (;;) {
        // To the next byte that ends the string, starts an escape, is
        // refused or starts a UTF-8 sequence to check.
        i = static_cast<std::size_t>(word_scan::next_string_stop(d + i, d + n) - d);
        if (i >= n) return fail_eof(kEofString);
        const auto c = static_cast<unsigned char>(d[i]);
        if (c == '"') {
            if (buf == nullptr) {
                if (view != nullptr) *view = std::string_view(d + start, i - start);
                if (out != nullptr) out->assign(d + start, i - start);
            } else {
                buf->append(d + run, i - run);
                if (view != nullptr) *view = *buf;
            }
            pos_ = i + 1;
            return true;
        }
        if (c == '\\') {
            if (buf == nullptr) {
                buf = out != nullptr ? out : &scratch_;
                // scratch_ may still hold an earlier key, whose view ends its life here.
                buf->clear();
                // Sized once: grown escape by escape, a long text was copied
                // a dozen times and kept up to twice its size.
                buf->reserve(escaped_string_end(d + i, d + n) - (d + start));
                buf->append(d + start, i - start);
            } else {
                buf->append(d + run, i - run);
            }
            ++i;
            if (i >= n) return fail_eof(kEofString);
            // Zero in the table means that the letter is no escape of one character; only then is
            // `u` tried.
            if (const char escaped = lexical::kEscapedByte[static_cast<unsigned char>(d[i])]; escaped != 0) {
                *buf += escaped;
            } else if (d[i] == 'u') {
                const lexical::HexEscape e = lexical::scan_hex_escape(d + i + 1, d + n);
                const auto stop = static_cast<std::size_t>(e.stop - d);
                // These positions are counts of consumed bytes: stop + 1 takes in the byte at
                // `stop`, while `stop` alone ends just before it.
                switch (e.fault) {
                    case lexical::Fault::none: break;
                    case lexical::Fault::ended: return fail_eof(kEofString);
                    case lexical::Fault::bad_byte: return fail_at("invalid escape", stop + 1);
                    case lexical::Fault::lone_surrogate: return fail_at("lone leading surrogate in hex escape", stop);
                    case lexical::Fault::unpaired: return fail_at("unexpected end of hex escape", stop + 1);
                }
                append_utf8(*buf, e.code_point);
                i = stop - 1;
            } else {
                // The loop works on `i` and leaves pos_ at the opening quote, so pos_ must be
                // brought up to the offending byte before fail_next() counts from it.
                pos_ = i;
                return fail_next("invalid escape");
            }
            ++i;
            run = i;
            continue;
        }
        if (c < 0x20) {
            pos_ = i;
            return fail_next("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // The byte scan stops only at the bytes above and at non-ASCII.
        if (!validate_utf8(i)) return false;
    }
}

bool TextReader::parse_string(std::string& out) { return parse_string_impl(&out, nullptr); }

bool TextReader::parse_key(std::string_view& out) { return parse_string_impl(nullptr, &out); }

// Advances byte by byte so that an error falls on the first wrong letter: in `nulx` it is the `x`.
// What follows the word is not looked at, so `nullx` passes here and the `x` is left for the next
// step to refuse.
bool TextReader::parse_ident(std::string_view word) {
    const std::size_t n = text_.size();
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k) {
        if (pos_ >= n) return fail_eof(kEofValue);
        if (text_[pos_] != word[k]) return fail_next("expected ident");
        ++pos_;
    }
    return true;
}

bool TextReader::parse_number(Number& out) {
    const char* d = text_.data();
    const std::size_t start = pos_;
    const lexical::NumberLexeme lexeme = lexical::scan_number(d + start, d + text_.size());
    const auto i = static_cast<std::size_t>(lexeme.stop - d);
    if (lexeme.fault == lexical::Fault::ended) return fail_eof(kEofValue);
    // Set before the fault is tested, so that "invalid number" points at the byte where the scan
    // stopped.
    pos_ = i;
    if (lexeme.fault != lexical::Fault::none) return fail_next("invalid number");
    if (lexical::reads_as_integer(lexeme)) {
        if (!lexeme.negative || lexeme.magnitude == 0) {
            // "-0" is the integer zero, held unsigned like every other
            // non-negative integer so that unsigned targets accept it.
            out.kind = Kind::U64;
            out.u = lexeme.magnitude;
        } else {
            out.kind = Kind::I64;
            // Negated as unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which converts
            // to -5. A magnitude of 2^63 gives the lowest 64-bit integer, which could not be
            // reached by negating a positive signed value.
            out.i = static_cast<std::int64_t>(std::uint64_t{0} - lexeme.magnitude);
        }
        return true;
    }
    double value = 0;
    const auto r = std::from_chars(d + start, d + i, value);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched on overflow and underflow
        // alike; strtod tells them apart (underflow reads as zero).
        const std::string copy(d + start, i - start);
        value = std::strtod(copy.c_str(), nullptr);
        // `1e400` comes back infinite and is refused, while `1e-400` comes back as zero and is
        // accepted.
        if (std::isinf(value)) return fail_at("number out of range", i);
    } else if (r.ec != std::errc()) {
        return fail_at("invalid number", i);
    }
    out.kind = Kind::F64;
    out.d = value;
    return true;
}

std::string TextReader::describe_number(const Number& n) {
    switch (n.kind) {
        case Kind::U64: return describe_u64(n.u);
        case Kind::I64: return describe_i64(n.i);
        default: return describe_float(n.d);
    }
}

bool TextReader::enter() {
    // Tested before the bracket is consumed, so the error points at the bracket that goes one
    // level too deep.
    if (lexical::containers_left(depth_budget_) < 1) return fail_next("recursion limit exceeded");
    --depth_budget_;
    ++pos_;
    return true;
}

// For `[1,2]` the first call stops at `1`, the second takes the comma and stops at `2`, and the
// third takes the bracket and clears `has`. The element itself is not checked: in `[,` the comma
// is reported as an element and left for the value parser to refuse.
bool TextReader::seq_next(bool& has, bool first) {
    int c = peek_nonws();
    if (c == ']') {
        ++pos_;
        leave();
        has = false;
        return true;
    }
    if (c == kEof) return fail_eof(kEofList);
    if (!first) {
        if (c != ',') return fail_next("expected `,` or `]`");
        ++pos_;
        c = peek_nonws();
        // The peek has moved to the bracket, so the error points there and not at the comma.
        if (c == ']') return fail_next("trailing comma");
        // After a comma a value is owed, hence a different message from a list that ends where a
        // comma or bracket could stand.
        if (c == kEof) return fail_eof(kEofValue);
    }
    has = true;
    return true;
}

bool TextReader::seq_end() {
    int c = peek_nonws();
    if (c == ']') {
        ++pos_;
        leave();
        return true;
    }
    if (c == ',') {
        // The comma is passed only to see what follows it: a bracket makes it a trailing comma,
        // anything else an element too many, reported at that element's first byte.
        ++pos_;
        c = peek_nonws();
        if (c == ']') return fail_next("trailing comma");
        if (c == kEof) return fail_eof("trailing characters");
        return fail_next("trailing characters");
    }
    if (c == kEof) return fail_eof(kEofList);
    return fail_next("trailing characters");
}

bool TextReader::map_next(bool& has, bool first, std::string_view& key) {
    int c = peek_nonws();
    if (c == '}') {
        ++pos_;
        leave();
        has = false;
        return true;
    }
    if (c == kEof) return fail_eof(kEofObject);
    if (!first) {
        if (c != ',') return fail_next("expected `,` or `}`");
        ++pos_;
        c = peek_nonws();
        if (c == '}') return fail_next("trailing comma");
        if (c == kEof) return fail_eof(kEofValue);
    }
    // A comma straight after the opening brace also ends up here, since no comma is looked for
    // before the first key.
    if (c != '"') return fail_next("key must be a string");
    if (!parse_key(key)) return false;
    // Saved now because colon() and the value move pos_ on. A nested object overwrites it, so it
    // must be read before the value is.
    key_end_ = pos_;
    has = true;
    return true;
}

bool TextReader::colon() {
    const int c = peek_nonws();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (c == kEof) return fail_eof(kEofObject);
    return fail_next("expected `:`");
}

bool TextReader::finish() {
    if (peek_nonws() != kEof) return fail_next("trailing characters");
    return true;
}

// With kBuild false only the syntax is checked and `out` is null, so each use of it stands behind
// `if constexpr`. With kBuild true values are built in place, and after a failure `out` may hold
// part of the input. Recursion is bounded by enter(); kBuffered only chooses how the members
// become an Object.
template <bool kBuild, bool kBuffered>
bool TextReader::parse_any(Value* out) {
    const int c = peek_nonws();
    switch (c) {
        case kEof: return fail_eof(kEofValue);
        case '"': {
            if constexpr (kBuild) {
                // Read straight into the value: no temporary string or Value
                // to move through the variant.
                return parse_string(out->storage().template emplace<std::string>());
            } else {
                // Read as a key to avoid a copy: a string without escapes is merely checked, one
                // with escapes goes through scratch_.
                std::string_view ignored;
                return parse_key(ignored);
            }
        }
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            Number num;
            if (!parse_number(num)) return false;
            if constexpr (kBuild) {
                switch (num.kind) {
                    case Kind::U64: out->storage().template emplace<std::uint64_t>(num.u); break;
                    case Kind::I64: out->storage().template emplace<std::int64_t>(num.i); break;
                    default: *out = Value(num.d); break;
                }
            }
            return true;
        }
        case 'n':
            if (!parse_ident("null")) return false;
            if constexpr (kBuild) *out = Value();
            return true;
        case 't':
            if (!parse_ident("true")) return false;
            if constexpr (kBuild) *out = Value(true);
            return true;
        case 'f':
            if (!parse_ident("false")) return false;
            if constexpr (kBuild) *out = Value(false);
            return true;
        case '[': {
            if (!enter()) return false;
            Array* arr = nullptr;
            if constexpr (kBuild) arr = &out->storage().template emplace<Array>();
            bool has = false;
            for (bool first = true;; first = false) {
                if (!seq_next(has, first)) return false;
                if (!has) break;
                if constexpr (kBuild) {
                    // The element is added first and filled where it stands. The recursive call
                    // touches only that element, so the array cannot grow and move it meanwhile.
                    arr->emplace_back();
                    if (!parse_any<kBuild, kBuffered>(&arr->back())) return false;
                } else {
                    if (!parse_any<kBuild, kBuffered>(nullptr)) return false;
                }
            }
            return true;
        }
        case '{': {
            if (!enter()) return false;
            std::vector<Member> members;
            bool has = false;
            std::string_view key;
            for (bool first = true;; first = false) {
                if (!map_next(has, first, key)) return false;
                if (!has) break;
                if constexpr (kBuild) {
                    // The key must be copied before the value is read: its view may point into
                    // scratch_, which an escaped key inside the value would overwrite.
                    members.emplace_back(std::string(key), Value());
                    if (!colon()) return false;
                    if (!parse_any<kBuild, kBuffered>(&members.back().second)) return false;
                } else {
                    if (!colon()) return false;
                    if (!parse_any<kBuild, kBuffered>(nullptr)) return false;
                }
            }
            if constexpr (kBuild) {
                if constexpr (kBuffered) {
                    out->storage().template emplace<Object>(Object::buffered(std::move(members)));
                } else {
                    out->storage().template emplace<Object>(Object::from_members(std::move(members)));
                }
            }
            return true;
        }
        default: return fail_next("expected value");
    }
}

bool TextReader::parse_value(Value& out) { return parse_any<true, false>(&out); }
bool TextReader::parse_buffered(Value& out) { return parse_any<true, true>(&out); }
// A skim that gives up records no error and leaves pos_ alone, so the strict pass starts from the
// same byte.
bool TextReader::skip_value() { return skim_value() || parse_any<false, false>(nullptr); }

bool TextReader::skim_value(std::string_view watched_key) {
    if (failed_) return false;
    // Containers the skimmer enters must fit what is left of the budget,
    // as enter() counts it.
    const int depth = std::min(lexical::containers_left(depth_budget_), Skimmer::kMaxDepth);
    Skimmer s(text_.substr(pos_));
    if (!s.value(watched_key, depth)) return false;
    // The skimmer was given the tail of the text, so what it has left is measured from the same
    // end: of 100 bytes with 40 left, the reader moves to offset 60.
    pos_ = text_.size() - s.left();
    return true;
}

// Returns false on every path. For a container the position is just before its bracket; a scalar
// is consumed first, so the position is its last byte. With `true` at offset 4 the count is 8,
// with `[` there it is 4.
bool TextReader::invalid_type(std::string_view expecting) {
    const int c = peek_nonws();
    std::string found;
    switch (c) {
        case kEof: return fail_eof(kEofValue);
        case '[': found = "sequence"; return fail_at("invalid type: " + found + ", expected " + std::string(expecting), pos_);
        case '{': found = "map"; return fail_at("invalid type: " + found + ", expected " + std::string(expecting), pos_);
        case '"': {
            std::string s;
            if (!parse_string(s)) return false;
            found = describe_string(s);
            break;
        }
        case 'n':
            if (!parse_ident("null")) return false;
            found = "null";
            break;
        case 't':
            if (!parse_ident("true")) return false;
            found = describe_bool(true);
            break;
        case 'f':
            if (!parse_ident("false")) return false;
            found = describe_bool(false);
            break;
        default:
            if (c == '-' || lexical::is_digit(static_cast<char>(c))) {
                Number num;
                if (!parse_number(num)) return false;
                found = describe_number(num);
                break;
            }
            return fail_next("expected value");
    }
    return fail_at("invalid type: " + found + ", expected " + std::string(expecting), pos_);
}

}  // namespace json
