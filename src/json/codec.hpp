/*
 * Turns C++ strings, booleans, numbers, optionals, lists and maps into JSON and back, choosing the
 * code for a type at compile time. Container codecs hold no parsing of their own for their
 * contents: they call the codec of the inner type, so nested types work by recursion. The readers
 * of strings, numbers, lists and maps first test the next character or the value's kind, then
 * parse or move the data out. A false return means the error is already stored, in the TextReader
 * or in ValueCtx, and callers must stop at once and ignore the half-filled output. Writing either
 * streams to a Writer or builds a Value through to_value.
 */
#pragma once
// How each C++ type is read from and written to JSON. A type's codec knows
// its expecting text ("a string", "u64", "struct ReadFileInput", ...) and
// serves both reading roads: straight from text (with positions) and from a
// generic value (consumed, no positions). Records and enumerations get their
// codecs from the declarations in record.hpp and enum.hpp.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/format.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace json {

// Counts that are sizes in memory read as "usize"; std::uint64_t (the same
// type as std::size_t here) reads as "u64". Declare size-like fields with
// this type so their messages name the right kind.
using usize = unsigned long long;

// The value road's state: the first error, and whether objects come from the
// untagged-choice buffer (document order, repeats kept).
struct ValueCtx {
    std::string error;
    bool buffered = false;
    // Returns false so that a codec can store the message and leave in one statement. It
    // overwrites what is there, so the first error survives only because callers return on false
    // without going on.
    bool fail(std::string message) {
        error = std::move(message);
        return false;
    }
};

// Left undefined on purpose: a type without a codec fails to compile where it is used. The Enable
// slot exists for specializations chosen by a condition, such as the one for integers.
template <class T, class Enable = void>
struct Codec;

// False when Codec<T> has no definition. Only the declaration of expecting() is tested, so a list
// type satisfies this whatever its element type is.
template <class T>
concept HasCodec = requires { Codec<T>::expecting(); };

namespace detail {

// For a value of the wrong kind. Null given for a string yields "invalid type: null, expected a
// string".
inline std::string invalid_type(std::string_view found, std::string_view expecting) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expecting;
    return out;
}

// For the right kind with an unacceptable value. Reading -1 as an unsigned int yields "invalid
// value: integer `-1`, expected u32".
inline std::string invalid_value(std::string_view found, std::string_view expecting) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += expecting;
    return out;
}

// Objects read from the untagged buffer are put back into generic form
// (sorted keys, last repeat wins) before they are handed out as values.
void normalize_buffered(Value& v);

template <class T>
struct IsOptional : std::false_type {};
// Matches the plain type only; a const or reference-qualified optional falls back to the false
// case above.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Holds for strings, lists and maps, which have empty(), and not for numbers, booleans or
// std::optional.
template <class T>
concept Emptiable = requires(const T& t) {
    { t.empty() } -> std::convertible_to<bool>;
};

}  // namespace detail

// ---------------------------------------------------------------- strings
template <>
struct Codec<std::string> {
    static std::string expecting() { return "a string"; }
    static bool read_text(TextReader& r, std::string& out) {
        if (r.peek_nonws() == '"') return r.parse_string(out);
        return r.invalid_type("a string");
    }
    static bool read_value(Value&& v, std::string& out, ValueCtx& ctx) {
        if (!v.is_string()) return ctx.fail(detail::invalid_type(describe(v), "a string"));
        // The value was handed over to be consumed, so its text is moved rather than copied.
        out = std::move(v.as_string());
        return true;
    }
    static void write(Writer& w, const std::string& s) { w.string(s); }
    static Value to_value(const std::string& s) { return Value(s); }
};

