#pragma once
// One tool as the model sees it. The tools subsystem fills these; the model
// providers write them into every chat request.

#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace records {

struct ToolDefinition {
    std::string name;
    std::string description;
    json::Value parameters;  // the JSON schema of the tool's input

    // Compact text, declaration order.
    [[nodiscard]] std::string serialize() const;

    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

}  // namespace records

template <>
struct json::Schema<records::ToolDefinition> {
    using T = records::ToolDefinition;
    static constexpr std::string_view name = "ToolDefinition";
    static constexpr auto fields = std::make_tuple(
        json::required("name", &T::name),
        json::required("description", &T::description),
        json::required("parameters", &T::parameters));
};

inline std::string records::ToolDefinition::serialize() const { return json::write_compact(*this); }

// The readers and writers the program uses are compiled once, in codecs.cpp.
extern template struct json::RecordWriter<records::ToolDefinition>;
