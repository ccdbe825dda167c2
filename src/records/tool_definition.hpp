#pragma once
// One tool as the model sees it. The tools subsystem fills these; the model
// providers write them into every chat request.

#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"
#include "json/record_roads.hpp"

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

// The readers and writers of these records that the program uses, compiled
// once in codecs.cpp, which expands this same list.
#define VEZ_RECORDS_TOOL_DEFINITION_ROADS(mode) \
    VEZ_WRITER(mode, records::ToolDefinition)
VEZ_RECORDS_TOOL_DEFINITION_ROADS(VEZ_ROADS_EXTERN)