// ---------------------------------------------------------------- booleans
template <>
struct Codec<bool> {
    static std::string expecting() { return "a boolean"; }
    static bool read_text(TextReader& r, bool& out) {
        const int c = r.peek_nonws();
        if (c == 't' || c == 'f') {
            // The first letter only picks which word to demand. A misspelt word is therefore
            // refused by parse_ident, not reported as an invalid type, and `out` stays unset.
            if (!r.parse_ident(c == 't' ? "true" : "false")) return false;
            out = c == 't';
            return true;
        }
        return r.invalid_type("a boolean");
    }
    static bool read_value(Value&& v, bool& out, ValueCtx& ctx) {
        if (!v.is_bool()) return ctx.fail(detail::invalid_type(describe(v), "a boolean"));
        out = v.as_bool();
        return true;
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
    static Value to_value(bool b) { return Value(b); }
};

// ---------------------------------------------------------------- integers
namespace detail {

template <class T>
constexpr std::string_view integer_name() {
    // The choice goes by type identity, not width: unsigned long and unsigned long long may both
    // be 64 bits wide and still get different names in messages.
    if constexpr (std::is_same_v<T, unsigned int>) return "u32";
    else if constexpr (std::is_same_v<T, unsigned long>) return "u64";
    else if constexpr (std::is_same_v<T, unsigned long long>) return "usize";
    else if constexpr (std::is_same_v<T, int>) return "i32";
    else if constexpr (std::is_same_v<T, long>) return "i64";
    else static_assert(sizeof(T) == 0, "no JSON form for this integer type");
}

// Checks a number against the target's range; on failure returns the message.
template <class T>
std::optional<std::string> convert_number(const Number& n, T& out) {
    constexpr std::string_view name = integer_name<T>();
    // An empty result means success. On every path that returns a message, `out` is left
    // untouched.
    switch (n.kind) {
        case Kind::U64:
            // The maximum of any target type is non-negative, so the cast keeps its value. For
            // u32, 4294967295 passes and 4294967296 is refused; for 64-bit unsigned targets the
            // test cannot be true.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return invalid_value(describe_u64(n.u), name);
            }
            out = static_cast<T>(n.u);
            return std::nullopt;
        case Kind::I64:
            // An unsigned target refuses this kind without looking at the value. The branch is
            // chosen at compile time.
            if constexpr (std::is_unsigned_v<T>) {
                return invalid_value(describe_i64(n.i), name);
            } else {
                // For i32, -2147483648 is converted and -2147483649 is refused.
                if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    return invalid_value(describe_i64(n.i), name);
                }
                out = static_cast<T>(n.i);
                return std::nullopt;
            }
        // A float is never converted to an integer, even when it is whole: 1.0 gives "invalid
        // type: floating point `1.0`, expected u32".
        default: return invalid_type(describe_float(n.d), name);
    }
}

// Brings a generic value into the form parse_number gives, so both roads share the same range
// check. Returns false for anything that is not a number, leaving `n` alone.
inline bool number_of(const Value& v, Number& n) {
    switch (v.kind()) {
        case Kind::U64: n.kind = Kind::U64; n.u = v.as_u64(); return true;
        case Kind::I64: n.kind = Kind::I64; n.i = v.as_i64(); return true;
        case Kind::F64: n.kind = Kind::F64; n.d = v.as_f64(); return true;
        default: return false;
    }
}

}  // namespace detail

// Other integer types, such as short, also match here and then stop the build at the static_assert
// in integer_name.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
    static std::string expecting() { return std::string(detail::integer_name<T>()); }
    static bool read_text(TextReader& r, T& out) {
        const int c = r.peek_nonws();
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r.parse_number(n)) return false;
            // The number is syntactically fine here and only its range is wrong, so the reader has
            // no error yet and the message must be handed to it.
            if (auto err = detail::convert_number(n, out)) return r.fail_at(std::move(*err), r.offset());
            return true;
        }
        return r.invalid_type(detail::integer_name<T>());
    }
    static bool read_value(Value&& v, T& out, ValueCtx& ctx) {
        Number n;
        if (!detail::number_of(v, n)) return ctx.fail(detail::invalid_type(describe(v), detail::integer_name<T>()));
        if (auto err = detail::convert_number(n, out)) return ctx.fail(std::move(*err));
        return true;
    }
    static void write(Writer& w, T n) {
        if constexpr (std::is_unsigned_v<T>) {
            w.u64(n);
        } else {
            w.i64(n);
        }
    }
    static Value to_value(T n) { return Value(n); }
};

// ---------------------------------------------------------------- floats
template <>
struct Codec<double> {
    static std::string expecting() { return "f64"; }
    static bool read_text(TextReader& r, double& out) {
        const int c = r.peek_nonws();
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!r.parse_number(n)) return false;
            // Integers are accepted too, so 3 reads as 3.0. Beyond 2^53 the conversion may round:
            // 9007199254740993 becomes 9007199254740992.
            out = n.kind == Kind::U64 ? static_cast<double>(n.u) : n.kind == Kind::I64 ? static_cast<double>(n.i) : n.d;
            return true;
        }
        return r.invalid_type("f64");
    }
    static bool read_value(Value&& v, double& out, ValueCtx& ctx) {
        Number n;
        if (!detail::number_of(v, n)) return ctx.fail(detail::invalid_type(describe(v), "f64"));
        out = n.kind == Kind::U64 ? static_cast<double>(n.u) : n.kind == Kind::I64 ? static_cast<double>(n.i) : n.d;
        return true;
    }
    static void write(Writer& w, double d) { w.f64(d); }
    static Value to_value(double d) { return Value(d); }
};

