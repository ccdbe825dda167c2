#pragma once
// The JSON facility's front door.
//
//   auto input = json::read<ReadFileInput>(std::move(value));  // from a generic value
//   auto meta  = json::parse<SessionMetadata>(text);           // from text, with positions
//   std::string line = json::write_compact(event);             // declaration order
//   json::Value v = json::to_value(settings);                  // keys in byte order

#include <expected>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "json/enum.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace json {

// Reads exactly one JSON value of type T from the whole text.
template <HasCodec T>
std::expected<T, Error> parse(std::string_view text) {
    TextReader r(text);
    T out{};
    if (!Codec<T>::read_text(r, out) || !r.finish()) return std::unexpected(r.take_error());
    return out;
}

std::expected<Value, Error> parse_value(std::string_view text);

// Reads T from a generic value, which is consumed.
template <HasCodec T>
std::expected<T, Error> read(Value value) {
    ValueCtx ctx;
    T out{};
    if (!Codec<T>::read_value(std::move(value), out, ctx)) return std::unexpected(Error{std::move(ctx.error), {}});
    return out;
}

template <HasCodec T>
void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

template <HasCodec T>
    requires(!std::is_same_v<T, Value>)
std::string write_compact(const T& v) {
    Writer w(Layout::Compact);
    Codec<T>::write(w, v);
    return w.take();
}

template <HasCodec T>
    requires(!std::is_same_v<T, Value>)
std::string write_pretty(const T& v) {
    Writer w(Layout::Pretty);
    Codec<T>::write(w, v);
    return w.take();
}

template <HasCodec T>
Value to_value(const T& v) {
    return Codec<T>::to_value(v);
}

}  // namespace json
