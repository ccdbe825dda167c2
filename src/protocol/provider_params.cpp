/*
 * Reads an API key from JSON text or a parsed value by wrapping what the string codec reads.
 */
#include "protocol/provider_params.hpp"

#include <utility>

bool json::Codec<protocol::ApiKey>::read_text(json::TextReader& r, protocol::ApiKey& out) {
    std::string text;
    if (!json::Codec<std::string>::read_text(r, text)) return false;
    out = protocol::ApiKey(std::move(text));
    return true;
}

bool json::Codec<protocol::ApiKey>::read_value(json::Value&& v, protocol::ApiKey& out, json::ValueCtx& ctx) {
    std::string text;
    // As in read_text, a failure returns before `out` is assigned, so it keeps its earlier key.
    if (!json::Codec<std::string>::read_value(std::move(v), text, ctx)) return false;
    out = protocol::ApiKey(std::move(text));
    return true;
}
