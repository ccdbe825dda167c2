#pragma once
// Builders for the tools' input schemas: {"type": "object", "properties":
// {...}, "required": [...]}. Object keys come out in byte order wherever
// they are written, so only the contents matter here.

#include <initializer_list>
#include <string_view>

#include "json/value.hpp"

namespace tools::schema {

// {"type": type} with "description" when one is given.
json::Value property(std::string_view type, std::string_view description = {});

// {"type": "array", "items": items} with "description" when one is given.
json::Value array_of(json::Value items, std::string_view description = {});

// An object schema; "required" is left out when no field is required.
json::Value object(std::initializer_list<json::Member> properties, std::initializer_list<std::string_view> required = {});

}  // namespace tools::schema
