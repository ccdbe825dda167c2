/*
 * Turns JSON text or generic values into checked results, and words the errors when the shape is
 * wrong. Text goes through a TextReader, which holds the error to hand back; generic values go
 * through helpers that move strings and content out of the value they are given. Both read paths
 * of the string-or-strings codec share one conversion, so they accept the same shapes and differ
 * only in how they report a mismatch.
 */
#include "json/json.hpp"

#include "json/string_or_strings.hpp"
#include "json/utf8.hpp"

namespace json {

std::expected<Value, Error> parse_value(std::string_view text) {
    TextReader r(text);
    Value out;
    if (!r.parse_value(out) || !r.finish()) return std::unexpected(r.take_error());
    return out;
}

namespace detail {

void normalize_buffered(Value& v) {
    if (Object* obj = v.if_object()) {
        // Children go first, so the members moved into the rebuilt object are already normalized.
        for (auto& member : obj->members()) normalize_buffered(member.second);
        if (obj->is_buffered()) *obj = Object::from_members(std::move(obj->members()));
    } else if (v.is_array()) {
        for (Value& e : v.as_array()) normalize_buffered(e);
    }
}

// With `a` and `b` expected, `x` gives "unknown variant `x`, expected `a` or `b`".
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected) {
    std::string out = "unknown variant `" + std::string(name) + "`, ";
    if (expected.empty()) return out + "there are no variants";
    return out + "expected " + backtick_list(expected);
}

}  // namespace detail

// Accepts only an object with one key, the variant's name, whose content is an object; `out` is
// written only on success.
bool read_tagged_value(Value&& v, std::span<const std::string_view> variants, TaggedContent& out, ValueCtx& ctx) {
    const auto find = [&](std::string_view name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (variants[i] == name) return i;
        }
        return std::nullopt;
    };
    if (v.is_string()) {
        // A bare string fails even when it names a variant, but with a different message.
        if (!find(v.as_string())) return ctx.fail(detail::unknown_variant_message(v.as_string(), variants));
        return ctx.fail(detail::invalid_type("unit variant", "struct variant"));
    }
    Object* obj = v.if_object();
    if (obj == nullptr) return ctx.fail(detail::invalid_type(describe(v), "string or map"));
    // Also refuses an empty object, which the dereference of begin() below relies on.
    if (obj->size() != 1) return ctx.fail(detail::invalid_value("map", "map with a single key"));
    auto& [key, content] = *obj->begin();
    const auto index = find(key);
    if (!index) return ctx.fail(detail::unknown_variant_message(key, variants));
    if (!content.is_object()) return ctx.fail(detail::invalid_type(describe(content), "struct variant"));
    out.index = *index;
    out.content = std::move(content);
    return true;
}

std::string untagged_mismatch(std::string_view type_name) {
    return "data did not match any variant of untagged enum " + std::string(type_name);
}

namespace {

bool string_or_strings_from(Value&& v, StringOrStrings& out) {
    if (v.is_string()) {
        out.items.clear();
        // A blank string gives an empty list, while blank strings inside an array are kept. The
        // trim only tests; the text is stored untrimmed.
        if (!trim_unicode_space(v.as_string()).empty()) out.items.push_back(std::move(v.as_string()));
        return true;
    }
    if (!v.is_array()) return false;
    // Every element is checked before any is moved, so a mismatch leaves `out` unchanged.
    for (const Value& e : v.as_array()) {
        if (!e.is_string()) return false;
    }
    out.items.clear();
    for (Value& e : v.as_array()) out.items.push_back(std::move(e.as_string()));
    return true;
}

}  // namespace

bool Codec<StringOrStrings>::read_text(TextReader& r, StringOrStrings& out) {
    Value buffer;
    if (!r.parse_buffered(buffer)) return false;
    if (!string_or_strings_from(std::move(buffer), out)) {
        return r.fail_at(untagged_mismatch("StringOrStrings"), r.offset());
    }
    return true;
}

bool Codec<StringOrStrings>::read_value(Value&& v, StringOrStrings& out, ValueCtx& ctx) {
    if (!string_or_strings_from(std::move(v), out)) return ctx.fail(untagged_mismatch("StringOrStrings"));
    return true;
}

void Codec<StringOrStrings>::write(Writer& w, const StringOrStrings& v) {
    // A lone string is written back as an array: "a" becomes ["a"].
    w.begin_array();
    for (const auto& s : v.items) w.string(s);
    w.end_array();
}

Value Codec<StringOrStrings>::to_value(const StringOrStrings& v) {
    Array arr;
    for (const auto& s : v.items) arr.emplace_back(s);
    return Value(std::move(arr));
}

}  // namespace json
