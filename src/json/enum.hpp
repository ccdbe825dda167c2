#pragma once
// Enumerations with fixed JSON names. A unit-only enumeration is written as
// its name in a JSON string, and read from that string or from an object
// with exactly one member whose key is the name and whose value is null:
//
//   template <> struct json::EnumSchema<TaskMode> {
//       static constexpr std::array<json::EnumName<TaskMode>, 2> names{{
//           {"agent", TaskMode::Agent}, {"plan", TaskMode::Plan}}};
//   };
//
// Extra names accepted on reading only are marked `read_only`; they keep
// their place in the list of expected names that a refusal shows.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace json {

template <class E>
struct EnumName {
    std::string_view name;
    E value;
    bool read_only = false;
};

template <class E>
struct EnumSchema;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires { EnumSchema<E>::names; };

// The JSON name of a value (the first name that is not read-only).
template <Enumeration E>
constexpr std::string_view enum_name(E value) {
    for (const auto& n : EnumSchema<E>::names) {
        if (!n.read_only && n.value == value) return n.name;
    }
    return {};
}

namespace detail {

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected);

template <Enumeration E>
std::string unknown_variant(std::string_view name) {
    constexpr auto& names = EnumSchema<E>::names;
    std::array<std::string_view, names.size()> list{};
    for (std::size_t i = 0; i < names.size(); ++i) list[i] = names[i].name;
    return unknown_variant_message(name, list);
}

template <Enumeration E>
std::optional<E> find_variant(std::string_view name) {
    for (const auto& n : EnumSchema<E>::names) {
        if (n.name == name) return n.value;
    }
    return std::nullopt;
}

// The text road of a one-member object form: the reader stands just after
// the opening brace. Reads the key (matched by `match`, which reports an
// unknown name itself), the colon and the member's value through `value`,
// then requires the closing brace.
template <class Match, class ReadValue>
bool read_tagged_object_text(TextReader& r, Match&& match, ReadValue&& value) {
    const int c = r.peek_nonws();
    if (c == TextReader::kEof) return r.fail_eof("EOF while parsing an object");
    if (c == '}') return r.fail_next("expected value");
    if (c != '"') return r.fail_next("key must be a string");
    std::string_view key;
    if (!r.parse_key(key)) return false;
    if (!match(key)) return false;
    if (!r.colon()) return false;
    if (!value()) return false;
    const int close = r.peek_nonws();
    if (close == '}') {
        r.bump();
        r.leave();
        return true;
    }
    if (close == TextReader::kEof) return r.fail_eof("EOF while parsing an object");
    return r.fail_next("expected value");
}

// The member value of a unit variant given in object form must be null.
inline bool read_unit_text(TextReader& r) {
    if (r.peek_nonws() == 'n') return r.parse_null();
    return r.invalid_type("unit");
}

}  // namespace detail

template <Enumeration E>
struct Codec<E> {
    static std::string expecting() { return "string or map"; }

    static bool read_text(TextReader& r, E& out) {
        const int c = r.peek_nonws();
        const auto match = [&](std::string_view name) {
            if (auto v = detail::find_variant<E>(name)) {
                out = *v;
                return true;
            }
            return r.fail_at(detail::unknown_variant<E>(name), r.offset());
        };
        if (c == '"') {
            std::string_view name;
            if (!r.parse_key(name)) return false;
            return match(name);
        }
        if (c == '{') {
            if (!r.enter()) return false;
            return detail::read_tagged_object_text(r, match, [&] { return detail::read_unit_text(r); });
        }
        if (c == TextReader::kEof) return r.fail_eof("EOF while parsing a value");
        return r.fail_next("expected value");
    }

    static bool read_value(Value&& v, E& out, ValueCtx& ctx) {
        if (v.is_string()) {
            if (auto e = detail::find_variant<E>(v.as_string())) {
                out = *e;
                return true;
            }
            return ctx.fail(detail::unknown_variant<E>(v.as_string()));
        }
        if (Object* obj = v.if_object()) {
            if (obj->size() != 1) return ctx.fail(detail::invalid_value("map", "map with a single key"));
            auto& [key, member] = *obj->begin();
            auto e = detail::find_variant<E>(key);
            if (!e) return ctx.fail(detail::unknown_variant<E>(key));
            if (!member.is_null()) return ctx.fail(detail::invalid_type(describe(member), "unit"));
            out = *e;
            return true;
        }
        return ctx.fail(detail::invalid_type(describe(v), "string or map"));
    }

    static void write(Writer& w, E value) { w.string(enum_name(value)); }
    static Value to_value(E value) { return Value(enum_name(value)); }
};

// Externally tagged choices whose variants carry records: {"Variant": {...}}.
// Reads the tag and hands back the variant's index and its content object;
// the caller reads the content as that variant's record.
struct TaggedContent {
    std::size_t index = 0;
    Value content;
};
bool read_tagged_value(Value&& v, std::span<const std::string_view> variants, TaggedContent& out, ValueCtx& ctx);

}  // namespace json