// ---------------------------------------------------------------- any value
template <>
struct Codec<Value> {
    static std::string expecting() { return "any valid JSON value"; }
    static bool read_text(TextReader& r, Value& out) { return r.parse_value(out); }
    static bool read_value(Value&& v, Value& out, ValueCtx& ctx) {
        out = std::move(v);
        // Needed here because the object is kept whole. The map codec settles repeated keys itself
        // while inserting.
        if (ctx.buffered) detail::normalize_buffered(out);
        return true;
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Value to_value(const Value& v) { return v; }
};

// ---------------------------------------------------------------- optional
// Null (and, inside records, absence) reads as no value; anything else is
// read as the inner type, whose expecting text the messages name.
template <class T>
struct Codec<std::optional<T>> {
    static std::string expecting() { return Codec<T>::expecting(); }
    static bool read_text(TextReader& r, std::optional<T>& out) {
        // No other JSON value starts with n, so one character decides.
        if (r.peek_nonws() == 'n') {
            if (!r.parse_null()) return false;
            out.reset();
            return true;
        }
        // The inner value is created first and read in place, so T must be default constructible.
        // After a failed read the optional still holds a value.
        out.emplace();
        return Codec<T>::read_text(r, *out);
    }
    static bool read_value(Value&& v, std::optional<T>& out, ValueCtx& ctx) {
        // The outermost optional takes the null, so an optional Value ends up empty rather than
        // holding a null Value.
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<T>::read_value(std::move(v), *out, ctx);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(w, *v);
        } else {
            w.null();
        }
    }
    static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
};

// ---------------------------------------------------------------- lists
template <class T>
struct Codec<std::vector<T>> {
    static std::string expecting() { return "a sequence"; }
    static bool read_text(TextReader& r, std::vector<T>& out) {
        if (r.peek_nonws() != '[') return r.invalid_type("a sequence");
        if (!r.enter()) return false;
        out.clear();
        bool has = false;
        for (bool first = true;; first = false) {
            // `first` is true only on the opening pass. When no element follows, the loop just
            // returns, so dealing with the closing bracket is left to seq_next.
            if (!r.seq_next(has, first)) return false;
            if (!has) return true;
            out.emplace_back();
            if (!Codec<T>::read_text(r, out.back())) return false;
        }
    }
    static bool read_value(Value&& v, std::vector<T>& out, ValueCtx& ctx) {
        if (!v.is_array()) return ctx.fail(detail::invalid_type(describe(v), "a sequence"));
        Array& arr = v.as_array();
        // A hostile length never reserves more than 1 MiB ahead of the data.
        constexpr std::size_t kCap = (std::size_t{1} << 20) / (sizeof(T) == 0 ? 1 : sizeof(T));
        out.clear();
        // The cap limits the reservation, not the list. With 32-byte elements it is 1048576 / 32 =
        // 32768; a longer list grows as its elements are read.
        out.reserve(std::min(arr.size(), kCap));
        for (Value& e : arr) {
            out.emplace_back();
            if (!Codec<T>::read_value(std::move(e), out.back(), ctx)) return false;
        }
        return true;
    }
    static void write(Writer& w, const std::vector<T>& list) {
        w.begin_array();
        for (const T& e : list) Codec<T>::write(w, e);
        w.end_array();
    }
    static Value to_value(const std::vector<T>& list) {
        Array arr;
        arr.reserve(list.size());
        for (const T& e : list) arr.push_back(Codec<T>::to_value(e));
        return Value(std::move(arr));
    }
};

// ---------------------------------------------------------------- maps
// Keys are free text; a key given twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
    static std::string expecting() { return "a map"; }
    static bool read_text(TextReader& r, std::map<std::string, T>& out) {
        if (r.peek_nonws() != '{') return r.invalid_type("a map");
        if (!r.enter()) return false;
        out.clear();
        bool has = false;
        std::string_view key;
        for (bool first = true;; first = false) {
            if (!r.map_next(has, first, key)) return false;
            if (!has) return true;
            // The key is only a view, so it is copied before further reader calls rather than
            // relying on it to outlive them.
            std::string k(key);
            if (!r.colon()) return false;
            T value{};
            if (!Codec<T>::read_text(r, value)) return false;
            // Assigning is what makes the last repeat win: {"a":1,"a":2} gives 2, where a plain
            // insert would keep 1.
            out.insert_or_assign(std::move(k), std::move(value));
        }
    }
    static bool read_value(Value&& v, std::map<std::string, T>& out, ValueCtx& ctx) {
        if (!v.is_object()) return ctx.fail(detail::invalid_type(describe(v), "a map"));
        out.clear();
        for (auto& [k, e] : v.as_object()) {
            // A fresh value for each member keeps anything from an earlier one from leaking in.
            T value{};
            if (!Codec<T>::read_value(std::move(e), value, ctx)) return false;
            out.insert_or_assign(std::move(k), std::move(value));
        }
        return true;
    }
    static void write(Writer& w, const std::map<std::string, T>& map) {
        w.begin_object();
        // std::map iterates in byte order of its keys, so the output does not depend on insertion
        // order.
        for (const auto& [k, e] : map) {
            w.key(k);
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
    static Value to_value(const std::map<std::string, T>& map) {
        std::vector<Member> members;
        members.reserve(map.size());
        // The members arrive sorted and without repeats, since they come from a std::map.
        for (const auto& [k, e] : map) members.emplace_back(k, Codec<T>::to_value(e));
        return Value(Object::from_members(std::move(members)));
    }
};

}  // namespace json
