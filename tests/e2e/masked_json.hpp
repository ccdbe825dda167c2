#pragma once
// Protocol values with what changes from run to run replaced by "*", so a
// line of one run compares equal to the same line of another run, or to a
// line written down in a document.
//
//   e2e::masked(data)                          // instants and durations
//   e2e::masked(data, &generated_identity)     // ... and what the caller adds

#include <string_view>

#include "json/json.hpp"

namespace e2e {

// Keys whose values are instants or durations.
inline bool names_time(std::string_view key) {
    return key.ends_with("_at") || key.ends_with("_ms") || key.ends_with("_us") || key == "timestamp" ||
           key.ends_with("duration") || key == "elapsed";
}

// Says whether a member (`key` is empty for an array element) varies
// between runs for another reason than time.
using VaryingMember = bool (*)(std::string_view key, const json::Value& member);

// `value` with every non-null member that names a time, or that `also`
// accepts, replaced by "*", at any depth.
inline json::Value masked(const json::Value& value, VaryingMember also = nullptr) {
    const auto varies = [&](std::string_view key, const json::Value& member) {
        return !member.is_null() && (names_time(key) || (also != nullptr && also(key, member)));
    };
    if (value.is_object()) {
        json::Object out;
        for (const auto& [key, member] : value.as_object()) {
            out.set(key, varies(key, member) ? json::Value("*") : masked(member, also));
        }
        return json::Value(std::move(out));
    }
    if (value.is_array()) {
        json::Array out;
        for (const json::Value& item : value.as_array()) {
            out.push_back(varies("", item) ? json::Value("*") : masked(item, also));
        }
        return json::Value(std::move(out));
    }
    return value;
}

inline std::string masked_text(const json::Value& value, VaryingMember also = nullptr) {
    return json::write_compact(masked(value, also));
}

}  // namespace e2e
