/*
 * Puts together the JSON values that describe a tool's arguments: what property and array_of
 * return becomes a member value in the list handed to object.
 */
#include "tools/input_schema.hpp"

#include <string>

namespace tools::schema {

json::Value property(std::string_view type, std::string_view description) {
    json::Object out{{"type", type}};
    if (!description.empty()) out.set("description", description);
    return out;
}

json::Value array_of(json::Value items, std::string_view description) {
    json::Object out{{"type", "array"}, {"items", std::move(items)}};
    if (!description.empty()) out.set("description", description);
    return out;
}

json::Value object(std::initializer_list<json::Member> properties, std::initializer_list<std::string_view> required) {
    json::Object out{{"type", "object"}, {"properties", json::Object(properties)}};
    if (required.size() != 0) {
        json::Array names;
        // Names are taken as given and not compared with the properties, so the caller keeps the
        // two lists in step.
        for (const auto name : required) names.emplace_back(name);
        out.set("required", std::move(names));
    }
    return out;
}

}  // namespace tools::schema
