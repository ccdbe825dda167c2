#pragma once
// Reading a request's parameters into the method's own record. Each record
// names the message with which its method refuses parameters that do not
// read; the reader's text takes the place of "{}".
//
//   template <> struct protocol::ParamsInfo<SessionOpenParams> {
//       static constexpr std::string_view invalid = "Invalid session open params: {}";
//   };

#include <expected>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace protocol {

template <class P>
struct ParamsInfo;

// Fills the first "{}" of a message template.
inline std::string fill_message(std::string_view message_template, std::string_view text) {
    const auto at = message_template.find("{}");
    if (at == std::string_view::npos) return std::string(message_template);
    std::string out(message_template.substr(0, at));
    out += text;
    out += message_template.substr(at + 2);
    return out;
}

// Reads P from a copy of the params value (the request keeps its own), or
// gives the method's refusal text.
template <class P>
std::expected<P, std::string> read_params(const json::Value& params) {
    auto read = json::read<P>(params);
    if (!read) return std::unexpected(fill_message(ParamsInfo<P>::invalid, read.error().to_string()));
    return std::move(*read);
}

}  // namespace protocol
